#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ProgressWindow.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchExporter.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchLibraryRig.h"
#include "support/ProgressTaskCheck.h"
#include "support/TemporarySettings.h"
#include "support/MessageLoop.h"
#include "support/Watchdog.h"
#include "support/ui/Screenshots.h"

namespace
{
    /** Opens the named pipe for writing and closes it at once, which ends a read waiting on it
        with nothing read; false when nobody has it open for reading. */
    bool releaseReaderOf (const juce::File& pipe)
    {
        const auto fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

        if (fd < 0)
            return errno != ENXIO && errno != ENOENT;

        ::close (fd);
        return true;
    }

    bool isNamedPipe (const juce::File& file)
    {
        struct stat info {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode);
    }

    /** The first alert window that waits for an answer, on the desktop. */
    juce::AlertWindow* modalAlert()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)); alert != nullptr && alert->isCurrentlyModal (false))
                return alert;

        return nullptr;
    }

    /** Looks for the first progress window, and once it shows its status answers it as told;
        looks no more after that. */
    class WindowAnswerer final : private juce::Timer
    {
    public:
        explicit WindowAnswerer (std::function<void (juce::AlertWindow&)> answer) : answer_ (std::move (answer))
        {
            startTimer (10);
        }

        ~WindowAnswerer() override     { stopTimer(); }

        std::atomic<bool> answered { false };
        int buttons = -1;

    private:
        void timerCallback() override
        {
            if (answered)
                return;

            // Answered once it shows the work's status, which makes it taller.
            if (auto* alert = modalAlert(); alert != nullptr && firstHeight_ < 0)
                firstHeight_ = alert->getHeight();
            else if (alert != nullptr && alert->getHeight() > firstHeight_)
            {
                buttons = alert->getNumButtons();
                kvtest::writeScreenshot (*alert, "ProgressWindow-examining");
                answered = true;
                answer_ (*alert);
            }
        }

        std::function<void (juce::AlertWindow&)> answer_;
        int firstHeight_ = -1;
    };

    /** Never feeds the pipe the start reads: once the window was answered, the start must go on
        without its bytes. A start still waiting kGoesOnWithinMs after the answer (or a window not
        answered within kAnsweredWithinMs) is recorded as failed, and only then is the read let
        end, so that the test ends and says why rather than hangs. On a thread of its own: the
        start may hold the message thread. */
    class StartGoesOnWatch
    {
    public:
        StartGoesOnWatch (const WindowAnswerer& answerer, juce::File pipe)
            : answerer_ (answerer), pipe_ (std::move (pipe)), thread_ ([this] { watch(); })
        {
        }

        ~StartGoesOnWatch()
        {
            wentOn();
            thread_.join();
        }

        /** The start returned. */
        void wentOn()
        {
            {
                const std::lock_guard<std::mutex> lock (lock_);
                wentOn_ = true;
            }

            changed_.notify_all();
        }

        /** Why the start failed, once the watch saw it fail; empty while it did not. */
        std::string failure() const
        {
            const std::lock_guard<std::mutex> lock (lock_);
            return failure_;
        }

        static constexpr int kAnsweredWithinMs = 30'000;    // a loaded machine may be slow to show it
        static constexpr int kGoesOnWithinMs = 15'000;      // the work looks at the answer every few ms

    private:
        void watch()
        {
            std::unique_lock<std::mutex> lock (lock_);
            const auto looksEvery = std::chrono::milliseconds (20);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (kAnsweredWithinMs);

            while (! wentOn_ && ! answerer_.answered && std::chrono::steady_clock::now() < until)
                changed_.wait_for (lock, looksEvery);

            if (! wentOn_ && answerer_.answered)
                changed_.wait_for (lock, std::chrono::milliseconds (kGoesOnWithinMs), [this] { return wentOn_; });

            if (wentOn_)
                return;

            failure_ = answerer_.answered ? "the start still waited for the file " + std::to_string (kGoesOnWithinMs) + " ms after the window was answered"
                                          : "no window was answered within " + std::to_string (kAnsweredWithinMs) + " ms";
            lock.unlock();

            // Recorded: the read may end now, and the start with it.
            while (! releaseReaderOf (pipe_) && ! isWentOn())
                std::this_thread::sleep_for (looksEvery);
        }

        bool isWentOn() const
        {
            const std::lock_guard<std::mutex> lock (lock_);
            return wentOn_;
        }

        const WindowAnswerer& answerer_;
        const juce::File pipe_;
        mutable std::mutex lock_;
        std::condition_variable changed_;
        bool wentOn_ = false;
        std::string failure_;
        std::thread thread_;
    };
}

TEST (ProgressWindowTest, TheWindowRunsTheWorkOnItsThreadWhileTheMessageLoopRuns)
{
    ProgressWindow::install();
    kvtest::expectTaskRunsBesideTheMessageLoop (PatchImporter::windowStyle());
    KvProgressTask::setRunner (nullptr);
}

TEST (ProgressWindowTest, AQuitDuringTheImportOrTheExportLetsTheWorkEndAndTheLoopUnwind)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the framework's quit there ends its message loop for good.
    // The quit is posted before the window comes, so that the window's own loop receives it.
    const auto quitDuring = [] (bool import)
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (30), import ? "a quit during an import" : "a quit during an export");
        kvtest::TemporarySettings settings;
        settings.start();
        kvtest::PatchLibraryRig rig;
        rig.addMasterPatch ("Lead");
        rig.library->getFavoritesList().setPatchInSlot ("Lead", 0, false);
        ProgressWindow::install();

        const auto file = settings.root().getChildFile ("outside/Mine.kvlib");
        file.getParentDirectory().createDirectory();
        PatchExporter exporter;
        exporter.setTargetFile (file);

        if (import && ! exporter.run().wasOk())
            std::_Exit (5);

        juce::MessageManager::getInstance()->stopDispatchLoop();
        bool done = false;

        if (import)
        {
            PatchImporter importer { nullptr };
            importer.doImport (eInstallLibrarySilently, &file);
            done = rig.library->getLibraries().size() == 1;
        }
        else
        {
            done = exporter.run().wasOk() && PatchLibraryFile::read (file).patchList != nullptr;
        }

        std::fprintf (stderr, "the work %s\n", done ? "ended" : "failed");
        std::_Exit (done ? 0 : 4);
    };

    EXPECT_EXIT (quitDuring (false), ::testing::ExitedWithCode (0), "the work ended") << "export";
    EXPECT_EXIT (quitDuring (true), ::testing::ExitedWithCode (0), "the work ended") << "import";
}

TEST (ProgressWindowTest, ALibraryFileWhoseReadingNeverEndsIsGivenUpByTheWindowsCloseEscapeOrCancelAndTheStartGoesOn)
{
    const struct { const char* name; std::function<void (juce::AlertWindow&)> answer; } closes[] {
        { "the window manager's close", [] (juce::AlertWindow& alert) { alert.getPeer()->handleUserClosingWindow(); } },
        { "Escape", [] (juce::AlertWindow& alert) { alert.getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey)); } },
        { "Cancel", [] (juce::AlertWindow& alert)
          {
              for (auto* child : alert.getChildren())
                  if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == "Cancel")
                      button->triggerClick();
          } },
    };

    for (const auto& close : closes)
    {
        SCOPED_TRACE (close.name);
        kvtest::TemporarySettings settings;
        settings.start();
        kvtest::PatchLibraryRig rig;
        ProgressWindow::install();

        // A named pipe nobody writes: opening it for reading waits for a writer.
        const auto waiting = settings.userFolder().getChildFile ("Waiting.kvlib");
        // The settings' first save may be making the folder at the same moment.
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (settings.userFolder()).wasOk());
        ASSERT_EQ (::mkfifo (waiting.getFullPathName().toRawUTF8(), 0600), 0);
        juce::XmlElement list ("patchlist");
        list.createNewChildElement ("patch")->setAttribute ("name", "After");
        ASSERT_TRUE (PatchLibraryFile::write (settings.userFolder().getChildFile ("Zed.kvlib"), list).wasOk());

        KvFindings findings ({});
        PatchImporter importer { nullptr };
        bool answered = false;
        int buttons = -1;
        std::string failure;

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (90), std::string ("a start with a library file that never ends, closed by ") + close.name);
            WindowAnswerer answerer (close.answer);
            StartGoesOnWatch watch (answerer, waiting);
            testing::internal::CaptureStderr();
            installLibraries ({ settings.userFolder().getFullPathName() }, {}, importer);
            watch.wentOn();
            testing::internal::GetCapturedStderr();
            answered = answerer.answered;
            buttons = answerer.buttons;
            failure = watch.failure();
        }

        const auto told = findings.takeNew().joinIntoString ("\n");
        EXPECT_TRUE (failure.empty()) << failure;
        EXPECT_TRUE (answered);
        EXPECT_EQ (buttons, 1) << "Cancel";
        EXPECT_TRUE (isNamedPipe (waiting)) << "the file stays as it is";
        EXPECT_TRUE (told.contains ("The library file " + waiting.getFullPathName() + " was not installed: its examination was given up before it ended."))
            << told;

        ASSERT_EQ (rig.library->getLibraries().size(), 1) << "the start went on";
        EXPECT_EQ (rig.library->getLibraries()[0]->getListName(), "Zed");

        // The read given up ends once the pipe is written; nobody reads it after that.
        EXPECT_TRUE (kvtest::runUntil ([&waiting] { return ! releaseReaderOf (waiting); }, 10'000));
        KvProgressTask::setRunner (nullptr);
    }
}
