/*
 * Drives the output page against a simulated controller and checks which parameters each edit
 * sends, what the page shows for a given patch, and when a store follows. The fixture brings the
 * page to a settled state: connected, working patch selected, refresh done and the record of
 * received parameters cleared. A test then changes the model with showPatch() or edits with
 * click(), and reads the result with sent(), which sends what is queued and takes in the echoes.
 * That record grows until clearReceived(), so tests clear it between steps.
 */
#include <gtest/gtest.h>

#include "app/PanelInfo.h"
#include "app/PanelOutput.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "play/PlayModel.h"
#include "support/MessageLoop.h"
#include "support/Timers.h"
#include "support/ui/PageRig.h"
#include "support/ui/Screenshots.h"

namespace
{
    using Map = SysControlParameterMap;
    using Pairs = std::vector<std::pair<int, int>>;

    /** The play model's first selection makes the working patch current, and so bound to the
        controller; taken here rather than left to its 10 ms timer. */
    void selectWorkingPatch (kvtest::PageRig& rig)
    {
        // The timer is fired only while it runs, because fireTimer() is expected to succeed; if it
        // is not running there is no selection left to bring forward. The dispatch then delivers
        // the messages that the selection queued.
        if (rig.playModel().isTimerRunning (PlayModel::eSelectCurrentPatchTimer))
        {
            EXPECT_TRUE (kvtest::fireTimer (rig.playModel(), PlayModel::eSelectCurrentPatchTimer, PlayModel::kSelectCurrentPatchMs));
        }
        kvtest::dispatchPending();
    }

    // Hardware units of the sound values the page edits (value + offset).
    int transposeOnWire (int semitones)     { return semitones + 24; }
    // So a transpose of -24 goes out as 0 and one of 24 as 48, while a dynamics value of 3 goes
    // out as 13.
    int dynamicsOnWire (int value)          { return value + 10; }

    /** The output page over the processor core with a connected first-generation rig, the
        controller's settings fetched (overlay gone, working patch shown) and nothing received yet. */
    class OutputPage : public ::testing::Test
    {
    protected:
        // The profile is a parameter so that a derived fixture can run the same set-up behind
        // another receiver. The steps that may fail are left to SetUp(), where an ASSERT can stop
        // the test.
        explicit OutputPage (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
            : rig (true, profile)
        {
        }

        void SetUp() override
        {
            // Built before the link comes up, as at start-up: the page learns the connection code
            // from its notifications only.
            ASSERT_NE (working(), nullptr);
            page = std::make_unique<PanelOutput> (&rig.context());
            rig.hostPage (*page);
            ASSERT_TRUE (rig.connect());
            // The working patch has to be selected before the refresh that shows it. What both
            // steps queue is then sent and cleared, so sent() later sees only the test's own
            // edits.
            selectWorkingPatch (rig);
            fetched();
            ASSERT_TRUE (flush());
            rig.clearReceived();
        }

        void TearDown() override
        {
            // The page holds the rig's context and sits in its host, so it goes first.
            page.reset();
        }

        Patch* working()
        {
            // Asks for the library without creating one, so that a missing library shows up as a
            // null patch in the set-up instead of being quietly replaced by an empty one.
            auto* library = PatchPersistence::getInstanceWithoutCreating();
            return library != nullptr ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, &rig.playModel())
                                      : nullptr;
        }

        // Values of the sound are looked up with index 1, values of the whole patch by name alone.
        // Neither lookup is checked for null, so both need a working patch and an existing name.
        ZIntWithValid& sound (const char* name)     { return *working()->getArrayParameter (name, 1); }
        ZIntWithValid& patchValue (const char* name) { return *working()->getParameter (name); }

        /** The hardware patches are synchronised; a second later the page shows the working patch. */
        void fetched()
        {
            // This is the way to make the page read the patch again: the message starts the
            // overlay's timer, and the timer's callback removes the overlay and refreshes the
            // page. Changing a value with setLocal() alone does not do it.
            rig.playModel().hardwarePatchesSyncedBroadcaster.sendChangeMessage();
            kvtest::dispatchPending();
            ASSERT_TRUE (kvtest::fireTimer (*page, PanelOutput::eFetchingOverlayTimer, 1000));
            rig.paint();
        }

        /** A click as the mouse makes it: the radio group's switched-off button is told first. */
        static void click (juce::Button& button)
        {
            // The click is posted as a message and takes effect in the dispatch, so tests that use
            // this helper can check the page straight afterwards.
            button.triggerClick();
            kvtest::dispatchPending();
        }

        /** Values the working patch holds as the controller reported them, shown by the next refresh. */
        void showPatch (std::initializer_list<std::pair<const char*, int>> soundValues,
                        std::initializer_list<std::pair<const char*, int>> patchValues = {})
        {
            for (const auto& [name, value] : soundValues)
                sound (name).setLocal (value);
            for (const auto& [name, value] : patchValues)
                patchValue (name).setLocal (value);
            fetched();
            ASSERT_TRUE (flush());
            rig.clearReceived();
            // A refresh can itself count as an edit, when it has to correct the dynamics offset,
            // and would then leave the save timer running. Stopping it means that a timer found
            // running later was started by the test's own action.
            page->stopTimer (PanelOutput::eSavePatchTimer);
        }

        /** Everything queued goes to the controller, and its echoes are taken into the models. */
        bool flush()
        {
            // The pump comes second because there are no echoes until the controller has received
            // the values. The result is that of the send.
            const auto emptied = rig.sendToDevices();
            rig.pump();
            return emptied;
        }

        /** The parameters the controller got, without the sound selections that go before sound values. */
        Pairs sent()
        {
            // An EXPECT, because a function that returns a value cannot contain an ASSERT.
            EXPECT_TRUE (flush());
            auto pairs = rig.parametersReceived();
            // Without this, a comparison with the edited parameter alone would fail on the
            // selection sent ahead of it. A transpose of 5 then leaves just the pair of EDP_TRP
            // and 29.
            pairs.erase (std::remove_if (pairs.begin(), pairs.end(), [] (const auto& p) { return p.first == Map::DEL_PTCSND; }),
                         pairs.end());
            return pairs;
        }

        bool storeSent()
        {
            // True for one store or more. Tests that need exactly one count the pairs themselves.
            const auto pairs = sent();
            return std::find (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDP_STORE), 0 }) != pairs.end();
        }

        /** The controller answers a battery query with `report` (41 to 99 spans 0 to 100 %). */
        void batteryReport (int report)
        {
            // Setting the value in the simulated controller tells the page nothing. The query has
            // to be sent as well, and flush() then carries it out and brings the answer back.
            rig.peer()->controller().setParameter (Map::BATTERY_VOLTAGE, report);
            rig.core().getCommandChannel()->sendHiLoMessage (Map::BATTERY_VOLTAGE, 0);
            ASSERT_TRUE (flush());
            rig.clearReceived();
        }

        kvtest::PageRig rig;
        std::unique_ptr<PanelOutput> page;
    };

    // The same set-up behind a later receiver generation, for which the page's header shows no
    // battery.
    class OutputPageZevir : public OutputPage
    {
    protected:
        OutputPageZevir() : OutputPage (kvsim::RigProfile::zevirGeneration()) {}
    };
}

//==============================================================================
TEST_F (OutputPage, ChildrenInTheirRowsAndGroups)
{
    struct Row { int index; const char* name; int group; juce::Rectangle<int> bounds; };
    // Group 0 means no radio group in JUCE, and such buttons do not toggle when clicked. Indices
    // 28 and 29 share a name and are told apart by position: 28 at x 32 is the leftmost of the
    // four modes and 29 at x 328 the rightmost.
    const Row rows[] = {
        { 6, "btnChannelModeInfo", 0, { 395, 52, 28, 28 } },     { 10, "btnBendRangeInfo", 0, { 395, 624, 28, 28 } },
        { 11, "btnSingleChannel", 1235, { 12, 96, 211, 78 } },   { 12, "btnMultiChannel", 1235, { 217, 96, 211, 78 } },
        { 13, "btnTransposeUp", 0, { 59, 260, 34, 17 } },        { 15, "btnSemitoneTranspose", 1236, { 234, 245, 28, 28 } },
        { 16, "btnOctaveTranspose", 1236, { 234, 275, 28, 28 } }, { 19, "btnTwoSemiBendRange", 1237, { 19, 382, 28, 28 } },
        { 21, "btnOtherBendRange", 1237, { 250, 382, 28, 28 } }, { 23, "btnBendRangeDown", 0, { 279, 396, 34, 17 } },
        { 26, "btnBendModeSmooth", 1238, { 229, 493, 80, 38 } }, { 27, "btnBendModeAuto", 1238, { 131, 493, 80, 38 } },
        { 28, "btnBendModeTrigger", 1238, { 32, 493, 80, 38 } }, { 29, "btnBendModeTrigger", 1238, { 328, 493, 80, 38 } },
    };

    // Asserted first, since the indices in the table mean something only while the number of
    // children is right.
    ASSERT_EQ (page->getNumChildComponents(), 38);
    for (const auto& row : rows)
    {
        auto* button = dynamic_cast<juce::Button*> (page->getChildComponent (row.index));
        ASSERT_NE (button, nullptr) << row.index;
        EXPECT_EQ (button->getName(), row.name) << row.index;
        EXPECT_EQ (button->getRadioGroupId(), row.group) << row.name;
        EXPECT_EQ (button->getClickingTogglesState(), row.group != 0) << row.name;
        EXPECT_EQ (button->getBounds(), row.bounds) << row.name;
    }

    EXPECT_EQ (page->getChildComponent (30), &page->getBendModeLabel());
    EXPECT_EQ (page->getBendModeLabel().findColour (juce::Label::textColourId), juce::Colour (0xFFB8B8B8));
    EXPECT_EQ (page->getChildComponent (31), &page->getDynamicsSlider());
    EXPECT_EQ (page->getChildComponent (37), &page->getFetchingOverlay());

    // Seen from the left: Trigger, Auto, Smooth, Step.
    EXPECT_LT (page->btnBendModeTrigger->getX(), page->btnBendModeAuto->getX());
    EXPECT_LT (page->btnBendModeAuto->getX(), page->btnBendModeSmooth->getX());
    EXPECT_LT (page->btnBendModeSmooth->getX(), page->btnBendModeStep->getX());

    // The slider has eleven stops, and the page's dynamics value is a tenth of its position: 30 on
    // the slider is a dynamics of 3.
    auto& slider = page->getDynamicsSlider();
    EXPECT_EQ (slider.getMinimum(), 0.0);
    EXPECT_EQ (slider.getMaximum(), 100.0);
    EXPECT_EQ (slider.getInterval(), 10.0);
}

TEST_F (OutputPage, BendModeTexts)
{
    struct Case { int mode; juce::Button* on; const char* text; };
    // Modes 0 to 3 have one button each. Mode 7 stands for a value outside them: with `on` null,
    // the comparison below expects all four buttons to be off.
    const Case cases[] = {
        { 0, page->btnBendModeAuto.get(), "Pitch bends occur automatically when a bend is detected\nor will move the note to the nearest semitone" },
        { 1, page->btnBendModeSmooth.get(), "Pitch bends are always ON. This mode is for advanced\nplayers with good intonation" },
        { 2, page->btnBendModeStep.get(), "Pitch bends are turned OFF and detected bends will\nglide the note to the nearest semitone" },
        { 3, page->btnBendModeTrigger.get(), "Pitch bends are turned OFF and detected bends will\nretrigger a note at the nearest semitone" },
        { 7, nullptr, "Unknown bend mode" },
    };

    for (const auto& c : cases)
    {
        // Writing the field and updating the display directly tries modes that no button can
        // produce, and keeps the sending of edits out of this test.
        page->bendMode_ = c.mode;
        page->updateBendModeUI();

        EXPECT_EQ (page->getBendModeLabel().getText(), c.text) << c.mode;
        for (auto* b : { page->btnBendModeAuto.get(), page->btnBendModeSmooth.get(), page->btnBendModeStep.get(), page->btnBendModeTrigger.get() })
            EXPECT_EQ (b->getToggleState(), b == c.on) << c.mode << " " << b->getName();
    }
}

TEST_F (OutputPage, OctaveStepsRoundTheTransposeToWholeOctaves)
{
    struct Case { int transpose; int expected; const char* shown; bool sends; };
    // The result is the nearest multiple of 12, with halves going away from zero: 5 / 12 rounds to
    // 0, 6 / 12 to 1, -6 / 12 to -1 and 18 / 12 to 2. A value that is already a whole number of
    // octaves changes only its unit and is not sent.
    const Case cases[] = { { 5, 0, "0", true }, { 6, 12, "1", true }, { -6, -12, "-1", true },
                           { 18, 24, "2", true }, { 24, 24, "2", false } };

    for (const auto& c : cases)
    {
        showPatch ({ { "transpose", c.transpose } });
        click (*page->btnSemitoneTranspose); // 24 and 12-multiples are shown in octaves
        ASSERT_EQ (page->semitoneMode_, 1) << c.transpose;

        click (*page->btnOctaveTranspose);

        EXPECT_EQ (page->transpose_, c.expected) << c.transpose;
        EXPECT_EQ (page->getTransposeAmountLabel().getText(), c.shown) << c.transpose;
        EXPECT_EQ (page->getTransposeUnitLabel().getText(), "octaves");
        EXPECT_TRUE (page->btnOctaveTranspose->getToggleState());
        EXPECT_FALSE (page->btnSemitoneTranspose->getToggleState());
        EXPECT_EQ (sent(), (c.sends ? Pairs { { Map::EDP_TRP, transposeOnWire (c.expected) } } : Pairs {})) << c.transpose;
        // The case of 24 also shows that switching between the units is no edit by itself, since
        // both clicks leave the timer stopped.
        EXPECT_EQ (page->isTimerRunning (PanelOutput::eSavePatchTimer), c.sends);
        rig.clearReceived();
    }
}

TEST_F (OutputPage, TransposeArrowsStopAtTwoOctaves)
{
    struct Case { int transpose; bool semitones; bool up; int expected; };
    // A step is 12 in octaves and 1 in semitones, and both stop at 24 either way: 12 + 12 and 23 +
    // 1 arrive there, and a further step changes and sends nothing. The octave cases start from
    // multiples of 12, because choosing that unit would round another value before the arrow is
    // tried.
    const Case cases[] = { { 12, false, true, 24 }, { 24, false, true, 24 }, { 23, true, true, 24 }, { 24, true, true, 24 },
                           { -12, false, false, -24 }, { -24, false, false, -24 }, { -23, true, false, -24 }, { -24, true, false, -24 } };

    for (const auto& c : cases)
    {
        showPatch ({ { "transpose", c.transpose } });
        click (c.semitones ? *page->btnSemitoneTranspose : *page->btnOctaveTranspose);

        click (c.up ? *page->btnTransposeUp : *page->btnTransposeDown);

        const auto moved = c.expected != c.transpose;
        EXPECT_EQ (page->transpose_, c.expected) << c.transpose << " " << c.semitones;
        EXPECT_EQ (sent(), (moved ? Pairs { { Map::EDP_TRP, transposeOnWire (c.expected) } } : Pairs {}))
            << c.transpose << " " << c.semitones;
        rig.clearReceived();
    }
}

TEST_F (OutputPage, TransposeReadFromThePatchChoosesTheUnit)
{
    // -7 is not a multiple of 12, so it cannot be shown in octaves and the page turns to
    // semitones.
    showPatch ({ { "transpose", -7 } });

    EXPECT_EQ (page->semitoneMode_, 1);
    EXPECT_TRUE (page->btnSemitoneTranspose->getToggleState());
    EXPECT_EQ (page->getTransposeAmountLabel().getText(), "-7");
    EXPECT_EQ (page->getTransposeUnitLabel().getText(), "semitones");
}

TEST_F (OutputPage, BendRangeOptionsGoToThePatchAndTheGlobalSettings)
{
    // The choice is 0 for two semitones, 1 for the octave and 2 for the custom range.
    ASSERT_EQ (page->bendRangeChoice_, 1); // a new patch's range is 12

    click (*page->btnTwoSemiBendRange);

    EXPECT_EQ (page->bendRangeChoice_, 0);
    EXPECT_TRUE (page->isTimerRunning (PanelOutput::eSavePatchTimer));
    // One click sends the range twice, under the patch's number and under the global one. The
    // pairs are searched for, not compared as a whole, so their order and any company they have do
    // not matter.
    const auto pairs = sent();
    EXPECT_NE (std::find (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDM_BRNG), 2 }), pairs.end());
    EXPECT_NE (std::find (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDG_BRNG), 2 }), pairs.end());
    rig.clearReceived();

    click (*page->btnTwoSemiBendRange); // already shown
    EXPECT_EQ (sent(), Pairs {});
}

TEST_F (OutputPage, CustomRangeArrows)
{
    struct Case { int custom; bool up; int expected; bool applied; };
    // The custom range runs from 0 to 24. A step beyond either end leaves the number as it is,
    // sends nothing and starts no save.
    const Case cases[] = { { 24, true, 24, false }, { 1, false, 0, true }, { 0, false, 0, false }, { 10, true, 11, true } };

    for (const auto& c : cases)
    {
        // A custom range from the patch, then the ±2 option selected: the arrows apply regardless.
        showPatch ({}, { { "bendRangeForPatch", c.custom == 0 ? 1 : c.custom } });
        // The value 0 is reached through the page itself: the patch supplies 1 and the down arrow
        // makes it 0. Custom values here also avoid 2 and 12, which would select their own options
        // and leave the custom number alone.
        if (c.custom == 0)
            click (*page->btnBendRangeDown);
        click (*page->btnTwoSemiBendRange);
        ASSERT_TRUE (flush());
        rig.clearReceived();
        // The clicks that prepared the case were edits and started the timer, which would hide
        // whether the arrow below starts it.
        page->stopTimer (PanelOutput::eSavePatchTimer);

        click (c.up ? *page->btnBendRangeUp : *page->btnBendRangeDown);

        EXPECT_EQ (page->getCustomBendRange(), c.expected) << c.custom;
        EXPECT_EQ (page->getCustomRangeLabel().getText(), juce::String (c.expected)) << c.custom;
        // The two-semitone option stays lit although the custom number is what is sent below.
        EXPECT_EQ (page->bendRangeChoice_, 0) << c.custom;
        EXPECT_TRUE (page->btnTwoSemiBendRange->getToggleState()) << c.custom;
        EXPECT_EQ (page->isTimerRunning (PanelOutput::eSavePatchTimer), c.applied) << c.custom;

        const auto pairs = sent();
        const auto got = [&] (int number) { return std::find (pairs.begin(), pairs.end(), std::pair { number, c.expected }) != pairs.end(); };
        EXPECT_EQ (pairs.empty(), ! c.applied) << c.custom;
        EXPECT_EQ (got (Map::EDM_BRNG), c.applied) << c.custom; // the patch's range
        EXPECT_EQ (got (Map::EDG_BRNG), c.applied) << c.custom; // the global range
        rig.clearReceived();
    }
}

TEST_F (OutputPage, BendRangeReadFromThePatch)
{
    // 7 is neither 2 nor 12, the ranges with an option of their own, so it becomes the custom
    // range.
    showPatch ({}, { { "bendRangeForPatch", 7 } });
    EXPECT_TRUE (page->btnOtherBendRange->getToggleState());
    EXPECT_EQ (page->getCustomRangeLabel().getText(), "7");

    for (const auto& [range, button] : { std::pair { 12, page->btnOctaveBendRange.get() }, std::pair { 2, page->btnTwoSemiBendRange.get() } })
    {
        showPatch ({}, { { "bendRangeForPatch", range } });
        EXPECT_TRUE (button->getToggleState()) << range;
        EXPECT_FALSE (page->btnOtherBendRange->getToggleState()) << range;
        EXPECT_EQ (page->getCustomRangeLabel().getText(), "7") << range; // the custom value is kept
    }
}

TEST_F (OutputPage, EditsReachTheControllerAndOneStoreFollows)
{
    // Single channel is sent as 1 under the global mono setting.
    click (*page->btnSingleChannel);
    EXPECT_EQ (sent(), (Pairs { { Map::EDG_MN_P, 1 } }));
    rig.clearReceived();

    click (*page->btnBendModeSmooth);
    EXPECT_EQ (sent(), (Pairs { { Map::EDP_MODE, eBendModeSmooth } }));
    rig.clearReceived();

    click (*page->btnBendModeSmooth); // the mode already shown
    // Sensitivity and offset always leave as a pair that adds up to ten: 30 on the slider gives 3
    // and 10 - 3 = 7, on the wire 13 and 17. The repeated click before it adds nothing to the
    // list.
    page->getDynamicsSlider().setValue (30.0, juce::sendNotificationSync);
    EXPECT_EQ (sent(), (Pairs { { Map::EDP_DYNSNS, dynamicsOnWire (3) }, { Map::EDP_DYNOFFS, dynamicsOnWire (7) } }));
    EXPECT_EQ (page->getDynamics(), 3);
    rig.clearReceived();

    ASSERT_TRUE (kvtest::fireTimer (*page, PanelOutput::eSavePatchTimer, 1000));
    EXPECT_FALSE (page->isTimerRunning (PanelOutput::eSavePatchTimer));
    // The store is counted among the pairs because the patch's other values may be sent along with
    // it.
    const auto pairs = sent();
    EXPECT_EQ (std::count (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDP_STORE), 0 }), 1);
}

TEST_F (OutputPage, AssignableButtonOperations)
{
    struct Case { int from; int to; };
    // Trigger, which is 3, goes to Auto, which is 0. The other three modes go to Trigger, so two
    // presses from Smooth or Step end in Auto and not where they began.
    for (const auto& c : { Case { 3, 0 }, Case { 0, 3 }, Case { 1, 3 }, Case { 2, 3 } })
    {
        page->setDisplayedBendModeTo (static_cast<eBendModeChoice> (c.from));
        // Choosing the starting mode can itself send a value, which is cleared away so that only
        // the toggle's message is left to compare.
        ASSERT_TRUE (flush());
        rig.clearReceived();

        page->toggleDisplayedBendModeAutoVsTrigger();

        EXPECT_EQ (page->bendMode_, c.to) << c.from;
        EXPECT_EQ (sent(), (Pairs { { Map::EDP_MODE, c.to } })) << c.from;
        EXPECT_EQ (page->getBendModeLabel().getText(), PanelOutput::bendModeText (c.to));
        rig.clearReceived();
    }

    page->setDisplayedBendModeTo (eBendModeTrigger); // already shown
    EXPECT_EQ (sent(), Pairs {});

    // The field is 1 while a single channel is in use and 0 for multi channel. From 0 the toggle
    // therefore sets it to 1, lights the single channel button and sends 1.
    const auto poly = page->polyForPatch_;
    page->toggleDisplayedMonoVsPoly();
    EXPECT_EQ (page->polyForPatch_, 1 - poly);
    EXPECT_EQ (page->btnSingleChannel->getToggleState(), poly == 0);
    EXPECT_EQ (page->btnMultiChannel->getToggleState(), poly == 1);
    EXPECT_EQ (sent(), (Pairs { { Map::EDG_MN_P, 1 - poly } }));
    EXPECT_TRUE (page->isTimerRunning (PanelOutput::eSavePatchTimer));
}

TEST_F (OutputPage, RefreshKeepsSensitivityPlusOffsetAtTen)
{
    showPatch ({ { "dynamicSensitivity", 7 }, { "dynamicOffset", 3 } });
    EXPECT_EQ (page->getDynamicsSlider().getValue(), 70.0);
    EXPECT_FALSE (page->isTimerRunning (PanelOutput::eSavePatchTimer));

    // 7 + 5 is 12, not ten. The refresh keeps the sensitivity and corrects the offset to 10 - 7 =
    // 3, so the slider stays at 70 and only the offset is sent.
    sound ("dynamicOffset").setLocal (5);
    fetched();

    EXPECT_EQ (page->getDynamicsSlider().getValue(), 70.0);
    EXPECT_EQ (sent(), (Pairs { { Map::EDP_DYNOFFS, dynamicsOnWire (3) } }));
    rig.clearReceived();
    // The correction counts as an edit, so the timer is running here and ends in a store.
    ASSERT_TRUE (kvtest::fireTimer (*page, PanelOutput::eSavePatchTimer, 1000));
    EXPECT_TRUE (storeSent());

    // The slider's own asynchronous notification changes nothing.
    kvtest::dispatchPending();
    EXPECT_EQ (page->getDynamics(), 7);
    EXPECT_FALSE (page->isTimerRunning (PanelOutput::eSavePatchTimer));
}

TEST_F (OutputPage, ThreeEditsEndInOneStoreOnTheMessageLoop)
{
    // A one-shot timer beside the page's own: whether the message loop got a second past the
    // moment it was started, whatever a loaded machine made of the wall clock meanwhile. Of two
    // timers due in turn, the loop fires the earlier first.
    struct Mark final : juce::Timer
    {
        Mark()                          { startTimer (1000); }
        void timerCallback() override   { stopTimer(); passed = true; }
        bool passed = false;
    };

    // The second edit comes 600 ms after the first, before the first edit's second has passed on
    // the loop; the third once it has (a timer that was not restarted would have stored by then) but
    // the second edit's has not. A run too loaded to keep those apart is tried again.
    for (int attempt = 0;; ++attempt)
    {
        ASSERT_LT (attempt, 10) << "the message loop never kept 600 ms apart from a second";
        page->stopTimer (PanelOutput::eSavePatchTimer);
        ASSERT_TRUE (flush());      // a store of the try before goes before the count begins
        rig.clearReceived();

        // Started just before the click and therefore due before the page's own timer. As long as
        // it has not fired, the first edit's second cannot have passed on the loop either.
        Mark beforeFirst;
        click (*page->btnBendModeStep);
        // Started just after the click, so once it has fired the first edit's second is certainly
        // over.
        Mark afterFirst;
        kvtest::runFor (600);

        if (beforeFirst.passed)
            continue;

        Mark beforeSecond;
        click (*page->btnBendModeTrigger);
        // Waits past the moment at which a timer counted from the first edit would have stored.
        ASSERT_TRUE (kvtest::runUntil ([&afterFirst] { return afterFirst.passed; }, 60'000));

        // Leaves the loop only while the second edit's wait is still open. The save timer is then
        // running solely because the second click restarted it, and the third edit below comes in
        // time to restart it again.
        if (! beforeSecond.passed)
            break;
    }

    page->getDynamicsSlider().setValue (50.0, juce::sendNotificationSync);

    // The limit is generous for a loaded machine; the wait ends as soon as the timer has stopped
    // itself.
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! page->isTimerRunning (PanelOutput::eSavePatchTimer); }, 60'000));
    const auto pairs = sent();
    EXPECT_EQ (std::count (pairs.begin(), pairs.end(), std::pair { static_cast<int> (Map::EDP_STORE), 0 }), 1);
}

TEST_F (OutputPage, ControllerReportsReachTheHeaderAfterOnePaint)
{
    ASSERT_EQ (page->getConnectionStatus(), eConnectionReady);

    // 21 % is drawn 5 units wide as the low-charge bar, 23 % 6 units wide as the level.
    for (const int report : { 76, 77 })
    {
        const auto percent = Map::batteryPercent (report);
        const auto width = PageHeader::batteryWidth (percent);
        batteryReport (report);

        // Recorded, shown by the paint.
        EXPECT_EQ (page->getBatteryPercent(), percent);
        rig.paint();

        auto& header = page->getHeader();
        // The two reports fall on either side of the change at 6 units: width 5 belongs to the
        // low-charge bar and width 6 to the level bar, so each bar is looked at once.
        auto& bar = width < 6 ? header.getBatteryLow() : header.getBatteryLevel();
        EXPECT_TRUE (header.getBatteryOutline().isVisible()) << report;
        EXPECT_TRUE (bar.isVisible()) << report;
        EXPECT_EQ (bar.getBounds(), juce::Rectangle<int> (329, 17, width, 10)) << report;
    }
}

TEST_F (OutputPageZevir, NoBatteryForALaterReceiver)
{
    batteryReport (90);
    rig.paint();
    // The page records the percentage behind this receiver too. It is only the drawing that is
    // left out.
    EXPECT_EQ (page->getBatteryPercent(), Map::batteryPercent (90));
    EXPECT_FALSE (page->getHeader().getBatteryOutline().isVisible());
}

TEST_F (OutputPage, ControllerLostShowsTheOverlayUntilTheNextSynchronisation)
{
    batteryReport (90);
    rig.paint();
    ASSERT_TRUE (page->getHeader().getBatteryOutline().isVisible());
    ASSERT_FALSE (page->getFetchingOverlay().isVisible());

    // The controller's version is no longer known: code 4.
    auto& status = rig.status();
    // Kept so that the same version can be put back later, which restores the connection without
    // connecting again.
    const auto version = status.txVersionNumber.getValue();
    status.txVersionNumber.invalidate();
    status.updateConnectionStatus();
    kvtest::dispatchPending();
    rig.paint();

    EXPECT_EQ (page->getConnectionStatus(), eConnectionNoControllerVersion);
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());
    EXPECT_FALSE (page->getHeader().getBatteryOutline().isVisible());

    // Back, and a patch changed meanwhile: shown once the overlay goes, the battery only after a
    // new report.
    status.txVersionNumber.setLocal (version);
    status.updateConnectionStatus();
    kvtest::dispatchPending();
    ASSERT_EQ (page->getConnectionStatus(), eConnectionReady);
    sound ("quantMode").setLocal (eBendModeStep);
    rig.paint();
    // Neither the return of the connection nor a paint reads the patch. The old mode stays on the
    // buttons until fetched() runs the overlay's timer.
    EXPECT_FALSE (page->btnBendModeStep->getToggleState());
    EXPECT_FALSE (page->getHeader().getBatteryOutline().isVisible());

    fetched();
    EXPECT_FALSE (page->getFetchingOverlay().isVisible());
    EXPECT_TRUE (page->btnBendModeStep->getToggleState());
    EXPECT_EQ (page->getBendModeLabel().getText(), PanelOutput::bendModeText (eBendModeStep));
}

TEST_F (OutputPage, HelpPagesOpenFromTheirInfoButtons)
{
    // Listed in the order of the help pages: button i must open page i, and the list needs one
    // entry for each of the kNumHelpPages pages.
    juce::Button* infos[] = { page->btnChannelModeInfo.get(), page->btnTransposeInfo.get(), page->btnBendRangeInfo.get(),
                              page->btnBendModeInfo.get(), page->btnDynamicsInfo.get() };

    for (int i = 0; i < PanelOutput::kNumHelpPages; ++i)
    {
        EXPECT_FALSE (page->getHelpPage (i).isVisible()) << i;
        click (*infos[i]);
        EXPECT_TRUE (page->getHelpPage (i).isVisible()) << i;
    }
    // Opening help is no edit, so nothing may go to the controller.
    EXPECT_EQ (sent(), Pairs {});
}

TEST_F (OutputPage, ScalesEveryChildWithTheWindow)
{
    rig.setScale (2.0f);

    for (auto* child : page->getChildren())
    {
        EXPECT_FLOAT_EQ (child->getTransform().mat00, 2.0f);
        // The axes scale by slightly different factors: 880 / 440 = 2 across, but 1644 / 800 =
        // 2.055 down.
        EXPECT_FLOAT_EQ (child->getTransform().mat11, 1644.0f / 800.0f);
    }
    // The bounds stay in design units, because the scale is held in the transform alone.
    EXPECT_EQ (page->btnSingleChannel->getBounds(), juce::Rectangle<int> (12, 96, 211, 78));
}

TEST_F (OutputPage, NoNotificationReachesAPageThatIsGone)
{
    // Here the page is gone before the messages are sent, so a listener it failed to remove would
    // be called. The steps below use the rig alone, since fetched() would need the page; the later
    // reset in TearDown() finds an empty pointer and does nothing.
    page.reset();

    rig.status().txVersionNumber.invalidate();
    rig.status().updateConnectionStatus();
    batteryReport (90);
    rig.playModel().hardwarePatchesSyncedBroadcaster.sendChangeMessage();
    rig.status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    SUCCEED();
}

TEST_F (OutputPage, Screenshots)
{
    // The widest amounts: three characters in semitones, two digits of custom range.
    showPatch ({ { "transpose", -23 }, { "quantMode", eBendModeSmooth }, { "dynamicSensitivity", 6 }, { "dynamicOffset", 4 } },
               { { "polyForPatch", 1 }, { "bendRangeForPatch", 24 } });
    batteryReport (90);
    rig.paint();

    // The host measures 440 x 822 and then 880 x 1644, which gives the two pictures different
    // names.
    for (const float scale : { 1.0f, 2.0f })
    {
        rig.setScale (scale);
        const auto name = "OutputPage-" + juce::String (rig.host().getWidth()) + "x" + juce::String (rig.host().getHeight());
        EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), name).existsAsFile());
    }

    // The rig is still at scale 2 from the loop, hence the size in this file name.
    click (*page->btnBendModeInfo);
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "OutputPage-help-880x1644").existsAsFile());
}

//==============================================================================
TEST (OutputPageWithoutWorkingPatch, ShowsDefaultsAndSendsOnlyTheGlobalRange)
{
    kvtest::PageRig rig;
    ASSERT_TRUE (rig.connect());
    selectWorkingPatch (rig);
    // The patch is taken away after its selection and before the page is built, so the page finds
    // none from the start. What the link had queued until then is sent and cleared, to keep it out
    // of the counts below.
    PatchPersistence::getInstanceWithoutCreating()->getStompelList().removePatchFromSlot (kWorkingPatchSlot);
    ASSERT_TRUE (rig.sendToDevices());
    rig.clearReceived();

    PanelOutput page (&rig.context());
    rig.hostPage (page);

    // These are the page's own defaults, as there is no patch to read. The overlay is up because
    // no synchronisation has been announced since the page was built.
    EXPECT_TRUE (page.btnMultiChannel->getToggleState());
    EXPECT_EQ (page.getTransposeAmountLabel().getText(), "0");
    EXPECT_EQ (page.getTransposeUnitLabel().getText(), "octaves");
    EXPECT_TRUE (page.btnTwoSemiBendRange->getToggleState());
    EXPECT_EQ (page.getCustomRangeLabel().getText(), "24");
    EXPECT_TRUE (page.btnBendModeAuto->getToggleState());
    EXPECT_EQ (page.getDynamicsSlider().getValue(), 100.0);
    EXPECT_TRUE (page.getFetchingOverlay().isVisible());

    // The page still follows the edits: from 0, shown in octaves, the up arrow gives 12.
    for (auto* button : { page.btnTransposeUp.get(), page.btnBendModeTrigger.get() })
    {
        button->triggerClick();
        kvtest::dispatchPending();
    }
    page.getDynamicsSlider().setValue (40.0, juce::sendNotificationSync);
    EXPECT_EQ (page.transpose_, 12);
    EXPECT_EQ (page.getDynamics(), 4);
    EXPECT_EQ (page.bendMode_, eBendModeTrigger);
    // With no patch to save, no store may be scheduled.
    EXPECT_FALSE (page.isTimerRunning (PanelOutput::eSavePatchTimer));
    ASSERT_TRUE (rig.sendToDevices());
    EXPECT_EQ (rig.parametersReceived(), Pairs {});

    // The bend range is the exception, since it also has a global setting that exists without a
    // patch. The custom option sends its default of 24 there.
    page.btnOtherBendRange->triggerClick();
    kvtest::dispatchPending();
    EXPECT_EQ (page.bendRangeChoice_, 2);
    ASSERT_TRUE (rig.sendToDevices());
    const auto pairs = rig.parametersReceived();
    // Asserted first because front() on an empty list is undefined.
    ASSERT_FALSE (pairs.empty());
    EXPECT_EQ (pairs.front(), (std::pair { static_cast<int> (Map::EDG_BRNG), 24 }));
    // Neither the patch's own range nor a store may go along with the global value.
    EXPECT_EQ (std::count_if (pairs.begin(), pairs.end(), [] (const auto& p) { return p.first == Map::EDM_BRNG || p.first == Map::EDP_STORE; }), 0);
    EXPECT_FALSE (page.isTimerRunning (PanelOutput::eSavePatchTimer));
}
