/*
 * Drives the settings page through a rig with a simulated receiver and controller, and its update
 * check through a local HTTP server. A test builds a rig, seeds stored settings or simulated
 * device values, shows the page, and then moves time and messages along by firing timers, pumping
 * the link and dispatching pending messages. Most text and battery changes reach the children only
 * when the page paints, so tests call applyPendingChanges before reading them, while the overlay
 * and the MIDI light are checked without it. The update source is static state shared by every
 * page, so the fixture sets it before a test and clears it afterwards. Alerts open in modal loops,
 * so timer-driven helpers answer them from inside those loops.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include <sys/utsname.h>

#include "app/PanelSettings.h"
#include "link/StompelChannel.h"
#include "link/SysControlParameterMap.h"
#include "settings/KvSettingsFile.h"
#include "support/LocalHttpServer.h"
#include "support/MessageLoop.h"
#include "support/Pixels.h"
#include "support/Timers.h"
#include "support/Watchdog.h"
#include "support/ui/PageRig.h"
#include "support/ui/Screenshots.h"

namespace
{
    // The opener that showPage installs only records URLs, so this address is offered and compared
    // but no browser is started for it.
    const juce::String kNewInstaller { "https://downloads.example.test/utility-1.1.30.tar.gz" };

    /** Presses the first of the buttons named that an alert has, on every alert that goes modal
        (not the check's progress window), and remembers the alerts' titles and messages. */
    class AlertAnswerer : private juce::Timer
    {
    public:
        // Polling every 10 ms works even while a call under test sits in a modal loop, because
        // that loop still delivers timer callbacks. The answerer must therefore exist before the
        // action that raises the alert.
        explicit AlertAnswerer (juce::StringArray buttonsToPress) : buttons_ (std::move (buttonsToPress))  { startTimer (10); }

        // Each entry reads as the title, a full stop, a blank and the message, for example
        // "Software Update. Your software is up to date".
        juce::StringArray seen;

    private:
        void timerCallback() override
        {
            auto& modal = *juce::ModalComponentManager::getInstance();

            for (int i = 0; i < modal.getNumModalComponents(); ++i)
            {
                auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i));

                // The null test has to come first, since the other two look into the alert.
                if (alert == nullptr || isAnswered (alert) || isProgressWindow (*alert))
                    continue;

                // Noted before the press because the click is only posted: the alert is still
                // modal at the next tick, and without this entry it would be recorded and pressed
                // again.
                answered_.add (alert);
                seen.add (alert->getDescription());
                // A name the alert has no button for does nothing, so one list can serve alerts
                // with different buttons.
                for (const auto& name : buttons_)
                    alert->triggerButtonClick (name);
            }
        }

        /** A new alert may take the address of one that is gone. */
        bool isAnswered (juce::AlertWindow* alert)
        {
            // A SafePointer turns null when its component is deleted, so the entry of a deleted
            // alert cannot match a new one at the same address. Dropping the null entries keeps
            // the list to alerts that still exist.
            answered_.removeIf ([] (const auto& a) { return a == nullptr; });

            for (const auto& a : answered_)
                if (a.getComponent() == alert)
                    return true;

            return false;
        }

        // The progress window is an AlertWindow too and is told apart by its progress bar. Without
        // this test, a list that contains "Cancel" would stop the manual check before the server
        // had answered.
        static bool isProgressWindow (const juce::AlertWindow& alert)
        {
            for (auto* child : alert.getChildren())
                if (dynamic_cast<juce::ProgressBar*> (child) != nullptr)
                    return true;

            return false;
        }

        // Names are tried in this order on each new alert.
        juce::StringArray buttons_;
        // Alerts already pressed, held weakly because they are deleted outside this class.
        juce::Array<juce::Component::SafePointer<juce::AlertWindow>> answered_;
    };

    /** The settings page on the page rig, its update check pointed at a local server. */
    struct SettingsPageTest : ::testing::Test
    {
        SettingsPageTest()
        {
            // Set before any page exists, because showing a page can start a check at once. The
            // second argument is the deadline in milliseconds.
            SoftwareCheckThread::setUpdateSourceForTesting (server.address(), 2000);
            // The default answer is a failure, so a test that wants an update or a valid feed has
            // to serve one itself.
            server.serve (404, {});
        }

        ~SettingsPageTest() override
        {
            // An alert a failed test left open must not answer for the next one.
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            // The cancelled alerts finish through queued messages, which have to run while the
            // page is still there to receive them.
            kvtest::dispatchPending();
            // The page was built on the rig's context, so it goes before the rig.
            page.reset();
            rig.reset();
            // The source is static and would otherwise still name this fixture's server after the
            // server is gone.
            SoftwareCheckThread::setUpdateSourceForTesting ({}, 0);
        }

        /** The rig with a receiver of `profile`; no automatic check is due unless a test says so. */
        void buildRig (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
        {
            // Tests call this repeatedly, once for each device generation, so the old page is
            // taken down before the rig whose context it uses.
            page.reset();
            rig.reset();
            rig = std::make_unique<kvtest::PageRig> (true, profile);
            // The time is stored as milliseconds in hexadecimal. Writing the present moment makes
            // the last check zero milliseconds old. It has to happen before showPage, which is
            // where a due check starts.
            userSettings().setValue ("lastCheckForUpdateTime", juce::String::toHexString (clock().now()));
        }

        // The reference is valid until the page is reset or replaced, which buildRig also does.
        PanelSettings& showPage (float scale = 1.0f)
        {
            page = std::make_unique<PanelSettings> (&rig->context());
            // Replaces the real browser before the page is hosted. Passing true keeps the query
            // parameters in the recorded text, which the link test compares.
            page->setBrowserOpener ([this] (const juce::URL& url) { opened.add (url.toString (true)); });
            rig->hostPage (*page, scale);
            return *page;
        }

        /** The link comes up and both devices tell their versions. */
        void controllerReady()
        {
            // A failed ASSERT leaves only this helper and not the calling test, which then goes on
            // and fails at its own expectations.
            ASSERT_TRUE (rig->connect());
            ASSERT_EQ (status().getConnectionStatus(), eConnectionReady);

            controllerLinked();
        }

        /** Runs what the controller link's coming up starts: `timerId` of the global settings,
            then the exchange with the controller until `done`. */
        bool exchangeAfter (int timerId, int intervalMs, const std::function<bool()>& done)
        {
            // The timer is fired by hand so that the test need not wait out its interval. If that
            // fails, no exchange is attempted.
            if (! kvtest::fireTimer (globals(), timerId, intervalMs))
                return false;

            // One round delivers what is queued for the devices and then brings their answers
            // back, which may queue the next request. The limit of 100 rounds turns an exchange
            // that stalls into a false result instead of a hang.
            for (int round = 0; round < 100 && ! done(); ++round)
            {
                rig->sendToDevices();
                rig->pump();
            }

            // Evaluated once more after the loop, so `done` must give the same answer when it is
            // asked again.
            return done();
        }

        /** The global settings' read-back and serial fetch, which the core starts when the
            controller links (until its connection timers land, the test starts them). */
        void controllerLinked()
        {
            // The guard keeps a read-back that is already waiting from being started a second
            // time.
            if (! globals().isTimerRunning (GlobalSettings::eReadbackTimer))
                globals().updateEncoderConnection (true);
        }

        bool readBack()
        {
            // Starts a new read-back if no timer is waiting, which lets a test read back again
            // after changing the controller's values.
            controllerLinked();
            int completed = 0;
            // Listens before the timer fires, so the completion cannot be missed. It is declared
            // after `completed`, which it refers to, and is therefore destroyed first.
            ChangeCounter counter (globals().readbackCompleteBroadcaster, completed);
            // Change messages are delivered asynchronously, so the condition dispatches them
            // itself. Otherwise the count would stay at zero however many rounds were run.
            return exchangeAfter (GlobalSettings::eReadbackTimer, 600, [&] { kvtest::dispatchPending(); return completed > 0; });
        }

        bool fetchSerialNumbers()
        {
            // The serial number is put together from two sets of digits, so both modes have to
            // arrive before the fetch counts as done.
            return exchangeAfter (GlobalSettings::eSerialFetchTimer, 200, [this]
                                  { return globals().isSerialNumberFetched (eSerialModeLM) && globals().isSerialNumberFetched (eSerialModePT); });
        }

        /** The page with the controller ready and the serial number's digits fetched from it,
            the versions shown. */
        bool showVersions (const kvsim::SimController::SerialNumber& mode1, const kvsim::SimController::SerialNumber& mode2)
        {
            // The digits go into the simulated controller before the link comes up, so the fetch
            // finds them there.
            buildRig();
            peer().controller().setSerialNumber (eSerialModeLM, mode1);
            peer().controller().setSerialNumber (eSerialModePT, mode2);
            showPage();
            controllerReady();

            // The refresh comes after the fetch: a refresh made earlier would find the digits
            // incomplete and show "..." for the serial number.
            if (! fetchSerialNumbers() || ! kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000))
                return false;

            applyPendingChanges();
            return true;
        }

        // The page carries out its postponed updates in paint(), so painting it once brings labels
        // and boxes up to date. One pixel is enough because nobody looks at the image. Children
        // are not painted by this direct call.
        void applyPendingChanges()
        {
            juce::Image image (juce::Image::ARGB, 1, 1, true);
            juce::Graphics g (image);
            page->paint (g);
        }

        // Searches direct children only and returns the first match, or null if there is none.
        juce::Component* child (const juce::String& name) const
        {
            for (auto* c : page->getChildren())
                if (c->getName() == name)
                    return c;

            return nullptr;
        }

        juce::Button& button (const juce::String& name) const
        {
            // EXPECT is used because ASSERT needs a function returning void. The name in the
            // message tells which lookup failed.
            auto* b = dynamic_cast<juce::Button*> (child (name));
            EXPECT_NE (b, nullptr) << name;
            return *b;
        }

        juce::ComboBox& combo (const juce::String& name) const
        {
            auto* box = dynamic_cast<juce::ComboBox*> (child (name));
            EXPECT_NE (box, nullptr) << name;
            return *box;
        }

        // Takes the first label in child order whose text begins with the prefix, so callers need
        // not know the label's component name. An empty string means that no label matches.
        juce::String labelStarting (const juce::String& prefix) const
        {
            for (auto* c : page->getChildren())
                if (auto* label = dynamic_cast<juce::Label*> (c))
                    if (label->getText().startsWith (prefix))
                        return label->getText();

            return {};
        }

        // These three lookups depend on the order of the page's children: the backgrounds are 0 to
        // 2, the help page is last but one and the fetching overlay is last, in front of
        // everything. Adding a child behind the overlay in that list would shift both of the
        // lookups that count from the end.
        juce::Component& background (int index) const  { return *page->getChildComponent (index); }
        juce::Component& fetchingOverlay() const        { return *page->getChildComponent (page->getNumChildComponents() - 1); }
        juce::Component& help() const                   { return *page->getChildComponent (page->getNumChildComponents() - 2); }

        // Looked up through the rig at each call, so they follow a rig that buildRig has replaced.
        KvSettingsFile& userSettings()  { return *AppSettings::userSettingsOf (&rig->context()); }
        GuitarStatus& status()          { return rig->status(); }
        GlobalSettings& globals()       { return rig->globals(); }
        kvtest::ManualClock& clock()    { return rig->clock(); }
        kvsim::SimPeer& peer()          { return *rig->peer(); }

        // Listens for exactly as long as it lives. A ChangeBroadcaster merges messages sent before
        // delivery into one callback, so the count shows that something was announced and not how
        // often.
        struct ChangeCounter : juce::ChangeListener
        {
            ChangeCounter (juce::ChangeBroadcaster& b, int& count) : broadcaster (b), counted (count)  { broadcaster.addChangeListener (this); }
            ~ChangeCounter() override                                       { broadcaster.removeChangeListener (this); }
            void changeListenerCallback (juce::ChangeBroadcaster*) override { ++counted; }
            juce::ChangeBroadcaster& broadcaster;
            int& counted;
        };

        // Members are destroyed in reverse order, so the server outlives the rig and the page that
        // may still be talking to it.
        kvtest::LocalHttpServer server;
        std::unique_ptr<kvtest::PageRig> rig;
        std::unique_ptr<PanelSettings> page;
        // URLs the page wanted to open, in order, written by the opener from showPage.
        juce::StringArray opened;
    };
}

//==============================================================================
TEST_F (SettingsPageTest, BuildsItsChildrenWithTheItemsAndTheStoredAssignments)
{
    buildRig();
    // Assignments are stored before the page is built, so the test shows that the page picks up
    // existing values without a device being connected.
    globals().buttonAssignmentUpDown.setFromHardwareValue (2);
    globals().buttonAssignmentEnter.setFromHardwareValue (8);
    globals().buttonAssignmentExit.setFromHardwareValue (0);
    globals().buttonAssignmentUpPlusDown.setFromHardwareValue (7);
    userSettings().setValue ("lastCheckForUpdateTime", {});
    // The feed lists no installer, so the check that starts here has no update to offer.
    server.serve (200, "<updates/>");
    auto& p = showPage();

    // The count and the positions below pin the child order that background(), help() and
    // fetchingOverlay() rely on.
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
    // Still blank after the colon. The "n/a" text appears only when the versions are refreshed.
    EXPECT_EQ (labelStarting ("Stompel"), "Stompel Version: ");

    // An item's id is the hardware value plus one, since a ComboBox uses id 0 for no selection.
    // The stored 2, 8, 0 and 7 thus give the ids 3, 9, 1 and 8, and the up/down value shows in
    // both the wireless and the wired box.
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
        // The boxes are filled, selected and placed while hidden; they become visible once a
        // connected device tells which set applies.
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
    EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), juce::String::toHexString (clock().now()));
}

TEST_F (SettingsPageTest, TheGenerationChoosesTheBackgroundAndTheBoxesAndTheVersionsShow)
{
    struct Case
    {
        const char* what;
        kvsim::RigProfile profile;
        // Index among the page's first three children, as background() takes it.
        int shownBackground;
        bool wired;
        const char* receiverText;
        const char* controllerText;
    };

    const Case cases[] = {
        { "wireless", kvsim::RigProfile::firstGeneration(), 2, false, "Receiver Version: 1.88", "Controller Version: 2.82" },
        { "Zevir", kvsim::RigProfile::zevirGeneration(), 0, true, "Receiver Version: 1.13", "Controller Version: 1.62" },
        { "USB", kvsim::RigProfile::usbGeneration(), 1, true, "Receiver Version: 2.02", "Controller Version: 1.62" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        buildRig (c.profile);
        showPage();
        controllerReady();
        // No refresh timer is fired here: reaching the ready state and painting is enough to show
        // the versions.
        applyPendingChanges();

        // Checks all three backgrounds, so one left visible underneath the right one is noticed as
        // well.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (background (i).isVisible(), i == c.shownBackground) << i;

        EXPECT_EQ (combo ("wiredUpDownButtonComboBox").isVisible(), c.wired);
        EXPECT_EQ (combo ("wiredDoublePressButtonComboBox").isVisible(), c.wired);
        EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (combo ("wirelessEnterButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (combo ("wirelessExitButtonComboBox").isVisible(), ! c.wired);
        EXPECT_EQ (labelStarting ("Receiver"), c.receiverText);
        EXPECT_EQ (labelStarting ("Controller"), c.controllerText);
        EXPECT_EQ (labelStarting ("Serial"), "Serial Number: ...") << "not fetched yet";
        EXPECT_EQ (labelStarting ("Stompel"), "Stompel Version: n/a") << "no foot controller";
        EXPECT_TRUE (peer().unexpected().empty());
    }
}

TEST_F (SettingsPageTest, SerialNumberAndFootControllerVersionFollowTheirRules)
{
    using Digits = int[8];
    // The digits are hexadecimal. The first set is 0x00012345, or 74565, which splits into
    // thousands and rest as 074 and 565. In the second set, 4 and 11 make 0x4B, the character K; 4
    // and 14 make 0x4E, the character N; the last four make 7, written 07. Interleaved, they give
    // "K-074-N-565-07".
    const Digits lm = { 0, 0, 0, 1, 2, 3, 4, 5 }, pt = { 4, 11, 4, 14, 0, 0, 0, 7 };
    // The page shows "..." if either set is all zeros, and a single -1 among the digits is enough
    // to hold back the whole number.
    const Digits zeros = {}, missing = { 0, 0, 0, 1, 2, 3, 4, -1 };

    EXPECT_EQ (PanelSettings::serialNumberText (lm, pt), "K-074-N-565-07");
    EXPECT_EQ (PanelSettings::serialNumberText (zeros, pt), "...");
    EXPECT_EQ (PanelSettings::serialNumberText (lm, zeros), "...");
    EXPECT_EQ (PanelSettings::serialNumberText (lm, missing), "...");

    // Through the page, with the digits fetched from the controller.
    ASSERT_TRUE (showVersions ({ 0, 0, 0, 1, 2, 3, 4, 5 }, { 4, 11, 4, 14, 0, 0, 0, 7 }));
    EXPECT_EQ (labelStarting ("Serial"), "Serial Number: K-074-N-565-07");

    struct StompelCase { int major, minor; const char* text; };
    // The minor number is not padded, so 1 and 3 give "1.3". A major number of 0 or -1 means there
    // is no version to show, whatever the minor number is.
    const StompelCase stompelCases[] = {
        { 1, 13, "Stompel Version: 1.13" },
        { 1, 3, "Stompel Version: 1.3" },
        { 0, 5, "Stompel Version: n/a" },
        { -1, -1, "Stompel Version: n/a" },
    };

    auto& stompel = *rig->core().getStompelChannel();

    for (const auto& c : stompelCases)
    {
        // Written straight into the channel, which tells the page nothing, so the refresh timer
        // has to be fired for the page to look again.
        stompel.applicationMajor_ = c.major;
        stompel.applicationMinor_ = c.minor;
        ASSERT_TRUE (kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000));
        applyPendingChanges();
        EXPECT_EQ (labelStarting ("Stompel"), c.text);
    }

    EXPECT_TRUE (peer().unexpected().empty());
}

TEST_F (SettingsPageTest, TheVersionLinesStartTogetherAndTheWidestSerialNumberKeepsClearOfTheLinks)
{
    // Every digit at its highest: "W-4294967-W-295-127".
    ASSERT_TRUE (showVersions ({ 15, 15, 15, 15, 15, 15, 15, 15 }, { 5, 7, 5, 7, 0, 0, 7, 15 }));
    // Eight digits of 15 make 0xFFFFFFFF, or 4294967295, split into 4294967 and 295. The digits 5
    // and 7 make 0x57, the character W, and 7 and 15 make 127.
    ASSERT_EQ (labelStarting ("Serial"), "Serial Number: W-4294967-W-295-127");

    // The first and last columns that carry text, in the page's coordinates; -1 means that nothing
    // was drawn.
    struct Ink { int left = -1, right = -1; };
    const auto inkOf = [] (juce::Label& label)
    {
        const auto image = kvtest::snapshot (label);
        Ink ink;

        // Goes column by column from the left: the first column with a strong enough pixel sets
        // `left`, and each later one moves `right`. The alpha limit of 0x60 leaves out the faint
        // edges of smoothed text.
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 0; y < image.getHeight(); ++y)
                if (image.getPixelAt (x, y).getAlpha() > 0x60)
                {
                    // The picture covers the label alone, so the label's own position is added to
                    // compare it with other labels and the links.
                    ink.left = ink.left < 0 ? label.getX() + x : ink.left;
                    ink.right = label.getX() + x;
                    break;
                }

        return ink;
    };

    int lines = 0, firstLeft = 0;

    for (const auto* prefix : { "Software Version", "Controller Version", "Receiver Version", "Serial Number", "Stompel Version" })
    {
        for (auto* c : page->getChildren())
        {
            auto* label = dynamic_cast<juce::Label*> (c);

            if (label == nullptr || ! label->getText().startsWith (prefix))
                continue;

            const auto ink = inkOf (*label);
            // The first line found sets the mark for the rest, which may differ from it by one
            // pixel because letters begin with different amounts of blank.
            firstLeft = lines++ == 0 ? ink.left : firstLeft;
            EXPECT_NEAR (ink.left, firstLeft, 1) << prefix;
            EXPECT_LE (ink.right, 252) << prefix << ": the links start at 254";
        }
    }

    // Without this count, a prefix that matches no label would pass unnoticed.
    EXPECT_EQ (lines, 5);
}

TEST_F (SettingsPageTest, AChoiceReachesTheControllerAndAReadBackSelectsOnlyWhatChanged)
{
    buildRig (kvsim::RigProfile::zevirGeneration());
    showPage();
    controllerReady();
    ASSERT_TRUE (readBack());
    applyPendingChanges();
    // Drops what connecting and reading back have sent, so that what follows belongs to the
    // choices made below.
    rig->clearReceived();

    // The first button assignment the controller gets after a choice (the core's own traffic,
    // the serial number's fetch among it, may come before or after it).
    const auto sent = [this]
    {
        rig->sendToDevices();
        const auto pairs = rig->parametersReceived();
        // Emptied after each look, so one choice cannot be mistaken for the next.
        rig->clearReceived();

        for (const auto& pair : pairs)
            if (pair.first >= SysControlParameterMap::EDG_BTN_UPDOWN && pair.first <= SysControlParameterMap::EDG_BTN_UPPLUSDOWN)
                return pair;

        // The pair 0, 0 stands for no assignment sent and makes the comparison fail.
        return std::pair<int, int> {};
    };
    using Pair = std::pair<int, int>;

    auto& doublePress = combo ("wiredDoublePressButtonComboBox");
    // The synchronous notification runs the page's handler before this returns, so the parameter
    // is already queued when sent() delivers it.
    doublePress.setSelectedId (9, juce::sendNotificationSync);
    EXPECT_EQ (sent(), Pair (SysControlParameterMap::EDG_BTN_UPPLUSDOWN, 8)) << "all nine actions, the last as 8";

    auto& wiredUpDown = combo ("wiredUpDownButtonComboBox");
    // The index counts from zero and equals the value sent, while the item's id is one higher.
    wiredUpDown.setSelectedItemIndex (2, juce::sendNotificationSync);
    EXPECT_EQ (sent(), Pair (SysControlParameterMap::EDG_BTN_UPDOWN, 2));
    // Brings the controller's answer back; the setting is compared only after that.
    rig->pump();
    EXPECT_EQ (globals().buttonAssignmentUpDown.getValue(), 2) << "from the controller's echo";
    EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").getSelectedId(), 1) << "the other generation's box is left";

    // The mouse wheel steps one item at a time, each step a choice.
    const juce::MouseEvent wheelEvent (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, 20.0f },
                                       juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &wiredUpDown, &wiredUpDown,
                                       juce::Time::getCurrentTime(), { 20.0f, 20.0f }, juce::Time::getCurrentTime(), 0, false);
    // ComboBox multiplies the movement by 5 and steps once for each whole unit passed: -0.25
    // becomes -1.25, which is one step down the list, from id 3 to id 4. The event must name the
    // box itself, or the wheel is ignored.
    wiredUpDown.mouseWheelMove (wheelEvent, juce::MouseWheelDetails { 0.0f, -0.25f, false, false, false });
    // A selection made by the wheel is announced asynchronously, so the handler has not run until
    // the messages are dispatched.
    kvtest::dispatchPending();
    EXPECT_EQ (wiredUpDown.getSelectedId(), 4);
    EXPECT_EQ (sent(), Pair (SysControlParameterMap::EDG_BTN_UPDOWN, 3));
    rig->pump();

    // The controller's own values come back in a read-back: only the shown generation's boxes
    // follow, and a box whose id is unchanged is left alone.
    peer().controller().setReadback (17, 1);
    // The double-press box already stands at id 9, which is value 8, so this is the case where
    // nothing changes. Value 1 for up/down moves its box to id 2.
    peer().controller().setReadback (20, 8);
    // Would select id 5 in the wireless Enter box if hidden boxes followed the read-back too.
    peer().controller().setReadback (18, 4);
    ASSERT_TRUE (readBack());
    // Checked before painting: the overlay goes as soon as the read-back is complete.
    EXPECT_FALSE (fetchingOverlay().isVisible());
    applyPendingChanges();

    EXPECT_EQ (wiredUpDown.getSelectedId(), 2);
    EXPECT_EQ (doublePress.getSelectedId(), 9);
    EXPECT_EQ (combo ("wirelessUpDownButtonComboBox").getSelectedId(), 1);
    EXPECT_NE (combo ("wirelessEnterButtonComboBox").getSelectedId(), 5);
    EXPECT_TRUE (peer().unexpected().empty());
}

TEST_F (SettingsPageTest, TheConnectionDropShowsTheOverlayAndHidesTheBattery)
{
    buildRig();
    showPage();
    controllerReady();
    // The overlay stays up until a read-back has completed, so a ready link alone would not be
    // enough for the checks below.
    ASSERT_TRUE (readBack());
    status().battery.setFromHardwareValue (23);
    // Setting the value by hand does not go through the link, so the announcement is sent by hand
    // as well.
    status().batteryBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    applyPendingChanges();

    EXPECT_FALSE (fetchingOverlay().isVisible());
    EXPECT_TRUE (child ("btnBatteryIcon")->isVisible());
    EXPECT_TRUE (child ("btnBatteryLevelIndicator")->isVisible());
    EXPECT_EQ (child ("btnBatteryLevelIndicator")->getBounds(), juce::Rectangle<int> (329, 17, 6, 10));
    EXPECT_TRUE (kvtest::writeScreenshot (rig->host(), "settings-page-first-generation").existsAsFile());

    // The MIDI light follows the traffic at once, on and off again when the blink ends.
    auto& light = button ("btnMIDIActivity");
    // Connecting may have lit the light already, so the test waits for darkness before it looks
    // for a change.
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! light.getToggleState(); }, 2000));
    status().midiTraffic();
    kvtest::dispatchPending();
    EXPECT_TRUE (light.getToggleState());
    // Ends the blink by firing its 250 ms timer instead of waiting for it.
    ASSERT_TRUE (kvtest::fireTimer (status(), GuitarStatus::eMidiBlinkTimer, 250));
    kvtest::dispatchPending();
    EXPECT_FALSE (light.getToggleState());

    status().setEncoderConnected (false);
    kvtest::dispatchPending();
    ASSERT_NE (status().getConnectionStatus(), eConnectionReady);
    EXPECT_TRUE (fetchingOverlay().isVisible()) << "shown at once";
    // The overlay has already reacted to the message; the battery symbols are hidden only by the
    // paint.
    applyPendingChanges();
    EXPECT_FALSE (child ("btnBatteryIcon")->isVisible());
    EXPECT_FALSE (child ("btnBatteryLevelIndicator")->isVisible());
}

TEST_F (SettingsPageTest, TheRefreshTimerRunsEverySecondFromTheFirstReadyState)
{
    buildRig();
    auto& p = showPage();
    EXPECT_FALSE (p.isTimerRunning (PanelSettings::eVersionRefreshTimer));

    controllerReady();
    EXPECT_EQ (p.getTimerInterval (PanelSettings::eVersionRefreshTimer), 1000);
    applyPendingChanges();
    EXPECT_EQ (labelStarting ("Controller"), "Controller Version: 2.82");

    // A new version arrives without a notification the page hears; the message loop's own
    // timer brings it on screen.
    status().txVersionNumber.setFromHardwareValue (283);
    // Painting belongs inside the condition because the label changes only then. Three seconds
    // leave room for several ticks of the one-second timer. The value 283 counts hundredths and
    // reads as 2.83.
    ASSERT_TRUE (kvtest::runUntil ([&] { applyPendingChanges(); return labelStarting ("Controller") == "Controller Version: 2.83"; }, 3000));
    EXPECT_TRUE (p.isTimerRunning (PanelSettings::eVersionRefreshTimer));
}

TEST_F (SettingsPageTest, NotificationsAfterThePageIsGoneReachNothing)
{
    buildRig();
    showPage();
    // The page goes while the rig and its broadcasters live on, so a listener it had left
    // registered would be called after its destruction.
    page.reset();

    globals().readbackCompleteBroadcaster.sendChangeMessage();
    status().connectionBroadcaster.sendChangeMessage();
    status().batteryBroadcaster.sendChangeMessage();
    status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    // Arriving here is the result: a call into the destroyed page would be expected to crash,
    // above all under a memory checker.
    SUCCEED();
}

TEST_F (SettingsPageTest, TheLinksAndTheHelpPage)
{
    buildRig();
    auto& p = showPage();

    // The handler is called directly, so the opener has run by the time it returns and no messages
    // need dispatching.
    p.buttonClicked (&button ("btnDorvaneWebsite"));
    p.buttonClicked (&button ("btnKelvarinSupport"));
    // An ASSERT, because the entries are indexed below.
    ASSERT_EQ (opened.size(), 2);

    // The system's name, a blank and its version (the kernel's release), encoded.
    utsname system {};
    ASSERT_EQ (uname (&system), 0);
    const auto platform = "Linux%20" + juce::URL::addEscapeChars (juce::String::fromUTF8 (system.release), true);
    EXPECT_EQ (opened[0], "https://www.example.invalid?platform=" + platform + "&version=1.1.29");
    EXPECT_EQ (opened[1], "https://www.example.invalid/kelvarin/help?platform=" + platform + "&version=1.1.29");

    p.buttonClicked (&button ("btnInfoAssignableButtons"));
    EXPECT_TRUE (help().isVisible());
}

//==============================================================================
TEST_F (SettingsPageTest, TheAutomaticCheckIsDueAfter48HoursAnd999Ms)
{
    buildRig();
    server.serve (200, "<updates/>");

    // 48 hours are 172,800,000 ms. An age of 172,800,999 is not yet due and 172,801,000 is, as if
    // whole seconds were compared with 172,800. The case that is not due comes first because the
    // server's request count runs on across both.
    for (const auto& [age, due] : { std::pair<juce::int64, bool> { 172'800'999, false }, { 172'801'000, true } })
    {
        userSettings().setValue ("lastCheckForUpdateTime", juce::String::toHexString (clock().now() - age));
        auto& p = showPage();
        EXPECT_EQ (p.isAutomaticCheckRunning(), due) << age;
        ASSERT_TRUE (kvtest::runUntil ([&] { return ! p.isAutomaticCheckRunning(); }, 10000));
        EXPECT_EQ (server.requestCount(), due ? 1 : 0) << age;
        // Takes the page down so that the next age is judged by a new page at its start.
        page.reset();
    }
}

TEST_F (SettingsPageTest, ANewerVersionFoundAtStartUpIsOfferedAndOpenedOnDownload)
{
    buildRig();
    userSettings().setValue ("lastCheckForUpdateTime", {});
    server.serve (200, "<updates><linux><installer version=\"1.1.30\" link=\"" + kNewInstaller + "\"/></linux></updates>");

    // Ready before the page is shown, since the check that starts with the page may raise its
    // alert at any time after that.
    AlertAnswerer answerer ({ "Download" });
    auto& p = showPage();

    ASSERT_TRUE (kvtest::runUntil ([&] { return opened.size() == 1; }, 10000));
    EXPECT_EQ (opened[0], kNewInstaller);
    EXPECT_EQ (p.getDownloadUrl(), kNewInstaller);
    // One entry also shows that the alert was neither raised nor answered twice.
    ASSERT_EQ (answerer.seen.size(), 1);
    EXPECT_EQ (answerer.seen[0], "Software Update. An update is available. Press 'Download' to download the installer from your web browser.");
}

TEST_F (SettingsPageTest, OnlyASecureDownloadLinkIsEverOpened)
{
    buildRig();
    auto& p = showPage();
    AlertAnswerer answerer ({ "Download" });

    for (const juce::String link : { "http://downloads.example.test/a.tar.gz", "javascript:alert(1)", "file:///etc/passwd" })
    {
        // Hands the result straight to the page without a server, so the link itself is the only
        // thing that varies.
        p.softwareCheckThreadCompleted (link);
        // The alert appears for these links too, so it is the press on "Download" that must lead
        // nowhere.
        ASSERT_TRUE (kvtest::runUntil ([&] { return answerer.seen.size() >= 1; }, 3000)) << link;
        // The press is only posted, so the loop runs a little longer to let its handler finish
        // before the next link and before `opened` is examined.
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
    // Markup that breaks off is reported like a server that was not found. The last row also
    // covers an element name in capitals and a version of two parts: 1.2 counts as newer than
    // 1.1.29.
    const Case cases[] = {
        { "up to date", 200, "<updates><linux><installer version=\"1.1.29\" link=\"" + kNewInstaller + "\"/></linux></updates>",
          false, "Software Update. Your software is up to date" },
        { "not found", 404, "", false, notFound },
        { "damaged", 200, "<updates><linux>", false, notFound },
        { "no answer", 200, "", true, notFound },
        { "a byte every 5 ms", 200, "", false, notFound },
        { "newer", 200, "<updates><LINUX><installer version=\"1.2\" link=\"" + kNewInstaller + "\"/></LINUX></updates>",
          false, "Software Update. An update is available. Press 'Download' to download the installer from your web browser." },
    };

    buildRig();
    auto& p = showPage();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Cleared for each case, so the time found afterwards was stored by that case's own check.
        userSettings().setValue ("lastCheckForUpdateTime", {});

        // A server that never finishes is given up at the deadline, here a short one.
        const auto endless = c.quiet || (c.body.isEmpty() && c.status == 200);
        // The two endless cases get 500 ms in place of 2000. The 404 case has an empty body as
        // well, and the test of its status keeps it out of this group.
        SoftwareCheckThread::setUpdateSourceForTesting (server.address(), endless ? 500 : 2000);

        if (c.quiet)
            server.stayQuiet();
        else if (endless)
            server.trickle (5);
        else
            server.serve (c.status, c.body);

        // Answered from inside the modal loops the check runs.
        AlertAnswerer answerer ({ "Okay", "Cancel" });

        p.buttonClicked (&button ("btnCheckUpdates"));
        ASSERT_TRUE (kvtest::runUntil ([&] { return answerer.seen.size() >= 1; }, 10000));
        EXPECT_EQ (answerer.seen[0], c.expected);
        // The time is stored after failed checks too, so an unreachable server also counts as
        // checked.
        EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), juce::String::toHexString (clock().now()));
        // Lets the posted press close the alert before the answerer for this case is destroyed.
        kvtest::runFor (50);
    }

    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (SettingsPageTest, TheAutomaticCheckEndsByItsDeadlineAndLetsTheSettingsBeSaved)
{
    buildRig();
    userSettings().setValue ("lastCheckForUpdateTime", {});

    // A byte every 5 ms: fast enough that the transfer alone would never give up.
    server.trickle (5);
    // Set before showPage, because the check takes up its source and deadline when it starts
    // there.
    SoftwareCheckThread::setUpdateSourceForTesting (server.address(), 500);

    auto& p = showPage();
    ASSERT_TRUE (p.isAutomaticCheckRunning());
    // While the check runs it keeps the settings held, and the release is awaited separately
    // below.
    EXPECT_TRUE (userSettings().isHeld());

    EXPECT_TRUE (kvtest::runUntil ([&] { return ! p.isAutomaticCheckRunning(); }, 10000));

    // The start's own hold may outlast the check on a slow run; the check's must not stay.
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! userSettings().isHeld(); }, 10000));
    EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), juce::String::toHexString (clock().now()));
    EXPECT_TRUE (p.getDownloadUrl().isEmpty());
}

TEST_F (SettingsPageTest, CancelHidesTheManualCheckAtOnceInEveryPhaseAndItsReadEndsByItself)
{
    /** Sets a variable of the environment for its own life (the proxy the read goes through). */
    struct ScopedVariable
    {
        ScopedVariable (const char* n, const char* value) : name (n)
        {
            // Copied at once, because the text getenv points to may not survive the setenv or
            // unsetenv that follows.
            if (const auto* now = std::getenv (name))
                previous = juce::String (now);

            // A null value means that the variable is to be absent for the scope, which differs
            // from being set but empty.
            if (value != nullptr)
                setenv (name, value, 1);
            else
                unsetenv (name);
        }

        ~ScopedVariable()
        {
            // The optional keeps a variable that did not exist apart from an empty one, so each is
            // restored as it was.
            if (previous.has_value())
                setenv (name, previous->toRawUTF8(), 1);
            else
                unsetenv (name);
        }

        const char* name;
        std::optional<juce::String> previous;
    };

    /** Presses Cancel once the check's window is up and the server holds the request, and notes
        whether the window was gone when the press returned. */
    struct Canceller : juce::Timer
    {
        explicit Canceller (kvtest::LocalHttpServer& s) : server (s)     { startTimer (10); }

        void timerCallback() override
        {
            auto* window = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));

            // Both conditions are needed: the window alone would allow a cancel before the read
            // has reached the phase under test.
            if (window == nullptr || server.requestCount() < 1)
                return;

            // Stopped before the press, so a later tick cannot press a second time.
            stopTimer();

            for (auto* child : window->getChildren())
            {
                if (auto* cancel = dynamic_cast<juce::TextButton*> (child); cancel != nullptr && cancel->getButtonText() == "Cancel")
                {
                    // The press may delete the window, and this pointer then turns null instead of
                    // dangling.
                    const juce::Component::SafePointer<juce::Component> shown (window);
                    const auto start = juce::Time::getMillisecondCounterHiRes();
                    // Called directly instead of through a posted click, so the measured time is
                    // that of the handler alone.
                    cancel->onClick();
                    pressMs = juce::Time::getMillisecondCounterHiRes() - start;
                    // Evaluated before any further message is handled; looking later would also
                    // accept a window that closed with a delay.
                    goneAtOnce = shown == nullptr || ! shown->isVisible();
                    pressed = true;
                }
            }
        }

        kvtest::LocalHttpServer& server;
        bool pressed = false, goneAtOnce = false;
        double pressMs = 0.0;
    };

    struct Case
    {
        const char* what;
        bool secure, throughProxy;
    };

    const Case cases[] = {
        { "a proxy that never answers CONNECT", true, true },
        { "a server that never answers TLS",    true, false },
        { "a server that never answers HTTP",   false, false },
    };

    buildRig();
    auto& p = showPage();
    // The time buildRig stored, which a cancelled check has to leave as it is.
    const auto lastCheck = userSettings().getValue ("lastCheckForUpdateTime");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new server for each case, so its counts of requests and open connections begin at
        // zero.
        kvtest::LocalHttpServer silent;
        silent.stayQuiet();

        // Cuts the port out of the server's address: the text behind the last colon, up to the
        // next slash.
        const auto proxy = "http://127.0.0.1:" + juce::String (silent.address().fromLastOccurrenceOf (":", false, false).upToFirstOccurrenceOf ("/", false, false));
        // The environment of the machine running the test could otherwise send the read another
        // way. Lower-case and upper-case names are both covered, and all of them are restored when
        // the case ends.
        const ScopedVariable httpsProxy ("https_proxy", c.throughProxy ? proxy.toRawUTF8() : nullptr);
        const ScopedVariable upperProxy ("HTTPS_PROXY", nullptr);
        const ScopedVariable noProxy ("no_proxy", nullptr);
        const ScopedVariable upperNoProxy ("NO_PROXY", nullptr);

        // The read's own deadline is far off: only the cancel can end it in time.
        const auto address = c.throughProxy ? juce::String ("https://updates.example.test/software/kelvarin/update_utility.xml")
                           : c.secure       ? silent.address().replace ("http://", "https://")
                                            : silent.address();
        // Two minutes, against waits of 4 and 5 seconds below, so a read that ends in time cannot
        // have ended by its deadline.
        SoftwareCheckThread::setUpdateSourceForTesting (address, 120'000);
        // Leaves the progress window to the canceller and is here to catch a result alert that
        // should not come.
        AlertAnswerer answerer ({ "Okay", "Cancel" });
        Canceller canceller (silent);

        {
            // Far inside the framework's own wait for a cancelled thread (10 s).
            kvtest::Watchdog watchdog (std::chrono::seconds (5), std::string ("cancelling the update check through ") + c.what);
            // The click can stay inside a modal loop, where the time limit of runUntil on the next
            // line has not begun yet. The watchdog covers both lines for that reason.
            p.buttonClicked (&button ("btnCheckUpdates"));
            ASSERT_TRUE (kvtest::runUntil ([&] { return canceller.pressed; }, 4000));
        }

        EXPECT_TRUE (canceller.goneAtOnce);
        ::testing::Test::RecordProperty (std::string ("cancelMs ") + c.what, juce::String (canceller.pressMs, 2).toStdString());

        // The read ends by itself: its connection is closed without anybody waiting for it.
        EXPECT_TRUE (kvtest::runUntil ([&] { return silent.openConnections() == 0; }, 5000));

        // Its result is dropped: no alert, no time stored.
        kvtest::runFor (50);
        // Had the ended read been treated as a failed check, its alert would be listed here.
        EXPECT_TRUE (answerer.seen.isEmpty()) << answerer.seen.joinIntoString (" | ");
        EXPECT_EQ (userSettings().getValue ("lastCheckForUpdateTime"), lastCheck);
    }
}

//==============================================================================
TEST_F (SettingsPageTest, Screenshots)
{
    // Both layouts at both sizes, with the two longest button actions in the boxes they can be in.
    struct Layout { const char* name; kvsim::RigProfile profile; bool large; };
    const Layout layouts[] = {
        { "first-generation", kvsim::RigProfile::firstGeneration(), true },
        { "zevir", kvsim::RigProfile::zevirGeneration(), true },
        { "usb", kvsim::RigProfile::usbGeneration(), false },
    };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.name);
        buildRig (layout.profile);
        // The simulated controller is filled before the link comes up, so the fetch and the
        // read-back below find these values.
        peer().controller().setSerialNumber (eSerialModeLM, { 0, 0, 0, 1, 2, 3, 4, 5 });
        peer().controller().setSerialNumber (eSerialModePT, { 4, 11, 4, 14, 0, 0, 0, 7 });
        peer().controller().setReadback (17, 1);
        peer().controller().setReadback (18, 2);    // Enter: "Bend Mode: Auto, Trigger, Step, Smooth"
        peer().controller().setReadback (19, 0);    // Exit: "Ch. Mode: Multi-Ch, Single Ch"
        peer().controller().setReadback (20, 2);    // up + down together: the longest
        showPage();
        controllerReady();
        ASSERT_TRUE (fetchSerialNumbers());
        // Completes the read-back, which takes the fetching overlay off the page before the
        // picture is made.
        ASSERT_TRUE (readBack());
        ASSERT_TRUE (kvtest::fireTimer (*page, PanelSettings::eVersionRefreshTimer, 1000));

        const juce::String name = juce::String ("settings-page-") + layout.name;
        // Drawing the host paints the page as well, so applyPendingChanges is not called first.
        EXPECT_TRUE (kvtest::writeScreenshot (rig->host(), name + "-1x").existsAsFile());

        if (layout.large)
        {
            // Rescales the page already shown instead of building a new one, so both pictures have
            // the same contents.
            rig->setScale (2.0f);
            EXPECT_TRUE (kvtest::writeScreenshot (rig->host(), name + "-2x").existsAsFile());
        }
    }

    // The rig and page of the last layout are still up, so the help and fetching pictures are
    // taken on the USB generation.
    rig->setScale (2.0f);
    page->buttonClicked (&button ("btnInfoAssignableButtons"));
    EXPECT_TRUE (kvtest::writeScreenshot (rig->host(), "settings-page-help-large").existsAsFile());

    rig->setScale (1.0f);
    // The help page was opened by the click above and would otherwise still be open in the last
    // picture.
    help().setVisible (false);
    status().setEncoderConnected (false);
    // Delivers the connection change, which brings up the overlay this picture is meant to show.
    kvtest::dispatchPending();
    EXPECT_TRUE (kvtest::writeScreenshot (rig->host(), "settings-page-fetching").existsAsFile());
}
