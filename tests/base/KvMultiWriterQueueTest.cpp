#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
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
    std::vector<std::thread> writers;

    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back ([&queue, w]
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
    // reader takes meanwhile.
    constexpr int kTurns = 20000;
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "two writers taking turns");

    KvMultiWriterQueue<Entry, 8> queue;
    std::atomic<int> turn { 0 };

    const auto writer = [&] (int self)
    {
        for (int t = self; t < kTurns; t += 2)
        {
            while (turn.load (std::memory_order_acquire) != t)
                std::this_thread::yield();

            pushSurely (queue, { self, t });
            turn.store (t + 1, std::memory_order_release);
        }
    };

    std::thread even (writer, 0), odd (writer, 1);
    const auto read = readAll (queue, kTurns);
    even.join();
    odd.join();

    for (int t = 0; t < kTurns; ++t)
        ASSERT_EQ (read[static_cast<size_t> (t)].index, t);
}
