#include "support/LockCounter.h"

#include <atomic>

#include <dlfcn.h>
#include <pthread.h>

// The test binary's own entry points for the C library's blocking locks: a count on the thread
// that opened a window, then the library's implementation. Everything else behaves as before.
namespace
{
    thread_local kvtest::ScopedLockCounter* window = nullptr;
}

#if ! defined (__SANITIZE_ADDRESS__) && ! defined (__SANITIZE_THREAD__)
namespace
{
    void countLock (const void* lock) noexcept
    {
        if (window != nullptr)
            window->add (lock);
    }

    // The C library's own, found behind this binary's definitions on first use (lookups of this
    // kind take the loader's internal lock, which does not come back through these functions).
    template <typename Function>
    Function next (std::atomic<Function>& cached, const char* name) noexcept
    {
        auto function = cached.load (std::memory_order_relaxed);

        if (function == nullptr)
        {
            function = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
            cached.store (function, std::memory_order_relaxed);
        }

        return function;
    }

    // Several threads may look the same function up at once; they store the same address.
    std::atomic<int (*) (pthread_mutex_t*)> mutexLock { nullptr };
    std::atomic<int (*) (pthread_rwlock_t*)> readLock { nullptr };
    std::atomic<int (*) (pthread_rwlock_t*)> writeLock { nullptr };
}

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
    {
        countLock (mutex);
        return next (mutexLock, "pthread_mutex_lock") (mutex);
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* lock) noexcept
    {
        countLock (lock);
        return next (readLock, "pthread_rwlock_rdlock") (lock);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* lock) noexcept
    {
        countLock (lock);
        return next (writeLock, "pthread_rwlock_wrlock") (lock);
    }
}
#endif

namespace kvtest
{
    ScopedLockCounter::ScopedLockCounter() noexcept    { window = this; }
    ScopedLockCounter::~ScopedLockCounter()            { window = nullptr; }
}
