/*
 * Checks that the clock follows the system's time except while a manual clock exists, and that the
 * test message loop runs timers and gives up at its time limit.
 */
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "base/KvClock.h"
#include "support/MessageLoop.h"

TEST (KvClock, FollowsTheSystemClockUnlessReplaced)
{
    const auto before = KvClock::systemNowMs();
    const auto now = KvClock::nowMs();
    EXPECT_GE (now, before);
    EXPECT_LT (now - before, 1000);

    {
        // Replaces the time until the block ends; 5000 is far below `before`, so the check after
        // it would notice a leftover replacement.
        kvtest::ManualClock clock (5000);
        EXPECT_EQ (KvClock::nowMs(), 5000);
        clock.advance (999);
        EXPECT_EQ (KvClock::nowMs(), 5999);
    }

    EXPECT_GE (KvClock::nowMs(), before);
}

TEST (MessageLoop, RunUntilFiresTimersAndStopsAtItsBound)
{
    bool fired = false;
    juce::Timer::callAfterDelay (20, [&fired] { fired = true; });
    EXPECT_TRUE (kvtest::runUntil ([&] { return fired; }, 2000));

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (kvtest::runUntil ([] { return false; }, 50));
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, 50u);
}
