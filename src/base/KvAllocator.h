#pragma once

#include <cstddef>

/** The C library's allocator as the program runs it.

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
    mapped on their own. Every thread shares the one arena whose top the system can be given
    back: a thread's own arena keeps the top of its heap for good.
*/
struct KvAllocator
{
    /** Call once, at the start of the process, before anything large is built. */
    static void configure() noexcept;

    /** Has the allocator sort the blocks freed by this thread's last work into its bins now
        (about `blocksFreed` of them), rather than in the requests that come next. */
    static void sortFreedBlocks (size_t blocksFreed) noexcept;

    /** Gives the whole pages that freed blocks left empty back to the system. The allocator asks
        the system to drop the pages of every free block of a page or more, in every arena, those
        it dropped before included, and each such request has the processors that run the
        process's other threads drop what they cached of the mappings. Its time thus grows with
        what was freed since the last call and with how many such free blocks the allocator
        holds: a few milliseconds after a few megabytes of a library's tree, far more when called
        after every millisecond of a large freeing. Whoever frees a large tree in steps calls it
        a few times per tree (KvTreeReleaser), so that the tree's memory does not stay with the
        process once it is gone, on a thread that may wait: meanwhile the allocator is held, and
        the system's share varies tenfold for the same pages. */
    static void returnFreedPages() noexcept;
};
