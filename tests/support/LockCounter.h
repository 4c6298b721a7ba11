#pragma once

#include <array>
#include <cstddef>

namespace kvtest
{
    /** Counts the blocking lock acquisitions (mutexes, the framework's critical sections and
        waitable events among them, and read-write locks) that the constructing thread makes while
        this object lives: each one is a place where that thread could have to wait for another.
        Spin locks and try-locks are not seen.
        The address of each lock taken is kept too (the first kMaxRecorded of them), without
        allocating, so that a test can tell whose locks they were: on this platform a
        juce::CriticalSection starts with its mutex, so its address is the critical section's.
        Counting needs the test binary's own lock functions, which the sanitizer runtimes replace:
        in those builds `isCounting()` is false and the count stays 0. Windows do not nest. */
    class ScopedLockCounter
    {
    public:
        static constexpr int kMaxRecorded = 1024;

        ScopedLockCounter() noexcept;
        ~ScopedLockCounter();

        int count() const noexcept  { return count_; }

        /** The lock taken i-th, for i below recorded(). */
        const void* lockAt (int i) const noexcept  { return addresses_[static_cast<size_t> (i)]; }
        int recorded() const noexcept              { return count_ < kMaxRecorded ? count_ : kMaxRecorded; }

        static constexpr bool isCounting() noexcept
        {
           #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
            return false;
           #else
            return true;
           #endif
        }

        /** Called by the lock functions on the counting thread. */
        void add (const void* lock) noexcept
        {
            if (count_ < kMaxRecorded)
                addresses_[static_cast<size_t> (count_)] = lock;

            ++count_;
        }

        ScopedLockCounter (const ScopedLockCounter&) = delete;
        ScopedLockCounter& operator= (const ScopedLockCounter&) = delete;

    private:
        int count_ = 0;
        std::array<const void*, kMaxRecorded> addresses_ {};
    };
}
