#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/KvMultiWriterQueue.h"
#include "support/Watchdog.h"

namespace
{
    /** An item that says who wrote it and how many that writer wrote before it. */
    struct Entry
    {
        int writer = -1;
        int index = -1;
    };

    /** Takes items until `count` have come, on the calling thread, while writers append. */
    template <typename Queue>
    std::vector<Entry> readAll (Queue& queue, size_t count)
    {
        std::vector<Entry> read;
        read.reserve (count);

        while (read.size() < count)
        {
            Entry entry;

            if (queue.pop (entry))
                read.push_back (entry);
            else
                std::this_thread::yield();
        }

        return read;
    }

    /** Runs `write (writer)` for writers 0 to count - 1, each on a thread of its own. */
    std::vector<std::thread> startWriters (int count, const std::function<void (int)>& write)
    {
        std::vector<std::thread> writers;

        for (int w = 0; w < count; ++w)
            writers.emplace_back (write, w);

        return writers;
    }

    /** Appends until it fits: a test writer waits for the reader, which the program's never do. */
    template <typename Queue>
    void pushSurely (Queue& queue, const Entry& entry)
    {
        while (! queue.push (entry))
            std::this_thread::yield();
    }
}

TEST (KvMultiWriterQueue, ItemsComeOutOldestFirstLapAfterLapAndAFullQueueRefusesTheNewest)
{
    KvMultiWriterQueue<int, 4> queue;
    int item = 0;
    EXPECT_TRUE (queue.isEmpty());
    EXPECT_FALSE (queue.pop (item));

    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE (queue.push (i));

    EXPECT_FALSE (queue.push (5)) << "four fit";
    ASSERT_TRUE (queue.pop (item));
    EXPECT_EQ (item, 1);
    EXPECT_TRUE (queue.push (5)) << "the freed cell takes the next";

    for (int expected = 2; expected <= 5; ++expected)
    {
        ASSERT_TRUE (queue.pop (item));
        EXPECT_EQ (item, expected);
    }

    EXPECT_TRUE (queue.isEmpty());

    // Many laps round the cells, at every fill level up to full.
    int next = 6, expected = 6;

    for (int lap = 0; lap < 100; ++lap)
    {
        const auto fill = 1 + lap % 4;

        for (int i = 0; i < fill; ++i)
            ASSERT_TRUE (queue.push (next++));

        for (int i = 0; i < fill; ++i)
        {
            ASSERT_TRUE (queue.pop (item));
            ASSERT_EQ (item, expected++);
        }

        ASSERT_TRUE (queue.isEmpty());
    }
}

TEST (KvMultiWriterQueue, WritersOnSeveralThreadsLoseNothingAndEachOnesItemsKeepTheirOrder)
{
    constexpr int kWriters = 3, kEach = 20000;
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "three writers and a reader");

    // Small, so that the writers meet each other and a full queue all the time.
    KvMultiWriterQueue<Entry, 16> queue;
    auto writers = startWriters (kWriters, [&queue] (int w)
    {
        for (int i = 0; i < kEach; ++i)
            pushSurely (queue, { w, i });
    });

    const auto read = readAll (queue, kWriters * kEach);

    for (auto& writer : writers)
        writer.join();

    std::vector<int> nextOf (kWriters, 0);

    for (const auto& entry : read)
    {
        ASSERT_TRUE (entry.writer >= 0 && entry.writer < kWriters);
        ASSERT_EQ (entry.index, nextOf[static_cast<size_t> (entry.writer)]++) << "writer " << entry.writer;
    }

    Entry extra;
    EXPECT_FALSE (queue.pop (extra));
}

TEST (KvMultiWriterQueue, AppendsThatFollowOneAnotherOnDifferentThreadsAreReadInThatOrder)
{
    // Two writers take turns, each appending once and then handing the turn to the other, as the
    // block thread's work moves between the message thread and an audio device's thread. The
    // reader takes meanwhile, as soon as an append has returned. Each thread sleeps until it is
    // woken for its step: one that spun or yielded waited out a busy machine's time slice at
    // nearly every step, 30 s for the run.
    constexpr int kTurns = 20000, kCapacity = 8;
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "two writers taking turns");

    KvMultiWriterQueue<Entry, kCapacity> queue;
    std::mutex lock;
    std::condition_variable stepped;
    int turn = 0, taken = 0;   // appends returned, items read

    const auto writer = [&] (int self)
    {
        for (int t = self; t < kTurns; t += 2)
        {
            {
                std::unique_lock l (lock);
                stepped.wait (l, [&] { return turn < 0 || (turn == t && t - taken < kCapacity); });

                if (turn < 0)
                    return;
            }

            const auto appended = queue.push ({ self, t });

            {
                const std::lock_guard l (lock);
                turn = appended ? t + 1 : -1;
            }

            stepped.notify_all();

            if (! appended)
                return;
        }
    };

    std::thread even (writer, 0), odd (writer, 1);
    std::vector<Entry> read;

    for (int n = 0; n < kTurns; ++n)
    {
        {
            std::unique_lock l (lock);
            stepped.wait (l, [&] { return turn > n || turn < 0; });

            if (turn < 0)
                break;
        }

        Entry entry;

        if (! queue.pop (entry))
            break;

        read.push_back (entry);

        {
            const std::lock_guard l (lock);
            ++taken;
        }

        stepped.notify_all();
    }

    {
        // Ends a writer still waiting when the reader stopped early.
        const std::lock_guard l (lock);
        turn = -1;
    }

    stepped.notify_all();
    even.join();
    odd.join();

    ASSERT_EQ (read.size(), static_cast<size_t> (kTurns)) << "an append with a free cell failed, or a read missed an append that had returned";

    for (int t = 0; t < kTurns; ++t)
        ASSERT_EQ (read[static_cast<size_t> (t)].index, t);
}

TEST (KvMultiWriterQueue, AGroupGoesInWholeOrNotAtAll)
{
    KvMultiWriterQueue<int, 4> queue;
    int item = 0;
    const int group[] { 2, 3, 4, 5, 6 };

    EXPECT_TRUE (queue.pushAll (group, 0));
    EXPECT_FALSE (queue.pushAll (group, 5)) << "more than the queue holds";
    EXPECT_TRUE (queue.push (1));
    EXPECT_FALSE (queue.pushAll (group, 4)) << "three cells are free: none of four is taken";
    EXPECT_TRUE (queue.pushAll (group, 3));
    EXPECT_FALSE (queue.pushAll (group + 3, 1));

    for (int expected = 1; expected <= 2; ++expected)
    {
        ASSERT_TRUE (queue.pop (item));
        EXPECT_EQ (item, expected);
    }

    // Round the end of the cells.
    EXPECT_TRUE (queue.pushAll (group + 3, 2));

    for (int expected = 3; expected <= 6; ++expected)
    {
        ASSERT_TRUE (queue.pop (item));
        EXPECT_EQ (item, expected);
    }

    EXPECT_TRUE (queue.isEmpty());
}

TEST (KvMultiWriterQueue, GroupsFromSeveralThreadsArriveWholeAndTogether)
{
    // Each writer appends groups of one to three items. The reader notes for each item whether a
    // read found nothing just before it: within a group, none may.
    constexpr int kWriters = 3, kGroups = 10000;
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "three writers of groups and a reader");

    KvMultiWriterQueue<Entry, 16> queue;
    size_t total = 0;

    for (int g = 0; g < kGroups; ++g)
        total += static_cast<size_t> (kWriters * (1 + g % 3));

    auto writers = startWriters (kWriters, [&queue] (int w)
    {
        for (int g = 0, index = 0; g < kGroups; ++g)
        {
            const auto size = 1 + g % 3;
            Entry group[3];

            for (int i = 0; i < size; ++i)
                group[i] = { w, index++ };

            while (! queue.pushAll (group, static_cast<size_t> (size)))
                std::this_thread::yield();
        }
    });

    std::vector<std::pair<Entry, bool>> read;
    read.reserve (total);
    bool waited = false;

    while (read.size() < total)
    {
        Entry entry;

        if (queue.pop (entry))
        {
            read.emplace_back (entry, std::exchange (waited, false));
        }
        else
        {
            waited = true;
            std::this_thread::yield();
        }
    }

    for (auto& writer : writers)
        writer.join();

    std::vector<int> nextOf (kWriters, 0), groupOf (kWriters, 0), leftOf (kWriters, 0);

    for (size_t n = 0; n < read.size(); ++n)
    {
        const auto& [entry, afterAWait] = read[n];
        ASSERT_TRUE (entry.writer >= 0 && entry.writer < kWriters);
        const auto w = static_cast<size_t> (entry.writer);
        ASSERT_EQ (entry.index, nextOf[w]++) << "writer " << w;

        if (leftOf[w] == 0)
        {
            leftOf[w] = groupOf[w]++ % 3;   // the group's items after this one
            continue;
        }

        ASSERT_EQ (read[n - 1].first.writer, entry.writer) << "item " << n << " is parted from its group";
        ASSERT_FALSE (afterAWait) << "item " << n << " came after its group's first";
        --leftOf[w];
    }
}
