#pragma once

/** The C library's allocator as the program runs it.

    A patch library is held as trees of millions of small blocks. Freed, they gather in the
    allocator's fast bins, which it sorts all at once at the next larger request: tens of
    milliseconds on the message thread, in the middle of whatever asked for memory next. Without
    fast bins each block is sorted as it is freed, a little at a time (and the per-thread caches
    still serve the small requests that come and go).
*/
struct KvAllocator
{
    /** Call once, at the start of the process, before anything large is built. */
    static void configure() noexcept;
};
