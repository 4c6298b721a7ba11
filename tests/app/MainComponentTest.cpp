/*
 * Drives the main component over a simulated rig and checks its layout, page switching, overlays
 * and the actions of the controller's buttons. MainWindowContent owns the rig and the component
 * and offers the moves the tests are made of: bring the link up, click, let the controller report,
 * read what it received. MainComponentTest starts without a link, ButtonActions with one. Clicks
 * and notifications travel through JUCE's message queue, so they are dispatched before a result is
 * checked. Reading the received parameters also clears them, so the order of the reads matters.
 */
#include <gtest/gtest.h>

#include "app/MainComponent.h"
#include "device/GlobalSettings.h"
#include "app/PanelInfo.h"
#include "app/PanelInput.h"
#include "app/PanelOutput.h"
#include "app/PanelSettings.h"
#include "app/PanelTuner.h"
#include "library/PatchPersistence.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "support/MessageLoop.h"
#include "support/Timers.h"
#include "support/ui/MainWindowUp.h"
#include "support/ui/PageRig.h"
#include "support/ui/Screenshots.h"

namespace
{
    using Map = SysControlParameterMap;
    using Pairs = std::vector<std::pair<int, int>>;

    // Values the controller reports on GUITAR_NAVIGATION when a button is pressed;
    // ButtonActions::press feeds them in.
    constexpr int kNavigationUp = 18;
    constexpr int kNavigationDown = 19;
    constexpr int kNavigationEnter = 17;

    /** A profile whose controller runs firmware major.minor. */
    kvsim::RigProfile withControllerFirmware (kvsim::RigProfile profile, int major, int minor)
    {
        profile.controller.softwareMajor = major;
        profile.controller.softwareMinor = minor;
        return profile;
    }

    /** The main component as the window holds it, over the processor core with the simulated
        rig; no software-update check is due. */
    class MainWindowContent
    {
    public:
        explicit MainWindowContent (bool withReceiver = true,
                                    const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
            : rig (withReceiver, profile)
        {
            AppSettings::userSettingsOf (&rig.context())
                ->setValue ("lastCheckForUpdateTime", juce::String::toHexString (rig.clock().now()));
            main = std::make_unique<MainComponent> (&rig.context());

            // The window's content hears of its parent's size as the window first takes it.
            rig.host().addAndMakeVisible (*main);
            // JUCE tells children of a parent's resize only when the size really changes. Going
            // through 0 by 0 makes the step to the 440 by 822 window of scale 1 a change, whatever
            // size the host had before.
            rig.host().setSize (0, 0);
            rig.setScale (1.0f);
        }

        ~MainWindowContent()
        {
            // The component works on the rig's context, so it has to go while the rig is whole.
            // The order of the two members below gives the same sequence and must stay that way.
            main.reset();
        }

        /** The link comes up and the controller's settings are fetched (and, with `readSettings`,
            its global settings read back), as at start. */
        bool ready (bool readSettings = true)
        {
            // False if the start fails or the sending does not empty the queue; the tests assert
            // on it, since their later checks need the link.
            if (! kvtest::bringMainWindowUp (rig, *main, readSettings))
                return false;

            const auto emptied = flush();
            rig.paint();
            return emptied;
        }

        bool flush()
        {
            const auto emptied = rig.sendToDevices();
            rig.pump();
            return emptied;
        }

        /** What the controller got since the last call, without the sound selections. */
        Pairs sent()
        {
            // What the component has queued must go out before the list is read. The list is then
            // emptied, so the next call gives just what was sent in between.
            EXPECT_TRUE (flush());
            auto pairs = rig.parametersReceived();
            pairs.erase (std::remove_if (pairs.begin(), pairs.end(), [] (const auto& p) { return p.first == Map::DEL_PTCSND; }),
                         pairs.end());
            rig.clearReceived();
            return pairs;
        }

        /** The controller reports one of its own parameters, e.g. an assignment or a button press. */
        void controllerReports (int number, int value)
        {
            // The report goes in, the rig passes it on, and the change messages it causes are
            // dispatched. ChangeBroadcaster delivers asynchronously, so without the last step a
            // test would look before the component had heard.
            rig.reportParameter (number, value);
            rig.pump();
            kvtest::dispatchPending();
        }

        Patch* working()
        {
            // Null while no patch library exists. ButtonActions asserts on this in SetUp, because
            // sound() relies on a patch being there.
            auto* library = PatchPersistence::getInstanceWithoutCreating();
            return library != nullptr ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, &rig.playModel()) : nullptr;
        }

        ZIntWithValid& sound (const char* name) { return *working()->getArrayParameter (name, 1); }

        /** The values the controller got on one parameter since the last call; the engine's own
            timers may send other parameters meanwhile. */
        std::vector<int> sentOn (int number)
        {
            // Calls sent(), so the whole list is cleared, not just this parameter's entries: to
            // check two parameters after one action, take sent() once and search it. The values
            // keep their order of arrival, and repeated ones stay.
            std::vector<int> values;
            for (const auto& [n, v] : sent())
                if (n == number)
                    values.push_back (v);
            return values;
        }

        static void click (juce::Button& button)
        {
            // triggerClick only posts the click to the message queue; the dispatch makes it happen
            // before this returns.
            button.triggerClick();
            kvtest::dispatchPending();
        }

        /** A click on a full-page picture lands on the picture's button. */
        static void click (PanelInfo& panel)
        {
            auto* button = dynamic_cast<juce::Button*> (panel.getChildComponent (0));
            ASSERT_NE (button, nullptr);
            click (*button);
        }

        kvtest::PageRig rig;
        std::unique_ptr<MainComponent> main;
    };

    struct MainComponentTest : ::testing::Test
    {
        // Made afresh for each test and not brought up: ready() is not called here, so the tests
        // start without a controller.
        MainWindowContent w;
        MainComponent& main() { return *w.main; }
    };
}

//==============================================================================
TEST_F (MainComponentTest, ChildrenInOrderAndTheStartState)
{
    auto& m = main();
    // From back to front: JUCE paints children in this order, so the pages lie over the background
    // and the two overlays over the pages.
    const juce::Component* expected[] = {
        &m.getBackground(), &m.getLogo(), &m.getTab (0), &m.getTab (1), &m.getTab (2), &m.getTab (3),
        &m.getOutputPage(), &m.getInputPage(), &m.getTunerPage(), &m.getSettingsPage(),
        &m.getAboutPage(), &m.getNoControllerOverlay(), &m.getBusyOverlay()
    };

    ASSERT_EQ (m.getNumChildComponents(), 1);
    EXPECT_EQ (m.getChildComponent (0), &m.getCanvas());
    ASSERT_EQ (m.getCanvas().getNumChildComponents(), 13);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ (m.getCanvas().getChildComponent (i), expected[i]) << i;

    EXPECT_EQ (m.getLogo().getName(), "btnLogo");
    EXPECT_EQ (m.getLogo().getBounds(), juce::Rectangle<int> (12, 0, 118, 80));

    const char* tabNames[] = { "btnOutput", "btnInput", "btnTuner", "btnSettings" };
    for (int i = 0; i < 4; ++i)
    {
        auto& tab = m.getTab (i);
        EXPECT_EQ (tab.getName(), tabNames[i]);
        EXPECT_EQ (tab.getRadioGroupId(), 1234) << tabNames[i];
        EXPECT_TRUE (tab.getClickingTogglesState()) << tabNames[i];
        // Steps of 56 for a width of 54 leave 2 units between tabs: x is 208, 264, 320 and 376,
        // and the last tab ends at 430, inside the canvas's 440.
        EXPECT_EQ (tab.getBounds(), juce::Rectangle<int> (208 + 56 * i, 12, 54, 54)) << tabNames[i];
        EXPECT_EQ (tab.getToggleState(), i == 0) << tabNames[i];
    }

    EXPECT_TRUE (m.getOutputPage().isVisible());
    EXPECT_FALSE (m.getInputPage().isVisible());
    EXPECT_FALSE (m.getTunerPage().isVisible());
    EXPECT_FALSE (m.getSettingsPage().isVisible());
    EXPECT_FALSE (m.getAboutPage().isVisible());
    EXPECT_FALSE (m.getBusyOverlay().isVisible());
    EXPECT_TRUE (m.getNoControllerOverlay().isVisible());
    // Design units, before the transform. With the overlay's factor of 1.02 they become about -4.1
    // to 444.7 across and -7.1 to 808.9 down, so the canvas of 440 by 800 is covered past each of
    // its edges.
    EXPECT_EQ (m.getNoControllerOverlay().getBounds(), juce::Rectangle<int> (-4, -7, 440, 800));

    // A click takes the overlay away until the next paint, which shows it again without a controller.
    MainWindowContent::click (m.getNoControllerOverlay());
    EXPECT_FALSE (m.getNoControllerOverlay().isVisible());
    w.rig.paint();
    EXPECT_TRUE (m.getNoControllerOverlay().isVisible());
    EXPECT_EQ (m.getCurrentPage(), 0);
}

TEST_F (MainComponentTest, TheCanvasScalesByOneFactorAndSitsInTheMiddle)
{
    // The smaller of the two factors, so that nothing is stretched, whatever size the window manager gives.
    struct Case { int w, h; float scale; juce::Rectangle<int> canvas, page; };
    // The factors are width / 440 and height / 800. For 1280 by 1005 they are 2.91 and 1.25625;
    // the canvas becomes 552.75 wide, rounded to 553, and starts at 727 / 2, cut to 363. A page
    // starts 73 units down and is 727 high, each rounded on its own: at factor 0.5, 36.5 gives 37
    // and 363.5 gives 364.
    const Case cases[] = {
        { 440, 822, 1.0f, { 0, 11, 440, 800 }, { 0, 73, 440, 727 } },         // the first size
        { 880, 1644, 2.0f, { 0, 22, 880, 1600 }, { 0, 146, 880, 1454 } },
        { 220, 411, 0.5f, { 0, 5, 220, 400 }, { 0, 37, 220, 364 } },
        { 1280, 1005, 1.25625f, { 363, 0, 553, 1005 }, { 0, 92, 553, 913 } },  // maximised on a wide screen
        { 600, 600, 0.75f, { 135, 0, 330, 600 }, { 0, 55, 330, 545 } },
    };

    auto& m = main();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        w.rig.host().setSize (c.w, c.h);
        EXPECT_EQ (m.getBounds(), w.rig.host().getLocalBounds());
        EXPECT_EQ (m.getCanvas().getBounds(), c.canvas);

        for (auto* page : { static_cast<juce::Component*> (&m.getOutputPage()), static_cast<juce::Component*> (&m.getSettingsPage()) })
        {
            EXPECT_EQ (page->getBounds(), c.page);

            // A page scales its own children from the canvas's size, which is rounded to whole pixels.
            const auto inPage = page->getChildComponent (0)->getTransform();
            // At the wide size 553 / 440 is 1.2568 where the factor is 1.25625. Rounding moves the
            // width by at most half a pixel, so one pixel in 440 is room enough.
            EXPECT_NEAR (inPage.mat00, c.scale, 1.0f / 440.0f);
            EXPECT_NEAR (inPage.mat11, c.scale, 1.0f / 440.0f);
        }

        for (auto* scaled : { static_cast<juce::Component*> (&m.getTab (2)), static_cast<juce::Component*> (&m.getAboutPage()),
                              static_cast<juce::Component*> (&m.getBackground()) })
        {
            EXPECT_FLOAT_EQ (scaled->getTransform().mat00, c.scale);
            EXPECT_FLOAT_EQ (scaled->getTransform().mat11, c.scale);
        }

        // The overlays overhang the canvas by 2 %.
        for (auto* overlay : { &m.getNoControllerOverlay(), &m.getBusyOverlay() })
        {
            EXPECT_FLOAT_EQ (overlay->getTransform().mat00, 1.02f * c.scale);
            EXPECT_FLOAT_EQ (overlay->getTransform().mat11, 1.02f * c.scale);
        }
    }

    // What the canvas leaves is the ground colour: the middle of the left margin, at the wide size.
    w.rig.host().setSize (1280, 1005);
    // The size is set again because the loop ended at 600 by 600, where the left margin is 135
    // wide and x 180 would lie on the canvas.
    const auto picture = w.rig.paint();
    EXPECT_EQ (picture.getPixelAt (180, 500), juce::Colour (MainComponent::kGroundColour));
}

TEST_F (MainComponentTest, TabsShowTheirPageAndTheLogoTheAboutPage)
{
    auto& m = main();
    const juce::Component* pages[] = { &m.getOutputPage(), &m.getInputPage(), &m.getTunerPage(), &m.getSettingsPage() };

    // Starts away from the output page, which is shown already. Each tab is chosen at least once,
    // settings from two different pages, and the last round leaves settings shown.
    for (const int tab : { 2, 1, 3, 0, 3 })
    {
        MainWindowContent::click (m.getLogo());
        ASSERT_TRUE (m.getAboutPage().isVisible()) << tab;

        MainWindowContent::click (m.getTab (tab));
        for (int p = 0; p < 4; ++p)
        {
            EXPECT_EQ (pages[p]->isVisible(), p == tab) << tab;
            EXPECT_EQ (m.getTab (p).getToggleState(), p == tab) << tab;
        }
        EXPECT_FALSE (m.getAboutPage().isVisible()) << tab;

        w.rig.paint();
        EXPECT_EQ (m.getCurrentPage(), tab);
    }

    // Each page keeps its background, once drawn, as an image, also while another is shown.
    for (auto* page : pages)
    {
        // Takes the first visible picture among the children as the background. The rounds above
        // have painted each of the four pages, and three of them are hidden now.
        const MyImageComponent* background = nullptr;
        for (auto* child : page->getChildren())
            if (auto* picture = dynamic_cast<const MyImageComponent*> (child); picture != nullptr && background == nullptr && picture->isVisible())
                background = picture;

        ASSERT_NE (background, nullptr);
        EXPECT_TRUE (background->holdsImage()) << page->getName();
    }

    // The logo hides the about page it showed; so does a click on the page itself.
    MainWindowContent::click (m.getLogo());
    MainWindowContent::click (m.getLogo());
    EXPECT_FALSE (m.getAboutPage().isVisible());
    MainWindowContent::click (m.getLogo());
    MainWindowContent::click (m.getAboutPage());
    EXPECT_FALSE (m.getAboutPage().isVisible());
}

TEST_F (MainComponentTest, TheBusyOverlayCoversAnUpload)
{
    auto& model = w.rig.playModel();
    model.uploadStartedBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_TRUE (main().getBusyOverlay().isVisible());

    model.uploadFinishedBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_FALSE (main().getBusyOverlay().isVisible());
}

TEST_F (MainComponentTest, NotificationsAfterTheComponentIsGoneReachNothing)
{
    // ChangeBroadcaster keeps plain pointers to its listeners, so the component must take itself
    // off each of these before it dies. One left behind would be called on freed memory during the
    // dispatch; getting as far as SUCCEED is the result.
    w.main.reset();
    auto& status = w.rig.status();
    for (auto* b : { &status.connectionBroadcaster, &status.navValue18Broadcaster, &status.navBothBroadcaster,
                     &w.rig.globals().readbackCompleteBroadcaster, &w.rig.playModel().uploadStartedBroadcaster })
        b->sendChangeMessage();
    kvtest::dispatchPending();
    SUCCEED();
}

//==============================================================================
TEST (MainComponentReady, TheOverlayGoesAndBendRangeIsEnabledOnlyOnFirmwareThatHonoursIt)
{
    struct Case { const char* name; kvsim::RigProfile profile; bool sends; };
    // The threshold depends on the generation: 1.41 is enough for usb and zevir, while 2.54 on the
    // original is not, though it is the higher number. The usb and original cases stand on both
    // sides of their edge.
    const Case cases[] = {
        { "usb 1.40", withControllerFirmware (kvsim::RigProfile::usbGeneration(), 1, 40), false },
        { "usb 1.41", withControllerFirmware (kvsim::RigProfile::usbGeneration(), 1, 41), true },
        { "zevir 1.41", withControllerFirmware (kvsim::RigProfile::zevirGeneration(), 1, 41), true },
        { "original 2.54", withControllerFirmware (kvsim::RigProfile::firstGeneration(), 2, 54), false },
        { "original 2.55", withControllerFirmware (kvsim::RigProfile::firstGeneration(), 2, 55), true },
    };

    for (const auto& c : cases)
    {
        MainWindowContent w (true, c.profile);
        ASSERT_TRUE (w.ready (false)) << c.name;
        EXPECT_EQ (w.main->getConnectionStatus(), eConnectionReady) << c.name;
        EXPECT_FALSE (w.main->getNoControllerOverlay().isVisible()) << c.name;

        const auto received = w.rig.parametersReceived();
        const auto enabled = std::find (received.begin(), received.end(), std::pair { static_cast<int> (Map::EDG_ENABLE_PTCBRNG), 1 });
        // The search compares number and value, so a 0 sent on the enable parameter counts as not
        // enabled.
        EXPECT_EQ (enabled != received.end(), c.sends) << c.name;
    }
}

//==============================================================================
namespace
{
    /** The controller linked, its settings fetched, the working patch shown on the output page. */
    struct ButtonActions : ::testing::Test
    {
        void SetUp() override
        {
            // An ASSERT that fails in SetUp keeps the test body from running, so the tests can
            // count on the link and the working patch.
            ASSERT_TRUE (w.ready());
            ASSERT_NE (w.working(), nullptr);
            w.rig.clearReceived();
        }

        /** As the settings page does: the setting goes to the controller, whose echo confirms it. */
        void assign (RemoteInt& setting, int action)
        {
            // sent() is called for its effect: it flushes the setting out and drops the pair from
            // the list, which would otherwise still hold it when the next check reads.
            setting.set (action);
            w.sent();
        }

        GlobalSettings& globals() { return w.rig.globals(); }

        void press (int navigationCode)
        {
            w.controllerReports (Map::GUITAR_NAVIGATION, navigationCode);
        }

        /** The working patch holds `value` for a sound parameter, and the output page shows it. */
        void shows (const char* name, int value)
        {
            // The page has members of its own for transpose and quantMode, so those are set to
            // match; programNumber is set in the patch alone. The names are compared as
            // juce::String, because == on two char pointers would compare addresses.
            w.sound (name).setLocal (value);
            if (juce::String (name) == "transpose")
                w.main->getOutputPage().transpose_ = value;
            if (juce::String (name) == "quantMode")
                w.main->getOutputPage().bendMode_ = value;
        }

        bool storeTimerRunning() { return w.main->getOutputPage().isTimerRunning (PanelOutput::eSavePatchTimer); }

        MainWindowContent w;
    };
}

TEST_F (ButtonActions, TheUpDownSwitchStepsTheTranspose)
{
    struct Case { int action; int from; int code; int to; int semitoneMode; };
    // A semitoneMode of -1 marks a press that changes nothing, at the ends of the range -24 to 24.
    // The octave results fit rounding to the nearest octave, then a step of 12, then the limit: 5
    // goes to 0 and on to 12, 6 to 12 and on to 24, 18 to 24 and no further.
    const Case cases[] = {
        { eUpDownTransposeSemitone, 3, kNavigationUp, 4, 1 },
        { eUpDownTransposeSemitone, -24, kNavigationDown, -24, -1 },
        { eUpDownTransposeSemitone, 24, kNavigationUp, 24, -1 },
        { eUpDownTransposeOctave, 5, kNavigationUp, 12, 0 },
        { eUpDownTransposeOctave, 6, kNavigationUp, 24, 0 },
        { eUpDownTransposeOctave, -6, kNavigationDown, -24, 0 },
        { eUpDownTransposeOctave, 18, kNavigationUp, 24, 0 },
        { eUpDownTransposeOctave, 24, kNavigationUp, 24, -1 },
    };

    auto& page = w.main->getOutputPage();
    for (const auto& c : cases)
    {
        assign (globals().buttonAssignmentUpDown, c.action);
        // The cached action is the setting plus one, so the two must not be compared directly.
        ASSERT_EQ (w.main->getUpDownAction(), c.action + 1);
        shows ("transpose", c.from);
        // -1 is neither of the two modes, so a 0 or 1 afterwards comes from the press. The timer
        // is stopped for the same reason: one still running from the case before would pass for a
        // result.
        page.semitoneMode_ = -1;
        page.stopTimer (PanelOutput::eSavePatchTimer);

        press (c.code);

        const auto changed = c.semitoneMode >= 0;
        EXPECT_EQ (page.transpose_, c.to) << c.from << " " << c.code;
        // The controller gets the transpose shifted by 24, so -24 to 24 travel as 0 to 48: 4 goes
        // out as 28 and -24 as 0. At a limit the list must be empty, not hold the old value again.
        EXPECT_EQ (w.sentOn (Map::EDP_TRP), (changed ? std::vector<int> { c.to + 24 } : std::vector<int> {})) << c.from << " " << c.code;
        EXPECT_EQ (storeTimerRunning(), changed) << c.from;

        if (changed)
        {
            EXPECT_EQ (page.semitoneMode_, c.semitoneMode);
            EXPECT_EQ (page.btnSemitoneTranspose->getToggleState(), c.semitoneMode == 1) << c.from;
            EXPECT_EQ (page.btnOctaveTranspose->getToggleState(), c.semitoneMode == 0) << c.from;
            // Semitone mode shows the value itself, octave mode whole octaves: 24 reads 2 and -24
            // reads -2.
            EXPECT_EQ (page.getTransposeAmountLabel().getText(),
                       juce::String (c.semitoneMode == 1 ? c.to : c.to / 12)) << c.from;
        }
    }
}

TEST_F (ButtonActions, TheUpDownSwitchStepsTheProgramWithinItsRange)
{
    struct Case { int from; int code; int to; };
    // Unlike the transpose, a press at either end still sends: from 127 up, 127 goes out again,
    // and the store timer starts too.
    const Case cases[] = { { 5, kNavigationUp, 6 }, { 127, kNavigationUp, 127 }, { 0, kNavigationDown, 0 }, { 9, kNavigationDown, 8 } };

    assign (globals().buttonAssignmentUpDown, eUpDownProgramStep);
    for (const auto& c : cases)
    {
        shows ("programNumber", c.from);
        w.main->getOutputPage().stopTimer (PanelOutput::eSavePatchTimer);

        press (c.code);

        EXPECT_EQ (w.sentOn (Map::EDP_PROG), std::vector<int> { c.to }) << c.from;
        EXPECT_TRUE (storeTimerRunning()) << c.from;
    }
}

TEST_F (ButtonActions, EnterCyclesTheBendModeFromTriggerToAuto)
{
    assign (globals().buttonAssignmentEnter, eCycleBendMode);
    ASSERT_EQ (w.main->getEnterAction(), eCycleBendMode + 1);

    struct Case { int from; int to; };
    for (const auto& c : { Case { eBendModeTrigger, eBendModeAuto }, Case { eBendModeAuto, eBendModeSmooth }, Case { eBendModeStep, eBendModeTrigger } })
    {
        shows ("quantMode", c.from);
        press (kNavigationEnter);

        auto& page = w.main->getOutputPage();
        EXPECT_EQ (page.bendMode_, c.to) << c.from;
        EXPECT_EQ (w.sentOn (Map::EDP_MODE), std::vector<int> { c.to }) << c.from;
        EXPECT_EQ (page.getBendModeLabel().getText(), PanelOutput::bendModeText (c.to));
        EXPECT_TRUE (storeTimerRunning());
    }
}

TEST_F (ButtonActions, EnterTogglesTheBendRangeAndTheHandPositionMonitor)
{
    auto& page = w.main->getOutputPage();
    assign (globals().buttonAssignmentEnter, eToggleBendRange);

    // Choice 2 is the other range, 0 is two semitones and 1 is an octave. A press leads from 2 to
    // 0, and the next from 0 to 1.
    page.bendRangeChoice_ = 2;
    press (kNavigationEnter);
    EXPECT_EQ (page.bendRangeChoice_, 0);
    EXPECT_TRUE (page.btnTwoSemiBendRange->getToggleState());
    EXPECT_FALSE (page.btnOtherBendRange->getToggleState());
    press (kNavigationEnter);
    EXPECT_EQ (page.bendRangeChoice_, 1);
    EXPECT_TRUE (page.btnOctaveBendRange->getToggleState());
    EXPECT_FALSE (page.btnTwoSemiBendRange->getToggleState());
    const auto pairs = w.sent();
    EXPECT_NE (std::find (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDG_BRNG), 12 }), pairs.end());

    assign (globals().buttonAssignmentEnter, eToggleHandPositionMonitor);
    auto& input = w.main->getInputPage();
    // The start state is read, not assumed, so the checks hold whichever way the monitor stood: if
    // it was on, 0 must go out, otherwise 1.
    const auto before = input.isHandPositionOn();
    press (kNavigationEnter);
    EXPECT_NE (input.isHandPositionOn(), before);
    EXPECT_EQ (input.getMonitorToggle().getToggleState(), ! before);
    const auto monitor = w.sent();
    EXPECT_NE (std::find (monitor.begin(), monitor.end(), std::pair { static_cast<int> (Map::EDG_ENABLE_FRETLIM), before ? 0 : 1 }),
               monitor.end());
}

TEST_F (ButtonActions, AnInvalidOrUnknownAssignmentChangesNothing)
{
    assign (globals().buttonAssignmentEnter, eSetBendModeSmooth);
    ASSERT_EQ (w.main->getEnterAction(), eSetBendModeSmooth + 1);

    // The setting's notification while it is not valid keeps the cached action.
    w.rig.globals().buttonAssignmentEnter.invalidate();
    w.rig.globals().buttonEnterBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_EQ (w.main->getEnterAction(), eSetBendModeSmooth + 1);

    // The patch starts at Auto, so that Smooth after the press shows the cached action still at
    // work.
    shows ("quantMode", eBendModeAuto);
    press (kNavigationEnter);
    EXPECT_EQ (w.main->getOutputPage().bendMode_, eBendModeSmooth);
}

//==============================================================================
TEST (MainComponentScreenshots, EachTabWithTheRigAndTheNoControllerOverlay)
{
    {
        // Built without a receiver, in a block of its own, so that this rig is gone before the
        // next one is made.
        MainWindowContent w (false);
        w.rig.paint();
        for (const float scale : { 1.0f, 2.0f })
        {
            w.rig.setScale (scale);
            const auto name = "MainWindow-nocontroller-" + juce::String (w.rig.host().getWidth()) + "x" + juce::String (w.rig.host().getHeight());
            EXPECT_TRUE (kvtest::writeScreenshot (w.rig.host(), name).existsAsFile());
        }
    }

    MainWindowContent w;
    ASSERT_TRUE (w.ready());
    ASSERT_TRUE (w.rig.answerBatteryPoll (80));
    const char* names[] = { "output", "input", "tuner", "settings" };

    for (int tab = 0; tab < 4; ++tab)
    {
        MainWindowContent::click (w.main->getTab (tab));
        w.rig.paint();
        for (const float scale : { 1.0f, 2.0f })
        {
            w.rig.setScale (scale);
            const auto name = "MainWindow-" + juce::String (names[tab]) + "-" + juce::String (w.rig.host().getWidth()) + "x" + juce::String (w.rig.host().getHeight());
            EXPECT_TRUE (kvtest::writeScreenshot (w.rig.host(), name).existsAsFile());
        }
        // Back to scale 1 before the next tab, and after the last one for the about page, whose
        // file name is fixed at 440 by 822.
        w.rig.setScale (1.0f);
    }

    MainWindowContent::click (w.main->getLogo());
    EXPECT_TRUE (kvtest::writeScreenshot (w.rig.host(), "MainWindow-about-440x822").existsAsFile());

    // Sizes of another shape, as a window manager may give: the canvas keeps its proportions.
    for (const auto& size : { juce::Point<int> (900, 822), juce::Point<int> (440, 600) })
    {
        // 900 by 822 gives the factor 822 / 800 = 1.0275, with margins left and right; 440 by 600
        // gives 0.75, a canvas 330 wide with 55 on each side.
        w.rig.host().setSize (size.x, size.y);
        const auto name = "MainWindow-about-" + juce::String (size.x) + "x" + juce::String (size.y);
        EXPECT_TRUE (kvtest::writeScreenshot (w.rig.host(), name).existsAsFile());
    }
}
