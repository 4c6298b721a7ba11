#include "base/KvAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <malloc.h>
#include <sys/mman.h>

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

    //==============================================================================
    // The Regions' memory: addresses taken once, pages only where blocks were made. A chunk is
    // small enough that a block kept for good holds little, large enough that a save takes the
    // chunks' lock a few hundred times.
    constexpr size_t kChunkBytes = 256 * 1024;
    constexpr size_t kChunks = 16384;                      // 4 GB of addresses
    constexpr size_t kRegionBytes = kChunkBytes * kChunks;
    constexpr size_t kLargestRegionBlock = 16 * 1024;      // larger ones are rare, and the arena's
    constexpr size_t kBlockAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    constexpr size_t kNoChunk = std::numeric_limits<size_t>::max();

    // A chunk's blocks not yet freed, plus kOpen while its Region may still make more in it: it
    // reaches 0 once, when the last of both goes, and is not touched again until it is taken anew.
    constexpr std::int64_t kOpen = std::int64_t { 1 } << 40;

    struct Chunks
    {
        std::atomic<char*> base { nullptr };
        std::atomic<std::int64_t> live[kChunks] {};

        // Only the threads that open Regions, and the return of pages, take them: never a free.
        // givingBack is taken first (KvLockOrder.h).
        std::mutex givingBack, lock;
        bool returning[kChunks] {};             // under givingBack: empty, its pages being dropped
        bool triedToMap = false;                // under lock
        bool taken[kChunks] {};                 // under lock
        std::uint32_t spare[kChunks] {};        // under lock: given back, to be taken first
        size_t spareCount = 0, everTaken = 0;   // under lock
        std::atomic<size_t> held { 0 };
        std::atomic<bool> unmapped { false };   // once the mapping failed: no chunk, no lock

        char* at (size_t chunk) const noexcept  { return base.load (std::memory_order_relaxed) + chunk * kChunkBytes; }

        size_t take() noexcept
        {
            if (unmapped.load (std::memory_order_relaxed))
                return kNoChunk;

            const std::lock_guard<std::mutex> locked (lock);

            if (! triedToMap)
            {
                triedToMap = true;

                // Written only as blocks are made; where the system holds back memory for every
                // mapping, this one fails and every block comes from the C library.
                if (auto* mapped = mmap (nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0); mapped != MAP_FAILED)
                    base.store (static_cast<char*> (mapped), std::memory_order_release);
                else
                    unmapped.store (true, std::memory_order_relaxed);
            }

            size_t chunk = kNoChunk;

            if (base.load (std::memory_order_relaxed) == nullptr)
                return kNoChunk;

            if (spareCount > 0)
                chunk = spare[--spareCount];
            else if (everTaken < kChunks)
                chunk = everTaken++;
            else
                return kNoChunk;

            taken[chunk] = true;
            live[chunk].store (kOpen, std::memory_order_relaxed);
            held.fetch_add (1, std::memory_order_relaxed);
            return chunk;
        }

        /** The chunks whose blocks were all freed go back to the system, and become spare.
            Neighbours go in one request: each has the other processors drop their cached
            mappings. The requests are made without the lock a Region takes for a chunk. With
            `orLeaveIt`, a giving back under way on another thread is not waited for: it, or the
            next, takes what is empty now. */
        void giveBackEmpty (bool orLeaveIt = false) noexcept
        {
            std::unique_lock<std::mutex> givingBackAlone (givingBack, std::defer_lock);

            if (! orLeaveIt)
                givingBackAlone.lock();
            else if (! givingBackAlone.try_lock())
                return;

            auto* const first = base.load (std::memory_order_acquire);

            if (first == nullptr)
                return;

            size_t count = 0;

            {
                const std::lock_guard<std::mutex> locked (lock);
                count = everTaken;

                // Acquire: every write to the blocks before their frees happens before the drop.
                for (size_t chunk = 0; chunk < count; ++chunk)
                {
                    if (taken[chunk] && live[chunk].load (std::memory_order_acquire) == 0)
                    {
                        taken[chunk] = false;
                        returning[chunk] = true;
                    }
                }
            }

            bool any = false;

            for (size_t chunk = 0; chunk < count;)
            {
                auto end = chunk;

                while (end < count && returning[end])
                    ++end;

                if (end > chunk)
                {
                    madvise (first + chunk * kChunkBytes, (end - chunk) * kChunkBytes, MADV_DONTNEED);
                    any = true;
                }

                chunk = end + 1;
            }

            if (! any)
                return;

            const std::lock_guard<std::mutex> locked (lock);

            for (size_t chunk = 0; chunk < count; ++chunk)
            {
                if (returning[chunk])
                {
                    returning[chunk] = false;
                    spare[spareCount++] = static_cast<std::uint32_t> (chunk);
                    held.fetch_sub (1, std::memory_order_relaxed);
                }
            }
        }
    };

    Chunks chunks;

    thread_local KvAllocator::ScopedRegion* openRegion = nullptr;

    // Under the address sanitizer every block stays the C library's, whose frees it watches.
   #if defined (__SANITIZE_ADDRESS__)
    constexpr bool kRegionsInUse = false;
   #else
    constexpr bool kRegionsInUse = true;
   #endif
}

void KvAllocator::configure() noexcept
{
    mallopt (M_MXFAST, 0);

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
    chunks.giveBackEmpty();
}

void* KvAllocator::allocate (size_t size) noexcept
{
    if (auto* region = openRegion; region != nullptr && size <= kLargestRegionBlock)
        if (auto* block = region->take (size))
            return block;

    return std::malloc (size == 0 ? 1 : size);
}

void KvAllocator::deallocate (void* block) noexcept
{
    auto* const first = chunks.base.load (std::memory_order_acquire);
    auto* const bytes = static_cast<char*> (block);

    if (first != nullptr && bytes >= first && bytes < first + kRegionBytes)
    {
        // Release: what this thread wrote to it happens before the chunk is given back.
        chunks.live[static_cast<size_t> (bytes - first) / kChunkBytes].fetch_sub (1, std::memory_order_release);
        return;
    }

    std::free (block);
}

size_t KvAllocator::regionBytesHeld() noexcept
{
    return chunks.held.load (std::memory_order_relaxed) * kChunkBytes;
}

//==============================================================================
KvAllocator::ScopedRegion::ScopedRegion() noexcept
    : outer_ (openRegion), chunk_ (kNoChunk), used_ (0)
{
    if (kRegionsInUse)
        openRegion = this;
}

KvAllocator::ScopedRegion::~ScopedRegion()
{
    if (! kRegionsInUse)
        return;

    openRegion = outer_;
    closeChunk();

    // What the work made and let go of goes back now, rather than at the next return of pages.
    chunks.giveBackEmpty (true);
}

void* KvAllocator::ScopedRegion::take (size_t size) noexcept
{
    const auto bytes = size == 0 ? kBlockAlignment : (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);

    if (chunk_ == kNoChunk || used_ + bytes > kChunkBytes)
    {
        closeChunk();
        chunk_ = chunks.take();
        used_ = 0;

        if (chunk_ == kNoChunk)
            return nullptr;
    }

    auto* const block = chunks.at (chunk_) + used_;
    used_ += bytes;
    chunks.live[chunk_].fetch_add (1, std::memory_order_relaxed);
    return block;
}

void KvAllocator::ScopedRegion::closeChunk() noexcept
{
    if (chunk_ != kNoChunk)
        chunks.live[chunk_].fetch_sub (kOpen, std::memory_order_release);

    chunk_ = kNoChunk;
}
