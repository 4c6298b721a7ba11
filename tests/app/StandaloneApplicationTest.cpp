#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/MainAppWindow.h"
#include "app/ProgressWindow.h"
#include "audio/PatchSwitcher.h"
#include "audio/ViHosterGraph.h"
#include "app/MainComponent.h"
#include "app/PanelSettings.h"
#include "app/QuitSignals.h"
#include "app/SoftwareCheckThread.h"
#include "app/StandaloneApplication.h"
#include "app/X11Display.h"
#include "base/KvClock.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "base/MultipleInstanceHandler.h"
#include "core/KvAudioProcessor.h"
#include "app/PanelInput.h"
#include "app/PanelOutput.h"
#include "app/PanelTuner.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/SysControlParameterMap.h"
#include "play/PlayModel.h"
#include "library/PatchImporter.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "link/CommandChannel.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsWriter.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimPeer.h"
#include "sim/SimUsbDevices.h"
#include "support/FakeAudioDevice.h"
#include "support/FileWriteCounter.h"
#include "support/FolderState.h"
#include "support/GraphRig.h"
#include "support/InstanceLockHolder.h"
#include "support/KnownPlugins.h"
#include "support/LocalHttpServer.h"
#include "support/Watchdog.h"
#include "support/ui/DisplayServer.h"
#include "support/ui/VanishingDisplay.h"
#include "support/ui/X11Connection.h"
#include "support/ui/Screenshots.h"
#include "support/MessageLoop.h"
#include "support/RemovedFolders.h"
#include "support/ScopedFileSizeLimit.h"
#include "support/SlowDisk.h"
#include "support/StoreSequence.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"

namespace
{
    constexpr int kInitModeParameter = 4;

    /** Ctrl+C once a progress window over the splash is on the display (the start's import),
        then `afterwards`. */
    struct ImportInterrupter : juce::Timer
    {
        explicit ImportInterrupter (Splash* s, std::function<void()> then = {}) : splash (s), afterwards (std::move (then))
        {
            startTimer (10);
        }

        void timerCallback() override
        {
            auto* window = juce::ModalComponentManager::getInstance()->getModalComponent (0);

            if (window == nullptr || window == splash || window->getPeer() == nullptr
                || ! kvtest::x11::isShownOnTheDisplay (*window->getPeer()))
                return;

            stopTimer();
            raise (SIGINT);

            if (afterwards != nullptr)
                afterwards();
        }

        Splash* splash;
        std::function<void()> afterwards;
    };

    /** The application object as the framework drives it, over temporary settings, a fake audio
        device type without outputs (the silent pump runs) and, when asked, the simulated rig.
        Its quit is counted instead of ending the test's message loop. */
    struct ApplicationTest : ::testing::Test
    {
        ApplicationTest()
        {
            PatchPersistence::deleteInstance();
            // No software-update check is due while the settings page is built.
            appSettings.appProperties->getUserSettings()->setValue ("lastCheckForUpdateTime", juce::String::toHexString (KvClock::nowMs()));
        }

        ~ApplicationTest() override
        {
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            kvtest::dispatchPending();
            app.reset();
            PatchPersistence::deleteInstance();

            for (const auto& w : { word, stompelWord })
                kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        /** `realQuit`: the framework's own quit, which ends the message loop for good (for a
            child process of the test program only). */
        void start (bool withReceiver = true, bool realQuit = false)
        {
            if (withReceiver)
                peer = kvsim::readyPeer (devices);

            standaloneApplication::Options options;
            options.audio.applicationWord = word;
            options.audio.stompelApplicationWord = stompelWord;
            options.audio.addDeviceTypes = [] (juce::AudioDeviceManager& manager)
            {
                manager.addAudioDeviceType (std::make_unique<kvtest::FakeAudioDeviceType> (juce::StringArray {}));
            };
            if (! realQuit)
                options.quit = [this] { ++quits; };

            options.endProcess = endProcess;

            app = std::make_unique<standaloneApplication> (options);
            app->initialise ({});
        }

        /** The start-up tick, taken at once after checking its interval. */
        void tick()
        {
            ASSERT_TRUE (app->isTimerRunning());
            ASSERT_EQ (app->getTimerInterval(), standaloneApplication::kStartUpDelayMs);
            app->timerCallback();
            ASSERT_FALSE (app->isTimerRunning());
        }

        KvAudioProcessor& core() { return *app->getAudioModel()->getProcessor(); }

        /** The core opens its ports and hears the receiver and the controller. */
        bool link()
        {
            if (! kvtest::fireTimer (core(), KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs))
                return false;

            kvtest::dispatchPending();
            auto& channel = *core().getCommandChannel();
            core().commandConnectionStatus (channel.connectionIsOk());
            core().connectionInputStatus (channel.okToReceive());
            peer->sendActiveSense();
            pumpBlock();
            channel.requestId (127, &core());

            for (int round = 0; round < 200 && channel.getQueueSize() > 0; ++round)
            {
                channel.attemptToSendMessagesFromQueue();
                pumpBlock();
            }

            peer->clearPairsAndRequests();
            return core().getGuitarStatus()->isReceiverHeard() && channel.connectionIsOk();
        }

        /** Drains the command queue into the simulated receiver, its answers decoded. The core's
            own timers (the battery poll, the read-back) may queue more while it pumps, as they do
            on a slow machine: those go too. */
        bool sendAll()
        {
            // The receiver keeps talking, as it does while plugged in.
            peer->sendActiveSense();
            pumpBlock();

            auto& channel = *core().getCommandChannel();
            for (int round = 0; round < 200; ++round)
            {
                if (channel.getQueueSize() == 0)
                    return true;

                channel.attemptToSendMessagesFromQueue();
                pumpBlock();
            }
            return false;
        }

        /** A left click as the window's peer hands it on: press and release at the component's centre. */
        void click (juce::Component& target)
        {
            // The receiver keeps talking, as it does while it is plugged in, so that a slow run
            // does not see the link time out and the no-controller overlay take the click.
            peer->sendActiveSense();
            pumpBlock();

            auto* window = app->getMainWindow();
            auto* windowPeer = window->getPeer();
            ASSERT_NE (windowPeer, nullptr);
            const auto at = window->getLocalPoint (&target, target.getLocalBounds().getCentre().toFloat());
            const auto time = juce::Time::getMillisecondCounter();
            windowPeer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys::leftButtonModifier,
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
            windowPeer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time + 50);
            kvtest::dispatchPending();
        }

        /** Whether the controller got parameter `number` (with `value`, when one is given). */
        bool received (int number, std::optional<int> value = {}) const
        {
            for (const auto& p : peer->pairsReceived())
                if (p.form == kvsim::SimPeer::Form::sysControl && p.number == number && (! value.has_value() || p.value == *value))
                    return true;
            return false;
        }

        /** One block decoded on the message thread, as the silent pump does once the connection
            timers start it; no device plays the core here. */
        void pumpBlock()
        {
            if (! prepared)
                core().prepareToPlay (44100.0, buffer.getNumSamples());
            prepared = true;

            buffer.clear();
            midi.clear();
            core().processBlockAudioSense (buffer, midi, false);
            kvtest::dispatchPending();
        }

        /** The button of the settings page named so. */
        juce::Button& settingsPageButton (const juce::String& name)
        {
            auto* main = dynamic_cast<MainComponent*> (app->getMainWindow()->getContentComponent());

            for (auto* child : main->getSettingsPage().getChildren())
                if (child->getName() == name)
                    return dynamic_cast<juce::Button&> (*child);

            throw std::runtime_error ("no button " + name.toStdString());
        }

        static juce::File settingsFile()    { return AppSettings::getUserSettingsOptions().getDefaultFile(); }

        /** A pipe nothing writes to, in a folder the fixture's own settings may be making at the
            same moment: their first save is on its way as the test begins. */
        static bool makePipe (const juce::File& pipe)
        {
            return KvSafeFileWriter::makeFolder (pipe.getParentDirectory()).wasOk()
                && ::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600) == 0;
        }

        int simpleModeMessages() const
        {
            int count = 0;
            for (const auto& p : peer->pairsReceived())
                if (p.form == kvsim::SimPeer::Form::sysControl && p.number == kInitModeParameter && p.value == 0)
                    ++count;
            return count;
        }

        kvtest::TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        std::unique_ptr<kvsim::SimPeer> peer;
        const juce::String word = kvtest::uniqueApplicationWord() + "App";
        const juce::String stompelWord = kvtest::uniqueApplicationWord() + "AppStompel";
        int quits = 0;
        std::function<void (int)> endProcess;
        juce::AudioBuffer<float> buffer { 2, 64 };
        juce::MidiBuffer midi;
        bool prepared = false;
        std::unique_ptr<standaloneApplication> app;
    };

    /** From now on every write of a file stops before its replace step, as one in a call to a
        disk that never answers, and time goes on a hundred times as fast: for a child process of
        the test program, which ends with them still stopped. */
    void stallEveryWriteFromNowOn()
    {
        new KvSafeFileWriter::ScopedPauseBeforeReplace();
        new kvtest::FastClock (100);
    }

    /** The LV2 format's resource folders (one per format made, holding its bundles) anywhere in
        the temp folder, which the test processes of this one share. */
    std::string frameworkResourceFolders()
    {
        juce::StringArray found;

        for (const auto& folder : juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .findChildFiles (juce::File::findDirectories, true, "temp_*"))
            if (! folder.findChildFiles (juce::File::findDirectories, false, "*.lv2").isEmpty())
                found.add (folder.getFullPathName());

        found.sort (false);
        return found.joinIntoString (" ").toStdString();
    }
}

//==============================================================================
TEST_F (ApplicationTest, TheSplashForASecondThenTheMainWindow)
{
    start (false);
    EXPECT_EQ (app->getApplicationName(), "Kelvarin Utility");
    EXPECT_EQ (app->getApplicationVersion(), "1.1.29");
    EXPECT_TRUE (app->moreThanOneInstanceAllowed());

    auto* splash = app->getSplash();
    ASSERT_NE (splash, nullptr);
    EXPECT_TRUE (splash->isVisible());
    EXPECT_TRUE (splash->isCurrentlyModal());
    EXPECT_EQ (splash->getWidth(), 440);
    EXPECT_EQ (splash->getHeight(), 800);
    EXPECT_EQ (splash->getImageButton().getName(), "btnDrawableBackground");
    EXPECT_EQ (splash->getImageButton().getBounds(), juce::Rectangle<int> (0, 0, 440, 800));
    EXPECT_EQ (app->getAudioModel(), nullptr);

    tick();

    EXPECT_EQ (app->getSplash(), nullptr);
    ASSERT_NE (app->getAudioModel(), nullptr);
    auto* window = app->getMainWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Kelvarin Utility");
    EXPECT_EQ (window->getBackgroundColour(), juce::Colours::darkgrey);
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_TRUE (window->isResizable());
    EXPECT_TRUE (window->isVisible());
    ASSERT_NE (dynamic_cast<MainComponent*> (window->getContentComponent()), nullptr);
    EXPECT_EQ (window->getContentComponent()->getWidth(), 440);
    EXPECT_EQ (window->getContentComponent()->getHeight(), 822);

    auto* constrainer = window->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 440.0 / 822.0);
    EXPECT_EQ (constrainer->getMinimumWidth(), 220);
    EXPECT_EQ (constrainer->getMinimumHeight(), 400);
    EXPECT_EQ (window->getNotice(), nullptr);

    // The maximum, 1760 x 3288, as large as the screen lets it be at the window's ratio.
    const auto maxWidth = constrainer->getMaximumWidth(), maxHeight = constrainer->getMaximumHeight();
    const auto screen = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getScreenBounds())->userArea;
    EXPECT_LE (maxWidth, juce::jmin (1760, screen.getWidth()));
    EXPECT_LE (maxHeight, juce::jmin (3288, screen.getHeight()));
    EXPECT_TRUE (maxWidth + 1 >= juce::jmin (1760, screen.getWidth()) || maxHeight + 1 >= juce::jmin (3288, screen.getHeight()));
    EXPECT_NEAR (static_cast<double> (maxWidth) / maxHeight, 440.0 / 822.0, 2.0 / maxHeight);
}

TEST_F (ApplicationTest, TheWindowManagerKeepsTheLimitsAndTheRatioWhateverTheFrameworkDoes)
{
    start (false);
    tick();
    auto* window = app->getMainWindow();
    ASSERT_NE (window, nullptr);
    X11Display display;
    ASSERT_TRUE (display.isOpen());

    const auto* constrainer = window->getConstrainer();
    const X11Display::SizeHints expected { 220, 400, constrainer->getMaximumWidth(), constrainer->getMaximumHeight(), 440, 822 };

    const auto hintsAfter = [&] (const char* what, const std::function<void()>& change)
    {
        change();
        kvtest::dispatchPending();
        const auto hints = display.getSizeHints (*window->getPeer());
        ASSERT_TRUE (hints.has_value()) << what;
        EXPECT_EQ (*hints, expected) << what << ": " << hints->minWidth << " x " << hints->minHeight << " to "
                                     << hints->maxWidth << " x " << hints->maxHeight << ", ratio "
                                     << hints->aspectWidth << ":" << hints->aspectHeight;
    };

    // Each of these makes the framework write the hints anew.
    hintsAfter ("shown and painted", [&] { window->repaint(); window->getPeer()->performAnyPendingRepaintsNow(); });
    hintsAfter ("moved and resized", [&] { window->setBounds (window->getBounds().translated (10, 10).withSizeKeepingCentre (300, 560)); });
    hintsAfter ("a new native window", [&]
    {
        window->setUsingNativeTitleBar (false);
        window->setUsingNativeTitleBar (true);
        window->repaint();
        window->getPeer()->performAnyPendingRepaintsNow();
    });
}

TEST_F (ApplicationTest, EveryWindowIsNamedAsTheDesktopReadsItAndTheMainWindowTakesALateWindowManagersClose)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program, on a display of its own that no window manager ran on yet,
    // as in a session that starts the program before its window manager.
    EXPECT_EXIT ({
        kvtest::Watchdog watchdog (std::chrono::seconds (60), "the windows' names and a late window manager's close");
        kvtest::DisplayServer display;

        if (display.name().isEmpty() || kvtest::x11::isFrameworkConnectionOpen())
            std::_Exit (5);

        setenv ("DISPLAY", display.name().toRawUTF8(), 1);
        juce::StringArray wrong;

        const auto expectNamed = [&] (const char* what, juce::Component* window)
        {
            auto* windowPeer = window != nullptr ? window->getPeer() : nullptr;
            const auto name = windowPeer != nullptr ? kvtest::x11::nameOf (*windowPeer) : juce::String ("(no window)");

            if (name != "Kelvarin Utility")
                wrong.add (juce::String (what) + " is named \"" + name + "\"");
        };

        start (false);
        expectNamed ("the splash", app->getSplash());

        // A progress window without a title of its own, as the start's import shows, looked at
        // while its work waits.
        struct Look final : juce::Timer
        {
            void timerCallback() override
            {
                auto* window = juce::ModalComponentManager::getInstance()->getModalComponent (0);

                if (window != nullptr && window != splash && window->getPeer() != nullptr)
                {
                    stopTimer();
                    then (window);
                    looked.signal();
                }
            }

            juce::Component* splash = nullptr;
            std::function<void (juce::Component*)> then;
            juce::WaitableEvent looked;
        } look;

        look.splash = app->getSplash();
        look.then = [&] (juce::Component* window) { expectNamed ("the progress window", window); };
        look.startTimer (10);
        ProgressWindow::runTask (PatchImporter::windowStyle(), [&] (IKvProgress&) { look.looked.wait (20000); });

        if (look.isTimerRunning())
            wrong.add ("no progress window came");

        tick();
        auto* window = app->getMainWindow();
        expectNamed ("the main window", window);

        if (! kvtest::x11::takesAWindowManagersClose (*window->getPeer()))
            wrong.add ("the main window does not say it takes a window manager's close");

        // The close of a window manager that started only now.
        kvtest::x11::closeAsAWindowManagerDoes (*window->getPeer());

        if (! kvtest::runUntil ([&] { return quits > 0; }, 5000))
            wrong.add ("the main window did not take the window manager's close");

        std::fprintf (stderr, "%s\n", wrong.isEmpty() ? "every window named, the close taken" : wrong.joinIntoString ("; ").toRawUTF8());
        std::_Exit (wrong.isEmpty() ? 0 : 4);
    }, ::testing::ExitedWithCode (0), "every window named, the close taken");
}

TEST_F (ApplicationTest, WithoutADisplayItSaysSoAndEndsBeforeAnyWindow)
{
    standaloneApplication::Options options;
    options.quit = [this] { ++quits; };
    options.hasDisplay = [] { return false; };
    app = std::make_unique<standaloneApplication> (options);

    app->initialise ({});
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (app->getApplicationReturnValue(), 1);
    EXPECT_EQ (app->getSplash(), nullptr);
    EXPECT_FALSE (app->isTimerRunning());
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);

    app->shutdown();
}

TEST_F (ApplicationTest, TheMessageNamesTheDisplayItCouldNotOpen)
{
    // A display no server of this machine serves: neither its socket nor its lock is there.
    int unserved = 77;

    while (juce::File ("/tmp/.X11-unix/X" + juce::String (unserved)).exists() || juce::File ("/tmp/.X" + juce::String (unserved) + "-lock").exists())
        ++unserved;

    const auto absent = ":" + std::to_string (unserved);
    const auto absentSaid = "(DISPLAY is \"" + absent + "\")";

    struct Case { const char* display; const char* says; };
    const Case cases[] = { { nullptr, "(DISPLAY is not set)" }, { "", "(DISPLAY is not set)" }, { absent.c_str(), absentSaid.c_str() } };
    const juce::String previous (std::getenv ("DISPLAY"));

    for (const auto& c : cases)
    {
        if (c.display == nullptr)
            unsetenv ("DISPLAY");
        else
            setenv ("DISPLAY", c.display, 1);

        const auto line = X11Display::describeMissingDisplay();
        EXPECT_TRUE (line.startsWith ("Kelvarin Utility: no display could be opened ")) << line;
        EXPECT_TRUE (line.contains (c.says)) << line;
        EXPECT_FALSE (line.containsChar ('\n'));

        if (c.display != nullptr && *c.display != 0)
        {
            EXPECT_FALSE (X11Display().isOpen()) << c.display;
        }
    }

    setenv ("DISPLAY", previous.toRawUTF8(), 1);
}

TEST_F (ApplicationTest, AStartWritesTheSettingsOnceAndALaterStartThatChangesNothingNotAtAll)
{
    // As the program starts: no settings store yet, and on the first start no settings file.
    settings.stop();
    const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();
    ASSERT_TRUE (file.deleteFile());
    kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());
    ASSERT_TRUE (writes.isWatching());

    for (const auto* which : { "a first start", "a later start" })
    {
        SCOPED_TRACE (which);
        start (false);
        tick();

        // The start's steps all end: the window, the first selection, and the update check the
        // first start finds due; then the program quits.
        const auto* user = AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        ASSERT_TRUE (kvtest::runUntil ([&] { return core().getPlayModel()->getCurrentPatch() != nullptr && ! user->isHeld(); }, 20000));
        app->shutdown();
        app.reset();
        PatchPersistence::deleteInstance();

        EXPECT_EQ (writes.take(), juce::String (which) == "a first start" ? 1 : 0);
    }

    const auto stored = KvSettingsFile (file, AppSettings::getUserSettingsOptions());
    EXPECT_TRUE (stored.getValue ("lastCheckForUpdateTime").isNotEmpty());
    EXPECT_NE (stored.getXmlElement ("stompelList"), nullptr);
    EXPECT_NE (stored.getXmlElement ("globalSettings"), nullptr);
}

TEST_F (ApplicationTest, ALaterStartWhoseSelectionLoadsAPlugInWritesTheSettingsNotAtAll)
{
    // A first start, whose working patch then plays a real plug-in, stored as the program stores it.
    settings.stop();
    const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();
    start (false);
    tick();
    auto* user = AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
    ASSERT_TRUE (kvtest::runUntil ([&] { return core().getPlayModel()->getCurrentPatch() != nullptr && ! user->isHeld(); }, 20000));

    auto& store = *AppSettings::getInstanceWithoutCreating();
    juce::OwnedArray<juce::PluginDescription> found;

    for (auto* format : store.formatManager.getFormats())
        if (format->getName() == "LADSPA")
            format->findAllTypesForFile (found, "/usr/lib/ladspa/amp.so");

    ASSERT_FALSE (found.isEmpty());
    store.pluginList.addType (*found[0]);
    user->setValue ("pluginList64", store.pluginList.createXml().get());
    const Plugin amp (found[0]);
    auto* working = core().getPlayModel()->currentPatch_.load();
    working->setPlugin (eSound1, &amp);
    PatchPersistence::getInstance()->saveMasterList (false);
    app->shutdown();
    app.reset();
    PatchPersistence::deleteInstance();

    // The next start loads it around its selection; the loads' file is written for it, the
    // settings file not at all, as nothing else changed.
    const auto loads = file.getSiblingFile (AppSettings::kLoadingPluginsFileName);
    kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());
    kvtest::FileWriteCounter loadWrites (file.getParentDirectory(), loads.getFileName());
    start (false);
    tick();
    user = AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
    ASSERT_TRUE (kvtest::runUntil ([&] { return core().getPlayModel()->getCurrentPatch() != nullptr && ! user->isHeld()
                                                && ! loads.exists(); }, 20000));
    app->shutdown();
    app.reset();

    EXPECT_GT (loadWrites.take(), 0) << "the plug-in was loaded";
    EXPECT_EQ (writes.take(), 0);
}

TEST_F (ApplicationTest, WithThousandsOfKnownPlugInsAndACrashedOneOnlyTheFirstStartWritesTheSettings)
{
    // More known plug-ins than a settings value is compared by itself, and a crash file that every
    // start reads.
    appSettings.appProperties->getUserSettings()->setValue ("pluginVGRList_64", kvtest::knownPlugins (2000).get());
    settings.stop();
    const auto file = settingsFile();
    ASSERT_TRUE (file.getSiblingFile ("RecentlyCrashedPluginsList").replaceWithText (kvtest::knownPluginFile (5) + "\n"));
    kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());

    std::vector<int> writesPerStart;

    for (int i = 0; i < 3; ++i)
    {
        start (false);
        tick();
        const auto* user = AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        ASSERT_TRUE (kvtest::runUntil ([&] { return core().getPlayModel()->getCurrentPatch() != nullptr && ! user->isHeld(); }, 20000));
        EXPECT_EQ (AppSettings::getInstanceWithoutCreating()->pluginVGRList.getNumTypes(), 1999);
        app->shutdown();
        app.reset();
        PatchPersistence::deleteInstance();
        writesPerStart.push_back (writes.take());
    }

    EXPECT_EQ (writesPerStart, std::vector<int> ({ 1, 0, 0 }));
}

TEST_F (ApplicationTest, EscapeOnTheSplashHidesItAndTheTickDeletesItOnce)
{
    start (false);
    juce::Component::SafePointer<Splash> splash (app->getSplash());
    ASSERT_NE (splash.getComponent(), nullptr);

    EXPECT_TRUE (static_cast<juce::Component&> (*splash).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    kvtest::dispatchPending();

    // Dismissed, not deleted: the application still owns it, and it alone deletes it.
    ASSERT_NE (splash.getComponent(), nullptr);
    EXPECT_EQ (app->getSplash(), splash.getComponent());
    EXPECT_FALSE (splash->isVisible());
    EXPECT_FALSE (splash->isCurrentlyModal());

    tick();
    EXPECT_EQ (splash.getComponent(), nullptr);
    EXPECT_NE (app->getMainWindow(), nullptr);
}

TEST_F (ApplicationTest, TheDesktopsCloseOfTheSplashEndsTheProgramWithNoWindowAfterIt)
{
    start (false);
    auto* splash = app->getSplash();
    ASSERT_NE (splash, nullptr);
    ASSERT_NE (splash->getPeer(), nullptr);
    ASSERT_TRUE (kvtest::runUntil ([&] { return kvtest::x11::isShownOnTheDisplay (*splash->getPeer()); }, 10'000));
    ASSERT_TRUE (kvtest::x11::takesAWindowManagersClose (*splash->getPeer()));

    // As a window manager or a task bar closes it, through the display.
    kvtest::x11::closeAsAWindowManagerDoes (*splash->getPeer());
    EXPECT_TRUE (kvtest::runUntil ([&] { return quits > 0; }, 10'000)) << "the close was taken for a quit";
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (app->isTimerRunning()) << "the start-up tick would still build the engine and the window";

    app->shutdown();
    EXPECT_EQ (app->getApplicationReturnValue(), 0);
    EXPECT_EQ (app->getAudioModel(), nullptr);
    EXPECT_EQ (app->getMainWindow(), nullptr);
}

TEST_F (ApplicationTest, AQuitDuringTheSplashCleansNothingUp)
{
    start();
    app->systemRequestedQuit();
    EXPECT_EQ (quits, 1);

    app->shutdown();
    EXPECT_EQ (app->getAudioModel(), nullptr);
    app.reset();
    EXPECT_TRUE (peer->pairsReceived().empty());
}

TEST_F (ApplicationTest, ClosingTheWindowSetsTheQuittingFlagAndPutsTheControllerBackTwice)
{
    start();
    tick();
    ASSERT_TRUE (link());
    ASSERT_FALSE (core().quitting_);

    app->getMainWindow()->closeButtonPressed();
    EXPECT_TRUE (core().quitting_);
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (simpleModeMessages(), 1);

    app->shutdown();
    EXPECT_EQ (simpleModeMessages(), 2);
}

TEST_F (ApplicationTest, ASystemQuitCleansUpOnceAndLeavesTheQuittingFlagClear)
{
    start();
    tick();
    ASSERT_TRUE (link());

    app->systemRequestedQuit();
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (simpleModeMessages(), 0);
    EXPECT_FALSE (core().quitting_);

    // With the channel still sending normally, the one clean-up sends the message at once and its
    // flush sends the same unacknowledged message again: two messages, one clean-up. The engine
    // goes with the shutdown.
    app->shutdown();
    EXPECT_EQ (simpleModeMessages(), 2);
    EXPECT_EQ (app->getAudioModel(), nullptr);
}

TEST_F (ApplicationTest, QuitSignalsAreTheSystemsQuitRequestAndAreHeldToTheEnd)
{
    start (false);
    tick();

    struct sigaction taken {};
    ASSERT_EQ (sigaction (SIGTERM, nullptr, &taken), 0);

    for (const auto sig : { SIGTERM, SIGHUP, SIGINT })
    {
        // Raised without a handler, the signal would end the test program itself.
        struct sigaction now {};
        ASSERT_EQ (sigaction (sig, nullptr, &now), 0);
        ASSERT_NE (now.sa_handler, SIG_DFL) << sig;

        const auto quitsBefore = quits;
        raise (sig);
        EXPECT_TRUE (kvtest::runUntil ([&] { return quits == quitsBefore + 1; })) << sig;
        EXPECT_FALSE (core().quitting_) << "the system's quit, not the close button's";
    }

    app->shutdown();
    app.reset();

    // The quit is under way until the process ends: a signal in its last steps is let go of,
    // where the default action would end the program there with 143.
    for (const auto sig : { SIGTERM, SIGHUP, SIGINT })
    {
        struct sigaction after {};
        ASSERT_EQ (sigaction (sig, nullptr, &after), 0);
        EXPECT_EQ (after.sa_handler, taken.sa_handler) << sig;
        raise (sig);
    }

    kvtest::dispatchPending();
    EXPECT_EQ (quits, 3);
}

TEST (QuitSignalsTest, ASignalBeforeAnythingIsBuiltEndsTheProgramWithStatus0)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // As the program does before its libraries start; nothing exists yet that could be saved.
    for (const auto sig : { SIGTERM, SIGHUP, SIGINT })
        EXPECT_EXIT ({ QuitSignals::takeOver(); raise (sig); std::_Exit (7); }, ::testing::ExitedWithCode (0), "") << sig;

    // The framework takes Ctrl+C for a flag of its own as it makes its message loop; one that
    // comes meanwhile waits, and reaches the program's handler.
    EXPECT_EXIT ({
        QuitSignals::takeOver();
        QuitSignals::takeBackAfter ([]
        {
            signal (SIGINT, [] (int) { std::_Exit (8); });
            raise (SIGINT);
        });
        std::_Exit (7);
    }, ::testing::ExitedWithCode (0), "");
}

TEST (QuitSignalsTest, ASignalIgnoredWhenTheProgramStartedStaysIgnored)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // Started as `nohup` starts it, or as a script starts its background jobs: the signal stays
    // ignored before anything is built, after the framework took Ctrl+C for itself, and while the
    // handlers listen; the others are taken as ever.
    for (const auto sig : { SIGTERM, SIGHUP, SIGINT })
    {
        EXPECT_EXIT ({
            signal (sig, SIG_IGN);
            QuitSignals::takeOver();
            QuitSignals::takeBackAfter ([] { signal (SIGINT, [] (int) { std::_Exit (8); }); });
            raise (sig);

            const QuitSignals listening ([] {});
            juce::StringArray taken;

            for (const auto each : { SIGTERM, SIGHUP, SIGINT })
            {
                struct sigaction now {};
                sigaction (each, nullptr, &now);
                taken.add (now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "taken");
            }

            std::fprintf (stderr, "%s\n", taken.joinIntoString (" ").toRawUTF8());
            std::_Exit (7);
        }, ::testing::ExitedWithCode (7), sig == SIGTERM ? "ignored taken taken" : sig == SIGHUP ? "taken ignored taken" : "taken taken ignored")
            << sig;
    }
}

TEST_F (ApplicationTest, AQuitDuringTheUpdateChecksWindowEndsTheCheckAndQuitsThroughTheNormalPath)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the framework's quit there ends its message loop for good.
    const auto quitDuringTheCheck = [this] (bool bySignal)
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (30), "a quit during the update check's window");
        kvtest::LocalHttpServer server;
        server.stayQuiet();
        SoftwareCheckThread::setUpdateSourceForTesting (server.address(), 120'000);

        // The application's own settings store, written when it ends.
        const auto lastCheck = appSettings.appProperties->getUserSettings()->getValue ("lastCheckForUpdateTime");
        settings.stop();
        start (false, true);
        tick();
        AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings()->setValue ("changedBeforeTheQuit", "yes");

        /** The quit comes once the check's window is up and the server holds its request. */
        struct Quitter : juce::Timer
        {
            Quitter (kvtest::LocalHttpServer& s, std::function<void()> q) : server (s), quit (std::move (q))  { startTimer (10); }

            void timerCallback() override
            {
                if (dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)) == nullptr
                    || server.requestCount() < 1)
                    return;

                stopTimer();
                quit();
            }

            kvtest::LocalHttpServer& server;
            std::function<void()> quit;
        } quitter (server, [this, bySignal]
        {
            if (bySignal)
                raise (SIGTERM);
            else
                app->getMainWindow()->closeButtonPressed();
        });

        settingsPageButton ("btnCheckUpdates").triggerClick();

        // As the framework's main() does: the loop until the quit, then the shutdown.
        juce::MessageManager::getInstance()->runDispatchLoop();
        app->shutdown();
        app.reset();

        const KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());
        const auto saved = stored.getValue ("changedBeforeTheQuit") == "yes";
        const auto checkNotStored = stored.getValue ("lastCheckForUpdateTime") == lastCheck;
        std::fprintf (stderr, "final save: %s, check stored: %s\n", saved ? "yes" : "no", checkNotStored ? "no" : "yes");
        std::_Exit (saved && checkNotStored ? 0 : 4);
    };

    EXPECT_EXIT (quitDuringTheCheck (true), ::testing::ExitedWithCode (0), "final save: yes, check stored: no") << "SIGTERM";
    EXPECT_EXIT (quitDuringTheCheck (false), ::testing::ExitedWithCode (0), "final save: yes, check stored: no") << "the window's close";
}

TEST_F (ApplicationTest, AQuitWhileAProgressWindowsWorkNeverEndsHidesTheWindowsAtOnceSavesAndEndsWithoutIt)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program, which the quit ends, leaving the work behind.
    const auto interruptTheImport = [this]
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (20), "a quit while a progress window's work never ends");

        // The start installs the library files of the settings folder: this one is a pipe that
        // nothing writes to, which holds the import's read as a stalled network file system would.
        const auto pipe = settings.userFolder().getChildFile ("Waiting.kvlib");

        if (! makePipe (pipe))
            std::_Exit (5);

        // The application's own settings store, written when it ends.
        settings.stop();
        endProcess = [] (int status)
        {
            int windows = 0;
            int shown = 0;
            auto& desktop = juce::Desktop::getInstance();

            // As a late event from the display has the framework do: the modal windows brought
            // to the front, each put below the one above it, which on this platform maps it.
            juce::ModalComponentManager::getInstance()->bringModalComponentsToFront (false);

            for (int i = 0; i < desktop.getNumComponents(); ++i)
            {
                if (auto* windowPeer = desktop.getComponent (i)->getPeer())
                {
                    ++windows;
                    shown += kvtest::x11::isShownOnTheDisplay (*windowPeer) ? 1 : 0;
                }
            }

            const KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());
            const auto saved = stored.getValue ("KelvarinVersion").isNotEmpty() && stored.getXmlElement ("masterPatchList") != nullptr;
            std::fprintf (stderr, "of %d windows %d shown, final save: %s, status %d\n", windows, shown, saved ? "yes" : "no", status);
            std::_Exit (windows >= 1 && shown == 0 && saved && status == 0 ? 0 : 4);
        };
        start (false, true);

        // Ctrl+C once the import's window is on the display and its work waits for the pipe.
        const ImportInterrupter interrupter (app->getSplash());

        tick();
        std::fprintf (stderr, "the start went on after the quit\n");
        std::_Exit (6);
    };

    const auto resourcesBefore = frameworkResourceFolders();
    EXPECT_EXIT (interruptTheImport(), ::testing::ExitedWithCode (0), "of [0-9]+ windows 0 shown, final save: yes, status 0");
    EXPECT_EQ (frameworkResourceFolders(), resourcesBefore) << "what the framework keeps in the temp folder stays after the end";
}

TEST_F (ApplicationTest, AProgressWindowOfTheStartAfterAQuitStaysOffTheDisplay)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program, which the quit ends, leaving the second import's work behind.
    const auto quitBetweenTwoImports = [this]
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (20), "a quit between two imports of the start");

        // Two library files of the settings folder, pipes that hold the imports' reads: the first
        // ends once the quit has come, and the start goes on to the second.
        const auto first = settings.userFolder().getChildFile ("A.kvlib");
        const auto second = settings.userFolder().getChildFile ("B.kvlib");

        if (! makePipe (first) || ! makePipe (second))
            std::_Exit (5);

        settings.stop();
        endProcess = [] (int status)
        {
            int shown = 0;
            auto& desktop = juce::Desktop::getInstance();

            // What the framework still holds for the display goes out before the count.
            X11Display::flushFrameworkConnection();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* windowPeer = desktop.getComponent (i)->getPeer())
                    shown += kvtest::x11::isShownOnTheDisplay (*windowPeer) ? 1 : 0;

            std::fprintf (stderr, "%d windows shown, status %d\n", shown, status);
            std::_Exit (shown == 0 && status == 0 ? 0 : 4);
        };
        start (false, true);

        // Ctrl+C once the first import's window is on the display; its read ends once the quit is
        // under way (the message thread serves the loop no more then).
        const ImportInterrupter interrupter (app->getSplash(), [path = first.getFullPathName().toStdString()]
        {
            std::thread ([path]
            {
                while (! juce::MessageManager::getInstance()->hasStopMessageBeenSent())
                    std::this_thread::yield();

                ::close (::open (path.c_str(), O_WRONLY));
            }).detach();
        });

        tick();
        std::fprintf (stderr, "the start went on after the quit\n");
        std::_Exit (6);
    };

    EXPECT_EXIT (quitBetweenTwoImports(), ::testing::ExitedWithCode (0), "0 windows shown, status 0");
}

TEST_F (ApplicationTest, AQuitLeavesAStalledAutomaticCheckBehindWithTheWindowGoneAtOnce)
{
    kvtest::LocalHttpServer server;
    server.stayQuiet();
    SoftwareCheckThread::setUpdateSourceForTesting (server.address(), 120'000);

    // Due at this start; the application's own settings store, written when it ends.
    appSettings.appProperties->getUserSettings()->setValue ("lastCheckForUpdateTime", juce::String());
    settings.stop();
    start (false);
    tick();

    auto* main = dynamic_cast<MainComponent*> (app->getMainWindow()->getContentComponent());
    ASSERT_TRUE (main->getSettingsPage().isAutomaticCheckRunning());
    ASSERT_TRUE (kvtest::runUntil ([&] { return server.requestCount() >= 1; }, 5000));

    app->systemRequestedQuit();
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (kvtest::x11::isShownOnTheDisplay (*app->getMainWindow()->getPeer())) << "the window goes at once";

    {
        // Far inside the read's own deadline, which only the quit can cut short.
        kvtest::Watchdog watchdog (std::chrono::seconds (5), "the teardown behind a stalled update check");
        app->shutdown();
        app.reset();
    }

    SoftwareCheckThread::setUpdateSourceForTesting ({}, 0);

    // The start's changes were saved, without the check it broke off.
    const KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());
    EXPECT_TRUE (stored.getValue ("KelvarinVersion").isNotEmpty());
    EXPECT_NE (stored.getXmlElement ("masterPatchList"), nullptr);
    EXPECT_TRUE (stored.getValue ("lastCheckForUpdateTime").isEmpty());
}

TEST_F (ApplicationTest, AnEventReadWhileTheWindowWaitedForAnAnswerIsHandledWithoutWaitingForAnother)
{
    // A close that comes in the middle of a paint is read that way, and would then wait.
    start (false);
    tick();
    auto* window = app->getMainWindow();
    ASSERT_NE (window->getPeer(), nullptr);

    struct FrontCounter : juce::ComponentListener
    {
        void componentBroughtToFront (juce::Component&) override   { ++count; }
        int count = 0;
    } front;

    // Shown, painted and left alone: the display has nothing more to say by itself.
    window->getPeer()->performAnyPendingRepaintsNow();
    kvtest::runFor (300);
    window->addComponentListener (&front);

    ASSERT_TRUE (kvtest::x11::queueEventUnhandled (*window->getPeer()));
    EXPECT_TRUE (kvtest::runUntil ([&] { return front.count > 0; }, 3000));
    EXPECT_EQ (kvtest::x11::queuedUnhandled(), 0);
    window->removeComponentListener (&front);
}

TEST_F (ApplicationTest, LosingTheDisplayWritesWhatIsStillToBeSavedSaysSoAndEndsWithStatus1)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto resourcesBefore = frameworkResourceFolders();

    EXPECT_EXIT ({
        start (false);
        tick();

        // Held, as the start holds them while an update check runs.
        auto& user = *appSettings.appProperties->getUserSettings();
        const auto hold = user.holdSaves();
        user.setValue ("heldWhenTheDisplayWent", "yes");

        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (2000);
        std::_Exit (9);
    }, ::testing::ExitedWithCode (1), "the connection to the display.* was lost; what was still to be saved has been written");

    EXPECT_EQ (frameworkResourceFolders(), resourcesBefore) << "what the framework keeps in the temp folder stays after the end";
}

TEST (LostDisplayTest, AWriteThatMeetsTheBrokenConnectionFirstDoesNotEndTheProgram)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the signal's handling is the whole process's. A write to a
    // socket whose other end is gone, as a write to the display's connection is the moment its
    // server ends, before any read has seen it end: SIGPIPE's default action ended the program
    // there, status 141, with nothing saved and no word.
    EXPECT_EXIT ({
        // As a program started from a shell has it, whatever the test runner was started with.
        std::signal (SIGPIPE, SIG_DFL);
        X11Display::whenConnectionLost ([] { return 1; });

        int ends[2];

        if (::socketpair (AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            std::_Exit (5);

        ::close (ends[1]);
        const char byte = 0;
        const auto written = ::write (ends[0], &byte, 1);
        const auto error = errno;
        std::fprintf (stderr, "the write: %s\n", written < 0 && error == EPIPE ? "EPIPE" : "something else");

        if (written >= 0 || error != EPIPE)
            std::_Exit (4);

        // Taken, not ignored: a program this one starts has the default again.
        const auto child = ::fork();

        if (child == 0)
        {
            ::execl ("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 0", static_cast<char*> (nullptr));
            ::_exit (127);
        }

        int status = 0;
        ::waitpid (child, &status, 0);
        const auto byDefault = WIFSIGNALED (status) && WTERMSIG (status) == SIGPIPE;
        std::fprintf (stderr, "a started program: %s\n", byDefault ? "ended by SIGPIPE" : "went on");
        std::_Exit (byDefault ? 0 : 4);
    }, ::testing::ExitedWithCode (0), "a started program: ended by SIGPIPE");

    // Started with it ignored (nohup, a service), it stays ignored: the programs this one starts
    // inherit that, as they would have without it.
    EXPECT_EXIT ({
        std::signal (SIGPIPE, SIG_IGN);
        X11Display::whenConnectionLost ([] { return 1; });

        struct sigaction now {};
        sigaction (SIGPIPE, nullptr, &now);
        std::fprintf (stderr, "SIGPIPE: %s\n", now.sa_handler == SIG_IGN ? "ignored" : "taken");
        std::_Exit (now.sa_handler == SIG_IGN ? 0 : 4);
    }, ::testing::ExitedWithCode (0), "SIGPIPE: ignored");
}

TEST_F (ApplicationTest, BrokenPipesAreTakenBeforeTheFirstConnectionToTheDisplay)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The first connection's own first write can be the one that meets the server gone.
    EXPECT_EXIT ({
        std::signal (SIGPIPE, SIG_DFL);
        standaloneApplication::Options options;
        options.quit = [] {};
        options.hasDisplay = []
        {
            struct sigaction now {};
            sigaction (SIGPIPE, nullptr, &now);
            const auto taken = now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
            std::fprintf (stderr, "SIGPIPE as the display opens: %s\n", taken ? "taken" : "not taken");
            std::_Exit (taken ? 0 : 4);
            return false;
        };

        app = std::make_unique<standaloneApplication> (options);
        app->initialise ({});
        std::_Exit (5);
    }, ::testing::ExitedWithCode (0), "SIGPIPE as the display opens: taken");
}

TEST (LostDisplayTest, APlugInsInterfaceLibraryDoesNotTakeTheLostDisplayOver)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the handler is the whole process's.
    EXPECT_EXIT ({
        X11Display::whenConnectionLost ([] { return 1; });

        if (! X11Display::openFrameworkConnection())
            std::_Exit (5);

        {
            // The LV2 synthesizer starts its interface library (Qt) as it loads, which puts a
            // handler of its own in place: a display lost then ended the program with Qt's words
            // and Xlib's, nothing saved, through exit() with the program's threads running.
            kvtest::GraphRig rig;
            auto lv2 = rig.lv2Synth();
            auto& switcher = *rig.mainGraph().patchSwitcher_;
            switcher.setNumberOfPatches (1);

            if (! switcher.getPatchSlot (0)->sound1->loadPlugin (&lv2))
                std::_Exit (6);
        }

        const auto handled = X11Display::isConnectionLossHandled();
        std::fprintf (stderr, "the program's handler in place: %s\n", handled ? "yes" : "no");
        std::_Exit (handled ? 0 : 4);
    }, ::testing::ExitedWithCode (0), "the program's handler in place: yes");
}

TEST_F (ApplicationTest, ADisplayLostAsTheFirstConnectionToItIsMadeIsSaidAndEndsWithStatus1)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT ({
        kvtest::Watchdog watchdog (std::chrono::seconds (30), "a display lost as the first connection to it is made");
        kvtest::VanishingDisplay display;

        if (display.name().isEmpty() || kvtest::x11::isFrameworkConnectionOpen())
            std::_Exit (5);

        setenv ("DISPLAY", display.name().toRawUTF8(), 1);

        // As in the program: the framework then puts a handler of its own in place as it opens
        // its connection.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
        start (false);
        kvtest::runFor (3000);
        std::fprintf (stderr, "still running, the connection %s\n", display.wasCut() ? "cut" : "never made");
        std::_Exit (9);
    }, ::testing::ExitedWithCode (1), "the connection to the display :6[0-9]+ was lost");
}

TEST_F (ApplicationTest, LosingTheDisplayWithWritesUnderWayWaitsForThemAndTellsHowTheyWent)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The program's own settings store, in folders of the child's own that this process finds
    // once the child has ended.
    settings.stop();
    const auto rootOf = [] (pid_t parent, bool writesFail)
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("kv-display-lost-" + juce::String (parent) + (writesFail ? "-failing" : ""));
    };

    const auto fileUnder = [] (const juce::File& root) { return root.getChildFile ("config/KelvarinUtility_64").getChildFile (settingsFile().getFileName()); };

    const auto loseTheDisplay = [&] (bool writesFail)
    {
        const auto root = rootOf (getppid(), writesFail);
        AppSettings::clearRootsOverride();
        AppSettings::overrideRoots ({ root.getChildFile ("config"), root.getChildFile ("etc-xdg"), root.getChildFile ("share") });

        {
            // No update check is due.
            KvSettingsFile first (fileUnder (root), AppSettings::getUserSettingsOptions());
            first.setValue ("lastCheckForUpdateTime", juce::String::toHexString (KvClock::nowMs()));
        }

        start (false);
        tick();
        auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000);

        // A large write handed over, then the library saved in steps, one step taken, and a
        // change that waits for it: all under way as the display goes.
        auto large = std::make_shared<juce::XmlElement> ("biglist");

        for (int i = 0; i < 20'000; ++i)
            large->createNewChildElement ("item")->setAttribute ("n", i);

        user.setValue ("large", large);
        user.saveIfNeeded();
        auto& library = *PatchPersistence::getInstance();

        for (int i = 0; i < 3 * PatchPersistence::kPatchesSavedAtOnce; ++i)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName ("User " + juce::String (i));
            library.getMasterPatches().addPatch (patch);
        }

        library.saveMasterList (false);
        library.takeMasterListSaveStep();
        user.setValue ("changedWhenTheDisplayWent", "yes");
        std::optional<KvSafeFileWriter::ScopedStopBeforeReplace> failing;

        if (writesFail)
            failing.emplace();

        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (2000);
        std::_Exit (9);
    };

    // (Both first: a child runs the test up to its own.)
    EXPECT_EXIT (loseTheDisplay (false), ::testing::ExitedWithCode (1), "the connection to the display.* was lost; what was still to be saved has been written");
    EXPECT_EXIT (loseTheDisplay (true), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "the connection to the display.* was lost; what was still to be saved could not be written \\(could not save .*: stopped before the replace step\\)");

    {
        const KvSettingsFile stored (fileUnder (rootOf (getpid(), false)), AppSettings::getUserSettingsOptions());
        EXPECT_EQ (stored.getValue ("changedWhenTheDisplayWent"), "yes");
        const auto large = stored.getXmlElement ("large");
        EXPECT_TRUE (large != nullptr && large->getNumChildElements() == 20'000);
        const auto list = stored.getXmlElement ("masterPatchList");
        EXPECT_TRUE (list != nullptr && list->getNumChildElements() >= 3 * PatchPersistence::kPatchesSavedAtOnce);
    }

    EXPECT_NE (KvSettingsFile (fileUnder (rootOf (getpid(), true)), AppSettings::getUserSettingsOptions()).getValue ("changedWhenTheDisplayWent"), "yes");

    for (const auto writesFail : { false, true })
        rootOf (getpid(), writesFail).deleteRecursively();
}

TEST_F (ApplicationTest, ADisplayLostAfterTheTeardownTellsHowTheFinalSaveWentAndEndsWithItsStatus)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    settings.stop();

    const auto quitThenLoseTheDisplay = [this] (bool finalSaveFails)
    {
        start (false);
        tick();
        auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000);
        user.setValue ("changedBeforeTheQuit", "yes");

        {
            std::optional<KvSafeFileWriter::ScopedStopBeforeReplace> failing;

            if (finalSaveFails)
                failing.emplace();

            app->shutdown();
        }

        // The framework's own end still speaks to the display.
        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (2000);
        std::_Exit (9);
    };

    EXPECT_EXIT (quitThenLoseTheDisplay (true), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "could not be written as the program ended.*the connection to the display.* was lost; what was still to be saved could not be written");
    EXPECT_EXIT (quitThenLoseTheDisplay (false), ::testing::ExitedWithCode (standaloneApplication::kNoDisplayStatus),
                 "was lost; what was still to be saved has been written");
}

TEST_F (ApplicationTest, AFinalSaveThatNeverReturnsIsGivenUpOnEachWayToTheEndWhichSaysSoWithStatus2)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    enum class End { quit, displayLost, workLeftBehind };

    // In a child of the test program, over the application's own settings store: a change made
    // just before the end, whose write never returns.
    const auto endWithTheSaveStalled = [this] (End end)
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (60), "an end whose final save never returns");
        settings.stop();
        endProcess = [this] (int status)
        {
            const KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());

            // As another copy finds them: the program's lock is held while a write of the folder
            // may still land, to the process's end; the foot controller's goes first.
            const auto lockState = [] (const juce::String& w)
            {
                return kvtest::InstanceLockHolder (MultipleInstanceHandler::lockNameFor (w)).isHolding() ? "free" : "held";
            };

            std::fprintf (stderr, "ended with status %d, the file %s, the program's lock %s, the foot controller's %s\n", status,
                          stored.getValue ("changedBeforeTheEnd") == "yes" ? "replaced" : "as it was", lockState (word), lockState (stompelWord));
            std::_Exit (status);
        };

        const auto changeAndStall = []
        {
            AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings()->setValue ("changedBeforeTheEnd", "yes");
            stallEveryWriteFromNowOn();
        };

        if (end == End::workLeftBehind)
        {
            // The start imports a pipe nothing writes to, and a quit comes during its window.
            const auto pipe = settingsFile().getSiblingFile ("Waiting.kvlib");

            if (! makePipe (pipe))
                std::_Exit (5);

            start (false, true);

            struct Interrupter : juce::Timer
            {
                Interrupter (Splash* s, std::function<void()> q) : splash (s), quit (std::move (q))   { startTimer (10); }

                void timerCallback() override
                {
                    auto* window = juce::ModalComponentManager::getInstance()->getModalComponent (0);

                    if (window == nullptr || window == splash || ! window->isShowing())
                        return;

                    stopTimer();
                    quit();
                }

                Splash* splash;
                std::function<void()> quit;
            } interrupter (app->getSplash(), [changeAndStall]
            {
                changeAndStall();
                raise (SIGTERM);
            });

            tick();
        }
        else
        {
            start (false);
            tick();
            auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
            kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000);
            user.waitForWrites();
            changeAndStall();

            if (end == End::quit)
            {
                app->shutdown();
            }
            else
            {
                kvtest::x11::breakFrameworkConnection();
                kvtest::runFor (30'000);
            }
        }

        std::fprintf (stderr, "it did not end\n");
        std::_Exit (9);
    };

    const std::string stalled ("\\(could not save .*: its write made no progress for 20 s \\(the disk or the network it is on does not answer\\)\\)");
    EXPECT_EXIT (endWithTheSaveStalled (End::quit), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "could not be written as the program ended " + stalled + "; what changed since it was last saved is lost.*ended with status 2, the file as it was"
                 ", the program's lock held, the foot controller's free");
    EXPECT_EXIT (endWithTheSaveStalled (End::displayLost), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "was lost; what was still to be saved could not be written " + stalled + ", and the program ends");
    EXPECT_EXIT (endWithTheSaveStalled (End::workLeftBehind), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "could not be written as the program ended " + stalled + ".*ended with status 2, the file as it was"
                 ", the program's lock held, the foot controller's free");
}

TEST_F (ApplicationTest, AStartOnADiskThatDoesNotAnswerGoesOnAndAQuitWhileItWaitsTakesEffectAtOnce)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    settings.stop();

    // In a child of the test program: the settings hold a list that cannot be read, whose text
    // the start keeps aside, and every write stops before its replace step from the start on.
    // SIGTERM comes as that write waits.
    const auto startOnADeadDisk = [this]
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (60), "a start whose kept copy never returns");

        {
            KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());
            stored.setValue ("userLists", "<RefListArray><refpatchlist listname=\"Mine\">");

            if (! stored.save())
                std::_Exit (5);
        }

        endProcess = [] (int status)
        {
            std::fprintf (stderr, "ended with status %d\n", status);
            std::_Exit (status);
        };

        start (false, true);
        auto* stalled = new KvSafeFileWriter::ScopedPauseBeforeReplace();
        new kvtest::FastClock (100);
        std::thread ([stalled] { if (stalled->waitForWrite (30'000)) raise (SIGTERM); }).detach();

        tick();

        // The quit took the splash off the display as the write waited, and the start, given
        // up with it, made no window.
        std::fprintf (stderr, "splash %s, main window %s\n", app->getSplash() == nullptr ? "gone" : "left",
                      app->getMainWindow() == nullptr ? "none" : "made");
        app->shutdown();
        std::fprintf (stderr, "it did not end\n");
        std::_Exit (9);
    };

    EXPECT_EXIT (startOnADeadDisk(), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "splash gone, main window none.*could not be written as the program ended \\(could not save .*Kelvarin Utility.settings: "
                 "its write made no progress for 20 s .*ended with status 2");
}

TEST_F (ApplicationTest, AStartThatWaitsForItsWritesOnASlowDiskNamesEachInAProgressWindow)
{
    // What a start writes before its window: each case's settings, and the file its window names.
    struct Case
    {
        const char* what;
        std::map<juce::String, juce::String> stored;
        juce::String earlierState;
        juce::String name, folder;
    };

    juce::XmlElement master ("patchlist");
    Patch gone;
    gone.setName ("Gone 1");
    master.addChildElement (gone.createXml (true, false).release());
    settings.stop();
    const auto folder = settings.userFolder();

    const Case cases[] {
        { "a plug-in state of an earlier layout moved into place", {}, "Lead_1.kvi", "Lead_1.kvi", "PluginState" },
        { "a damaged list's text kept aside", { { "userLists", "<RefListArray><refpatchlist listname=\"Mine\">" } }, {},
          "userLists.damaged", "" },
        { "the patches of a library whose file was taken out, moved aside",
          { { "masterPatchList", master.toString() },
            { "LibraryLists", "<RefListArray currentLibraryList=\"0\"><RefPatchList listname=\"Gone\"><patchRef name=\"Gone 1\"/>"
                              "</RefPatchList></RefListArray>" } }, {},
          "Gone.kvlib", "Removed/" },
    };

    // A later start, which merges the factory settings and moves an earlier layout's states.
    ASSERT_TRUE (settings.factoryFolder().createDirectory());
    ASSERT_TRUE (settings.factoryFolder().getChildFile ("Kelvarin Utility.settings").replaceWithText ("<PROPERTIES/>"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (folder.deleteRecursively());

        {
            KvSettingsFile stored (settingsFile(), AppSettings::getUserSettingsOptions());
            stored.setValue ("lastCheckForUpdateTime", juce::String::toHexString (KvClock::nowMs()));

            for (const auto& [key, value] : c.stored)
                stored.setValue (key, value);

            ASSERT_TRUE (stored.save());
        }

        if (c.earlierState.isNotEmpty())
        {
            ASSERT_TRUE (folder.getChildFile ("ViSettings").createDirectory());
            ASSERT_TRUE (folder.getChildFile ("ViSettings").getChildFile (c.earlierState).replaceWithText ("state"));
        }

        // A disk that takes each write only once its window was seen: a start that says nothing
        // meanwhile waits until the disk is given up on.
        std::optional<kvtest::SlowDisk> disk;
        disk.emplace (folder, INT_MAX, 0);

        struct Look final : juce::Timer
        {
            Look (kvtest::SlowDisk& d, bool p) : slow (d), pictured (! p)     { startTimer (10); }
            ~Look() override                                                  { stopTimer(); }

            void timerCallback() override
            {
                auto* alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));

                if (alert == nullptr || dynamic_cast<Splash*> (alert) != nullptr || ! alert->isShowing()
                    || ! alert->getDescription().contains ("Writing "))
                    return;

                said.addIfNotAlreadyThere (alert->getDescription());

                // Let go of only once its bar has had time to show that it waits.
                if (slow.isStalled() && ++looks >= 5)
                {
                    if (! std::exchange (pictured, true))
                        kvtest::writeScreenshot (*alert, "StartWritingWindow");

                    looks = 0;
                    slow.answer();
                    slow.holdFromNow();
                }
            }

            kvtest::SlowDisk& slow;
            bool pictured;
            int looks = 0;
            juce::StringArray said;
        } look (*disk, &c == cases);

        testing::internal::CaptureStderr();
        start (false);
        tick();
        testing::internal::GetCapturedStderr();
        look.stopTimer();
        disk->answer();

        const auto written = c.folder.endsWith ("/") ? kvtest::removedFolders (folder).getFirst().getChildFile (c.name)
                                                     : folder.getChildFile (c.folder).getChildFile (c.name);
        const auto told = look.said.joinIntoString ("\n");
        EXPECT_TRUE (told.contains (KvSettingsFile::writingText (written, folder))) << told;
        EXPECT_TRUE (written.existsAsFile()) << written.getFullPathName();
        EXPECT_NE (app->getMainWindow(), nullptr);

        app->shutdown();
        app.reset();
        PatchPersistence::deleteInstance();
        disk.reset();

        // Without the window the first case waits out the disk: the rest would only do the same.
        if (look.said.isEmpty())
            break;
    }
}

TEST (LostDisplayTest, ADisplayLostBeforeAnySettingsWereReadSaysThatNothingWasLeftToSave)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program that has built no settings store: the display goes during
    // the splash, before the engine reads the settings.
    EXPECT_EXIT ({
        kvtest::Watchdog watchdog (std::chrono::seconds (30), "a display lost during the splash");

        if (AppSettings::lastClose().has_value())
            std::_Exit (5);

        standaloneApplication app;
        app.initialise ({});
        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (10'000);
        std::_Exit (9);
    }, ::testing::ExitedWithCode (standaloneApplication::kNoDisplayStatus), "the connection to the display.* was lost; nothing was left to save, and the program ends");
}

TEST_F (ApplicationTest, ADisplayLostWithNothingUnsavedSaysThatNothingWasLeftToSaveAlsoInASecondCopy)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    settings.stop();

    // In a child of the test program: the start's changes written and none since; or a second
    // copy, which writes nothing, with a change of its own.
    const auto loseTheDisplay = [this] (bool secondCopy)
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (60), "a display lost with nothing unsaved");
        std::optional<kvtest::InstanceLockHolder> firstCopy;

        if (secondCopy && ! firstCopy.emplace (MultipleInstanceHandler::lockNameFor (word)).isHolding())
            std::_Exit (5);

        start (false);
        tick();
        auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000);
        user.waitForWrites();

        if (secondCopy)
            user.setValue ("changedInTheSecondCopy", "yes");

        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (2000);
        std::_Exit (9);
    };

    EXPECT_EXIT (loseTheDisplay (false), ::testing::ExitedWithCode (standaloneApplication::kNoDisplayStatus),
                 "the connection to the display.* was lost; nothing was left to save, and the program ends");
    EXPECT_EXIT (loseTheDisplay (true), ::testing::ExitedWithCode (standaloneApplication::kNoDisplayStatus),
                 "the connection to the display.* was lost; nothing was left to save, and the program ends");
}

TEST_F (ApplicationTest, NoWriterOfTheSettingsRunsAfterTheQuitEvenWhenTheirStoreOutlivesTheEngine)
{
    // The store is held here too, as by anything the teardown does not reach.
    start (false);
    tick();
    auto& user = *appSettings.appProperties->getUserSettings();
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000));
    user.setValue ("changedBeforeTheQuit", "yes");
    user.saveIfNeeded();

    app->shutdown();
    EXPECT_EQ (app->getApplicationReturnValue(), 0);
    EXPECT_EQ (kvtest::StoreSequence::writerThreads(), 0);
    EXPECT_EQ (KvSettingsFile (settingsFile(), AppSettings::getUserSettingsOptions()).getValue ("changedBeforeTheQuit"), "yes");
}

TEST_F (ApplicationTest, WhatWasFoundDamagedIsToldInOneAlertOverTheWindow)
{
    // Lists the engine reads as it is built, damaged.
    auto& user = *appSettings.appProperties->getUserSettings();
    user.setValue ("masterPatchList", "<patchlist><patch name=\"Lead\">");
    user.setValue ("favoriteList", "no XML at all");
    ASSERT_TRUE (appSettings.appProperties->saveIfNeeded());
    const auto folder = settings.userFolder();

    testing::internal::CaptureStderr();
    start (false);
    tick();
    const juce::String log (testing::internal::GetCapturedStderr());

    // One alert for the start, over the window, modal.
    auto* alert = app->getFindingsAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_TRUE (alert->isVisible());
    EXPECT_TRUE (alert->isCurrentlyModal());
    const auto told = alert->getDescription();
    for (const auto& [key, shown] : { std::pair ("masterPatchList", "Master List"), std::pair ("favoriteList", "Favorites List") })
        EXPECT_TRUE (told.contains ("The stored patch list \"" + juce::String (shown) + "\" could not be read")
                     && told.contains (folder.getChildFile (juce::String (key) + ".damaged").getFullPathName())) << key << ": " << told;

    // In plain words; the reader's own account is the log's.
    EXPECT_TRUE (told.contains ("(its text ends early)") && told.contains ("(its text is damaged at line 1)")) << told;
    EXPECT_FALSE (told.contains ("no element found") || told.contains ("column")) << told;
    EXPECT_TRUE (log.contains ("no element found") && log.contains ("syntax error")) << log;

    // Within the window, however long its lines; the icon whole inside the alert.
    const auto window = app->getMainWindow()->getScreenBounds();
    EXPECT_TRUE (window.contains (alert->getScreenBounds())) << alert->getScreenBounds().toString() << " over " << window.toString();
    EXPECT_TRUE (alert->getLocalBounds().toFloat().contains (alert->getIcon().getBounds()));
    EXPECT_TRUE (kvtest::writeScreenshot (*alert, "FindingsAlert").existsAsFile());

    // A finding while it is open joins it ...
    KvFindings::report ("A later finding.");
    EXPECT_TRUE (kvtest::runUntil ([&] { return app->getFindingsAlert()->getDescription().endsWith ("A later finding."); }));
    EXPECT_EQ (app->getFindingsAlert(), alert);
    EXPECT_TRUE (alert->getDescription().contains ("masterPatchList"));

    // ... and one after it was answered has an alert of its own.
    static_cast<juce::Component*> (alert)->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    kvtest::dispatchPending();
    EXPECT_FALSE (app->getFindingsAlert()->isVisible());

    KvFindings::report ("Another one.");
    EXPECT_TRUE (kvtest::runUntil ([&] { return app->getFindingsAlert()->isVisible(); }));
    EXPECT_EQ (app->getFindingsAlert()->getDescription(), "Kelvarin Utility. Another one.");

    // Every one of many, which a user started from the desktop reads nowhere else: the message
    // scrolls within the window's height.
    juce::StringArray many;
    for (int i = 0; i < 30; ++i)
        many.add ("The stored list \"list" + juce::String (i) + "\" could not be read. Its text was kept in "
                  + folder.getChildFile ("list" + juce::String (i) + ".damaged").getFullPathName() + ".");
    app->getFindingsAlert()->setMessage (standaloneApplication::findingsMessage (many));
    EXPECT_TRUE (window.contains (app->getFindingsAlert()->getScreenBounds())) << app->getFindingsAlert()->getScreenBounds().toString();
    const auto shown = app->getFindingsAlert()->getLines().joinIntoString (" ");
    for (const auto* list : { "\"list0\"", "\"list29\"" })
        EXPECT_TRUE (shown.contains (list)) << list << " in: " << shown;
    EXPECT_FALSE (shown.contains ("standard error")) << shown;
    EXPECT_TRUE (app->getFindingsAlert()->showsAScrollBarWithAThumb());
    EXPECT_TRUE (kvtest::writeScreenshot (*app->getFindingsAlert(), "FindingsAlertLong").existsAsFile());
}

TEST_F (ApplicationTest, AFailedSaveIsOneLineOnTheStandardErrorStream)
{
    // The application's own settings store, whose first save is larger than the disk allows, as
    // is the backup copy a first start writes.
    settings.stop();

    {
        const kvtest::ScopedFileSizeLimit limit (4096);
        testing::internal::CaptureStderr();
        start (false);
        tick();
        const auto settingsTold = [&]
        {
            return app->getFindingsAlert() != nullptr && app->getFindingsAlert()->getDescription().contains ("Your settings were not saved: ");
        };
        EXPECT_TRUE (kvtest::runUntil (settingsTold, 10000));
        kvtest::runFor (100);

        const auto log = juce::StringArray::fromLines (juce::String (testing::internal::GetCapturedStderr()));
        const auto backup = settingsFile().getSiblingFile ("KelvarinStompelBackup.settings").getFullPathName();
        juce::StringArray told;

        for (const auto& line : log)
            if (line.contains ("could not save") || line.contains ("could not write") || line.contains ("no backup"))
                told.add (line);

        // One line for each save that failed, naming its file.
        const auto linesNaming = [&told] (const juce::String& path)
        {
            return std::count_if (told.begin(), told.end(), [&path] (const juce::String& line) { return line.contains (path); });
        };
        EXPECT_EQ (told.size(), 2) << told.joinIntoString ("\n");
        EXPECT_EQ (linesNaming (settingsFile().getFullPathName()), 1) << told.joinIntoString ("\n");
        EXPECT_EQ (linesNaming (backup), 1) << told.joinIntoString ("\n");
    }

    app->shutdown();
    app.reset();
}

TEST_F (ApplicationTest, AQuitAfterAnyWriteWasGivenUpEndsWithStatus2AndALineNamingWhatWasNotWritten)
{
    // A write into the settings folder as the program runs, given up as its disk stops answering
    // for a while; the disk answers again before the quit, whose final save goes through. Then,
    // in some cases, the same file written again once it answers: nothing is missing any more.
    struct Case
    {
        const char* name;
        std::function<void (AppSettings&)> write;
        juce::String file;
        bool writtenAgain = false;
    };

    const juce::MemoryBlock state ("plug-in state", 13);
    const auto writeState = [&state] (AppSettings&) { AppSettings::writePluginStateFile ("Lead_1.kvi", state); };

    const Case cases[] {
        { "a kept copy", [] (AppSettings& s)
          {
              juce::File copy;
              s.appProperties->getUserSettings()->keepDamagedText ("userLists", "<RefListArray", copy);
          }, "userLists.damaged" },
        { "a plug-in state", writeState, "PluginState/Lead_1.kvi" },
        { "the plug-ins being loaded", [] (AppSettings& s) { s.addToOrRemoveFromBlacklist (true, "/plugins/Loading.so"); },
          AppSettings::kLoadingPluginsFileName },
        { "a library copy", [] (AppSettings& s)
          {
              s.appProperties->getUserSettings()->writeBeside (settingsFile().getSiblingFile ("Mine.kvlib"),
                                                               [] (juce::OutputStream& out) { return out.writeText ("<patchlist/>", false, false, nullptr); });
          }, "Mine.kvlib" },
        { "a plug-in state written again once the disk answered", writeState, "PluginState/Lead_1.kvi", true },
    };

    settings.stop();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        start (false);
        tick();
        auto& store = *AppSettings::getInstanceWithoutCreating();
        auto& user = *store.appProperties->getUserSettings();
        ASSERT_TRUE (kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000));
        user.waitForWrites();
        testing::internal::CaptureStderr();

        {
            const kvtest::FastClock clock (100);
            KvSafeFileWriter::ScopedPauseBeforeReplace stopped;
            c.write (store);
            stopped.release();
            ASSERT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
        }

        if (c.writtenAgain)
            c.write (store);

        app->shutdown();
        const auto log = juce::StringArray::fromLines (juce::String (testing::internal::GetCapturedStderr()));
        const auto target = settingsFile().getSiblingFile (c.file).getFullPathName();
        juce::StringArray told;

        for (const auto& line : log)
            if (line.startsWith ("Kelvarin Utility: "))
                told.add (line);

        if (c.writtenAgain)
        {
            EXPECT_EQ (app->getApplicationReturnValue(), 0);
            EXPECT_TRUE (told.isEmpty()) << told.joinIntoString ("\n");
        }
        else
        {
            EXPECT_EQ (app->getApplicationReturnValue(), standaloneApplication::kSettingsNotSavedStatus);
            ASSERT_EQ (told.size(), 1) << log.joinIntoString ("\n");
            EXPECT_EQ (told[0], "Kelvarin Utility: what follows could not be written into the settings folder as the program ran: could not save "
                                + target + ": its write made no progress for 20 s (the disk or the network it is on does not answer).");
        }

        app.reset();
    }
}

TEST_F (ApplicationTest, ADisplayLostWithNothingLeftToSaveAfterAWriteWasGivenUpSaysWhatWasNotWrittenWithStatus2)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    settings.stop();

    // In a child of the test program: a kept copy given up on, the disk answering again, and
    // nothing changed since the start's save.
    const auto loseTheDisplay = [this]
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (60), "a display lost after a write was given up");
        start (false);
        tick();
        auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
        kvtest::runUntil ([&] { return ! user.isHeld(); }, 10000);
        user.waitForWrites();

        {
            const kvtest::FastClock clock (100);
            KvSafeFileWriter::ScopedPauseBeforeReplace stopped;
            juce::File copy;
            user.keepDamagedText ("userLists", "<RefListArray", copy);
            stopped.release();
            kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000);
        }

        kvtest::x11::breakFrameworkConnection();
        kvtest::runFor (2000);
        std::_Exit (9);
    };

    EXPECT_EXIT (loseTheDisplay(), ::testing::ExitedWithCode (standaloneApplication::kSettingsNotSavedStatus),
                 "the connection to the display.* was lost; nothing was left to save, and the program ends; what follows could not be "
                 "written as it ran: could not save .*userLists.damaged: its write made no progress for 20 s");
}

TEST_F (ApplicationTest, ASaveThatFailsAsTheProgramEndsIsSaidInOneLineAndEndsWithStatus2)
{
    // The application's own settings store: a change made just before the quit, whose writes
    // all fail, the close's second try included.
    settings.stop();
    start (false);
    tick();
    ASSERT_TRUE (kvtest::runUntil ([] { return ! AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings()->isHeld(); }, 10000));
    AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings()->setValue ("changedBeforeTheQuit", "yes");

    {
        const KvSafeFileWriter::ScopedStopBeforeReplace everyWriteFails;
        testing::internal::CaptureStderr();
        app->shutdown();
        const auto log = juce::StringArray::fromLines (juce::String (testing::internal::GetCapturedStderr()));

        EXPECT_EQ (app->getApplicationReturnValue(), standaloneApplication::kSettingsNotSavedStatus);

        // The write, its second try and the end in one line, which says why.
        juce::StringArray told;

        for (const auto& line : log)
            if (line.contains (settingsFile().getFullPathName()))
                told.add (line);

        ASSERT_EQ (told.size(), 1) << told.joinIntoString ("\n");
        EXPECT_TRUE (told[0].startsWith ("Kelvarin Utility: " + settingsFile().getFullPathName() + " could not be written as the program ended ("
                                         + "could not save " + settingsFile().getFullPathName() + ": stopped before the replace step)")) << told[0];
    }

    EXPECT_NE (KvSettingsFile (settingsFile(), AppSettings::getUserSettingsOptions()).getValue ("changedBeforeTheQuit"), "yes");
    app.reset();

    // A quit whose save goes through ends with 0.
    start (false);
    tick();
    app->shutdown();
    EXPECT_EQ (app->getApplicationReturnValue(), 0);
    app.reset();
}

TEST_F (ApplicationTest, WithTheLockHeldElsewhereTheWindowShowsOnlyTheNotice)
{
    kvtest::InstanceLockHolder holder (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (holder.isHolding());

    start (false);
    tick();

    auto* window = app->getMainWindow();
    ASSERT_NE (window, nullptr);
    ASSERT_NE (window->getNotice(), nullptr);
    EXPECT_EQ (window->getContentComponent(), window->getNotice());
    EXPECT_EQ (window->getNotice()->getTitle(), "Kelvarin In Use");
    EXPECT_EQ (window->getNotice()->getMessage(), "Another Kelvarin software app is already running");
    EXPECT_EQ (window->getWidth(), 300);
    EXPECT_EQ (window->getHeight(), 174);
    EXPECT_FALSE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());

    // The icon: a triangle from (52, -13) to (117, 117) and (-13, 117), with the mark cut out.
    const auto icon = window->getNotice()->getIcon().getBounds();
    EXPECT_NEAR (icon.getX(), -13.0f, 2.0f);
    EXPECT_NEAR (icon.getY(), -13.0f, 2.0f);
    EXPECT_NEAR (icon.getRight(), 117.0f, 2.0f);
    EXPECT_NEAR (icon.getBottom(), 117.0f, 2.0f);
    EXPECT_FALSE (window->getNotice()->getIcon().isUsingNonZeroWinding());

    // The same close path quits the second process.
    window->closeButtonPressed();
    EXPECT_EQ (quits, 1);
    EXPECT_TRUE (core().quitting_);
}

TEST_F (ApplicationTest, InASecondCopyTheFindingsAlertShowsItsWholeMessageOrAScrollBar)
{
    // A list the second copy cannot read, which it tells and leaves as it is.
    auto& user = *appSettings.appProperties->getUserSettings();
    user.setValue ("favoriteList", "no XML at all");
    ASSERT_TRUE (appSettings.appProperties->saveIfNeeded());
    kvtest::InstanceLockHolder holder (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (holder.isHolding());

    testing::internal::CaptureStderr();
    start (false);
    tick();
    testing::internal::GetCapturedStderr();
    ASSERT_NE (app->getMainWindow()->getNotice(), nullptr);
    auto* alert = app->getFindingsAlert();
    ASSERT_NE (alert, nullptr);

    // What a start tells, with paths the settings folder's own and others, a few and as many as
    // an alert holds.
    const auto folder = settingsFile().getParentDirectory();
    const juce::StringArray findings {
        "The settings file could not be read: " + settingsFile().getFullPathName() + " is not a file. It was kept as "
            + settingsFile().getFullPathName() + ".damaged, and the program started with fresh settings.",
        "The library file /media/someone/Patch libraries from the shop/My Own Sounds.kvlib could not be installed (no patch "
            "could be read). It was kept as " + folder.getChildFile ("My Own Sounds.kvlib.damaged").getFullPathName()
            + ", and is not tried again.",
        "The stored patch list \"masterPatchList\" could not be read (not XML). Its text was kept in "
            + folder.getChildFile ("masterPatchList.damaged").getFullPathName() + ", and the list starts empty." };
    juce::StringArray many;
    for (int i = 0; i < 10; ++i)
        many.addArray (findings);

    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;

    // A few whole, in the room the main window would give them; more with a scroll bar to reach
    // the rest.
    struct Case { const char* what; juce::String message; bool whole; const char* picture; };
    const Case cases[] = { { "its start's", alert->getMessage(), true, nullptr },
                           { "a few with paths", standaloneApplication::findingsMessage (findings), true, "FindingsAlertSecondCopy" },
                           { "as many as it holds", standaloneApplication::findingsMessage (many), false, "FindingsAlertSecondCopyLong" } };

    for (const auto& c : cases)
    {
        alert->setMessage (c.message);
        EXPECT_EQ (alert->showsItsWholeMessage(), c.whole) << c.what << ": " << alert->getBounds().toString();
        EXPECT_EQ (alert->showsAScrollBarWithAThumb(), ! c.whole) << c.what << ": " << alert->getBounds().toString();
        EXPECT_TRUE (screen.contains (alert->getScreenBounds())) << c.what << ": " << alert->getScreenBounds().toString();

        if (c.picture != nullptr)
        {
            EXPECT_TRUE (kvtest::writeScreenshot (*alert, c.picture).existsAsFile());
        }
    }
}

TEST_F (ApplicationTest, ASecondCopyOnTheFirstsSettingsFolderReadsItWritesNothingThereAndEndsWithStatus0)
{
    // The folder as the first copy keeps it: its settings, a stored list the second cannot read,
    // and the plug-in it is loading now.
    const auto folder = settingsFile().getParentDirectory();
    auto& first = *appSettings.appProperties->getUserSettings();
    const auto stamp = [] (int ms) { return juce::String::toHexString (KvClock::nowMs() + ms); };
    const std::pair<const char*, juce::String> saved[] {
        { "CurrentList", "1" }, { "LastSelectedList", "1" }, { "LastSelectedStompel", "3" }, { "lastCheckForUpdateTime", stamp (0) } };
    for (const auto& [key, value] : saved)
        first.setValue (key, value);
    first.setValue ("favoriteList", "<patchlist");
    settings.stop();
    ASSERT_TRUE (folder.getChildFile (AppSettings::kLoadingPluginsFileName).replaceWithText ("/plugins/BeingLoaded.so\n"));

    kvtest::InstanceLockHolder firstCopy (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (firstCopy.isHolding());
    const auto before = kvtest::folderState (folder);

    start (false);
    tick();
    ASSERT_NE (app->getMainWindow()->getNotice(), nullptr);
    auto& second = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
    EXPECT_EQ (second.getValue ("LastSelectedStompel"), "3") << "it reads them";
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! second.isHeld(); }, 10000));
    second.waitForWrites();
    EXPECT_EQ (kvtest::folderState (folder), before) << "its start";

    // The first saves other values meanwhile; the second's quit must not take them back.
    {
        KvSettingsFile firstSaves (settingsFile(), AppSettings::getUserSettingsOptions());
        firstSaves.setValue ("CurrentList", "2");
        firstSaves.setValue ("LastSelectedList", "2");
        firstSaves.setValue ("LastSelectedStompel", "5");
        firstSaves.setValue ("lastCheckForUpdateTime", stamp (1000));
        ASSERT_TRUE (firstSaves.save());
    }

    const auto afterTheFirstsSave = kvtest::folderState (folder);
    app->getMainWindow()->closeButtonPressed();
    testing::internal::CaptureStderr();
    app->shutdown();
    const auto told = testing::internal::GetCapturedStderr();

    EXPECT_EQ (app->getApplicationReturnValue(), 0);
    EXPECT_EQ (told.find ("could not be written"), std::string::npos) << told;
    EXPECT_EQ (kvtest::folderState (folder), afterTheFirstsSave) << "its quit";
    EXPECT_EQ (KvSettingsFile (settingsFile(), AppSettings::getUserSettingsOptions()).getValue ("LastSelectedStompel"), "5");
}

TEST_F (ApplicationTest, TheUnhandledExceptionAlertQuitsOnlyWhenAnswered)
{
    EXPECT_EQ (standaloneApplication::unhandledExceptionMessage (nullptr), "The app encountered an unhandled exception: ");
    const std::runtime_error error ("disk full");
    EXPECT_EQ (standaloneApplication::unhandledExceptionMessage (&error), "The app encountered an unhandled exception: disk full");

    start (false);
    tick();

    for (const auto& [key, quitsAfter] : { std::pair { juce::KeyPress::escapeKey, 0 }, std::pair { juce::KeyPress::returnKey, 1 } })
    {
        app->unhandledException (&error, __FILE__, __LINE__);
        auto* alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Unhandled exception");
        EXPECT_EQ (alert->getNumButtons(), 1);
        EXPECT_EQ (alert->findColour (juce::AlertWindow::outlineColourId), juce::Colours::red);
        EXPECT_EQ (alert->findColour (juce::AlertWindow::backgroundColourId), juce::Colours::black);

        static_cast<juce::Component*> (alert)->keyPressed (juce::KeyPress (key));
        kvtest::dispatchPending();
        EXPECT_EQ (quits, quitsAfter);
    }
}

//==============================================================================
TEST_F (ApplicationTest, EndToEndTheTabsAndTwoEditsReachTheController)
{
    using Map = SysControlParameterMap;

    // The link's watchdog counts on this clock: a Debug click or snapshot that takes over a second
    // on a loaded machine does not lose the controller.
    kvtest::ManualClock clock;
    start();
    tick();
    ASSERT_TRUE (link());

    auto* main = dynamic_cast<MainComponent*> (app->getMainWindow()->getContentComponent());
    ASSERT_NE (main, nullptr);
    ASSERT_EQ (core().getGuitarStatus()->getConnectionStatus(), eConnectionReady);

    // The controller's settings are fetched: the working patch becomes current, the pages show it.
    auto& model = *core().getPlayModel();
    if (model.isTimerRunning (PlayModel::eSelectCurrentPatchTimer))
    {
        ASSERT_TRUE (kvtest::fireTimer (model, PlayModel::eSelectCurrentPatchTimer, PlayModel::kSelectCurrentPatchMs));
    }
    model.hardwarePatchesSyncedBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    ASSERT_TRUE (kvtest::fireTimer (main->getOutputPage(), PanelOutput::eFetchingOverlayTimer, 1000));
    ASSERT_TRUE (kvtest::fireTimer (main->getInputPage(), PanelInput::eFetchingOverlayTimer, 1000));
    core().getGlobalModel()->readbackCompleteBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    ASSERT_TRUE (sendAll());

    // The core's connection tick finds the rig ready and asks for the patches' checksum; three
    // seconds after its answer the rig fetches the patches, holding the queue meanwhile. A guitarist
    // sees that happen before an edit; a slow run of this test would meet it anywhere, so the test
    // takes those steps itself, or finishes a fetch that began before it got there.
    core().timerCallback (KvAudioProcessor::eConnectionTimer);
    ASSERT_TRUE (sendAll());
    model.handleTimedRefresh();
    if (model.isTimerRunning (PlayModel::RequestAllPatchesTimer))
    {
        ASSERT_TRUE (kvtest::fireTimer (model, PlayModel::RequestAllPatchesTimer, PlayModel::kRequestAllPatchesMs));
    }
    for (int round = 0; round < 100 && core().isFetchingPatches(); ++round)
    {
        ASSERT_TRUE (sendAll());
        model.handleTimedRefresh();
    }
    ASSERT_FALSE (core().isFetchingPatches());
    main->createComponentSnapshot (main->getLocalBounds());
    ASSERT_FALSE (main->getNoControllerOverlay().isVisible());
    peer->clearPairsAndRequests();

    const juce::Component* pages[] = { &main->getOutputPage(), &main->getInputPage(), &main->getTunerPage(), &main->getSettingsPage() };
    for (const int tab : { 1, 2, 3, 0 })
    {
        click (main->getTab (tab));
        ASSERT_FALSE (main->getNoControllerOverlay().isVisible()) << core().getGuitarStatus()->getConnectionStatus();
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ (pages[p]->isVisible(), p == tab) << tab;
    }

    // A bend mode on the output page.
    click (*main->getOutputPage().btnBendModeTrigger);
    ASSERT_TRUE (sendAll());
    EXPECT_TRUE (received (Map::EDP_MODE, eBendModeTrigger));

    // A string's sensitivity on the input page, once the core's read-back of the controller's
    // settings is over: landing after the edit, it would show the controller's value instead.
    auto& globals = *core().getGlobalModel();
    if (globals.isTimerRunning (GlobalSettings::eReadbackTimer))
    {
        ASSERT_TRUE (kvtest::fireTimer (globals, GlobalSettings::eReadbackTimer, 600));
    }
    ASSERT_TRUE (sendAll());
    click (main->getTab (1));
    main->createComponentSnapshot (main->getLocalBounds()); // the page applies what it was told
    const auto before = main->getInputPage().getShownSensitivity (5);
    ASSERT_TRUE (before >= 1 && before < 16) << before;
    click (main->getInputPage().getPlusButton (5));
    ASSERT_TRUE (sendAll());
    // The value goes with the string in its pair; the page steps from what it shows.
    EXPECT_TRUE (received (Map::EDG_SENS));
    EXPECT_EQ (main->getInputPage().getShownSensitivity (5), before + 1);
    EXPECT_TRUE (peer->unexpected().empty());
}
