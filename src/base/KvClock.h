#pragma once

#include <juce_core/juce_core.h>

/** The system's notion of "now": milliseconds since 1970 from the time of day, truncated.

    Hold-off windows, trace lines, patch times and the links' minimum waits read it. Tests
    substitute the source (and the way a wait passes) to step time instead of sleeping; the
    program never does.
    Thread-safe: may be called from any thread, the block-processing thread included.
*/
struct KvClock
{
    using Source = juce::int64 (*)() noexcept;
    using Sleeper = void (*) (int ms) noexcept;

    static juce::int64 nowMs() noexcept;

    /** What is left now of an interval of `intervalMs` that began at `sinceMs`: at least 1 (a
        timer needs a period), at most the whole interval. For a timer started later than the
        moment it counts from. */
    static int msLeftOf (int intervalMs, juce::int64 sinceMs) noexcept
    {
        return static_cast<int> (juce::jlimit<juce::int64> (1, intervalMs, intervalMs - (nowMs() - sinceMs)));
    }

    /** Replaces the time source; nullptr restores the system clock. */
    static void setSource (Source source) noexcept;

    /** The system clock itself, whatever source is installed. */
    static juce::int64 systemNowMs() noexcept;

    /** Blocks the calling thread for `ms` milliseconds of this clock's time. */
    static void sleepMs (int ms) noexcept;

    /** Replaces how a wait passes; nullptr restores real sleeping. */
    static void setSleeper (Sleeper sleeper) noexcept;
};
