#include <gtest/gtest.h>

#include <utility>

#include "app/PanelSettings.h"
#include "core/KvAudioProcessor.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/StompelChannel.h"
#include "link/SysControlParameterMap.h"
#include "sim/SimPeer.h"
#include "sim/SimUsbDevices.h"
#include "support/InstanceLockHolder.h"
#include "support/LocalHttpServer.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"
#include "support/ui/Screenshots.h"

namespace
{
    const juce::String kOriginalPort { "Dorvane Kelvarin Kv Control" };
    const juce::String kZevirPort { "Kelvarin Zevir Kv Control" };
    const juce::String kUsbPort { "Kelvarin Duro Kv Control" };
    const juce::String kNewInstaller { "https://downloads.example.test/utility-1.1.30.tar.gz" };

    /** Presses the first of the buttons named that an alert has, on every alert that goes modal
        (not the check's progress window), and remembers the alerts' titles and messages. */
    class AlertAnswerer : private juce::Timer
    {
    public:
        explicit AlertAnswerer (juce::StringArray buttonsToPress) : buttons_ (std::move (buttonsToPress))  { startTimer (10); }

        juce::StringArray seen;

    private:
        void timerCallback() override
        {
            auto& modal = *juce::ModalComponentManager::getInstance();

            for (int i = 0; i < modal.getNumModalComponents(); ++i)
            {
                auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i));

                if (alert == nullptr || isAnswered (alert) || isProgressWindow (*alert))
                    continue;

                answered_.add (alert);
                seen.add (alert->getDescription());
                for (const auto& name : buttons_)
                    alert->triggerButtonClick (name);
            }
        }

        /** A new alert may take the address of one that is gone. */
        bool isAnswered (juce::AlertWindow* alert)
        {
            answered_.removeIf ([] (const auto& a) { return a == nullptr; });

            for (const auto& a : answered_)
                if (a.getComponent() == alert)
                    return true;

            return false;
        }

        static bool isProgressWindow (const juce::AlertWindow& alert)
        {
            for (auto* child : alert.getChildren())
                if (dynamic_cast<juce::ProgressBar*> (child) != nullptr)
                    return true;

            return false;
        }

        juce::StringArray buttons_;
        juce::Array<juce::Component::SafePointer<juce::AlertWindow>> answered_;
    };

    /** The processor core over temporary settings with the simulated rig, and the settings page
        in a parent of the window's content size. */
    struct SettingsPageTest : ::testing::Test
    {
        SettingsPageTest()
        {
            PatchPersistence::deleteInstance();
            // No automatic check unless a test asks for one.
            userSettings().setValue ("lastCheckForUpdateTime", juce::String::toHexString (clock.now()));
            SoftwareCheckThread::setUpdateSourceForTesting (server.address(), 2000);
            server.serve (404, {});
            window.setSize (440, 822);
        }

        ~SettingsPageTest() override
        {
            // An alert a failed test left open must not answer for the next one.
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            kvtest::dispatchPending();
            page.reset();
            core.reset();
            PatchPersistence::deleteInstance();
            SoftwareCheckThread::setUpdateSourceForTesting ({}, 0);

            for (const auto& w : { word, stompelWord })
                kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        void buildCore (const juce::String& port = kOriginalPort)
        {
            peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (port));
            core = std::make_unique<KvAudioProcessor> (nullptr, word, stompelWord);
            // Opens the receiver's input, which the connection code waits for.
            EXPECT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
            kvtest::dispatchPending();
        }

        PanelSettings& showPage()
        {
            page = std::make_unique<PanelSettings> (core.get());
            page->setBrowserOpener ([this] (const juce::URL& url) { opened.add (url.toString (true)); });
            window.addAndMakeVisible (*page);
            page->setBounds (0, 75, 440, 747);
            return *page;
        }

        /** The receiver's ports report in, the controller and the receiver report their versions
            and the link comes up, as the command channel and the hub's decoding leave them. */
        void controllerReady (int receiverVersion, int controllerVersion)
        {
            core->connectionInputStatus (true);
            core->commandConnectionStatus (true);
            status().rxVersionNumber.setFromHardwareValue (receiverVersion);
            status().txVersionNumber.setFromHardwareValue (controllerVersion);
            status().activeSenseTraffic();
            status().updateConnectionStatus();
            kvtest::dispatchPending();
            EXPECT_EQ (status().getConnectionStatus(), eConnectionReady);
        }

        void applyPendingChanges()
        {
            juce::Image image (juce::Image::ARGB, 1, 1, true);
            juce::Graphics g (image);
            page->paint (g);
        }

        /** Serial digits as the controller reports them for one mode. */
        void reportSerial (int mode, const std::array<int, 8>& digits)
        {
            globals().handleSerialModeReport (mode);

            for (int i = 0; i < 8; ++i)
                globals().handleSerialDigitReport (SysControlParameterMap::COMM_SERIALNO1 + i, digits[static_cast<size_t> (i)]);
        }

        juce::Component* child (const juce::String& name) const
        {
            for (auto* c : page->getChildren())
                if (c->getName() == name)
                    return c;

            return nullptr;
        }

        juce::ComboBox& combo (const juce::String& name) const
        {
            auto* box = dynamic_cast<juce::ComboBox*> (child (name));
            EXPECT_NE (box, nullptr) << name;
            return *box;
        }

        juce::String labelStarting (const juce::String& prefix) const
        {
            for (auto* c : page->getChildren())
                if (auto* label = dynamic_cast<juce::Label*> (c))
                    if (label->getText().startsWith (prefix))
                        return label->getText();

            return {};
        }

        juce::Component& background (int index) const  { return *page->getChildComponent (index); }
        juce::Component& fetchingOverlay() const        { return *page->getChildComponent (page->getNumChildComponents() - 1); }
        juce::Component& help() const                   { return *page->getChildComponent (page->getNumChildComponents() - 2); }

        KvSettingsFile& userSettings()  { return *appSettings.appProperties->getUserSettings(); }
        GuitarStatus& status()          { return *core->getGuitarStatus(); }
        GlobalSettings& globals()       { return *core->getGlobalModel(); }

        kvtest::TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        kvtest::ManualClock clock;
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        kvtest::LocalHttpServer server;
        std::unique_ptr<kvsim::SimPeer> peer;
        const juce::String word = kvtest::uniqueApplicationWord() + "Settings";
        const juce::String stompelWord = kvtest::uniqueApplicationWord() + "SettingsStompel";
        std::unique_ptr<KvAudioProcessor> core;
        juce::Component window;
        std::unique_ptr<PanelSettings> page;
        juce::StringArray opened;
    };
}

//==============================================================================
TEST_F (SettingsPageTest, BuildsItsChildrenWithTheItemsAndTheStoredAssignments)
{
    userSettings().setValue ("globalSettings", "<globalsettings format=\"1\" buttonAssignmentUpDown=\"2\" buttonAssignmentEnter=\"8\""
                                               " buttonAssignmentExit=\"0\" buttonAssignmentUpPlusDown=\"7\"/>");
    buildCore();
    userSettings().setValue ("lastCheckForUpdateTime", {});
    server.serve (200, "<updates/>");
    auto& p = showPage();

    ASSERT_EQ (p.getNumChildComponents(), 28);
    EXPECT_EQ (p.getChildComponent (4)->getName(), "btnMIDIActivity");
    EXPECT_EQ (p.getChildComponent (8)->getName(), "btnInfoAssignableButtons");
    EXPECT_EQ (p.getChildComponent (9)->getName(), "btnCheckUpdates");
    EXPECT_EQ (p.getChildComponent (11)->getName(), "btnDorvaneWebsite");
    EXPECT_EQ (p.getChildComponent (13)->getName(), "btnKelvarinSupport");
    EXPECT_EQ (p.getChildComponent (21)->getName(), "wirelessUpDownButtonComboBox");
    EXPECT_EQ (p.getChildComponent (25)->getName(), "wiredDoublePressButtonComboBox");
    EXPECT_TRUE (background (2).isVisible()) << "the first generation's background";
    EXPECT_FALSE (background (0).isVisible() || background (1).isVisible());
    EXPECT_TRUE (fetchingOverlay().isVisible());
    EXPECT_FALSE (help().isVisible());
    EXPECT_EQ (labelStarting ("Software Version"), "Software Version: 1.1.29");
    EXPECT_EQ (labelStarting ("Stompel"), "Stompel Version: ");

    struct BoxCase { const char* name; int items; int id; juce::Rectangle<int> bounds; };
    const BoxCase boxes[] = {
        { "wirelessUpDownButtonComboBox", 5, 3, { 93, 425, 153, 48 } },
        { "wirelessEnterButtonComboBox", 9, 9, { 260, 639, 152, 34 } },
        { "wirelessExitButtonComboBox", 9, 1, { 28, 639, 152, 34 } },
        { "wiredUpDownButtonComboBox", 5, 3, { 22, 480, 152, 48 } },
        { "wiredDoublePressButtonComboBox", 9, 8, { 266, 480, 152, 34 } },
    };

    for (const auto& b : boxes)
    {
        auto& box = combo (b.name);
        EXPECT_FALSE (box.isVisible()) << b.name;
        EXPECT_EQ (box.getNumItems(), b.items) << b.name;
        EXPECT_EQ (box.getSelectedId(), b.id) << b.name;
        EXPECT_EQ (box.getBounds(), b.bounds) << b.name;
        EXPECT_EQ (box.findColour (juce::ComboBox::textColourId), juce::Colours::white) << b.name;
    }

    EXPECT_EQ (combo ("wiredUpDownButtonComboBox").getItemText (4), "Up: Multi-Ch, Single Ch\nDn: Mode Auto, Trigger");
    EXPECT_EQ (combo ("wiredDoublePressButtonComboBox").getItemText (3), "Bend Range:  +/-2, +/-12");
    EXPECT_EQ (combo ("wirelessExitButtonComboBox").getItemText (8), "Bend Mode set to Stepped");

    // Never checked: the automatic check runs, on its own thread, and stores its time.
    EXPECT_TRUE (p.isAutomaticCheckRunning());
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! p.isAutomaticCheckRunning(); }, 10000));
    EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), juce::String::toHexString (clock.now()));
}

TEST_F (SettingsPageTest, TheGenerationChoosesTheBackgroundAndTheBoxesAndTheVersionsShow)
{
    struct Case
    {
        juce::String port;
        int shownBackground;
        bool wired;
        int receiver, controller;
        const char* receiverText;
        const char* controllerText;
    };

    const Case cases[] = {
        { kOriginalPort, 2, false, 188, 282, "Receiver Version: 1.88", "Controller Version: 2.82" },
        { kZevirPort, 0, true, 113, 162, "Receiver Version: 1.13", "Controller Version: 1.62" },
        { kUsbPort, 1, true, 202, 162, "Receiver Version: 2.02", "Controller Version: 1.62" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.port);
        page.reset();
        core.reset();
        PatchPersistence::deleteInstance();
        buildCore (c.port);
        showPage();

        controllerReady (c.receiver, c.controller);
        applyPendingChanges();

        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (background (i).isVisible(), i == c.shownBackground) << i;

        EXPECT_EQ (combo ("wiredUpDownButtonComboBox").isVisible(), c.wired);
        EXPECT_EQ (combo ("wiredDoublePressButtonComboBox").isVisible(), c.wired);
        EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (combo ("wirelessEnterButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (combo ("wirelessExitButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (labelStarting ("Receiver"), c.receiverText);
        EXPECT_EQ (labelStarting ("Controller"), c.controllerText);
        EXPECT_EQ (labelStarting ("Serial"), "Serial Number: ...");
        EXPECT_EQ (labelStarting ("Stompel"), "Stompel Version: n/a") << "no foot controller";
        peer->allowUnexpected (true);
    }
}

TEST_F (SettingsPageTest, SerialNumberAndFootControllerVersionFollowTheirRules)
{
    using Digits = int[8];
    const Digits lm = { 0, 0, 0, 1, 2, 3, 4, 5 }, pt = { 4, 11, 4, 14, 0, 0, 0, 7 };
    const Digits zeros = {}, missing = { 0, 0, 0, 1, 2, 3, 4, -1 };

    EXPECT_EQ (PanelSettings::serialNumberText (lm, pt), "K-074-N-565-07");
    EXPECT_EQ (PanelSettings::serialNumberText (zeros, pt), "...");
    EXPECT_EQ (PanelSettings::serialNumberText (lm, zeros), "...");
    EXPECT_EQ (PanelSettings::serialNumberText (lm, missing), "...");

    // Through the page, with the digits as the controller reports them.
    buildCore();
    showPage();
    controllerReady (188, 282);
    reportSerial (eSerialModeLM, { 0, 0, 0, 1, 2, 3, 4, 5 });
    reportSerial (eSerialModePT, { 4, 11, 4, 14, 0, 0, 0, 7 });
    ASSERT_TRUE (kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000));
    applyPendingChanges();
    EXPECT_EQ (labelStarting ("Serial"), "Serial Number: K-074-N-565-07");

    struct StompelCase { int major, minor; const char* text; };
    const StompelCase stompelCases[] = {
        { 1, 13, "Stompel Version: 1.13" },
        { 1, 3, "Stompel Version: 1.3" },
        { 0, 5, "Stompel Version: n/a" },
        { -1, -1, "Stompel Version: n/a" },
    };

    for (const auto& s : stompelCases)
    {
        core->getStompelChannel()->applicationMajor_ = s.major;
        core->getStompelChannel()->applicationMinor_ = s.minor;
        ASSERT_TRUE (kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000));
        applyPendingChanges();
        EXPECT_EQ (labelStarting ("Stompel"), s.text);
    }

    peer->allowUnexpected (true);
}

TEST_F (SettingsPageTest, AChoiceWritesItsSettingAndAReadBackSelectsOnlyWhatChanged)
{
    userSettings().setValue ("globalSettings", "<globalsettings format=\"1\" buttonAssignmentUpDown=\"0\" buttonAssignmentUpPlusDown=\"0\"/>");
    buildCore (kZevirPort);
    showPage();
    controllerReady (113, 162);
    applyPendingChanges();

    // Bound to the command channel: recorded as sent and queued for the controller; the model
    // value waits for the controller's echo.
    auto& channel = *core->getCommandChannel();
    auto queued = channel.getQueueSize();
    const auto queuedOneMore = [&]
    {
        const auto now = channel.getQueueSize();
        return std::exchange (queued, now) + 1 == now;
    };

    auto& doublePress = combo ("wiredDoublePressButtonComboBox");
    doublePress.setSelectedId (9, juce::sendNotificationSync);
    EXPECT_EQ (globals().buttonAssignmentUpPlusDown.getLastSentValue(), 8) << "all nine actions, sent as 8";
    EXPECT_TRUE (queuedOneMore());
    EXPECT_EQ (globals().buttonAssignmentUpPlusDown.getValue(), 0);

    auto& wiredUpDown = combo ("wiredUpDownButtonComboBox");
    wiredUpDown.setSelectedItemIndex (2, juce::sendNotificationSync);
    EXPECT_EQ (globals().buttonAssignmentUpDown.getLastSentValue(), 2);
    EXPECT_TRUE (queuedOneMore());
    EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").getSelectedId(), 1) << "the other generation's box waits";

    // The mouse wheel steps one item at a time, each step a choice.
    const juce::MouseEvent wheelEvent (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, 20.0f },
                                       juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &wiredUpDown, &wiredUpDown,
                                       juce::Time::getCurrentTime(), { 20.0f, 20.0f }, juce::Time::getCurrentTime(), 0, false);
    wiredUpDown.mouseWheelMove (wheelEvent, juce::MouseWheelDetails { 0.0f, -0.25f, false, false, false });
    kvtest::dispatchPending();
    EXPECT_EQ (wiredUpDown.getSelectedId(), 4);
    EXPECT_EQ (globals().buttonAssignmentUpDown.getLastSentValue(), 3);
    EXPECT_TRUE (queuedOneMore());

    // The controller's read-back: only the shown generation's boxes follow; equal ids stay.
    globals().buttonAssignmentUpDown.setFromHardwareValue (1);
    globals().buttonAssignmentUpPlusDown.setFromHardwareValue (8);
    globals().readbackCompleteBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_FALSE (fetchingOverlay().isVisible());
    applyPendingChanges();

    EXPECT_EQ (wiredUpDown.getSelectedId(), 2);
    EXPECT_EQ (doublePress.getSelectedId(), 9);
    EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").getSelectedId(), 1);
    peer->allowUnexpected (true);
}

TEST_F (SettingsPageTest, TheConnectionDropShowsTheOverlayAndHidesTheBattery)
{
    buildCore();
    showPage();
    controllerReady (188, 282);
    globals().readbackCompleteBroadcaster.sendChangeMessage();
    status().battery.setFromHardwareValue (23);
    status().batteryBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    applyPendingChanges();

    EXPECT_FALSE (fetchingOverlay().isVisible());
    ASSERT_NE (child ("btnBatteryLevelIndicator"), nullptr);
    EXPECT_TRUE (child ("btnBatteryLevelIndicator")->isVisible());
    EXPECT_EQ (child ("btnBatteryLevelIndicator")->getBounds(), juce::Rectangle<int> (329, 17, 6, 10));

    kvtest::writeScreenshot (window, "settings-page-first-generation");

    status().setEncoderConnected (false);
    status().updateConnectionStatus();
    kvtest::dispatchPending();
    EXPECT_TRUE (fetchingOverlay().isVisible()) << "shown at once";
    applyPendingChanges();
    EXPECT_FALSE (child ("btnBatteryIcon")->isVisible());
    EXPECT_FALSE (child ("btnBatteryLevelIndicator")->isVisible());
    peer->allowUnexpected (true);
}

TEST_F (SettingsPageTest, TheRefreshTimerRunsEverySecondFromTheFirstReadyState)
{
    buildCore();
    auto& p = showPage();
    EXPECT_FALSE (p.isTimerRunning (PanelSettings::eVersionRefreshTimer));

    controllerReady (188, 282);
    EXPECT_EQ (p.getTimerInterval (PanelSettings::eVersionRefreshTimer), 1000);
    applyPendingChanges();

    // A new version arrives without a notification the page hears; the message loop's own
    // timer brings it on screen.
    status().txVersionNumber.setFromHardwareValue (283);
    ASSERT_TRUE (kvtest::runUntil ([&] { applyPendingChanges(); return labelStarting ("Controller") == "Controller Version: 2.83"; }, 3000));
    EXPECT_TRUE (p.isTimerRunning (PanelSettings::eVersionRefreshTimer));
    peer->allowUnexpected (true);
}

TEST_F (SettingsPageTest, NotificationsAfterThePageIsGoneReachNothing)
{
    buildCore();
    showPage();
    page.reset();

    globals().readbackCompleteBroadcaster.sendChangeMessage();
    status().connectionBroadcaster.sendChangeMessage();
    status().batteryBroadcaster.sendChangeMessage();
    status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    SUCCEED();
}

TEST_F (SettingsPageTest, TheLinksAndTheHelpPage)
{
    buildCore();
    auto& p = showPage();

    p.buttonClicked (dynamic_cast<juce::Button*> (child ("btnDorvaneWebsite")));
    p.buttonClicked (dynamic_cast<juce::Button*> (child ("btnKelvarinSupport")));
    ASSERT_EQ (opened.size(), 2);

    const auto platform = juce::URL::addEscapeChars (juce::SystemStats::getOperatingSystemName(), true);
    EXPECT_EQ (opened[0], "https://www.example.invalid?platform=" + platform + "&version=1.1.29");
    EXPECT_EQ (opened[1], "https://www.example.invalid/kelvarin/help?platform=" + platform + "&version=1.1.29");
    EXPECT_FALSE (platform.containsIgnoreCase ("mac"));

    p.buttonClicked (dynamic_cast<juce::Button*> (child ("btnInfoAssignableButtons")));
    EXPECT_TRUE (help().isVisible());
}

//==============================================================================
TEST_F (SettingsPageTest, TheAutomaticCheckIsDueAfter48HoursAnd999Ms)
{
    buildCore();
    server.serve (200, "<updates/>");

    for (const auto& [age, due] : { std::pair<juce::int64, bool> { 172'800'999, false }, { 172'801'000, true } })
    {
        userSettings().setValue ("lastCheckForUpdateTime", juce::String::toHexString (clock.now() - age));
        auto& p = showPage();
        EXPECT_EQ (p.isAutomaticCheckRunning(), due) << age;
        ASSERT_TRUE (kvtest::runUntil ([&] { return ! p.isAutomaticCheckRunning(); }, 10000));
        EXPECT_EQ (server.requestCount(), due ? 1 : 0) << age;
        page.reset();
    }
}

TEST_F (SettingsPageTest, ANewerVersionFoundAtStartUpIsOfferedAndOpenedOnDownload)
{
    buildCore();
    userSettings().setValue ("lastCheckForUpdateTime", {});
    server.serve (200, "<updates><linux><installer version=\"1.1.30\" link=\"" + kNewInstaller + "\"/></linux></updates>");

    AlertAnswerer answerer ({ "Download" });
    auto& p = showPage();

    ASSERT_TRUE (kvtest::runUntil ([&] { return opened.size() == 1; }, 10000));
    EXPECT_EQ (opened[0], kNewInstaller);
    EXPECT_EQ (p.getDownloadUrl(), kNewInstaller);
    ASSERT_EQ (answerer.seen.size(), 1);
    EXPECT_EQ (answerer.seen[0], "Software Update. An update is available. Press 'Download' to download the installer from your web browser.");
}

TEST_F (SettingsPageTest, OnlyASecureDownloadLinkIsEverOpened)
{
    buildCore();
    auto& p = showPage();
    AlertAnswerer answerer ({ "Download" });

    for (const juce::String link : { "http://downloads.example.test/a.tar.gz", "javascript:alert(1)", "file:///etc/passwd" })
    {
        p.softwareCheckThreadCompleted (link);
        ASSERT_TRUE (kvtest::runUntil ([&] { return answerer.seen.size() >= 1; }, 3000)) << link;
        kvtest::runFor (50);
        answerer.seen.clear();
    }

    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (SettingsPageTest, TheManualCheckReportsWhatTheServerSaid)
{
    struct Case
    {
        const char* what;
        int status;
        juce::String body;
        bool quiet;
        juce::String expected;
    };

    const juce::String notFound = "Software Update Server Not Found. Unable to connect to the update server. "
                                  "Please check your network connection and try again.";
    const Case cases[] = {
        { "up to date", 200, "<updates><linux><installer version=\"1.1.29\" link=\"" + kNewInstaller + "\"/></linux></updates>",
          false, "Software Update. Your software is up to date" },
        { "not found", 404, "", false, notFound },
        { "damaged", 200, "<updates><linux>", false, notFound },
        { "no answer", 200, "", true, notFound },
        { "newer", 200, "<updates><LINUX><installer version=\"1.2\" link=\"" + kNewInstaller + "\"/></LINUX></updates>",
          false, "Software Update. An update is available. Press 'Download' to download the installer from your web browser." },
    };

    buildCore();
    auto& p = showPage();
    auto* checkButton = dynamic_cast<juce::Button*> (child ("btnCheckUpdates"));
    ASSERT_NE (checkButton, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        userSettings().setValue ("lastCheckForUpdateTime", {});

        if (c.quiet)
            server.stayQuiet();
        else
            server.serve (c.status, c.body);

        // Answered from inside the modal loops the check runs.
        AlertAnswerer answerer ({ "Okay", "Cancel" });

        p.buttonClicked (checkButton);
        ASSERT_TRUE (kvtest::runUntil ([&] { return answerer.seen.size() >= 1; }, 10000));
        EXPECT_EQ (answerer.seen[0], c.expected);
        EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), juce::String::toHexString (clock.now()));
        kvtest::runFor (50);
    }

    EXPECT_TRUE (opened.isEmpty());
}

//==============================================================================
TEST_F (SettingsPageTest, Screenshots)
{
    buildCore (kZevirPort);
    showPage();
    controllerReady (113, 162);
    reportSerial (eSerialModeLM, { 0, 0, 0, 1, 2, 3, 4, 5 });
    reportSerial (eSerialModePT, { 4, 11, 4, 14, 0, 0, 0, 7 });
    globals().readbackCompleteBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    ASSERT_TRUE (kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000));

    EXPECT_TRUE (kvtest::writeScreenshot (window, "settings-page-zevir").existsAsFile());

    window.setSize (880, 1644);
    page->setBounds (0, 150, 880, 1494);
    page->parentSizeChanged();
    EXPECT_TRUE (kvtest::writeScreenshot (window, "settings-page-zevir-large").existsAsFile());

    page->buttonClicked (dynamic_cast<juce::Button*> (child ("btnInfoAssignableButtons")));
    EXPECT_TRUE (kvtest::writeScreenshot (window, "settings-page-help-large").existsAsFile());

    window.setSize (440, 822);
    page->setBounds (0, 75, 440, 747);
    page->parentSizeChanged();
    help().setVisible (false);
    status().setEncoderConnected (false);
    status().updateConnectionStatus();
    kvtest::dispatchPending();
    EXPECT_TRUE (kvtest::writeScreenshot (window, "settings-page-fetching").existsAsFile());
    peer->allowUnexpected (true);
}
