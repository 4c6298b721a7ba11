#pragma once

#include <juce_core/juce_core.h>

/** The system's notion of "now": milliseconds since 1970 from the time of day, truncated.

    Hold-off windows, trace lines and patch times read it. Tests substitute the source to step
    time instead of sleeping; the program never does.
    Thread-safe: may be called from any thread, the block-processing thread included.
*/
struct KvClock
{
    using Source = juce::int64 (*)() noexcept;

    static juce::int64 nowMs() noexcept;

    /** Replaces the time source; nullptr restores the system clock. */
    static void setSource (Source source) noexcept;

    /** The system clock itself, whatever source is installed. */
    static juce::int64 systemNowMs() noexcept;
};
