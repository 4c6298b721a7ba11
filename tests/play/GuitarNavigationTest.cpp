/*
 * Drives a GuitarNavigation with device events and checks what they do to the settings, the patch
 * and the play model. The fixture wires the navigation to these models; press() sends one event
 * and enter() walks from the root to an item by child indexes. In navigation mode the events move
 * through the tree or edit the value stood on; outside it they edit the current patch directly or
 * queue patch steps. Notices of a value arrive within its set(), so their counts are read at once,
 * while change messages are counted after kvtest::dispatchPending().
 */
#include <gtest/gtest.h>

#include "support/ModelTestHelpers.h"

#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "patch/Patch.h"
#include "play/GuitarNavigation.h"
#include "play/PlayModel.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    /** Counts the notices of one value: every set() gives one, changed or not. */
    struct SetCounter : IZDataUpdates
    {
        explicit SetCounter (ZIntWithValid& v) : value (v)  { value.addListener (this); }
        ~SetCounter() override                              { value.removeListener (this); }
        void zdataUpdate (ZIntWithValid*) override          { ++count; }

        // Held by reference and used again in the destructor, so the value must outlive the
        // counter.
        ZIntWithValid& value;
        int count = 0;
    };

    // Replaces closeAlert() with a count, so a test can tell how often the play model's context
    // was asked to close the alert.
    struct AlertCountingContext : kvtest::RigContext
    {
        void closeAlert() override { ++alertsClosed; }
        int alertsClosed = 0;
    };

    /** The tree below an item, one line per item: label, then source kind, value name, display kind
        and sound index where they are set. */
    void describeTree (const NavItem& item, int depth, juce::StringArray& out)
    {
        juce::String line = juce::String::repeatedString ("  ", depth) + item.label_;

        if (item.sourceKind_ != eSourceNone)
            line << " [" << item.sourceKind_ << " " << item.parameterName_ << " " << item.displayKind_ << "]";

        // Index 0 is a real sound index, that of the pedal sound, so only negative values count as
        // not set.
        if (item.soundIndex_ >= 0)
            line << " (sound " << item.soundIndex_ << ")";

        out.add (line);

        // Each item is written before its children and these in order, so comparing the finished
        // array also checks the order and nesting of the tree.
        for (const auto* child : item.children_)
            describeTree (*child, depth + 1, out);
    }
}

// Owns the models and the navigation under test. Members are built in the order of declaration and
// destroyed in reverse: the navigation comes last because it takes the address of status, and it
// is gone before the objects it may still be registered with.
class GuitarNavigationTest : public ::testing::Test
{
protected:
    GuitarNavigationTest()
    {
        // The tree is built before the models are set; the tests that make their own navigation
        // keep the same order.
        navigation.initNavTree();
        navigation.setGlobalModel (&globals);
        navigation.setPlayModel (&playModel);
        // The play model gets a plain pointer to the fixture's patch. Tests that point it at a
        // local patch set it back before that patch goes out of scope.
        playModel.currentPatch_ = &patch;

        // The queued patch changes are the test's to take: the refresh pass leaves them.
        playModel.processingPatchChanges_ = true;
    }

    void press (EventType event, EventModifier modifier = eModifierShort)
    {
        navigation.processEvent (event, modifier);
    }

    /** In navigation mode from the root, enters the child at each index of the path in turn. */
    void enter (std::initializer_list<int> path)
    {
        navigation.setNavigationActive (true);

        for (auto index : path)
        {
            // Each Up moves the selection one child on, so this reaches the index only if the
            // menu's selection starts at 0. A menu keeps its selection after it is left, so a
            // second walk through the same menus would land elsewhere.
            for (int i = 0; i < index; ++i)
                press (eEventUp);

            press (eEventEnter);
        }
    }

    AlertCountingContext context;
    GlobalSettings globals { nullptr };
    GuitarStatus status { &globals };
    PlayModel playModel { &context };
    Patch patch;
    GuitarNavigation navigation { &status };
};

TEST_F (GuitarNavigationTest, TheTreeHoldsTheFixedItemsAndStandsOnTheRoot)
{
    juce::StringArray lines;
    describeTree (navigation.getRootItem(), 0, lines);

    juce::StringArray expected {
        "",
        "  Tuner [1 showTuner 1]",
        "  Global Parameters",
        "    Sensitivity",
    };

    for (const auto* string : { "High E", "B", "G", "D", "A", "Low E" })
    {
        // The value names carry no space: "High E" belongs to sensitivityHighE and "Low E" to
        // sensitivityLowE, while "B" is used as it is.
        const juce::String name = juce::String (string) == "High E" ? "HighE" : juce::String (string) == "Low E" ? "LowE" : string;
        expected.add ("      " + juce::String (string));
        // Two spaces stand for each level below the root, so eight put the leaf at depth 4: Global
        // Parameters, Sensitivity, the string, then the leaf.
        expected.add ("        Sensitivity - " + juce::String (string) + " [2 sensitivity" + name + " 0]");
    }

    expected.addArray ({ "    Tune Base [2 tuneBase 0]", "    Bend Range [2 bendRange 0]", "  Patch Parameters",
                         "    Poly Mode [3 polyMode 1]", "    Lower Split [3 splitLow 2]", "    Upper Split [3 splitHigh 2]",
                         "    Sustain [3 sustainMode 0]", "    Touch Sensitivity [3 pickSensitivity 0]", "    Sound Parameters" });

    // The four leaves shared by the numbered sounds and the pedal sound, written at depth 4. Their
    // value names are the same under each sound; the sound index on the parent line tells them
    // apart.
    auto soundLeaves = [&expected]
    {
        expected.addArray ({ "        Dynamics Sensitivity [3 dynamicSensitivity 0]", "        Dynamics Offset [3 dynamicOffset 0]",
                             "        Transpose [3 transpose 0]", "        Pitchbend [3 quantMode 0]" });
    };

    for (int slot = 1; slot <= 4; ++slot)
    {
        expected.add ("      Sound " + juce::String (slot) + " (sound " + juce::String (slot) + ")");
        soundLeaves();
    }

    // The pedal sound has index 0 but stands last among its siblings, as child 4, and has one leaf
    // more than the others. The paths in the tests count children, not sound indexes.
    expected.add ("      Pedal Sound (sound 0)");
    soundLeaves();
    expected.addArray ({ "        Pedal Mode [3 pedalMode 0]", "  Current Patch", "    Patch [4 patchNum 0]" });

    EXPECT_EQ (lines, expected);
    EXPECT_EQ (navigation.getCurrentItem(), &navigation.getRootItem());
    EXPECT_EQ (navigation.getCurrentItemParameter(), nullptr);
    EXPECT_FALSE (navigation.isNavigationActive());
}

TEST_F (GuitarNavigationTest, LeavesResolveToTheValuesOfTheirModels)
{
    Patch otherPatch;

    // Each path lists child indexes from the root. { 2, 5, 2, 2 } goes through Patch Parameters,
    // Sound Parameters and the third sound to its third leaf, the transpose of sound3. Child 4 of
    // Sound Parameters is the pedal sound, whose values come from holdSound.
    const std::pair<std::vector<int>, ZIntWithValid*> cases[] {
        { { 0 }, &status.showTuner },
        { { 1, 0, 0 }, &globals.sensitivityHighE },         // "High E" stands for its one leaf
        { { 1, 0, 5 }, &globals.sensitivityLowE },
        { { 1, 2 }, &globals.bendRange },
        { { 2, 0 }, nullptr },                               // "Poly Mode": the patch has no value of that name
        { { 2, 1 }, &patch.splitLow },
        { { 2, 3 }, &patch.sustainMode },
        { { 2, 5, 2, 2 }, &patch.sound3.transpose },
        { { 2, 5, 4, 3 }, &patch.holdSound.quantMode },
        { { 2, 5, 4, 4 }, &patch.pedalMode },                // the patch's own, whatever the sound
        { { 3, 0 }, playModel.getParameter ("patchNum") },
    };

    for (const auto& [path, expected] : cases)
    {
        // A new navigation for each case, since enter() on the shared one would start from the
        // selections left behind by the case before.
        GuitarNavigation fresh (&status);
        fresh.initNavTree();
        fresh.setGlobalModel (&globals);
        fresh.setPlayModel (&playModel);
        fresh.setNavigationActive (true);

        for (auto index : path)
        {
            for (int i = 0; i < index; ++i)
                fresh.processEvent (eEventUp, eModifierShort);

            fresh.processEvent (eEventEnter, eModifierShort);
        }

        EXPECT_EQ (fresh.getCurrentItemParameter(), expected) << fresh.getCurrentItem()->label_;

        // Only leaves under Patch Parameters depend on the current patch. Taking the patch away
        // after the leaf was entered shows that the value is looked up again on each call. The
        // pointer is restored while the navigation still exists, as the next case needs it too.
        if (expected != nullptr && path.size() > 1 && path.front() == 2)
        {
            playModel.currentPatch_ = nullptr;
            EXPECT_EQ (fresh.getCurrentItemParameter(), nullptr) << "no current patch";
            playModel.currentPatch_ = &patch;
        }
    }
}

TEST_F (GuitarNavigationTest, MenuSelectionStaysWithinTheChildren)
{
    enter ({ 1 });
    auto& global = *navigation.getCurrentItem();
    ASSERT_EQ (global.label_, "Global Parameters");

    // Global Parameters has three children, so the third Up finds the selection at 2 and leaves it
    // there. The Down presses below do the same at 0, without wrapping round.
    for (int expected : { 1, 2, 2 })
    {
        press (eEventUp);
        EXPECT_EQ (global.selectedChild_, expected);
    }

    for (int expected : { 1, 0, 0 })
    {
        press (eEventDown);
        EXPECT_EQ (global.selectedChild_, expected);
    }

    press (eEventExit);
    EXPECT_EQ (navigation.getCurrentItem(), &navigation.getRootItem());
    EXPECT_EQ (navigation.getRootItem().selectedChild_, 1) << "the parent keeps its selection";
    // The root has no parent to climb to, so a further Exit leaves the navigation on it.
    press (eEventExit);
    EXPECT_EQ (navigation.getCurrentItem(), &navigation.getRootItem());
}

TEST_F (GuitarNavigationTest, SteppingAValueStopsAtItsBounds)
{
    enter ({ 1, 2 });
    ASSERT_EQ (navigation.getCurrentItem()->label_, "Bend Range");
    SetCounter sets (globals.bendRange);

    // The counter also sees the test's own set(), so its count is cleared before each press that
    // is checked. At the bound the press must not call set() at all, not even with the same value.
    globals.bendRange.set (24);
    sets.count = 0;
    press (eEventUp);
    EXPECT_EQ (sets.count, 0) << "already at the top";

    globals.bendRange.set (23);
    sets.count = 0;
    // A repeat counts as two steps: 23 + 2 would be 25, which is cut to 24 and written by a single
    // set().
    press (eEventUp, eModifierRepeat);
    EXPECT_EQ (sets.count, 1);
    EXPECT_EQ (globals.bendRange.getValue(), 24) << "two steps up end at the bound";

    globals.bendRange.set (12);
    press (eEventDown, eModifierRepeat);
    EXPECT_EQ (globals.bendRange.getValue(), 10);

    globals.bendRange.set (0);
    sets.count = 0;
    press (eEventDown);
    EXPECT_EQ (sets.count, 0);
}

TEST_F (GuitarNavigationTest, ANoteEntersASplitAndEndsNoteEntry)
{
    enter ({ 2, 1 });
    ASSERT_EQ (navigation.getCurrentItem()->label_, "Lower Split");
    EXPECT_TRUE (navigation.isWaitingForNote()) << "entering a note leaf starts note entry";

    const auto before = patch.splitLow.getValue();
    press (eEventDown);
    press (eEventUp);
    EXPECT_EQ (patch.splitLow.getValue(), before) << "a note leaf is not stepped";

    // The fifth fret of the string with index 0. A split packs the string number, counted from 1,
    // above five bits of fret: (1 << 5) | 5 = 37. The synchronous message calls the listeners
    // before it returns, so the value can be checked straight away.
    status.setFretboardNote (0, GuitarStatus::openStringNotes[0] + 5, true);
    status.fretboardBroadcaster.sendSynchronousChangeMessage();

    EXPECT_EQ (patch.splitLow.getValue(), (1 << 5) | 5);
    EXPECT_FALSE (navigation.isWaitingForNote());

    // Were note entry still on, string 2 at fret 2 would give (2 << 5) | 2 = 66.
    status.setFretboardNote (1, GuitarStatus::openStringNotes[1] + 2, true);
    status.fretboardBroadcaster.sendSynchronousChangeMessage();
    EXPECT_EQ (patch.splitLow.getValue(), 37) << "no note entry, no change";

    // Enter on a leaf already stood on starts note entry again, without leaving it first.
    press (eEventEnter);
    EXPECT_TRUE (navigation.isWaitingForNote());
    // Here the string number is passed as it is. Fret 40 is 32 + 8, and masking to five bits
    // leaves 8, so it can't spill into the string number: 192 | 8 = 200.
    navigation.inputNoteData (6, 40);
    EXPECT_EQ (patch.splitLow.getValue(), (6 << 5) | 8) << "the fret keeps five bits";
}

TEST_F (GuitarNavigationTest, QuickActionsEditTheCurrentPatchUndoably)
{
    struct Case
    {
        EventType event;
        int before;
        int after;
    };

    // Outside navigation mode Enter moves the pitchbend mode on by one and wraps from 3 to 0,
    // while Trigger switches between 3 and 0, with 1 going to 3. Only sound1 is given a starting
    // value, yet all five sounds must end on the result worked out from it.
    for (const auto& c : { Case { eEventEnter, 2, 3 }, Case { eEventEnter, 3, 0 }, Case { eEventTrigger, 1, 3 },
                           Case { eEventTrigger, 3, 0 } })
    {
        Patch current;
        playModel.currentPatch_ = &current;
        current.sound1.quantMode.set (c.before);

        press (c.event);

        for (int slot = 0; slot < 5; ++slot)
            EXPECT_EQ (current.getSound (slot)->quantMode.getValue(), c.after) << c.event << " " << c.before;

        // One undoable edit for each of the five sounds.
        EXPECT_EQ (kvtest::undoableEdits (current).size(), 5);
        // Set back before the local patch is destroyed at the end of the pass, or the play model
        // would keep a dangling pointer.
        playModel.currentPatch_ = &patch;
    }

    press (eEventExit);
    EXPECT_EQ (patch.polyForPatch.getValue(), 1);
    EXPECT_EQ (kvtest::undoableEdits (patch), juce::StringArray ({ "polyForPatch to 1" }));
    press (eEventExit);
    EXPECT_EQ (patch.polyForPatch.getValue(), 0);

    // Without a current patch the quick actions have nothing to edit; the test passes if the
    // presses simply return.
    playModel.currentPatch_ = nullptr;
    press (eEventEnter);
    press (eEventTrigger);
    press (eEventExit);
}

TEST_F (GuitarNavigationTest, StepsOfThePatchAreQueuedWithoutANavigationChange)
{
    kvtest::ChangeCounter changes (navigation);

    // The amount depends on the modifier: a repeat steps by 2, a short or a long press by 1. Down
    // makes it negative.
    press (eEventUp, eModifierRepeat);
    press (eEventDown);
    press (eEventUp, eModifierLong);
    kvtest::dispatchPending();

    const auto queued = playModel.takePatchChanges();
    // An assertion that ends the test, because the loop below reads elements 0 to 2.
    ASSERT_EQ (queued.size(), 3);

    for (const auto& [item, value] : { std::pair (queued[0], 2), std::pair (queued[1], -1), std::pair (queued[2], 1) })
    {
        EXPECT_EQ (item.kind_, eStepPatch);
        EXPECT_EQ (item.listCode_, 0);
        EXPECT_EQ (item.value_, value);
    }

    EXPECT_EQ (changes.count, 0);
}

TEST_F (GuitarNavigationTest, LongPressesAndTheExitCombinationLeaveNavigation)
{
    kvtest::ChangeCounter exits (navigation.exitBroadcaster);
    kvtest::ChangeCounter changes (navigation);

    press (eEventExit, eModifierRepeat);
    kvtest::dispatchPending();
    EXPECT_EQ (exits.count, 1) << "even outside navigation mode";

    // A long Enter switches the tuner on; the long Exit further down switches it off again as it
    // leaves navigation mode.
    press (eEventEnter, eModifierLong);
    kvtest::dispatchPending();
    EXPECT_EQ (status.showTuner.getValue(), 1);
    EXPECT_EQ (changes.count, 1);

    enter ({ 1 });
    press (eEventExit, eModifierLong);
    kvtest::dispatchPending();
    EXPECT_FALSE (navigation.isNavigationActive());
    EXPECT_EQ (status.showTuner.getValue(), 0);
    EXPECT_EQ (exits.count, 2);
}

TEST_F (GuitarNavigationTest, LeavingALeafRemovesTheRegistrationItMade)
{
    kvtest::ChangeCounter changes (navigation);
    enter ({ 2, 5, 2, 2 });
    kvtest::dispatchPending();
    // Walking to the leaf causes changes of its own, which are dropped here so that only the edit
    // below is counted.
    changes.count = 0;

    patch.sound3.transpose.set (5);
    kvtest::dispatchPending();
    EXPECT_EQ (changes.count, 1) << "the navigation follows the value it stands on";

    // The current patch changes while the navigation stands on the leaf.
    Patch next;
    // The leaf's name now resolves to a value in the other patch. Leaving must still unregister
    // from the value registered on entry, so an edit of the old patch's transpose may no longer
    // reach the navigation.
    playModel.currentPatch_ = &next;
    press (eEventExit);
    kvtest::dispatchPending();
    changes.count = 0;

    patch.sound3.transpose.set (6);
    kvtest::dispatchPending();
    EXPECT_EQ (changes.count, 0);
    playModel.currentPatch_ = &patch;
}

TEST_F (GuitarNavigationTest, DestructionRemovesTheRegistrationsStillThere)
{
    // The first path ends on a leaf that is stepped, the second on a note leaf, which also waits
    // for a note from the fretboard. Both navigations are destroyed while standing on their leaf,
    // with no Exit to undo the registration.
    for (const auto& path : std::vector<std::vector<int>> { { 1, 0, 0 }, { 2, 2 } })
    {
        auto doomed = std::make_unique<GuitarNavigation> (&status);
        doomed->initNavTree();
        doomed->setGlobalModel (&globals);
        doomed->setPlayModel (&playModel);
        doomed->setNavigationActive (true);

        for (auto index : path)
        {
            for (int i = 0; i < index; ++i)
                doomed->processEvent (eEventUp, eModifierShort);

            doomed->processEvent (eEventEnter, eModifierShort);
        }

        doomed.reset();

        // A navigation still registered would be called back here after its destruction.
        globals.sensitivityHighE.set (3);
        patch.splitHigh.set (40);
        status.setFretboardNote (2, GuitarStatus::openStringNotes[2] + 1, true);
        status.fretboardBroadcaster.sendSynchronousChangeMessage();
        kvtest::dispatchPending();
    }

    // A note entry still open would have replaced the 40 with (3 << 5) | 1 = 97.
    EXPECT_EQ (patch.splitHigh.getValue(), 40);
}

TEST_F (GuitarNavigationTest, TheEndOfAPatchLoadClosesTheAlert)
{
    kvtest::ChangeCounter changes (navigation);
    // The end of the load must reach the context's closeAlert() once and also send one change to
    // the navigation's listeners.
    navigation.endPatchLoadProgress();
    kvtest::dispatchPending();

    EXPECT_EQ (context.alertsClosed, 1);
    EXPECT_EQ (changes.count, 1);
}
