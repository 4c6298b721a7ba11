/*
 * Calls a timer's callback directly on the caller's thread, once the timer proves to be running at
 * the expected interval; a mismatch returns a failure and leaves the callback uncalled.
 */
#include "support/Timers.h"

namespace kvtest
{
    ::testing::AssertionResult fireTimer (juce::MultiTimer& timers, int timerId, int intervalMs)
    {
        // Checked before the interval, which JUCE gives as 0 for a stopped timer and would read as
        // a wrong period.
        if (! timers.isTimerRunning (timerId))
            return ::testing::AssertionFailure() << "timer " << timerId << " is not running";

        if (const auto interval = timers.getTimerInterval (timerId); interval != intervalMs)
            return ::testing::AssertionFailure() << "timer " << timerId << " runs every " << interval
                                                 << " ms, not every " << intervalMs << " ms";

        timers.timerCallback (timerId);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult fireTimer (juce::Timer& timer, int intervalMs)
    {
        if (! timer.isTimerRunning())
            return ::testing::AssertionFailure() << "the timer is not running";

        if (const auto interval = timer.getTimerInterval(); interval != intervalMs)
            return ::testing::AssertionFailure() << "the timer runs every " << interval << " ms, not every " << intervalMs << " ms";

        // The direct call neither stops nor reschedules the timer; only the callback itself may.
        timer.timerCallback();
        return ::testing::AssertionSuccess();
    }
}
