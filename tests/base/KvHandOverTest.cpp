/*
 * Checks how requests to KvAsyncUpdater and KvChangeBroadcaster get from another thread to the
 * message thread. A request made elsewhere only leaves its object waiting;
 * KvHandOver::deliverPending() and then a dispatch of the message loop bring the call. The tests
 * therefore ask, deliver, dispatch and count, in that order. Others destroy or cancel objects
 * while they wait, or let a second thread keep asking during deliveries and cancels.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/KvHandOver.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/Watchdog.h"

namespace
{
    // The count is a plain int because the tests dispatch the updates on the same thread that
    // reads it.
    struct CountingUpdater : KvAsyncUpdater
    {
        // Cancels while the object is still whole: once this destructor has finished, a call of
        // handleAsyncUpdate() could no longer reach this class.
        ~CountingUpdater() override         { cancelPendingUpdate(); }
        void handleAsyncUpdate() override   { ++updates; }
        int updates = 0;
    };

    // Returns only after the join, so the requests made by the work are complete when the test
    // goes on.
    void onOtherThread (const std::function<void()>& work)
    {
        std::thread thread (work);
        thread.join();
    }
}

TEST (KvHandOver, RequestsFromAnotherThreadWaitForTheDeliveryAndMakeOneUpdate)
{
    CountingUpdater updater;
    KvChangeBroadcaster broadcaster;
    kvtest::ChangeCounter listener (broadcaster);
    // Starting at -1, a count that was never taken cannot pass for the 0 expected below.
    int allocations = -1, locks = -1;

    onOtherThread ([&]
    {
        // Both counters start inside the thread's work, so what it took to create the thread is
        // not counted.
        const kvtest::ScopedAllocationCounter allocationCount;
        const kvtest::ScopedLockCounter lockCount;

        for (int i = 0; i < 3; ++i)
        {
            updater.triggerAsyncUpdate();
            broadcaster.sendChangeMessage();
        }

        allocations = allocationCount.count();
        locks = lockCount.count();
    });

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    EXPECT_TRUE (updater.isUpdatePending());
    EXPECT_TRUE (KvHandOver::anyPending());

    kvtest::dispatchPending();
    EXPECT_EQ (updater.updates, 0) << "nothing was posted";
    EXPECT_EQ (listener.count, 0);

    KvHandOver::deliverPending();
    EXPECT_FALSE (KvHandOver::anyPending());
    kvtest::dispatchPending();
    // Three requests for each object have become one call.
    EXPECT_EQ (updater.updates, 1);
    EXPECT_EQ (listener.count, 1);

    // On the message thread both are the framework's own.
    updater.triggerAsyncUpdate();
    broadcaster.sendChangeMessage();
    EXPECT_FALSE (KvHandOver::anyPending());
    kvtest::dispatchPending();
    EXPECT_EQ (updater.updates, 2);
    EXPECT_EQ (listener.count, 2);
}

TEST (KvHandOver, AnObjectThatGoesOrCancelsLeavesTheOthersWaiting)
{
    auto first = std::make_unique<CountingUpdater>();
    auto middle = std::make_unique<CountingUpdater>();
    auto last = std::make_unique<CountingUpdater>();
    CountingUpdater cancelled;

    onOtherThread ([&]
    {
        for (auto* u : { first.get(), middle.get(), last.get(), &cancelled })
            u->triggerAsyncUpdate();
    });

    // Out of the middle of the list, at its head and by cancelling.
    middle.reset();
    cancelled.cancelPendingUpdate();
    EXPECT_FALSE (cancelled.isUpdatePending());
    // Asked for and withdrawn on the same other thread before a delivery, so the count must stay
    // 0.
    onOtherThread ([&] { cancelled.triggerAsyncUpdate(); cancelled.cancelPendingUpdate(); });

    KvHandOver::deliverPending();
    kvtest::dispatchPending();
    EXPECT_EQ (first->updates, 1);
    EXPECT_EQ (last->updates, 1);
    EXPECT_EQ (cancelled.updates, 0);

    // A request after a delivery waits again.
    onOtherThread ([&] { first->triggerAsyncUpdate(); });
    last.reset();
    // This one goes while its request waits. Its destructor has to take it off the list, or the
    // next delivery would reach a destroyed object.
    first.reset();
    EXPECT_FALSE (KvHandOver::anyPending());
}

TEST (KvHandOver, ARequestingThreadRunsWhileTheMessageThreadDeliversAndDestroys)
{
    // Objects come and go on the message thread while another thread keeps asking for updates of
    // the ones that stay; every request that was made is delivered once the thread stops.
    constexpr int kKept = 8;
    // Filled before the requester starts and left unchanged until it is joined, so both threads
    // may read it without a lock.
    std::vector<std::unique_ptr<CountingUpdater>> kept;

    for (int i = 0; i < kKept; ++i)
        kept.push_back (std::make_unique<CountingUpdater>());

    std::atomic<bool> stop { false };
    std::thread requester ([&]
    {
        while (! stop.load())
            for (auto& u : kept)
                u->triggerAsyncUpdate();
    });

    for (int round = 0; round < 200; ++round)
    {
        std::vector<std::unique_ptr<KvChangeBroadcaster>> passing (4);

        for (auto& b : passing)
            b = std::make_unique<KvChangeBroadcaster>();

        onOtherThread ([&] { for (auto& b : passing) b->sendChangeMessage(); });
        // Destroys one of four waiting broadcasters, at index 0, 1, 2 and 3 in turn, so removal is
        // tried at changing places in the list. The other three are delivered before they go at
        // the end of the round.
        passing.erase (passing.begin() + round % 4);
        KvHandOver::deliverPending();
        kvtest::dispatchPending();
    }

    stop = true;
    requester.join();
    KvHandOver::deliverPending();
    kvtest::dispatchPending();

    // How many requests merge depends on timing, so only the lower bound is certain.
    for (auto& u : kept)
        EXPECT_GT (u->updates, 0);

    EXPECT_FALSE (KvHandOver::anyPending());
}

TEST (KvHandOver, CancelsAndDeliveriesRacingAnotherThreadsRequestsKeepTheWaitingListWhole)
{
    // A request that a cancel overtakes between its two steps once linked its object into the
    // list twice, a cycle the next delivery walked for ever under the hand-over lock.
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "KvHandOver's cancel and delivery race");
    constexpr int kUpdaters = 4;
    std::array<CountingUpdater, kUpdaters> updaters;
    std::atomic<bool> stop { false };

    std::thread requester ([&]
    {
        while (! stop.load())
            for (auto& u : updaters)
                u.triggerAsyncUpdate();
    });

    for (int round = 0; round < 100000; ++round)
    {
        updaters[static_cast<size_t> (round % kUpdaters)].cancelPendingUpdate();

        // 7 and 4 share no factor, so deliveries follow the cancel of each updater in turn: rounds
        // 0, 7, 14 and 21 come after updaters 0, 3, 2 and 1.
        if (round % 7 == 0)
            KvHandOver::deliverPending();
    }

    stop = true;
    requester.join();

    // Whatever is left is cancelled, and a new request is delivered once, for every object.
    for (auto& u : updaters)
        u.cancelPendingUpdate();

    KvHandOver::deliverPending();
    EXPECT_FALSE (KvHandOver::anyPending());
    kvtest::dispatchPending();

    // The counts so far are taken as a base, so that the check below asks for exactly one more
    // update.
    std::array<int, kUpdaters> before {};

    for (size_t i = 0; i < before.size(); ++i)
        before[i] = updaters[i].updates;

    // Two requests for each object, which must still join into one update after all the racing.
    onOtherThread ([&] { for (auto& u : updaters) { u.triggerAsyncUpdate(); u.triggerAsyncUpdate(); } });
    KvHandOver::deliverPending();
    kvtest::dispatchPending();

    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ (updaters[i].updates, before[i] + 1) << "object " << i;

    EXPECT_FALSE (KvHandOver::anyPending());
}

TEST (KvHandOver, AnObjectWithNothingWaitingCancelsAndGoesWithoutTheLock)
{
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    // Its last request delivered, nothing of it waits any more.
    auto updater = std::make_unique<CountingUpdater>();
    // Sends the object through the whole way once, so that the cancel below meets one that has
    // waited before and not a fresh one.
    onOtherThread ([&] { updater->triggerAsyncUpdate(); });
    KvHandOver::deliverPending();
    kvtest::dispatchPending();
    ASSERT_EQ (updater->updates, 1);

    // Started after the delivery, so that only the cancel and the destructor, which cancels again,
    // are measured.
    const kvtest::ScopedLockCounter counter;
    updater->cancelPendingUpdate();
    updater.reset();
    EXPECT_EQ (counter.count(), 0);
}
