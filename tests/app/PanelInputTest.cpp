/*
 * Drives the input page against a simulated controller, both ways: what a click or slider move
 * sends out, and how reports, settings and a lost link show on the page. The fixture hosts the
 * page before it connects; edits go out with sendToDevices() and echoes come back with pump().
 * Change messages and clicks are queued, so dispatchPending() has to run before their effect is
 * checked, and levels, settings and battery show only after a further paint(). A play style edit
 * also starts a save timer that ends in one store.
 */
#include <gtest/gtest.h>

#include "app/PanelInput.h"
#include "library/PatchPersistence.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/Timers.h"
#include "support/ui/PageRig.h"
#include "support/ui/Screenshots.h"

namespace
{
    /** The input page in the page rig, built before the link comes up as in the program. */
    struct InputPageTest : ::testing::Test
    {
        // A constructor cannot hold an ASSERT, since that returns from the function, so the result
        // of connecting is kept in `connected` for the tests to assert. The closing paint lets the
        // page take in what the connection brought.
        InputPageTest()
        {
            page = std::make_unique<PanelInput> (&rig.context());
            rig.hostPage (*page);
            connected = rig.connect();
            rig.paint();
        }

        ~InputPageTest() override
        {
            // The page goes while the rig it was given is still whole. As `page` is declared after
            // `rig`, the members' own destruction would keep the same order.
            page.reset();
        }

        // Looks the slot up on each call and gives null when the list holds no patch there, which
        // one test brings about on purpose.
        Patch* workingPatch()
        {
            return PatchPersistence::getInstance()->getPatchAtIndex (kWorkingPatchSlot, eStompelList, &rig.playModel());
        }

        /** The play model selects the working patch, and so binds it to the link, on its own
            timers once its patch cache is filled. */
        bool workingPatchBound()
        {
            // The null check comes first because pickSensitivity() dereferences the patch without
            // one.
            return workingPatch() != nullptr
                && kvtest::runUntil ([this] { return pickSensitivity().isBound(); }, 5000);
        }

        RemoteInt& pickSensitivity()
        {
            // Needs a working patch whose parameter of this name is a RemoteInt; the cast gives a
            // plain reference, so callers establish that the patch exists beforehand.
            return *dynamic_cast<RemoteInt*> (workingPatch()->getParameter ("pickSensitivity"));
        }

        /** The user lets go of the slider at `position`. */
        void moveSlider (int position)
        {
            // The synchronous notification runs the page's handler before setValue() returns, so a
            // test can look at the position and the save timer at once. JUCE notifies only when
            // the value changes.
            page->getPlayStyleSlider().setValue (position, juce::sendNotificationSync);
        }

        /** The controller's patches are in: the overlay's second passes and the page refreshes. */
        void patchesSynced()
        {
            // The message only starts the overlay's timer, and firing that by hand spares the
            // wait. A failed ASSERT in this helper leaves the helper alone, not the test that
            // called it.
            rig.playModel().hardwarePatchesSyncedBroadcaster.sendChangeMessage();
            kvtest::dispatchPending();
            ASSERT_TRUE (kvtest::fireTimer (*page, PanelInput::eFetchingOverlayTimer, PanelInput::kFetchingOverlayMs));
            rig.paint();
        }

        // Counts over everything received since the last clearReceived(), so clear before the
        // action whose messages are to be counted.
        int pairsWithNumber (int number) const
        {
            int n = 0;

            for (const auto& [num, value] : rig.parametersReceived())
                n += num == number ? 1 : 0;

            return n;
        }

        kvtest::PageRig rig;
        bool connected = false;
        std::unique_ptr<PanelInput> page;
    };

    // Looks at direct children only and returns the first match, or null if none has the name.
    juce::Component* childNamed (juce::Component& parent, const juce::String& name)
    {
        for (auto* child : parent.getChildren())
            if (child->getName() == name)
                return child;

        return nullptr;
    }
}

//==============================================================================
TEST_F (InputPageTest, ChildrenInTheirOrderNamesAndBounds)
{
    ASSERT_TRUE (connected);
    ASSERT_EQ (page->getNumChildComponents(), 52);

    // Bounds are in design units, since getBounds() leaves out a component's transform. The six
    // strings run from high E to low E in consecutive indices: backgrounds from 9 to 14, and plus
    // and minus in pairs from 33, so the low E minus is 33 + 2 * 5 + 1 = 44.
    const struct { int index; const char* name; juce::Rectangle<int> bounds; } cases[] {
        { 2, "btnMIDIActivity", { 398, 10, 24, 24 } },
        { 6, "btnSensitivityInfo", { 395, 52, 28, 28 } },
        { 8, "btnMonitorHandPositionInfo", { 395, 608, 28, 28 } },
        { 9, "btnHiEStrBackground", { 41, 126, 306, 26 } },
        { 14, "btnLoEStrBackground", { 41, 418, 300, 26 } },
        { 15, "btnHiEStrLevelIndicator", { 41, 126, 300, 26 } },
        { 33, "btnHiEStrValuePlus", { 347, 124, 32, 16 } },
        { 34, "btnHiEStrValueMinus", { 347, 139, 32, 16 } },
        { 44, "btnLoEStrValueMinus", { 347, 431, 32, 16 } },
        { 47, "btnMonitorHandPositionOnOff", { 287, 614, 28, 28 } },
    };

    for (const auto& c : cases)
    {
        auto* child = page->getChildComponent (c.index);
        EXPECT_EQ (child->getName(), c.name) << c.index;
        EXPECT_EQ (child->getBounds(), c.bounds) << c.name;
    }

    EXPECT_EQ (page->getPlayStyleSlider().getBounds(), juce::Rectangle<int> (50, 519, 340, 43));
    EXPECT_EQ (page->getChildComponent (45), &page->getPlayStyleSlider());
    // Index 51 is the last of the 52 children, and JUCE draws later children in front, so the
    // overlay lies over the rest of the page. A child added after it would show through.
    EXPECT_EQ (page->getChildComponent (51), &page->getFetchingOverlay());
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());
    EXPECT_FALSE (page->getSensitivityHelp().isVisible());
    EXPECT_TRUE (page->getMonitorToggle().getToggleState());
    EXPECT_EQ (page->getPlayStyleSlider().getValue(), 9.0);

    for (int id = 0; id < 8; ++id)
        EXPECT_FALSE (page->isTimerRunning (id)) << "the page never polls";

    // Every child takes the page's scale: the host is 440 x 822, so 822 / 800 down.
    EXPECT_EQ (page->getChildComponent (9)->getTransform(), juce::AffineTransform::scale (1.0f, 822.0f / 800.0f));
}

//==============================================================================
TEST_F (InputPageTest, PlayStyleSendsThePickSensitivityOfThePosition)
{
    ASSERT_TRUE (connected);
    ASSERT_TRUE (workingPatchBound());

    // The slider has two halves of five: positions 0 to 4 stand for pick sensitivities 6 to 10 and
    // positions 5 to 9 for 1 to 5. Position 4 thus gives 4 + 6 = 10, and position 9 gives 9 - 4 =
    // 5.
    for (auto [position, pick] : { std::pair { 4, 10 }, { 0, 6 }, { 5, 1 }, { 9, 5 } })
    {
        rig.clearReceived();
        moveSlider (position);
        ASSERT_TRUE (rig.sendToDevices());

        rig.pump();
        // The echo has been taken in by now and must leave the slider's position as the user set
        // it.
        EXPECT_EQ (page->getPlayStyle(), position);
        // The wire carries the pick sensitivity less one.
        EXPECT_EQ (rig.peer()->lastWritten (pickSensitivity().getMSB()), pick - 1) << position;
        EXPECT_TRUE (page->isTimerRunning (PanelInput::eSavePatchTimer));
    }

    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

TEST_F (InputPageTest, TheWorkingPatchsPickSensitivityPlacesTheSliderAfterTheSync)
{
    ASSERT_TRUE (connected);
    ASSERT_NE (workingPatch(), nullptr);

    // The same mapping read backwards: 10 gives 10 - 6 = 4 and 5 gives 5 + 4 = 9. The values 0 and
    // 11 lie outside 1 to 10 and are expected to read 5, where the case before them left the
    // slider.
    for (auto [pick, position] : { std::pair { 10, 4 }, { 5, 9 }, { 1, 5 }, { 0, 5 }, { 11, 5 } })
    {
        // setLocal() changes the model as a report from the controller would, so no edit is
        // involved and the page learns of it only through the refresh.
        pickSensitivity().setLocal (pick);
        patchesSynced();
        kvtest::dispatchPending();      // the slider's own asynchronous notification

        EXPECT_EQ (page->getPlayStyleSlider().getValue(), position) << pick;
        EXPECT_EQ (page->getPlayStyle(), position) << pick;
        EXPECT_FALSE (page->getFetchingOverlay().isVisible());
        EXPECT_FALSE (page->isTimerRunning (PanelInput::eSavePatchTimer)) << "a refresh is no edit";
    }
}

TEST_F (InputPageTest, ABurstOfPlayStyleEditsEndsInOneStore)
{
    ASSERT_TRUE (connected);
    ASSERT_TRUE (workingPatchBound());
    rig.clearReceived();
    // Getting connected may already have written patches, so only growth beyond this count says
    // anything about the store below.
    const auto writesBefore = rig.peer()->controller().patches().writes().size();

    // Three edits 400 ms apart: each restarts the one-second wait.
    for (auto position : { 1, 2, 3 })
    {
        moveSlider (position);
        EXPECT_TRUE (page->isTimerRunning (PanelInput::eSavePatchTimer));
        EXPECT_EQ (page->getTimerInterval (PanelInput::eSavePatchTimer), PanelInput::kSavePatchMs);
        // After three rounds the rig's clock has moved 1200 ms, more than one full wait counted
        // from the first edit, yet the send below must still carry no store.
        rig.clock().advance (400);
    }

    ASSERT_TRUE (rig.sendToDevices());
    EXPECT_EQ (pairsWithNumber (PanelInput::kStoreParameter), 0);

    // Running the timer's callback by hand stands in for the quiet second after the last edit,
    // without waiting for it.
    ASSERT_TRUE (kvtest::fireTimer (*page, PanelInput::eSavePatchTimer, PanelInput::kSavePatchMs));
    EXPECT_FALSE (page->isTimerRunning (PanelInput::eSavePatchTimer));
    ASSERT_TRUE (rig.sendToDevices());

    EXPECT_EQ (pairsWithNumber (PanelInput::kStoreParameter), 1);
    EXPECT_EQ (rig.peer()->lastWritten (PanelInput::kStoreParameter), 0);
    EXPECT_GT (rig.peer()->controller().patches().writes().size(), writesBefore) << "the patch went whole";
    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

TEST_F (InputPageTest, TheSaveTimerRunsOnTheMessageLoop)
{
    ASSERT_TRUE (connected);
    rig.clearReceived();
    moveSlider (3);

    // Here the timer is left to the real message loop. If the move had started no timer this wait
    // would end at once, and the count of one store below is what would show it.
    ASSERT_TRUE (kvtest::runUntil ([this] { return ! page->isTimerRunning (PanelInput::eSavePatchTimer); }, 3000));
    ASSERT_TRUE (rig.sendToDevices());
    EXPECT_EQ (pairsWithNumber (PanelInput::kStoreParameter), 1);
}

TEST_F (InputPageTest, WithoutAWorkingPatchTheSliderMovesButNothingGoes)
{
    ASSERT_TRUE (connected);
    ASSERT_NE (workingPatch(), nullptr);
    // Emptying the list takes the working patch away while the link stays up, so the silence
    // checked below comes from the missing patch and not from a lost connection.
    PatchPersistence::getInstance()->getCurrentPatchList (eStompelList, &rig.playModel())->clear();
    ASSERT_EQ (workingPatch(), nullptr);
    rig.clearReceived();

    // Position 0 differs from the 9 the page starts with, so the slider really does notify the
    // page.
    moveSlider (0);
    ASSERT_TRUE (rig.sendToDevices());

    EXPECT_EQ (page->getPlayStyle(), 0);
    EXPECT_FALSE (page->isTimerRunning (PanelInput::eSavePatchTimer));
    EXPECT_TRUE (rig.parametersReceived().empty());
}

//==============================================================================
TEST_F (InputPageTest, SensitivityStepsStayWithinOneToSixteen)
{
    ASSERT_TRUE (connected);

    struct Case
    {
        const char* name;
        int global;         // -1: invalidated by the controller
        bool plus;
        int shown;
        bool sent;
    };

    // A step is sent only if it stays within 1 to 16: 15 plus gives 16 and goes out, while 16 plus
    // stays and sends nothing. `shown` and `sent` are listed apart because minus on an invalid
    // value moves the display to 1 and still sends nothing.
    const Case cases[] {
        { "15 plus", 15, true, 16, true },
        { "16 plus", 16, true, 16, false },
        { "2 minus", 2, false, 1, true },
        { "1 minus", 1, false, 1, false },
        { "invalid plus", -1, true, -1, false },        // would send 0
        { "invalid minus", -1, false, 1, false },
    };

    auto& lowE = rig.globals().sensitivityLowE;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The value the page shows comes from a completed read-back.
        if (c.global < 0)
            lowE.invalidate();
        else
            lowE.setLocal (c.global);

        rig.globals().readbackCompleteBroadcaster.sendChangeMessage();
        kvtest::dispatchPending();
        // The read-back message alone does not change the labels; they take the new values during
        // the paint.
        rig.paint();
        // An invalidated setting is displayed as -1, so this one comparison serves valid and
        // invalid cases. Row 5 is the low E string.
        ASSERT_EQ (page->getValueLabel (5).getText(), juce::String (c.global));

        rig.clearReceived();
        (c.plus ? page->getPlusButton (5) : page->getMinusButton (5)).triggerClick();
        // triggerClick() posts the click as a message, so nothing has happened until the pending
        // messages are dispatched.
        kvtest::dispatchPending();
        ASSERT_TRUE (rig.sendToDevices());

        EXPECT_EQ (page->getValueLabel (5).getText(), juce::String (c.shown));
        EXPECT_EQ (page->getShownSensitivity (5), c.shown);
        EXPECT_EQ (! rig.parametersReceived().empty(), c.sent);

        // Without a send there is no echo to wait for, and the model then keeps the value the case
        // gave it.
        if (c.sent)
        {
            rig.pump();
            EXPECT_EQ (lowE.getValue(), c.shown) << "the controller's echo";
            EXPECT_EQ (rig.globals().sensitivityHighE.getValue(), 5) << "the other strings keep theirs";
        }
    }

    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

TEST_F (InputPageTest, TheControllersSettingsReachThePageAfterTheReadback)
{
    ASSERT_TRUE (connected);

    // The controller holds another sensitivity for the B string (read-back index 1) and the
    // monitor off (index 9).
    rig.peer()->controller().setReadback (1, 11);
    rig.peer()->controller().setReadback (9, 0);
    ASSERT_TRUE (rig.readBack());
    // The raw read-back value 11 is not compared directly. The setting only has to differ from the
    // 5 shown so far, or an updated label could not be told from a stale one.
    ASSERT_NE (rig.globals().sensitivityB.getValue(), 5);
    ASSERT_EQ (rig.globals().handPosition.getValue(), 0);

    EXPECT_EQ (page->getValueLabel (1).getText(), "5") << "not before the paint";
    rig.paint();

    for (int row = 0; row < PanelInput::kNumStrings; ++row)
        EXPECT_EQ (page->getValueLabel (row).getText(), juce::String (page->getShownSensitivity (row))) << row;

    EXPECT_EQ (page->getShownSensitivity (1), rig.globals().sensitivityB.getValue());
    EXPECT_EQ (page->getShownSensitivity (5), rig.globals().sensitivityLowE.getValue());
    EXPECT_FALSE (page->getMonitorToggle().getToggleState());
}

TEST_F (InputPageTest, TheFetchingOverlayGoesASecondAfterTheSyncOnTheMessageLoop)
{
    rig.playModel().hardwarePatchesSyncedBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    // The synchronisation message by itself leaves the overlay up and only starts its timer.
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());
    EXPECT_EQ (page->getTimerInterval (PanelInput::eFetchingOverlayTimer), PanelInput::kFetchingOverlayMs);

    EXPECT_TRUE (kvtest::runUntil ([this] { return ! page->getFetchingOverlay().isVisible(); }, 3000));
    EXPECT_FALSE (page->isTimerRunning (PanelInput::eFetchingOverlayTimer)) << "one shot";
}

TEST_F (InputPageTest, TheMonitorToggleSendsTheHandPosition)
{
    ASSERT_TRUE (connected);
    const auto number = rig.globals().handPosition.getMSB();

    // The monitor starts switched on, so the first click turns it off and sends 0, and the second
    // turns it on again and sends 1.
    for (auto expected : { 0, 1 })
    {
        page->getMonitorToggle().triggerClick();
        kvtest::dispatchPending();
        ASSERT_TRUE (rig.sendToDevices());
        EXPECT_EQ (rig.peer()->lastWritten (number), expected);
        EXPECT_EQ (page->getMonitorToggle().getToggleState(), expected == 1);
    }
}

//==============================================================================
TEST_F (InputPageTest, StringLevelsFromTheControllerMoveTheCoversAtTheNextPaint)
{
    ASSERT_TRUE (connected);

    // A level report carries the string in its high nibble.
    const struct { int row; int level; int x; int width; } cases[] {
        { 5, 0, 41, 300 }, { 5, 15, 336, 5 }, { 0, 8, 201, 140 }, { 2, 1, 65, 276 }
    };

    for (const auto& c : cases)
    {
        // Kept for the comparison after the paint too, where it supplies the y and height that a
        // level must not change.
        const auto before = page->getLevelCover (c.row).getBounds();
        rig.report (30, (c.row << 4) | c.level);
        rig.pump();
        EXPECT_EQ (page->getLevelCover (c.row).getBounds(), before) << "waits for the paint";

        rig.paint();
        EXPECT_EQ (page->getLevelCover (c.row).getBounds(), before.withX (c.x).withWidth (c.width)) << c.row << " " << c.level;

        // Back to no level for the next case.
        rig.status().levels[c.row]->invalidate();
        // Invalidating the level in the model notifies nobody, so the message has to be sent by
        // hand.
        rig.status().levelBroadcaster.sendChangeMessage();
        kvtest::dispatchPending();
        rig.paint();
        // With no level the cover starts at 21, which is 20 units further left than the 41 of
        // level 0, so "no report yet" and "silent string" stay distinct.
        EXPECT_EQ (page->getLevelCover (c.row).getBounds().getHorizontalRange(), juce::Range<int> (21, 341));
    }
}

TEST_F (InputPageTest, BatteryAndMidiLightFromTheController)
{
    ASSERT_TRUE (connected);
    EXPECT_FALSE (page->getHeader().getBatteryOutline().isVisible());

    // A first-generation receiver with the controller ready: the report shows at the next paint.
    const auto report = 79;      // 50 %
    ASSERT_TRUE (rig.answerBatteryPoll (report));
    rig.paint();

    const auto width = PageHeader::batteryWidth (SysControlParameterMap::batteryPercent (report));
    // From 6 units of width the level bar is drawn, and below that the low-charge bar takes over.
    // This guards the choice of report, as the checks below look at the level bar.
    ASSERT_GE (width, 6);
    EXPECT_TRUE (page->getHeader().getBatteryOutline().isVisible());
    EXPECT_TRUE (page->getHeader().getBatteryLevel().isVisible());
    EXPECT_EQ (page->getHeader().getBatteryLevel().getBounds(), juce::Rectangle<int> (329, 17, width, 10));

    // The MIDI light follows the traffic value, set at once.
    auto* traffic = rig.status().getParameter ("midiTraffic");
    // The value 1 comes twice in a row so that a light which merely flipped on each message would
    // fail.
    for (auto value : { 1, 1, 0 })
    {
        traffic->setLocal (value);
        rig.status().midiTrafficBroadcaster.sendChangeMessage();
        kvtest::dispatchPending();
        EXPECT_EQ (page->getHeader().getMidiLight().getToggleState(), value != 0);
    }
}

TEST (InputPage, NoBatteryBehindALaterGenerationReceiver)
{
    // The receiver profile is an argument of the rig's constructor, so this test builds its own
    // rig instead of using the fixture. The page is declared after the rig and is therefore
    // destroyed before it.
    kvtest::PageRig rig (true, kvsim::RigProfile::zevirGeneration());
    PanelInput page (&rig.context());
    rig.hostPage (page);
    ASSERT_TRUE (rig.connect());

    ASSERT_TRUE (rig.answerBatteryPoll (79));
    rig.paint();
    // A valid battery value proves that the report did arrive, so the hidden outline is due to the
    // receiver's generation and not to missing data.
    EXPECT_TRUE (rig.status().battery.isValid());
    EXPECT_FALSE (page.getHeader().getBatteryOutline().isVisible());
    EXPECT_FALSE (page.getHeader().getBatteryLevel().isVisible());
}

TEST_F (InputPageTest, ALostControllerBringsTheOverlayBackAndHidesTheBattery)
{
    ASSERT_TRUE (connected);
    // Overlay gone and battery visible is the state to lose; without it the checks after the fault
    // would hold from the start.
    patchesSynced();
    ASSERT_TRUE (rig.answerBatteryPoll (79));
    rig.paint();
    ASSERT_FALSE (page->getFetchingOverlay().isVisible());
    ASSERT_TRUE (page->getHeader().getBatteryOutline().isVisible());

    rig.status().messageFault();      // the controller stops answering: code 4 or lower
    kvtest::dispatchPending();
    ASSERT_FALSE (rig.status().getConnectionStatus() == eConnectionReady);
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());
    // The overlay returns with the connection message, but the battery is looked at only after a
    // paint, which is when the header catches up.
    rig.paint();
    EXPECT_FALSE (page->getHeader().getBatteryOutline().isVisible());
}

//==============================================================================
TEST_F (InputPageTest, InfoButtonsOpenTheirHelpAndAClickClosesIt)
{
    const std::pair<juce::Button*, PanelInfo*> pairs[] {
        { &page->getSensitivityInfo(), &page->getSensitivityHelp() },
        { &page->getPlayStyleInfo(), &page->getPlayStyleHelp() },
        { &page->getHandPositionInfo(), &page->getHandPositionHelp() },
    };

    for (auto [button, help] : pairs)
    {
        button->triggerClick();
        kvtest::dispatchPending();
        EXPECT_TRUE (help->isVisible()) << button->getName();

        // Child 0 of a help page is the button that closes it.
        dynamic_cast<juce::Button*> (help->getChildComponent (0))->triggerClick();
        kvtest::dispatchPending();
        EXPECT_FALSE (help->isVisible()) << button->getName();
    }
}

TEST (InputPage, NotificationsAfterThePageIsGoneReachNothing)
{
    kvtest::PageRig rig;
    ASSERT_TRUE (rig.connect());
    auto page = std::make_unique<PanelInput> (&rig.context());
    rig.hostPage (*page);

    auto& status = rig.status();
    // These messages are posted while the page still listens and delivered only after it is
    // destroyed, so the page's destructor has to take it off all six broadcasters.
    for (auto* b : { &status.levelBroadcaster, &status.connectionBroadcaster, &status.midiTrafficBroadcaster,
                     &status.batteryBroadcaster, &rig.globals().readbackCompleteBroadcaster,
                     &rig.playModel().hardwarePatchesSyncedBroadcaster })
        b->sendChangeMessage();

    page.reset();
    kvtest::dispatchPending();     // under ASan, a listener left behind is a use after free
    SUCCEED();
}

TEST_F (InputPageTest, EveryMetersSegmentsAndEverySensitivityLineUpWithTheirRowsAndBoxes)
{
    ASSERT_TRUE (connected);
    // The overlay lies in front of the meters and would be in the picture if it were still up.
    patchesSynced();

    for (int row = 0; row < 6; ++row)
        rig.report (30, (row << 4) | 15);

    rig.pump();
    rig.paint();

    const auto image = page->createComponentSnapshot (page->getLocalBounds(), true, 1.0f);
    // The page is 747 high for 727 design units, about 1.0275, the same factor as 822 / 800 for
    // the window. Only y needs it: at scale 1 the page is 440 wide in both systems.
    const auto sy = static_cast<float> (page->getHeight()) / 727.0f;
    const int meterY[] { 126, 184, 243, 301, 360, 418 };
    const int labelY[] { 130, 188, 247, 305, 364, 422 };

    // Where each lit segment starts along the meter's middle; at level 15 all fifteen are lit.
    const auto segmentStarts = [&] (int row)
    {
        // A meter is 26 units high, so 13 below its top is the middle. For row 0 that is (126 +
        // 13) * 1.0275, or pixel row 143.
        const auto y = juce::roundToInt (static_cast<float> (meterY[row] + 13) * sy);
        std::vector<int> starts;
        bool lit = false;

        for (int x = 41; x < 341; ++x)
        {
            const auto now = image.getPixelAt (x, y).getBrightness() > 0.5f;
            // A start is a lit pixel after a dark one. Since `lit` begins as false, a segment that
            // touches the left end at 41 counts too.
            if (now && ! lit)
                starts.push_back (x);
            lit = now;
        }

        return starts;
    };

    const auto top = segmentStarts (0);
    ASSERT_EQ (top.size(), 15u);

    for (int row = 1; row < 6; ++row)
    {
        const auto starts = segmentStarts (row);
        // Equal counts are asserted before the loop because it uses the same index into both
        // lists.
        ASSERT_EQ (starts.size(), top.size()) << "row " << row;

        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR (starts[i], top[i], 1) << "row " << row << ", segment " << i;
    }

    // The digits sit in the middle of the box behind them, 381 to 419.
    for (int row = 0; row < 6; ++row)
    {
        // These starting values make an empty box fail: with no bright pixel `left` stays 440 and
        // `right` stays -1, and the ASSERT_GE below stops the test.
        int left = 440, right = -1;

        // A label is 20 units high, so for row 0 the scan covers 130 to 150 in design units, which
        // is pixel rows 134 to 153.
        for (int y = juce::roundToInt (static_cast<float> (labelY[row]) * sy); y < juce::roundToInt (static_cast<float> (labelY[row] + 20) * sy); ++y)
            for (int x = 381; x < 419; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Judging by the weakest channel picks out near-white digits; a strongly coloured
                // pixel fails however bright its other channels are.
                if (juce::jmin (c.getRed(), c.getGreen(), c.getBlue()) > 0xC0)
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                }
            }

        ASSERT_GE (right, left) << "row " << row;
        // The box's middle is (381 + 419) / 2 = 400. Digits reaching from 396 to 405 have their
        // middle at 400.5 and pass.
        EXPECT_NEAR ((left + right) / 2.0, 400.0, 1.5) << "row " << row << ": " << page->getValueLabel (row).getText();
    }
}

//==============================================================================
TEST_F (InputPageTest, Screenshots)
{
    ASSERT_TRUE (connected);
    patchesSynced();
    ASSERT_TRUE (rig.answerBatteryPoll (88));

    // Levels 4, 6, 8, 10, 12 and 14 give each string a different cover in the picture and still
    // fit the low four bits.
    for (int row = 0; row < 6; ++row)
        rig.report (30, (row << 4) | (4 + 2 * row));

    rig.pump();
    rig.status().getParameter ("midiTraffic")->setLocal (1);
    rig.status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();

    for (auto scale : { 1, 2 })
    {
        rig.setScale (static_cast<float> (scale));
        rig.paint();
        EXPECT_EQ (page->getBounds(), juce::Rectangle<int> (0, 75 * scale, 440 * scale, 747 * scale));
        EXPECT_EQ (page->getLevelCover (5).getRight(), 341) << "design units at any scale";
        // Only the writing of the picture is checked here; its content is not compared with
        // anything.
        EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "input-page-" + juce::String (scale) + "x").existsAsFile());
    }

    rig.setScale (1.0f);
    page->getSensitivityInfo().triggerClick();
    kvtest::dispatchPending();
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "input-page-help").existsAsFile());

    // Hidden directly, without a click on its close button, so that the help does not appear in
    // the picture of the fetching overlay.
    page->getSensitivityHelp().setVisible (false);
    rig.status().messageFault();
    kvtest::dispatchPending();
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "input-page-fetching").existsAsFile());
    EXPECT_NE (childNamed (*page, "btnSensitivityInfo"), nullptr);
}
