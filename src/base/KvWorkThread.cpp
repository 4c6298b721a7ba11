/*
 * Passes wakes to one thread through flags under a lock: run() sleeps until one is up, then works
 * with the lock released.
 */
#include "base/KvWorkThread.h"

#include <system_error>

#include <pthread.h>

KvWorkThread::KvWorkThread (const char* name, std::function<void()> work)
    : work_ (std::move (work))
{
    try
    {
        // Only the pointer is captured: the characters must last until run() has named the thread.
        thread_ = std::thread ([this, name] { run (name); });
        hasThread_ = true;
    }
    catch (const std::system_error&)
    {
        // No thread to be had: each wake works where it is made.
    }
}

KvWorkThread::~KvWorkThread()
{
    stop();
}

void KvWorkThread::wake() noexcept
{
    {
        const std::lock_guard<std::mutex> locked (lock_);

        if (stopping_)
            return;

        wakes_ = hasThread_;
    }

    if (hasThread_)
        woken_.notify_one();
    else
        work_();
}

void KvWorkThread::stop()
{
    {
        const std::lock_guard<std::mutex> locked (lock_);
        stopping_ = true;
    }

    woken_.notify_one();

    // Not joinable if no thread started or an earlier stop() joined it, so the destructor may
    // follow stop().
    if (thread_.joinable())
        thread_.join();
}

void KvWorkThread::run (const char* name)
{
    pthread_setname_np (pthread_self(), name);

    for (std::unique_lock<std::mutex> locked (lock_);;)
    {
        woken_.wait (locked, [this] { return wakes_ || stopping_; });

        // A wake that came before the stop is worked on first.
        if (! wakes_)
            return;

        // Cleared before the work: clearing it afterwards would lose a wake made meanwhile.
        wakes_ = false;
        locked.unlock();
        work_();
        locked.lock();
    }
}
