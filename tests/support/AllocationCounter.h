#pragma once

namespace kvtest
{
    /** Counts the heap allocations (operator new, every form, and, outside the sanitizer builds,
        malloc, calloc and realloc) that the constructing thread makes while this object lives. Other threads, and this thread outside the window, allocate as
        they always do, uncounted. Windows do not nest. */
    class ScopedAllocationCounter
    {
    public:
        ScopedAllocationCounter() noexcept;
        ~ScopedAllocationCounter();

        int count() const noexcept  { return count_; }

        ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
        ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    private:
        int count_ = 0;
    };
}
