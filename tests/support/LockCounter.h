#pragma once

namespace kvtest
{
    /** Counts the blocking lock acquisitions (mutexes, the framework's critical sections and
        waitable events among them, and read-write locks) that the constructing thread makes while
        this object lives: each one is a place where that thread could have to wait for another.
        Spin locks are not seen.
        Counting needs the test binary's own lock functions, which the sanitizer runtimes replace:
        in those builds `isCounting()` is false and the count stays 0. Windows do not nest. */
    class ScopedLockCounter
    {
    public:
        ScopedLockCounter() noexcept;
        ~ScopedLockCounter();

        int count() const noexcept  { return count_; }

        static constexpr bool isCounting() noexcept
        {
           #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
            return false;
           #else
            return true;
           #endif
        }

        ScopedLockCounter (const ScopedLockCounter&) = delete;
        ScopedLockCounter& operator= (const ScopedLockCounter&) = delete;

    private:
        int count_ = 0;
    };
}
