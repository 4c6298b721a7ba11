/*
 * Runs the play model's timer steps and its periodic refresh pass by hand and checks what they
 * leave behind in timers, transfer state, link queue and current patch. Tests write the model's
 * fields or start a timer, then call kvtest::fireTimer or handleTimedRefresh instead of waiting
 * for real time. Patch changes enter the queue through addPatchChange or addPatchToQueue, a
 * refresh pass folds them into one selection, and takePatchChanges shows and empties what is left.
 * Tests that talk to the simulated controller call rig.connect() first, and several stop timers or
 * cancel a pending update at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PlayModelLinkRig.h"
#include "device/GuitarStatus.h"
#include "support/ModelTestHelpers.h"
#include "support/StringArrayPrinter.h"
#include "support/Timers.h"

namespace
{
    using Items = juce::Array<PatchChangeQueueItem>;

    // Lets an expected queue be written as a brace list and compared with takePatchChanges() in a
    // single expectation, order included.
    Items itemsOf (std::initializer_list<PatchChangeQueueItem> list)
    {
        Items items;

        for (const auto& item : list)
            items.add (item);

        return items;
    }

    // GoogleTest builds a new fixture, and with it a new rig, for each test, so model fields
    // changed directly in one test do not reach the next.
    struct PlayModelTimersTest : ::testing::Test
    {
        PlayModel& model()                      { return rig.model; }
        kvtest::PlayModelContext& seen()        { return rig.context; }
        PatchPersistence& library()             { return rig.library(); }
        kvsim::SimPatchTable& table()           { return rig.peer->controller().patches(); }

        /** The play model's list is the hardware list, at slot `index`. */
        void selectHardwareList (int index)
        {
            // List type and slot index are kept per client, with the model's address as the key.
            // Only these two are set: currentPatch_ stays null until a pass selects something,
            // which some tests rely on.
            library().setListType (eStompelList, &model());
            library().getClientData (&model())->stompelIndex_ = index;
        }

        void queue (std::initializer_list<PatchChangeQueueItem> items)
        {
            for (const auto& item : items)
                model().addPatchChange (item);
        }

        // The number of entries is the number of selections made since the last clearSeen(), so
        // comparing the whole array also proves that no second selection took place.
        juce::StringArray loadedTexts() const
        {
            juce::StringArray loaded;

            for (const auto& text : rig.context.statusTexts)
                if (text.startsWith ("Loaded "))
                    loaded.add (text);

            return loaded;
        }

        kvtest::PlayModelLinkRig rig;
    };
}

//==============================================================================
TEST_F (PlayModelTimersTest, EachTimerRunsItsStepOnceAndStops)
{
    // The poly and bend range steps carry the current patch's values to the guitar status, so a
    // patch with known values, 1 and 5, has to be current before those timers fire.
    auto& current = rig.hw (7);
    model().currentPatch_ = &current;
    current.polyForPatch.set (1);
    current.bendRangeForPatch.set (5);

    struct Case
    {
        int id;
        int intervalMs;
        std::function<void()> check;
    };

    // A row with an empty check only has to show that its timer stops. Steps may start other
    // timers: the acknowledgement row leaves eStompelNameTimer running at 500 ms, and that timer's
    // own row then starts it again at 10 ms.
    const Case cases[] {
        { PlayModel::eCloseAlertTimer, 10, [&] { EXPECT_EQ (seen().closedAlerts, 1); } },
        { PlayModel::eUploadAckTimer, 10, [&] {
              EXPECT_EQ (model().getTimerInterval (PlayModel::eStompelNameTimer), 500);
              EXPECT_TRUE (model().isUpdatePending());
          } },
        { PlayModel::ePolyChangedTimer, 1, [&] { EXPECT_EQ (rig.link.status.polyForPatch.load(), 1); } },
        { PlayModel::eBendRangeChangedTimer, 1, [&] { EXPECT_EQ (rig.link.status.bendRangeForPatch.load(), 5); } },
        { PlayModel::eStompelNameTimer, 10, [] {} },
        { PlayModel::eNoPatchResponseTimer, 10, [] {} },
        { PlayModel::eChecksumFailedTimer, 10, [] {} },
        { PlayModel::eStopOnlyTimer6, 10, [] {} },
        { PlayModel::eStopOnlyTimer12, 10, [] {} },
        { PlayModel::eNextUploadStepTimerId, 10, [] {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        seen().clearSeen();
        model().startTimer (c.id, c.intervalMs);

        ASSERT_TRUE (kvtest::fireTimer (model(), c.id, c.intervalMs));
        EXPECT_FALSE (model().isTimerRunning (c.id));
        c.check();
    }

    // The unused name-init timer only starts the version poll.
    model().startTimer (PlayModel::eExtendedNameInitTimer, 10);
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eExtendedNameInitTimer, 10));
    EXPECT_EQ (model().getTimerInterval (PlayModel::eVersionPollTimer), 10);

    // Steps above left other timers running, such as the version poll. The loop covers the ids
    // from the first enumerator to the last, so a timer whose id lies outside that range would
    // need its own stop.
    for (int id = PlayModel::eCacheFillTimer; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
        model().stopTimer (id);

    // The upload acknowledgement step leaves an asynchronous update pending; it is dropped here so
    // that it does not run after the test's checks.
    model().cancelPendingUpdate();
}

// The poll's step stops its timer only once it finds both version numbers usable. The three
// firings cover neither known, only the transmitter's known, and both known (282 and 150).
TEST_F (PlayModelTimersTest, TheVersionPollRunsUntilBothVersionsAreKnown)
{
    auto& status = rig.link.status;
    model().startTimer (PlayModel::eVersionPollTimer, 10);

    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eVersionPollTimer, 10));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eVersionPollTimer)) << "both invalid";

    ASSERT_TRUE (status.txVersionNumber.setFromHardwareValue (282));
    // The setter accepts 0 and returns true, yet the poll still counts a receiver version of 0 as
    // unknown and keeps running.
    ASSERT_TRUE (status.rxVersionNumber.setFromHardwareValue (0));
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eVersionPollTimer, 10));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eVersionPollTimer)) << "the receiver's is 0";

    ASSERT_TRUE (status.rxVersionNumber.setFromHardwareValue (150));
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eVersionPollTimer, 10));
    EXPECT_FALSE (model().isTimerRunning (PlayModel::eVersionPollTimer));
}

TEST_F (PlayModelTimersTest, TheMessageLoopFiresTheUploadAcknowledgementTimer)
{
    model().processKvCommand ("patchNameSent", "255");

    // The acknowledgement step is what starts the name timer. Seeing that timer run therefore
    // proves that the first one fired from the message loop, with no fireTimer() call to help it.
    EXPECT_TRUE (kvtest::runUntil ([this] { return model().isTimerRunning (PlayModel::eStompelNameTimer); }));
    EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadAckTimer));
    model().stopTimer (PlayModel::eStompelNameTimer);
}

//==============================================================================
TEST_F (PlayModelTimersTest, PortsAreCheckedOnTheHundredthPassAndEveryTwentiethAfter)
{
    rig.connect();
    // The peer vanishes without a word to the channel, so okToSend() stays true until a pass looks
    // at the ports.
    rig.peer->unplug();

    // Each pass takes one off a countdown that starts at 100: 99 passes leave 1, and the hundredth
    // checks the ports and sets the countdown to 20.
    for (int pass = 1; pass < 100; ++pass)
        model().handleTimedRefresh();

    EXPECT_EQ (model().portCheckCountdown_, 1);
    EXPECT_TRUE (rig.link.channel.okToSend()) << "the vanished port is not noticed yet";

    model().handleTimedRefresh();
    EXPECT_FALSE (rig.link.channel.okToSend());
    EXPECT_EQ (model().portCheckCountdown_, 20);

    // The check closed the link, so it has to be opened again before a second loss can be noticed.
    // Opening it leaves the countdown at 20.
    rig.peer->plugIn();
    ASSERT_TRUE (rig.link.open());
    rig.peer->unplug();

    // From 20, nineteen passes bring the countdown to 1 with the port still unchecked; the
    // twentieth checks it.
    for (int pass = 1; pass < 20; ++pass)
        model().handleTimedRefresh();

    EXPECT_TRUE (rig.link.channel.okToSend());
    model().handleTimedRefresh();
    EXPECT_FALSE (rig.link.channel.okToSend());
}

// A refresh pass cleans up after a download that lost requests. It acts only if a request failed
// or placeholder names were found, and only while neither an upload nor a factory reset is in
// progress.
TEST_F (PlayModelTimersTest, ADownloadThatLostRequestsEndsOrTurnsIntoTheFactoryReset)
{
    struct Case
    {
        const char* what;
        int failed;
        bool uninitialised;
        int lastPatch;
        TransferState state;
        // `acts` says that the pass ends the download, `resets` that it goes on to the factory
        // reset, which shows as a running eUploadTimer. No row resets without acting.
        bool acts, resets;
    };

    // A failure at the last slot, 239, leads to the reset, while one at 17 merely ends the
    // transfer. Placeholder names lead to the reset whatever the last patch was, here 5.
    const Case cases[] {
        { "patch 17 failed: the transfer ends",          1, false, 17,  eTransferIdle,        true,  false },
        { "patch 239 failed: the patches are reset",     2, false, 239, eTransferIdle,        true,  true },
        { "placeholder names: the patches are reset",    0, true,  5,   eTransferDone,        true,  true },
        { "nothing failed: nothing happens",             0, false, 239, eTransferIdle,        false, false },
        { "an upload runs: it waits",                    1, true,  239, eUploading,           false, false },
        { "a reset is pending: it waits",                1, true,  239, eFactoryResetPending, false, false },
    };

    rig.connect();
    // A silent controller never answers the request queued below, so the queue's size tells
    // whether the pass emptied it.
    rig.peer->setSilent (true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        seen().clearSeen();
        // Every input of the decision is written anew for each row, because a row that acts clears
        // the counters and one that resets leaves eUploadTimer running.
        model().setTransferState (c.state);
        model().fetchingPatches_ = true;
        model().failedPatchRequests_ = c.failed;
        model().needsFactoryInit_ = c.uninitialised;
        model().lastPatchNumber_ = c.lastPatch;
        model().stopTimer (PlayModel::eUploadTimer);
        rig.link.status.dawSuspendActiveSense (true);
        model().requestPatch (3, nullptr, {}, {}, {}, {});
        ASSERT_EQ (rig.link.channel.getQueueSize(), 1);

        model().handleTimedRefresh();

        EXPECT_EQ (rig.link.channel.getQueueSize(), c.acts ? 0 : 1);
        EXPECT_EQ (seen().closedAlerts, c.acts ? 1 : 0);
        EXPECT_EQ (rig.link.status.isActiveSenseSuspended(), ! c.acts);

        if (c.acts)
        {
            EXPECT_EQ (model().failedPatchRequests_, 0);
            EXPECT_FALSE (model().needsFactoryInit_) << "consumed whether or not the reset runs";
        }

        EXPECT_EQ (model().isTimerRunning (PlayModel::eUploadTimer), c.resets);

        // Only a plain ending is checked for eTransferDone. After a reset the state belongs to the
        // upload still to come.
        if (c.acts && ! c.resets)
        {
            EXPECT_EQ (model().getTransferState(), eTransferDone);
            EXPECT_FALSE (model().fetchingPatches_);
        }

        // Rows that do not act keep their request queued. It has to go, or the next row would
        // start with two and fail its assertion on a queue size of 1.
        rig.link.channel.abandonQueue();
    }

    model().stopTimer (PlayModel::eUploadTimer);
}

//==============================================================================
TEST_F (PlayModelTimersTest, QueuedChangesFoldIntoOneSelection)
{
    selectHardwareList (100);
    ASSERT_EQ (library().getCurrentPatchIndex (&model()), 100);
    kvtest::ChangeCounter current { model().currentPatchBroadcaster };

    // Starting at slot 100, three steps of 1 add up to 103. The slots in between are never loaded,
    // so there is a single "Loaded" text.
    queue ({ { eStepPatch, 0, 1 }, { eStepPatch, 0, 1 }, { eStepPatch, 0, 1 } });
    model().handleTimedRefresh();

    EXPECT_EQ (model().currentPatch_.load(), &rig.hw (103));
    EXPECT_EQ (loadedTexts(), juce::StringArray ("Loaded Hw 103 in 0:00 MM:SS")) << "a burst of steps costs one selection";
    EXPECT_TRUE (model().takePatchChanges().isEmpty());
    EXPECT_FALSE (model().processingPatchChanges_);
    // Change messages are delivered through the message loop, so the count is read only after they
    // have been dispatched.
    kvtest::dispatchPending();
    EXPECT_GE (current.count, 1);

    // Another list is never made current: the working patch is selected instead.
    seen().clearSeen();
    // List code 6 is not the hardware list's 5, so index 12 is not used: slot 239 becomes current
    // and the client's list type stays as it was.
    queue ({ { eSelectListType, 6, 0 }, { eSelectPatchIndex, 0, 12 } });
    model().handleTimedRefresh();
    EXPECT_EQ (model().currentPatch_.load(), &rig.hw (239));
    EXPECT_EQ (library().getCurrentPatchListType (&model()), eStompelList);
    EXPECT_EQ (loadedTexts(), juce::StringArray ("Loaded Hw 239 in 0:00 MM:SS"));

    // An empty slot settles on the nearest occupied one.
    ASSERT_TRUE (library().getStompelList().removePatchFromSlot (50));
    // Slots 49 and 51 are equally near to the empty slot 50; the lower one wins.
    queue ({ PatchChangeQueueItem { eSelectPatchIndex, 0, 50 } });
    model().handleTimedRefresh();
    EXPECT_EQ (model().currentPatch_.load(), &rig.hw (49));
}

TEST_F (PlayModelTimersTest, AQueueOfUnknownItemsSelectsNothingButStillTellsTheCurrentPatch)
{
    selectHardwareList (10);
    kvtest::ChangeCounter current { model().currentPatchBroadcaster };

    // Type 9 matches no known change. The pass still takes the item out of the queue and sends
    // exactly one change message, but leaves currentPatch_ null.
    queue ({ PatchChangeQueueItem { 9, 1, 1 } });
    model().handleTimedRefresh();

    EXPECT_EQ (model().currentPatch_.load(), nullptr);
    EXPECT_TRUE (model().takePatchChanges().isEmpty());
    kvtest::dispatchPending();
    EXPECT_EQ (current.count, 1);
}

TEST_F (PlayModelTimersTest, UnsavedChangesDoNotStopPatchChangesWithoutAHandlerToAsk)
{
    selectHardwareList (10);
    auto& edited = rig.hw (10);
    model().currentPatch_ = &edited;
    edited.setUnsavedChanges (true);
    ASSERT_TRUE (edited.hasAnyUnsavedChanges());

    // Two rounds are needed to prove the guard was cleared: had the first left
    // processingPatchChanges_ set, the second item would stay in the queue and slot 12 would not
    // be selected.
    for (int index : { 11, 12 })
    {
        queue ({ PatchChangeQueueItem { eSelectPatchIndex, 0, index } });
        model().handleTimedRefresh();

        EXPECT_EQ (model().currentPatch_.load(), &rig.hw (index));
        EXPECT_FALSE (model().processingPatchChanges_) << "the guard is never left set";
    }
}

TEST_F (PlayModelTimersTest, AChangeStepAlreadyRunningLeavesTheQueueToIt)
{
    selectHardwareList (10);
    // Stands in for a step that is still under way. A pass that finds this flag set must not take
    // the items, so the queued one is still there afterwards.
    model().processingPatchChanges_ = true;
    queue ({ PatchChangeQueueItem { eSelectPatchIndex, 0, 20 } });

    model().handleTimedRefresh();

    EXPECT_EQ (model().currentPatch_.load(), nullptr);
    EXPECT_EQ (model().takePatchChanges().size(), 1);
    model().processingPatchChanges_ = false;
}

TEST_F (PlayModelTimersTest, TheLibrarysSelectionsAreQueuedWithTheirListCode)
{
    // Master patches and factory list get F0 to F6 in this order, while the factory hardware list
    // gets them reversed, so a position in one list differs from that in the other.
    for (const auto* name : { "F0", "F1", "F2", "F3", "F4", "F5", "F6" })
    {
        auto patch = std::make_unique<Patch>();
        patch->setName (name);
        library().getMasterPatches().addPatch (patch);
        library().getFactoryList().addPatch (name, true);
    }

    // The factory hardware list names them in another order.
    for (const auto* name : { "F6", "F5", "F4", "F3", "F2", "F1", "F0" })
        library().getFactoryHardwareList().addPatch (name, true);

    // Position 5 of the reversed list is F1, which is at position 1 in the factory list. The queue
    // receives that translated position together with list code 2.
    model().addPatchToQueue (5, eFactoryHardwareList, false);
    EXPECT_EQ (model().takePatchChanges(), itemsOf ({ { eSelectListType, 2, 0 }, { eSelectPatchIndex, 0, 1 } }));
    EXPECT_TRUE (model().isUpdatePending());

    // Undoable: one transaction named after both patches, the change itself queued once.
    auto& history = library().getUndoManager();
    history.clearUndoHistory();
    // Nothing is current yet, hence "from empty" in the description. Performing the undoable
    // action must not queue the change a second time, so exactly two items are expected.
    model().addPatchToQueue (3, eStompelList, true);
    EXPECT_EQ (history.getUndoDescription(), "Hw 3 from empty");
    EXPECT_EQ (model().takePatchChanges(), itemsOf ({ { eSelectListType, 5, 0 }, { eSelectPatchIndex, 0, 3 } }));
    EXPECT_FALSE (library().recordingPatchChange_);

    rig.hw (8).setDisplayedName ("Lead");
    model().currentPatch_ = &rig.hw (8);
    model().addPatchToQueue (3, eStompelList, true);
    EXPECT_EQ (history.getUndoDescription(), "Hw 3 from Lead");
    model().cancelPendingUpdate();
}

TEST_F (PlayModelTimersTest, ASelectionWithItsListGoesIntoANearlyFullQueueWholeOrNotAtAll)
{
    // The changes the refresh pass has not taken yet leave room for one or both items.
    const auto capacity = static_cast<int> (PlayModel::kPatchChangeCapacity);
    model().comLogEnabled_ = true;
    // With the guard set, the refresh pass below leaves the queue alone but still reports dropped
    // changes, so both can be checked after one call.
    model().processingPatchChanges_ = true;

    for (const auto room : { 1, 2 })
    {
        SCOPED_TRACE (room);
        Items expected;

        for (int i = 0; i < capacity - room; ++i)
        {
            model().addPatchChange ({ eStepPatch, 0, 1 });
            expected.add ({ eStepPatch, 0, 1 });
        }

        // With room for one item neither of the pair may go in, since a list code without its
        // index would be half a selection. With room for two the pair just fits.
        model().addPatchToQueue (3, eStompelList, false);

        if (room == 2)
            expected.addArray (itemsOf ({ { eSelectListType, 5, 0 }, { eSelectPatchIndex, 0, 3 } }));

        // The log keeps growing over both rounds. Only lines added after this point count, or the
        // drop reported for the first round would be found again in the second.
        const auto told = model().getComLog().size();
        model().handleTimedRefresh();
        EXPECT_EQ (model().takePatchChanges(), expected);

        const auto lines = model().getComLog();
        const auto dropTold = std::any_of (lines.begin() + told, lines.end(), [] (const juce::String& line)
                                           { return line.endsWith ("2 patch changes dropped: too many came between two refresh passes"); });
        EXPECT_EQ (dropTold, room < 2) << lines.joinIntoString ("\n");
    }

    model().processingPatchChanges_ = false;
    model().cancelPendingUpdate();
}

//==============================================================================
TEST_F (PlayModelTimersTest, AnUploadQueuesTheWholeListBeforeTheFirstRecordLeaves)
{
    rig.connect();
    // List type, pending state and the 300 ms timer are set as a factory reset leaves them, so
    // firing the timer starts the upload without resetting any patch.
    model().setTransferListType (eStompelList);
    model().setTransferState (eFactoryResetPending);
    model().startTimer (PlayModel::eUploadTimer, 300);
    kvtest::ChangeCounter started { model().uploadStartedBroadcaster };
    kvtest::ChangeCounter finished { model().uploadFinishedBroadcaster };

    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eUploadTimer, 300));

    EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadTimer));
    EXPECT_EQ (model().getTransferState(), eUploading);
    // Each patch takes two records, data and name: 2 * 240 = 480 entries.
    EXPECT_EQ (rig.link.channel.getQueueSize(), 2 * kNumHardwarePatches);
    EXPECT_TRUE (table().writes().empty()) << "held until every record was queued";
    EXPECT_EQ (seen().alerts, juce::StringArray ("Stand by.. | Sending Hardware Patches to Controller... | Cancel | cancelPatchUpload | 240"));

    ASSERT_TRUE (rig.settle (20000));

    std::vector<int> expected;

    // Data and name alternate patch by patch: 0 and 256 for the first slot, 239 and 495 for the
    // last.
    for (int n = 0; n < kNumHardwarePatches; ++n)
    {
        expected.push_back (n);
        expected.push_back (PatchSysExNumber::nameOf (n));
    }

    EXPECT_EQ (table().writes(), expected);
    EXPECT_EQ (table().name (17), "Hw 17");
    EXPECT_TRUE (seen().statusTexts.contains ("Upload done."));
    EXPECT_TRUE (seen().statusTexts.contains ("Sent Patch: Hw 238 - time: 0:00"));
    // One progress step fewer than there are patches: 239 for 240.
    EXPECT_EQ (seen().alertProgress.size(), kNumHardwarePatches - 1);
    EXPECT_EQ (model().getTransferState(), eTransferDone);
    kvtest::dispatchPending();
    EXPECT_EQ (started.count, 1);
    EXPECT_EQ (finished.count, 1);
    EXPECT_TRUE (rig.peer->unexpected().empty());
}

TEST_F (PlayModelTimersTest, WithoutItsListAnUploadDoesNothing)
{
    model().setTransferListType (eSetList);   // no user set exists
    kvtest::ChangeCounter started { model().uploadStartedBroadcaster };
    model().startTimer (PlayModel::eUploadTimer, 300);

    // The timer's step still stops its timer, but without a list it returns before changing the
    // state, showing an alert or announcing a start.
    ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eUploadTimer, 300));

    EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadTimer));
    EXPECT_EQ (model().getTransferState(), eTransferIdle);
    EXPECT_TRUE (seen().alerts.isEmpty());
    kvtest::dispatchPending();
    EXPECT_EQ (started.count, 0);
}
