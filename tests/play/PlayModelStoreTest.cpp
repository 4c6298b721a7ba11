/*
 * Exercises saving the current patch, quitting, and adopting a patch from the host, all against a
 * simulated peer. A test typically connects, selects the working patch, calls the model and lets
 * the link settle, then compares the peer's record table, the client's follow-ups and the user
 * settings with what is expected. Change messages are delivered asynchronously, so broadcaster
 * counts are read after a dispatch. The shared writesBefore mark separates records written up to
 * the selection from those written by the step under test.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "play/PlayModelRig.h"
#include "support/BlockThread.h"
#include "support/ModelTestHelpers.h"
#include "support/PatchTestData.h"

namespace
{
    using kvtest::Bytes;
    using kvtest::dataOf;
    using kvtest::bytesOf;
    using Pair = kvsim::SimPeer::Pair;
    using Form = kvsim::SimPeer::Form;

    struct PlayModelStoreTest : ::testing::Test, kvtest::PlayModelRig
    {
        /** Selected, with its record in the edit buffer; returns how many records were written. */
        Patch& selectWorkingPatch()
        {
            model().updateCurrentPatch (0, eFactoryList);
            EXPECT_TRUE (settle());
            // Taken after settling, so records written by the selection itself fall before the
            // mark and newWrites() leaves them out.
            writesBefore = table().writes().size();
            return hw (kWorkingPatchSlot);
        }

        Patch& selectWorkingPatchWithoutLink()
        {
            model().updateCurrentPatch (0, eFactoryList);
            return hw (kWorkingPatchSlot);
        }

        std::vector<int> newWrites()
        {
            // Copied once, so both iterators below belong to the same vector. Without
            // selectWorkingPatch() the mark is 0 and the whole list is returned.
            const auto all = peer->controller().patches().writes();
            return { all.begin() + static_cast<std::ptrdiff_t> (writesBefore), all.end() };
        }

        size_t writesBefore = 0;

        int initModePairs() const
        {
            // A pair counts only if all three of its parts match, so other traffic on the
            // connection does not disturb the result.
            const auto pairs = peer->pairsReceived();
            return static_cast<int> (std::count (pairs.begin(), pairs.end(), Pair { Form::sysControl, 4, 0 }));
        }
    };
}

//==============================================================================
TEST_F (PlayModelStoreTest, AnEditedWorkingPatchIsStoredAndSentWholeEachTime)
{
    connect();
    auto& working = selectWorkingPatch();
    kvtest::ChangeCounter current { model().currentPatchBroadcaster };
    ASSERT_TRUE (working.pickSensitivity.setLocal (9));
    kvtest::dispatchPending();
    ASSERT_TRUE (working.hasUnsavedChanges());

    // Nothing is edited between the two calls, yet both must write.
    model().saveCurrentPatch();
    model().saveCurrentPatch();
    ASSERT_TRUE (settle());

    // Each save writes two records, 239 and then 495, which is 239 + 256, so two saves give four
    // entries in this order.
    EXPECT_EQ (newWrites(), (std::vector<int> { 239, 495, 239, 495 }));
    EXPECT_EQ (bytesOf (table().data (kWorkingPatchSlot)), dataOf (working));
    // This list is not cut at writesBefore, so one entry for 255 precedes the two pairs that
    // belong to the saves.
    EXPECT_EQ (rig.client.followUps.joinIntoString (","),
               "patchNameSent 255,patchSent 239,patchNameSent 239,patchSent 239,patchNameSent 239");
    EXPECT_FALSE (working.hasAnyUnsavedChanges());
    EXPECT_NE (working.getSavedState(), nullptr);
    EXPECT_GT (working.getModTime(), 0);
    EXPECT_TRUE (userSettings().containsKey ("masterPatchList"));
    kvtest::dispatchPending();
    EXPECT_GE (current.count, 1) << "the library's clients are told";
    EXPECT_TRUE (peer->unexpected().empty());
}

TEST_F (PlayModelStoreTest, ACurrentObjectOtherThanTheStoredOneIsCopiedIntoIt)
{
    connect();
    Patch edited;
    // Only the name is read and no reference is kept, because the save replaces the object in this
    // slot.
    edited.setName (hw (kWorkingPatchSlot).getName());
    edited.setSlotNumber (kWorkingPatchSlot);
    ASSERT_TRUE (edited.pickSensitivity.setLocal (4));
    edited.setUnsavedChanges (true);
    library().setListType (eStompelList, &model());
    // Set directly, since a selection would make the stored object itself the current one.
    model().currentPatch_ = &edited;

    model().saveCurrentPatch();
    ASSERT_TRUE (settle());

    // Saved, and held by no one, it is made again from what was stored.
    auto& stored = hw (kWorkingPatchSlot);
    EXPECT_EQ (stored.pickSensitivity.getValue(), 4);
    EXPECT_EQ (stored.getDisplayedName(), stored.getName()) << "the name stands in for an empty displayed name";
    EXPECT_FALSE (stored.isBound());
    EXPECT_FALSE (edited.hasAnyUnsavedChanges());
    // No selection came first, so the whole write list is compared: one save, two records.
    EXPECT_EQ (table().writes(), (std::vector<int> { 239, 495 }));
    // The model outlives the local patch, so the pointer is cleared before edited goes out of
    // scope.
    model().currentPatch_ = nullptr;
}

TEST_F (PlayModelStoreTest, WithoutACurrentPatchNothingIsStoredOrSent)
{
    // With the link up, an empty queue can be put down to the missing patch and not to a closed
    // connection.
    connect();
    kvtest::ChangeCounter master { model().masterListBroadcaster };

    model().saveCurrentPatch();

    EXPECT_EQ (rig.channel.getQueueSize(), 0);
    EXPECT_FALSE (userSettings().containsKey ("masterPatchList"));
    // Without the dispatch the count would be 0 even if a change had been sent.
    kvtest::dispatchPending();
    EXPECT_EQ (master.count, 0);
}

TEST_F (PlayModelStoreTest, QuittingPutsTheControllerInItsSimpleModeEachTime)
{
    connect();
    const auto start = clock.now();

    // The close button and the application's shutdown both clean up. The channel sends a message
    // as it is queued while the receiver is heard, and the flush sends what is queued once more.
    // What it does is said in the communication log, not on the console.
    model().enableComLog (true);
    ::testing::internal::CaptureStdout();
    model().cleanupBeforeQuit();
    EXPECT_EQ (::testing::internal::GetCapturedStdout(), "");
    const auto log = model().getComLog();
    EXPECT_TRUE (std::any_of (log.begin(), log.end(), [] (auto& line) { return line.endsWith ("setting INIT_MODE to simple in cleanupBeforeQuit()"); }));
    rig.pump();
    const auto perQuit = initModePairs();
    // Guards the comparison below: with 0 pairs here, a second quit that sent nothing would also
    // match twice the count.
    ASSERT_GE (perQuit, 1);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);

    model().cleanupBeforeQuit();
    rig.pump();
    EXPECT_EQ (initModePairs(), 2 * perQuit);
    // The start was taken before the first quit, so the 200 ms span both calls.
    EXPECT_EQ (clock.now() - start, 200) << "each queued message goes 100 ms after the last";
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
}

TEST_F (PlayModelStoreTest, QuittingWithTheLinkDownSendsNothing)
{
    // The peer is set without connect(), because initModePairs() reads through it even when
    // nothing is to arrive.
    peer = kvsim::readyPeer (rig.devices);
    const auto start = clock.now();

    model().cleanupBeforeQuit();

    EXPECT_EQ (initModePairs(), 0);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
    EXPECT_EQ (clock.now(), start);
}

//==============================================================================
TEST_F (PlayModelStoreTest, APatchFromTheHostIsAdoptedOnceAndTheWorkingPatchSelectedAgain)
{
    auto& working = selectWorkingPatchWithoutLink();
    Patch fromHost;
    fromHost.setName ("From host");
    const auto patchesBefore = library().getMasterPatches().getNumPatches();

    model().loadDawPatch (fromHost);

    auto* adopted = library().getMasterPatches().findPatch ("From host");
    ASSERT_NE (adopted, nullptr);
    EXPECT_NE (adopted, &fromHost) << "the processor core keeps its own";
    EXPECT_EQ (library().getFavoritesList().getIndexForPatch ("From host"), 0);
    // Finishes the list save, so the settings can be checked right away.
    library().finishMasterListSave();
    EXPECT_TRUE (userSettings().containsKey ("masterPatchList"));
    EXPECT_EQ (model().currentPatch_.load(), &working);
    EXPECT_FALSE (working.isBindingFrozen()) << "the host-state mark is spent on the reselection";
    EXPECT_TRUE (working.isBound());
    EXPECT_FALSE (rig.status.isActiveSenseSuspended());

    // The same patch again must match the one already adopted: the master list stays at one more
    // than before and the favorites at one.
    model().loadDawPatch (fromHost);
    EXPECT_EQ (library().getMasterPatches().getNumPatches(), patchesBefore + 1);
    EXPECT_EQ (library().getFavoritesList().getNumPatches(), 1);
}
