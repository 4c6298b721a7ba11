/*
 * Checks KvFindings, which collects texts reported through static calls, from worker threads too,
 * while an object listens. The object's callback comes later through the message loop, and
 * takeNew() hands over what has gathered and empties it. Plain reports are held back by their
 * text, failed saves by their file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/KvFindings.h"
#include "support/MessageLoop.h"
#include "support/StringArrayPrinter.h"

TEST (KvFindings, EachTextIsToldOnceAndOnlyWhileAnObjectListens)
{
    KvFindings::report ("before");

    int calls = 0;
    {
        KvFindings findings ([&] { ++calls; });

        KvFindings::report ("a");
        KvFindings::report ("b");
        KvFindings::report ("a");
        // Joined at once, so this report surely comes third and the order expected below is fixed.
        std::thread ([] { KvFindings::report ("from a worker"); }).join();

        // The owner hears of them later, on the message thread.
        EXPECT_EQ (calls, 0);
        EXPECT_TRUE (kvtest::runUntil ([&] { return calls > 0; }));
        EXPECT_EQ (findings.takeNew(), (juce::StringArray { "a", "b", "from a worker" }));
        EXPECT_TRUE (findings.takeNew().isEmpty());

        // Told already in this start.
        KvFindings::report ("b");
        EXPECT_TRUE (findings.takeNew().isEmpty());
    }

    // Nobody listens any more: nothing is kept, nothing is called.
    const auto callsBefore = calls;
    KvFindings::report ("after");
    kvtest::dispatchPending();
    EXPECT_EQ (calls, callsBefore);
}

TEST (KvFindings, AFailedSaveIsToldOnceUntilASaveOfThatFileSucceeds)
{
    KvFindings findings ({});
    const juce::File settings ("/tmp/a.settings"), other ("/tmp/b.settings");

    KvFindings::reportSaveFailed (settings, "a failed");
    // Dropped although its text is new, because a failure of this file has been told already.
    KvFindings::reportSaveFailed (settings, "a failed again");
    KvFindings::reportSaveFailed (other, "b failed");
    KvFindings::reportSaveSucceeded (other);
    KvFindings::reportSaveSucceeded (settings);
    KvFindings::reportSaveFailed (settings, "a failed");

    EXPECT_EQ (findings.takeNew(), (juce::StringArray { "a failed", "b failed", "a failed" }));
}
