#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/KvAllocator.h"

namespace
{
    /** The process's resident set now, in bytes. */
    size_t residentBytes()
    {
        std::ifstream status ("/proc/self/status");

        for (std::string line; std::getline (status, line);)
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::stoul (line.substr (6)) * 1024;

        return 0;
    }
}

// The test binary's allocator is configured as the program's (TestMain), and its allocation
// functions are the program's allocator's (AllocationCounter).
TEST (KvAllocator, AFreeGivesNoMemoryBackToTheSystemAndAReturnOfPagesDoes)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime has an allocator of its own";
   #endif

    // Small blocks freed here in the order made, as the tree releaser frees a tree: a small
    // library's list, and a large one's; made here, from the C library, and made on another
    // thread in a region, as the master list's copy is.
    for (const auto inARegion : { false, true })
    {
        for (const size_t count : { 200'000u, 1'500'000u })
        {
            SCOPED_TRACE (std::to_string (count) + (inARegion ? " blocks made in a region" : " blocks made here"));
            std::vector<void*> blocks (count);
            size_t made = 0;

            const auto make = [&]
            {
                const KvAllocator::ScopedRegion region;

                for (size_t i = 0; i < blocks.size(); ++i)
                {
                    const auto size = 48 + (i * 7919) % 64;
                    blocks[i] = inARegion ? KvAllocator::allocate (size) : std::malloc (size);
                    std::memset (blocks[i], 1, size);
                    made += size;
                }
            };

            if (inARegion)
                std::thread (make).join();
            else
                make();

            const auto held = mallinfo2().arena + KvAllocator::regionBytesHeld();
            const auto resident = residentBytes();

            for (auto*& block : blocks)
                KvAllocator::deallocate (std::exchange (block, nullptr));

            // The memory stays with the process: shrinking or unmapping a heap took the freeing
            // thread milliseconds on a loaded machine.
            EXPECT_GE (mallinfo2().arena + KvAllocator::regionBytesHeld(), held) << "the frees gave memory back to the system";

            // All of it, the top of the heap included, where the last blocks made were.
            KvAllocator::returnFreedPages();
            EXPECT_LT (residentBytes() + made / 2, resident) << "the return gave too little back";
        }
    }
}

// Blocks made in regions on two threads at once, freed on a third as they come, half of them
// kept beyond a return of pages: no chunk goes back while a block of it is held, and every
// chunk goes back once all its blocks are freed.
TEST (KvAllocator, ARegionsChunkGoesBackOnlyOnceEveryBlockMadeInItIsFreedOnWhicheverThread)
{
   #if defined (__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's builds make every block with the C library";
   #endif

    KvAllocator::returnFreedPages();
    const auto heldBefore = KvAllocator::regionBytesHeld();
    constexpr size_t kBlocksPerThread = 100'000;
    std::vector<unsigned char*> blocks[2];
    std::thread makers[2];

    for (size_t t = 0; t < 2; ++t)
    {
        makers[t] = std::thread ([&blocks, t]
        {
            const KvAllocator::ScopedRegion region;

            for (size_t i = 0; i < kBlocksPerThread; ++i)
            {
                const auto size = 16 + (i * 7919) % 200;
                auto* block = static_cast<unsigned char*> (KvAllocator::allocate (size));
                std::fill (block, block + size, static_cast<unsigned char> (1 + (i + t) % 250));
                blocks[t].push_back (block);
            }
        });
    }

    for (auto& maker : makers)
        maker.join();

    EXPECT_GE (KvAllocator::regionBytesHeld(), heldBefore + 2 * kBlocksPerThread * 16) << "the blocks were not made in regions";

    // Every other block freed, on this thread and on another at once: each chunk still holds some.
    std::thread otherFreer ([&blocks]
    {
        for (size_t i = 0; i < kBlocksPerThread; i += 2)
            KvAllocator::deallocate (std::exchange (blocks[1][i], nullptr));
    });

    for (size_t i = 0; i < kBlocksPerThread; i += 2)
        KvAllocator::deallocate (std::exchange (blocks[0][i], nullptr));

    otherFreer.join();
    KvAllocator::returnFreedPages();

    for (size_t t = 0; t < 2; ++t)
    {
        for (size_t i = 1; i < kBlocksPerThread; i += 2)
        {
            const auto size = 16 + (i * 7919) % 200;
            const auto expected = static_cast<unsigned char> (1 + (i + t) % 250);
            ASSERT_TRUE (std::all_of (blocks[t][i], blocks[t][i] + size, [expected] (unsigned char c) { return c == expected; }))
                << "block " << i << " of thread " << t << " lost its contents while held";
        }
    }

    for (auto& made : blocks)
        for (auto*& block : made)
            KvAllocator::deallocate (std::exchange (block, nullptr));

    KvAllocator::returnFreedPages();
    EXPECT_LE (KvAllocator::regionBytesHeld(), heldBefore) << "a chunk whose blocks were all freed stayed";
}

// The message thread frees the list's copy while the save's threads allocate: a free of a block
// made in a region takes no lock of the C library's, held however long by another thread. The C
// library's statistics are printed with each arena held in turn; printed into a pipe with room
// for the first line only, they hold this thread's arena until the pipe is read.
TEST (KvAllocator, ABlockMadeInARegionIsFreedWhileAnotherThreadHoldsTheCLibrarysAllocator)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime has an allocator of its own";
   #endif

    std::vector<void*> blocks (10'000);
    std::thread ([&blocks]
    {
        const KvAllocator::ScopedRegion region;

        for (auto& block : blocks)
            block = KvAllocator::allocate (64);
    }).join();

    // Blocks of this thread's arena, to be freed on another thread while it is held.
    std::vector<void*> arenaBlocks (100);

    for (auto& block : arenaBlocks)
        block = std::malloc (64);

    int pipeEnds[2] = { -1, -1 };
    ASSERT_EQ (pipe2 (pipeEnds, O_CLOEXEC), 0);
    const auto capacity = fcntl (pipeEnds[1], F_GETPIPE_SZ);
    ASSERT_GT (capacity, 64);

    // Filled but for the first line the statistics print ("Arena 0:\n") and a little.
    {
        fcntl (pipeEnds[1], F_SETFL, O_NONBLOCK);
        const std::vector<char> filling (static_cast<size_t> (capacity) - 16, 'x');
        ASSERT_EQ (write (pipeEnds[1], filling.data(), filling.size()), static_cast<ssize_t> (filling.size()));
        fcntl (pipeEnds[1], F_SETFL, 0);
    }

    const auto bytesWaiting = [&pipeEnds]
    {
        int waiting = 0;
        ioctl (pipeEnds[0], FIONREAD, &waiting);
        return waiting;
    };

    // The threads are made first: making one allocates on this thread.
    std::atomic<bool> freeNow { false }, arenaFreeing { false }, arenaFreed { false }, regionFreed { false };
    std::atomic<bool> readNow { false }, printed { false };
    std::thread arenaFreer ([&]
    {
        while (! freeNow.load())
            std::this_thread::yield();

        arenaFreeing = true;

        for (auto* block : arenaBlocks)
            std::free (block);

        arenaFreed = true;
    });

    std::thread regionFreer ([&]
    {
        while (! freeNow.load() || ! arenaFreeing.load())
            std::this_thread::yield();

        for (auto*& block : blocks)
            KvAllocator::deallocate (std::exchange (block, nullptr));

        regionFreed = true;
    });

    // Reads until the statistics are printed whole.
    std::thread reader ([&]
    {
        while (! readNow.load())
            std::this_thread::yield();

        fcntl (pipeEnds[0], F_SETFL, O_NONBLOCK);
        char sink[4096];

        while (! printed.load() || bytesWaiting() > 0)
            if (read (pipeEnds[0], sink, sizeof (sink)) <= 0)
                std::this_thread::yield();
    });

    std::atomic<bool> printNow { false };
    std::thread holder ([&printNow]
    {
        while (! printNow.load())
            std::this_thread::yield();

        malloc_stats();
    });

    const auto filled = bytesWaiting();
    std::fflush (stderr);
    const auto savedError = dup (2);
    dup2 (pipeEnds[1], 2);
    printNow = true;

    // The first line is in: the arena is held, and the next line waits for room.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         bytesWaiting() == filled && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();

    const auto held = bytesWaiting() > filled;
    freeNow = true;

    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         ! regionFreed.load() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();

    // Read only now: the region's blocks went while the arena was held, as its freer still waits.
    const auto regionDone = regionFreed.load(), arenaDone = arenaFreed.load();
    readNow = true;
    holder.join();
    printed = true;
    reader.join();
    arenaFreer.join();
    regionFreer.join();
    dup2 (savedError, 2);
    close (savedError);
    close (pipeEnds[0]);
    close (pipeEnds[1]);

    ASSERT_TRUE (held) << "the statistics never held the arena";
    EXPECT_TRUE (regionDone) << "the region's blocks were not freed within 20 s while the arena was held";
    EXPECT_FALSE (arenaDone) << "the arena's own blocks were freed while it was held: the arena was not held";
}
