#pragma once

#include <functional>
#include <memory>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** Runs the message loop until `condition` holds or `timeoutMs` has passed.
        Returns whether the condition held. Timers and asynchronous updates fire meanwhile. */
    bool runUntil (const std::function<bool()>& condition, int timeoutMs = 2000);

    /** Waits, without running the message loop, until another thread makes `condition` hold, for
        as long as `meanwhile` holds and at most `timeoutMs`. Returns whether the condition held. */
    bool waitOffTheLoop (const std::function<bool()>& condition, const std::function<bool()>& meanwhile, int timeoutMs = 60000);

    /** Runs the message loop for `ms` milliseconds of real time. */
    void runFor (int ms);

    /** Delivers everything already posted to the message queue, without waiting for timers. */
    void dispatchPending();

    /** Replaces the system clock for the lifetime of this object; time moves only when told, or
        by the program's own waits (KvClock::sleepMs), which return at once. */
    class ManualClock
    {
    public:
        explicit ManualClock (juce::int64 startMs = 1'700'000'000'000);
        ~ManualClock();

        void advance (juce::int64 ms);
        void set (juce::int64 ms);
        juce::int64 now() const;

        ManualClock (const ManualClock&) = delete;
        ManualClock& operator= (const ManualClock&) = delete;
    };

    /** Replaces the system clock for the lifetime of this object with one that goes on by itself
        from now, `rate` times as fast as real time; the program's own waits (KvClock::sleepMs)
        pass in as much less real time. For minutes of a disk that does not answer in a fraction
        of a second, with nothing driving the time. It goes on by ticks of a thread of its own, a
        millisecond apart, each counting 2 ms of real time at most: a process held still (stopped,
        or not run by a busy machine) and a loaded machine that runs every thread late move it on
        as slowly as the program itself could get on meanwhile. One object at a time. */
    class FastClock
    {
    public:
        explicit FastClock (int rate);
        ~FastClock();

        juce::int64 now() const;

        FastClock (const FastClock&) = delete;
        FastClock& operator= (const FastClock&) = delete;
    };

    /** Another source of work the message loop waits on, as the window system's connection is, and
        always ready: it counts how many steps (`steps`, read on the message thread) went by
        between two of its turns. Each of its turns also posts a message, so that the loop's
        message queue has work waiting at every turn. */
    class OtherSourceProbe
    {
    public:
        explicit OtherSourceProbe (std::function<int()> steps);
        ~OtherSourceProbe();

        /** The most steps between two turns of this source. */
        int mostStepsBetweenTurns() const;

        /** The most of its turns in a row that saw no step, between two that did. */
        int mostTurnsWithoutAStep() const;

        /** How many turns it had. */
        int turns() const;

        OtherSourceProbe (const OtherSourceProbe&) = delete;
        OtherSourceProbe& operator= (const OtherSourceProbe&) = delete;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
}
