/*
 * Measures the clock time between passes of a waiting loop; a pass that comes far too late means
 * the computer slept, which raises a flag under the lock, notifies listeners and starts the timer
 * that lowers the flag.
 */
#include "core/HibernateCheckThread.h"

#include "base/KvClock.h"

HibernateCheckThread::HibernateCheckThread (Clock clock)
    : juce::Thread ("HibernateCheckThread"),
      clock_ (clock ? std::move (clock) : Clock ([] { return KvClock::nowMs(); })),
      lastCheckMs_ (clock_())
{
}

HibernateCheckThread::~HibernateCheckThread()
{
    stopThread (1000);
    stopTimer (eRecentlyWokeTimer);
}

void HibernateCheckThread::run()
{
    // Time between construction and the thread's start must not count as a sleep.
    lastCheckMs_ = clock_();

    while (! threadShouldExit())
    {
        check();
        wait (kCheckIntervalMs);
    }
}

void HibernateCheckThread::check()
{
    const auto now = clock_();
    const auto gap = now - lastCheckMs_;
    lastCheckMs_ = now;

    // One report per sleep: a second long gap right after the first is the same wake-up.
    if (gap > kSleepGapMs && armed_)
    {
        startTimer (eRecentlyWokeTimer, kRecentlyWokeMs);

        {
            const juce::ScopedLock sl (lock_);
            recentlyWoke_ = true;
        }

        sendChangeMessage();
        armed_ = false;
    }
    else
    {
        // A long gap while disarmed lands here too: gaps of 8000, 4000 and 5000 ms report, re-arm
        // and report again.
        armed_ = true;
    }
}

void HibernateCheckThread::timerCallback (int timerId)
{
    if (timerId != eRecentlyWokeTimer)
        return;

    {
        const juce::ScopedLock sl (lock_);
        recentlyWoke_ = false;
    }

    // The timer repeats until stopped; one firing is enough.
    stopTimer (eRecentlyWokeTimer);
}

bool HibernateCheckThread::isRecentlyWoke() const
{
    const juce::ScopedLock sl (lock_);
    return recentlyWoke_;
}
