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
*/
struct KvAllocator
{
    /** Call once, at the start of the process, before anything large is built. */
    static void configure() noexcept;

    /** Has the allocator sort the blocks freed by this thread's last work into its bins now
        (about `blocksFreed` of them), rather than in the requests that come next. */
    static void sortFreedBlocks (size_t blocksFreed) noexcept;

    /** Gives the whole pages that freed blocks left empty back to the system. Its time grows with
        what was freed since the last call (about a millisecond per megabyte): called after each
        step of a large freeing, it keeps the steps short, where one call after a library's tree
        held the thread for a tenth of a second; and the tree's memory does not stay with the
        process once it is gone. */
    static void returnFreedPages() noexcept;
};
