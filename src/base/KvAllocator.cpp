#include "base/KvAllocator.h"

#include <cstdlib>
#include <limits>

#include <malloc.h>

namespace
{
    // A request the per-thread caches never serve and that is far below the size the allocator
    // maps on its own: it sorts the unsorted blocks first, at most this many per request (the C
    // library's own bound, less a margin).
    constexpr size_t kSortingRequestBytes = 64 * 1024;
    constexpr size_t kBlocksSortedPerRequest = 8000;

    // The size of a heap of the threads' arenas on this platform (the C library's HEAP_MAX_SIZE):
    // a top pad as large keeps a free from unmapping a heap whole.
    constexpr int kThreadHeapBytes = 64 * 1024 * 1024;

    // The most the allocator's own threshold rises to, as it does once larger blocks come and go
    // (setting the others stops it from moving).
    constexpr int kMappedBlockBytes = kThreadHeapBytes / 2;
}

void KvAllocator::configure() noexcept
{
    mallopt (M_MXFAST, 0);

    // One arena for every thread. A thread's own arena never gives back the top of its heap, not
    // even to malloc_trim: a list copied on the library's thread and let go of there stayed with
    // the process as a whole list after every other save. The threads' caches still serve the
    // small requests without the arena's lock.
    mallopt (M_ARENA_MAX, 1);

    // No free shrinks the top of a heap, nor unmaps a thread's heap whole (an unmapping has the
    // other processors drop what they cached of the mappings).
    mallopt (M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt (M_TOP_PAD, kThreadHeapBytes);
    mallopt (M_MMAP_THRESHOLD, kMappedBlockBytes);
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
