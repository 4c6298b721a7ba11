#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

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

// The test binary's allocator is configured as the program's (TestMain).
TEST (KvAllocator, AFreeGivesNoMemoryBackToTheSystemAndAReturnOfPagesDoes)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime has an allocator of its own";
   #endif

    // Small blocks made on another thread, as the master list's copy is, freed here in the order
    // made, as the tree releaser frees a tree: a small library's list, and a large one's.
    for (const size_t count : { 200'000u, 1'500'000u })
    {
        SCOPED_TRACE (std::to_string (count) + " blocks");
        std::vector<void*> blocks (count);
        size_t made = 0;

        std::thread ([&]
        {
            for (size_t i = 0; i < blocks.size(); ++i)
            {
                const auto size = 48 + (i * 7919) % 64;
                blocks[i] = std::malloc (size);
                made += size;
            }
        }).join();

        const auto held = mallinfo2().arena;
        const auto resident = residentBytes();

        for (auto*& block : blocks)
            std::free (std::exchange (block, nullptr));

        // The heap stays with the process: shrinking or unmapping it took the freeing thread
        // milliseconds on a loaded machine.
        EXPECT_GE (mallinfo2().arena, held) << "the frees gave memory back to the system";

        // All of it, the top of the heap included, where the last blocks made were.
        KvAllocator::returnFreedPages();
        EXPECT_LT (residentBytes() + made / 2, resident) << "the return gave too little back";
    }
}
