#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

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
        looks no more after that. Should the start still wait after a while (a window that does
        not answer), the read it waits for is let end, so that the test fails rather than hangs. */
    class WindowAnswerer final : private juce::Timer
    {
    public:
        WindowAnswerer (std::function<void (juce::AlertWindow&)> answer, juce::File pipe)
            : answer_ (std::move (answer)), pipe_ (std::move (pipe))
        {
            startTimer (10);
        }

        ~WindowAnswerer() override     { stopTimer(); }

        bool answered = false, released = false;
        int buttons = -1;

    private:
        void timerCallback() override
        {
            if (! answered)
            {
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

            // A read that ends after it was given up changes nothing: it is released for a window
            // that does not answer, whenever that is. Only then: a loaded machine may take seconds
            // to show the window, and a read released before it is answered is no test of it.
            if (! released && juce::Time::getMillisecondCounter() - started_ > kReleaseAfterMs)
                released = releaseReaderOf (pipe_);
        }

        std::function<void (juce::AlertWindow&)> answer_;
        juce::File pipe_;
        static constexpr juce::uint32 kReleaseAfterMs = 25'000;     // within the watchdog's 30 s
        const juce::uint32 started_ = juce::Time::getMillisecondCounter();
        int firstHeight_ = -1;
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

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (30), std::string ("a start with a library file that never ends, closed by ") + close.name);
            WindowAnswerer answerer (close.answer, waiting);
            testing::internal::CaptureStderr();
            installLibraries ({ settings.userFolder().getFullPathName() }, {}, importer);
            testing::internal::GetCapturedStderr();
            answered = answerer.answered;
            buttons = answerer.buttons;
        }

        const auto told = findings.takeNew().joinIntoString ("\n");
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
