#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <juce_core/juce_core.h>

/** A thread of its own, started once, that does one piece of work each time it is woken: work
    handed off the message thread because it may take a while (pages given back to the system, a
    large tree copied). Starting a thread for each such piece would take the system's time on the
    thread that asks, which on a loaded machine runs to milliseconds.

    A wake while the work runs makes it run once more after; wakes before it starts make one run.
    When the system gave no thread, wake() does the work on the calling thread.

    Threads: wake() from any thread, never waiting for the work (the thread's lock is held only to
    look at its flags) and never allocating; build and stop (or destroy) on one thread, which then
    waits for the work under way. The lock is a leaf (KvLockOrder.h).
*/
class KvWorkThread
{
public:
    /** Starts the thread, named `name` in the system's list of the process's threads (up to 15
        characters). */
    KvWorkThread (const char* name, std::function<void()> work);

    /** stop(). */
    ~KvWorkThread();

    /** The work, soon, on the thread. */
    void wake() noexcept;

    /** Waits for the work under way, runs it once more when a wake waits, and ends the thread;
        later wakes do nothing. Call it before anything the work uses goes. */
    void stop();

    /** Whether the thread could be started (else wake() works on its caller's thread). */
    bool hasThread() const noexcept             { return hasThread_; }

private:
    void run (const char* name);

    const std::function<void()> work_;

    std::mutex lock_;   // KvLockOrder.h: a leaf
    std::condition_variable woken_;
    bool wakes_ = false, stopping_ = false;     // under lock_

    std::thread thread_;
    bool hasThread_ = false;                    // set once, as the thread starts

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvWorkThread)
};
