#include "base/KvAllocator.h"

#include <cstdlib>

#include <malloc.h>

namespace
{
    // A request the per-thread caches never serve and that is far below the size the allocator
    // maps on its own: it sorts the unsorted blocks first, at most this many per request (the C
    // library's own bound, less a margin).
    constexpr size_t kSortingRequestBytes = 64 * 1024;
    constexpr size_t kBlocksSortedPerRequest = 8000;
}

void KvAllocator::configure() noexcept
{
    mallopt (M_MXFAST, 0);
}

void KvAllocator::sortFreedBlocks (size_t blocksFreed) noexcept
{
    for (size_t sorted = 0;; sorted += kBlocksSortedPerRequest)
    {
        // Through a volatile pointer: a request freed unused may otherwise be left out whole.
        void* volatile block = std::malloc (kSortingRequestBytes);
        std::free (block);

        if (sorted + kBlocksSortedPerRequest >= blocksFreed)
            break;
    }
}

void KvAllocator::returnFreedPages() noexcept
{
    malloc_trim (0);
}
