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

    // Small blocks made on another thread, in an arena of its own, over more than one of its heaps,
    // as the master list's copy is; freed here in the order made, as the tree releaser frees a tree.
    std::vector<void*> blocks (1'500'000);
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

    // Its heaps stay with the process, emptied ones too: unmapping one took the freeing thread
    // milliseconds on a loaded machine.
    EXPECT_GE (mallinfo2().arena, held) << "the frees gave memory back to the system";

    KvAllocator::returnFreedPages();
    EXPECT_LT (residentBytes() + made / 2, resident) << "the return gave too little back";
}
