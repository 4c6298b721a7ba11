#pragma once

#include <cstddef>

/** The C library's allocator as the program runs it, and memory of a save's own beside it.

    A patch library is held as trees of millions of small blocks. Freed, they gather in the
    allocator's fast bins, which it sorts all at once at the next larger request: tens of
    milliseconds on the message thread, in the middle of whatever asked for memory next. Without
    fast bins each freed block waits in one unsorted list instead (the per-thread caches still
    serve the small requests that come and go), and the requests that follow sort it, a bounded
    number of blocks each: after a tree of millions, the first requests of whatever comes next
    each pay for thousands. Whoever frees a large tree in steps has each step sort what it freed
    (sortFreedBlocks), so that the freeing pays for itself.

    Nor does a free give memory back to the system, on whichever thread: the arenas' pages stay
    with the process until returnFreedPages(), which the tree releaser calls on a thread of its
    own after each tree. A free that shrank a heap or unmapped it took the thread that freed
    milliseconds on a loaded machine. Blocks under 32 MB come from the arena, larger ones are
    mapped on their own.

    Threads keep arenas of their own: an arena's lock is taken by every thread that allocates
    from it, and a thread that held it while the machine gave its processor to another kept the
    message thread's frees waiting for tens of milliseconds. A thread's own arena, though, keeps
    the top of its heap for good, so what a save's threads make in bulk (the list's copy, the
    writing and the judging of the file) comes from a Region instead: memory mapped apart, handed
    out in chunks, each given back whole to the system once every block made in it is freed. A
    free of such a block, on any thread, takes no lock.

    The program's allocation functions (operator new and delete, every form but the aligned
    ones) go through allocate() and deallocate(); malloc and free are the C library's own.
*/
struct KvAllocator
{
    /** Call once, at the start of the process, before anything large is built. */
    static void configure() noexcept;

    /** Has the allocator sort the blocks freed by this thread's last work into its bins now
        (about `blocksFreed` of them), rather than in the requests that come next. */
    static void sortFreedBlocks (size_t blocksFreed) noexcept;

    /** Gives the whole pages that freed blocks left empty back to the system: the arenas', and
        the Regions' chunks whose blocks were all freed. The allocator asks the system to drop
        the pages of every free block of a page or more, in every arena, those it dropped before
        included, and each such request has the processors that run the process's other threads
        drop what they cached of the mappings. Its time thus grows with what was freed since the
        last call and with how many such free blocks the allocator holds: a few milliseconds
        after a few megabytes of a library's tree, far more when called after every millisecond
        of a large freeing. Whoever frees a large tree in steps calls it a few times per tree
        (KvTreeReleaser), so that the tree's memory does not stay with the process once it is
        gone, on a thread that may wait: meanwhile each arena is held in turn, and the system's
        share varies tenfold for the same pages. */
    static void returnFreedPages() noexcept;

    /** A block of `size` bytes: from this thread's Region when one is open and the block is
        small, else from the C library. Null when there is no memory. Any thread. */
    static void* allocate (size_t size) noexcept;

    /** Frees a block allocate() made (null is ignored), on any thread; a Region's block takes no
        lock. */
    static void deallocate (void* block) noexcept;

    /** While it lives, this thread's small blocks come from memory of their own (see above); the
        blocks outlive it, and its chunks go back to the system once all their blocks are freed.
        For the bulk of a save's work on a thread of its own: a block it makes that something
        keeps for good (a text of the framework's pools) keeps its chunk, 256 KB. Regions nest;
        build and destroy on one thread. Destroying gives back the chunks already empty. */
    class ScopedRegion
    {
    public:
        ScopedRegion() noexcept;
        ~ScopedRegion();

        ScopedRegion (const ScopedRegion&) = delete;
        ScopedRegion& operator= (const ScopedRegion&) = delete;

    private:
        friend struct KvAllocator;

        /** A block from the chunk in use, or a new chunk; null when no chunk can be had. */
        void* take (size_t size) noexcept;
        void closeChunk() noexcept;

        ScopedRegion* const outer_;
        size_t chunk_, used_;
    };

    /** Bytes of the Regions' chunks not yet given back: those in use, and those whose blocks
        were all freed since the last return. Any thread. */
    static size_t regionBytesHeld() noexcept;
};
