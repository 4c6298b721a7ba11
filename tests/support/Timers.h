#pragma once

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace kvtest
{
    /** Fires timer `timerId` of `timers` once, as the message loop does when it falls due, after
        checking that it runs every `intervalMs`; otherwise it fires nothing and says how the
        timer runs. A test takes the timer's step at once instead of waiting it out; one test per
        timer still lets the message loop fire it. Message thread. */
    ::testing::AssertionResult fireTimer (juce::MultiTimer& timers, int timerId, int intervalMs);

    /** The same for a single timer. */
    ::testing::AssertionResult fireTimer (juce::Timer& timer, int intervalMs);
}
