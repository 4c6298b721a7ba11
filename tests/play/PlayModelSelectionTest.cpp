/*
 * Runs the play model's patch selection against a simulated controller and checks what a selection
 * leaves behind in the model, the library, the user settings and the guitar status. A test picks a
 * list type, selects by slot, then compares the model's current patch, its cache and the slot
 * asked of the patch switcher, where a cache index and a switcher slot are the same number. Tests
 * that look at what reaches the controller connect first and let the transfer settle before they
 * read the table. Change broadcasts arrive through the message queue, so their counts hold only
 * after a dispatch.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "play/PlayModelRig.h"
#include "support/BlockThread.h"
#include "support/ModelTestHelpers.h"
#include "support/PatchTestData.h"
#include "support/StringArrayPrinter.h"
#include "support/Timers.h"

namespace
{
    using kvtest::Bytes;
    using kvtest::dataOf;
    using kvtest::bytesOf;

    // Counts the calls the model makes on a registered client, so a test can tell one notification
    // from none or from several.
    struct CountingClient : IPlayModelUpdates
    {
        void patchUpdate() override                 { ++patchUpdates; }
        void activePatchClientUpdate() override     { ++activeUpdates; }
        int patchUpdates = 0, activeUpdates = 0;
    };

    struct PlayModelSelectionTest : ::testing::Test, kvtest::PlayModelRig
    {
        /** Makes `listType` the model's list, as the library does for a client. */
        void useList (int listType)         { library().setListType (listType, &model()); }
    };
}

//==============================================================================
TEST_F (PlayModelSelectionTest, TheWorkingPatchIsBoundCachedAndSentToTheEditBuffer)
{
    connect();
    CountingClient client;
    model().patchClients_.add (&client);
    kvtest::ChangeCounter tempo { model().patchTempoBroadcaster }, listChanged { model().stompelListBroadcaster };
    auto& working = hw (kWorkingPatchSlot);
    // Set before the selection, so that the 1 expected in the guitar status below can be seen to
    // come from this patch.
    ASSERT_TRUE (working.polyForPatch.setLocal (1));

    // The index 0 and the factory list passed here do not decide the result: the checks below
    // expect the patch of the working slot, and the hardware list as the last one selected.
    model().updateCurrentPatch (0, eFactoryList);

    EXPECT_EQ (model().currentPatch_.load(), &working);
    EXPECT_EQ (working.getCommandChannel(), &rig.channel) << "edits go to the controller at once";
    EXPECT_EQ (working.getChangeBroadcaster(), &model().currentPatchBroadcaster);
    EXPECT_EQ (model().patchCache_[0], &working);
    EXPECT_EQ (switcher.requestedSlot_.load(), 0);
    EXPECT_EQ (rig.status.polyForPatch.load(), 1);
    EXPECT_EQ (client.patchUpdates, 1);
    EXPECT_EQ (model().getParameter ("patchNum")->getValue(), kWorkingPatchSlot);
    EXPECT_TRUE (model().getParameter ("patchNum")->isValid());
    EXPECT_EQ (statusTexts(), juce::StringArray ({ "Loading Patch 239: Hw 239..", "Loading Patch 239: Hw 239..done" }));
    EXPECT_TRUE (kvtest::fireTimer (model(), PlayModel::eCacheFillTimer, 3000));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eStompelNameTimer));

    ASSERT_TRUE (settle());
    EXPECT_EQ (table().writes(), (std::vector<int> { 255, 511 }));
    EXPECT_EQ (bytesOf (table().editData()), dataOf (working));
    EXPECT_TRUE (peer->unexpected().empty());

    // The two counters are read after this dispatch, because the broadcasters deliver
    // asynchronously. A count of 1 also shows that one selection is announced once.
    kvtest::dispatchPending();
    EXPECT_EQ (tempo.count, 1);
    EXPECT_EQ (listChanged.count, 1);
    EXPECT_EQ (userSettings().getIntValue ("LastSelectedStompel", -1), kWorkingPatchSlot);
    EXPECT_EQ (userSettings().getIntValue ("LastSelectedList", -1), eStompelList);
    EXPECT_EQ (library().getClientData (&model())->stompelIndex_, kWorkingPatchSlot);
    EXPECT_EQ (library().lastStompel_, kWorkingPatchSlot);
}

TEST_F (PlayModelSelectionTest, ACachedPatchOnlySwitchesSlotsAnUncachedOneIsLoaded)
{
    useList (eStompelList);
    // Entries 0 and 2 are filled and entry 1 is left empty. Selecting 5 must find it at entry 2
    // and leave the cache alone; selecting 6 finds no entry and must take 1, the first gap.
    model().patchCache_.set (2, &hw (5));
    model().patchCache_.set (0, &hw (8));

    model().setCurrentPatch (5);
    EXPECT_EQ (switcher.requestedSlot_.load(), 2);
    EXPECT_EQ (model().patchCache_, juce::Array<Patch*> ({ &hw (8), nullptr, &hw (5) }));

    model().setCurrentPatch (6);
    EXPECT_EQ (switcher.requestedSlot_.load(), 1);
    EXPECT_EQ (model().patchCache_, juce::Array<Patch*> ({ &hw (8), &hw (6), &hw (5) })) << "the first empty entry";
    EXPECT_TRUE (hw (6).isBound());
    // Patch 5 loses its binding but keeps its cache entry, as it has no unsaved changes; the test
    // on leaving an edited patch shows the other case.
    EXPECT_FALSE (hw (5).isBound());
}

TEST_F (PlayModelSelectionTest, SelectingTheCurrentPatchAgainSendsItAgainWithoutRevertingIt)
{
    connect();
    auto& working = hw (kWorkingPatchSlot);
    working.createXml (true, false);
    model().updateCurrentPatch (0, eFactoryList);
    ASSERT_TRUE (settle());

    // The edit and the unsaved flag are what leaving a patch would revert. The first transfer has
    // settled by now, so the writes of the second selection follow it as a separate pair.
    ASSERT_TRUE (working.pickSensitivity.setLocal (3));
    working.setUnsavedChanges (true);
    model().updateCurrentPatch (0, eFactoryList);
    ASSERT_TRUE (settle());

    EXPECT_EQ (working.pickSensitivity.getValue(), 3);
    EXPECT_TRUE (working.isBound());
    EXPECT_EQ (table().writes(), (std::vector<int> { 255, 511, 255, 511 }));
}

// Leaving an edited patch must undo the edit and free its cache entry, so that a later selection
// cannot find the edited state in the cache.
TEST_F (PlayModelSelectionTest, LeavingAPatchWithUnsavedChangesUnbindsRevertsAndUncachesIt)
{
    auto& first = hw (3);
    auto& second = hw (4);
    first.createXml (true, false);
    useList (eStompelList);

    model().setCurrentPatch (3);
    ASSERT_EQ (model().patchCache_[0], &first);
    ASSERT_TRUE (first.isBound());
    ASSERT_TRUE (first.pickSensitivity.setLocal (5));
    first.setUnsavedChanges (true);

    model().setCurrentPatch (4);

    EXPECT_EQ (model().currentPatch_.load(), &second);
    EXPECT_FALSE (first.isBound());
    EXPECT_EQ (first.getChangeBroadcaster(), nullptr);
    EXPECT_FALSE (first.hasAnyUnsavedChanges());
    // Checks that the edit is gone, without fixing which value the patch returns to.
    EXPECT_NE (first.pickSensitivity.getValue(), 5);
    EXPECT_FALSE (model().patchCache_.contains (&first));
    EXPECT_EQ (model().patchCache_[0], &second) << "the emptied entry takes the new patch";

    // The order matters: the patch that was left is changed first, while the timer is still idle.
    // Once the current patch has started the timer, a stray start by the old one could not be told
    // apart.
    ASSERT_TRUE (first.polyForPatch.setLocal (1));
    EXPECT_FALSE (model().isTimerRunning (PlayModel::ePolyChangedTimer)) << "no longer listened to";
    ASSERT_TRUE (second.polyForPatch.setLocal (1));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::ePolyChangedTimer));
}

TEST_F (PlayModelSelectionTest, AnEmptySlotMovesToTheSettledPatchWhichStaysCurrent)
{
    auto& slots = library().getStompelList();

    // Empties slots 0 to 238. `hw (n)` counts the patches still in the list, not the slots, so `hw
    // (0)` below is the patch of slot 239.
    for (int n = 0; n < kWorkingPatchSlot; ++n)
        slots.removePatchFromSlot (n);

    useList (eStompelList);
    model().setCurrentPatch (5);

    EXPECT_EQ (model().currentPatch_.load(), &hw (0)) << "slot 239 holds the only patch";
    EXPECT_EQ (hw (0).getName(), "Hw 239");
    EXPECT_TRUE (hw (0).isBound());
    EXPECT_EQ (statusTexts().strings.getLast(), "Loading Patch 239: Hw 239..done");
    // The slot that was reached is remembered, not the empty slot 5 that was asked for.
    EXPECT_EQ (userSettings().getIntValue ("LastSelectedStompel", -1), kWorkingPatchSlot);
}

TEST_F (PlayModelSelectionTest, ARefusedSelectionKeepsTheCurrentPatch)
{
    useList (eStompelList);
    model().setCurrentPatch (7);
    ASSERT_EQ (model().currentPatch_.load(), &hw (7));

    // A list whose names the master list lacks, and no factory patch to fall back on.
    auto* set = new RefPatchList ("Set", &library());
    set->addPatch ("Nowhere", true);
    // The array takes ownership of the list, which is why it is made with a plain `new`.
    library().getUserSets().add (set);
    library().getClientData (&model())->setOrLibrary_ = 0;
    useList (eSetList);
    model().setCurrentPatch (0);

    EXPECT_EQ (model().currentPatch_.load(), &hw (7));
    EXPECT_TRUE (hw (7).isBound());
    EXPECT_EQ (statusTexts().strings.getLast(), "Loading Patch 0: failed");
}

TEST_F (PlayModelSelectionTest, AnUncachedSelectionIsRetriedAndNotYetBound)
{
    // Without a cache entry the patch still becomes current and clients are told, but it stays
    // unbound and the selection timer is left to try again.
    setCacheSize (0);
    CountingClient client;
    model().patchClients_.add (&client);
    useList (eStompelList);

    model().setCurrentPatch (9);

    EXPECT_EQ (model().currentPatch_.load(), &hw (9));
    EXPECT_FALSE (hw (9).isBound());
    EXPECT_EQ (client.patchUpdates, 1);
    EXPECT_TRUE (kvtest::fireTimer (model(), PlayModel::eSelectPatchTimer, 250));
}

TEST_F (PlayModelSelectionTest, EachListTypeRemembersItsOwnKeys)
{
    // This local hides the rig's `library()`, so the calls in this test go through `this->`.
    auto* library = new RefPatchList ("Lib", &this->library());
    library->addPatch ("Hw 2", true);
    this->library().getLibraries().add (library);
    this->library().getFactoryHardwareList().addPatch ("Hw 1", true);

    const struct { int listType; juce::StringArray keys; } cases[] {
        { eStompelList,         { "LastSelectedStompel", "LastSelectedList" } },
        { eFactoryHardwareList, { "LastSelectedList" } },
        { eLibraryList,         { "LastSelectedSet", "LastSelectedSetIndex", "LastSelectedList" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.listType);
        this->library().getClientData (&model())->setOrLibrary_ = 0;
        useList (c.listType);

        // Cleared after the list type is set and before the selection, so keys left by the
        // previous case or by the change of list are not counted.
        for (const auto* key : { "LastSelectedStompel", "LastSelectedSet", "LastSelectedSetIndex", "LastSelectedList",
                                 "LastSelectedFactory", "LastSelectedMaster", "LastSelectedFavorite", "LastSelectedFavoriteHardware" })
            userSettings().removeValue (key);

        model().setCurrentPatch (0);

        juce::StringArray written;

        // Collects by prefix rather than by the expected names, so an extra key shows too. Equal
        // sizes together with the check of each expected key make the two sets equal: a fourth key
        // in the library case fails on size.
        for (const auto& key : userSettings().getAllProperties().getAllKeys())
            if (key.startsWith ("LastSelected"))
                written.add (key);

        EXPECT_EQ (written.size(), c.keys.size()) << written.joinIntoString (",").toStdString();

        for (const auto& key : c.keys)
            EXPECT_TRUE (written.contains (key)) << key;
    }
}

// With the working slot empty, the request must do nothing at all: slot 12 is not selected
// although it is named, no neighbour is taken, and the list type stays as it was.
TEST_F (PlayModelSelectionTest, OnlyTheWorkingPatchIsSelectedOnTheLibrarysRequest)
{
    library().getStompelList().removePatchFromSlot (kWorkingPatchSlot);
    useList (eFactoryList);

    model().updateCurrentPatch (12, eStompelList);

    EXPECT_EQ (model().currentPatch_.load(), nullptr);
    EXPECT_TRUE (statusTexts().isEmpty());
    EXPECT_EQ (library().getCurrentPatchListType (&model()), eFactoryList);
}

TEST_F (PlayModelSelectionTest, TheGuitarStatusKeepsOnePolyFlagAndBendRangeWrittenBySelectionsAndEdits)
{
    useList (eStompelList);
    // The pairs are chosen so that a stale value shows: the status goes from (1, 5) through the
    // edit's (0, 7) to (1, 2), and both numbers change at the last two steps.
    ASSERT_TRUE (hw (3).polyForPatch.setLocal (1));
    ASSERT_TRUE (hw (3).bendRangeForPatch.setLocal (5));
    ASSERT_TRUE (hw (4).polyForPatch.setLocal (1));
    ASSERT_TRUE (hw (4).bendRangeForPatch.setLocal (2));
    const auto statusHolds = [this] (int poly, int bendRange)
    {
        return rig.status.polyForPatch.load() == poly && rig.status.bendRangeForPatch.load() == bendRange;
    };

    model().setCurrentPatch (3);
    EXPECT_TRUE (statusHolds (1, 5)) << "a selection";

    // The controller echoes edits of the bound patch; the timers copy them.
    hw (3).polyForPatch.setFromHardwareValue (0, false);
    hw (3).bendRangeForPatch.setFromHardwareValue (7, false);
    // The status follows an edit when these timers run, so they are fired by hand before it is
    // read.
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::ePolyChangedTimer, 1));
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eBendRangeChangedTimer, 1));
    EXPECT_TRUE (statusHolds (hw (3).polyForPatch.getValue(), hw (3).bendRangeForPatch.getValue())) << "an edit";
    // The line above compares the status with the patch itself; this one pins the actual numbers,
    // in case both were wrong alike.
    EXPECT_TRUE (statusHolds (0, 7));

    model().setCurrentPatch (4);
    EXPECT_TRUE (statusHolds (1, 2)) << "the next selection";
}

TEST_F (PlayModelSelectionTest, DeletingAPatchEmptiesItsOwnCacheEntryNotOneNamedAlikeInAnotherCase)
{
    // The names differ only in case, and the one to keep sits in the earlier entry, so a search
    // that ignored case would empty entry 0 instead of 2.
    auto& kept = addPatch ("Lead");
    auto& doomed = addPatch ("lead");
    model().patchCache_.set (0, &kept);
    model().patchCache_.set (2, &doomed);

    // The library tells its clients before it deletes the patch.
    model().deletePatchNotification ("lead");

    EXPECT_EQ (model().patchCache_, juce::Array<Patch*> ({ &kept, nullptr, nullptr }));
}

TEST_F (PlayModelSelectionTest, DeletingTheCurrentPatchLeavesNothingPointingAtIt)
{
    useList (eStompelList);
    model().setCurrentPatch (6);
    auto& doomed = hw (6);
    ASSERT_EQ (model().patchCache_[0], &doomed);

    // Clients are told first, while the patch still exists, then the slot and the master list let
    // go of it. `doomed` must not be used after that.
    model().deletePatchNotification ("Hw 6");
    library().getStompelList().removePatchFromSlot (6);
    library().getMasterPatches().removePatch (library().getMasterPatches().indexOfPatch ("Hw 6"));

    EXPECT_EQ (model().currentPatch_.load(), nullptr);
    EXPECT_EQ (model().patchCache_[0], nullptr);
    EXPECT_EQ (model().polyForPatch_.load(), nullptr);

    model().setCurrentPatch (7);
    EXPECT_EQ (model().currentPatch_.load(), &hw (6)) << "the hardware list's index 6 is now slot 7";
    EXPECT_TRUE (model().currentPatch_.load()->isBound());
}

TEST_F (PlayModelSelectionTest, SelectingAndDeletingWhileABlockThreadReportsValues)
{
    // The model listens to the tuner for this test alone; both links are undone at the end, after
    // the thread has stopped.
    auto& tuner = rig.status.showTuner;
    tuner.addListener (&model());
    model().showTuner_ = &tuner;
    auto& working = hw (kWorkingPatchSlot);
    auto& pedal = footSwitch.ccModel_.values_[80];
    useList (eStompelList);

    // The block thread reports only on values that outlive the test: the working patch's, the
    // tuner and the pedal.
    std::atomic<int> reports { 0 };
    kvtest::BlockThread block ([&]
    {
        // The running count makes successive reports differ: the flags alternate between 0 and 1,
        // the tempo runs from 60 to 67, and the pedal from 0 to 127.
        const auto n = reports.fetch_add (1);
        working.polyForPatch.setFromHardwareValue (n & 1, false);
        working.patchTempo.setFromHardwareValue (60 + (n & 7), false);
        tuner.setLocal (n & 1);
        pedal.setLocal (n & 127);
    });

    // Round 0 selects slots 0, 239 and 1, then deletes the patch of slot 1. Round 1 begins by
    // selecting slot 1, now empty, so from then on a round also covers the move to a neighbour.
    for (int round = 0; round < 20; ++round)
    {
        model().setCurrentPatch (round);
        model().setCurrentPatch (kWorkingPatchSlot);
        model().setCurrentPatch (round + 1);

        // The current patch goes from the library.
        const auto name = model().currentPatch_.load()->getName();
        // The name was copied beforehand, because it is still needed for the master list after the
        // slot has been emptied.
        model().deletePatchNotification (name);
        library().getStompelList().removePatchFromSlot (round + 1);
        library().getMasterPatches().removePatch (library().getMasterPatches().indexOfPatch (name));
        kvtest::dispatchPending();
    }

    // The rounds may finish before the thread has done much, so the test waits for more than 40
    // reports. Stopping the thread before the last dispatch means no new report can arrive behind
    // it.
    ASSERT_TRUE (kvtest::runUntil ([&] { return reports.load() > 40; }));
    block.stop();
    kvtest::dispatchPending();

    // The last round deleted the current patch, and the late reports must not have brought one
    // back. A fresh selection then has to work as usual.
    EXPECT_EQ (model().currentPatch_.load(), nullptr);
    model().setCurrentPatch (kWorkingPatchSlot);
    EXPECT_EQ (model().currentPatch_.load(), &working);

    tuner.removeListener (&model());
    model().showTuner_ = nullptr;
}
