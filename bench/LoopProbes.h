#pragma once

#include <ctime>
#include <memory>

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

#include "ProbeShared.h"

// How a message loop is seen by work that waits on it: shared by the benchmarks and the bare loop
// they measure beside them (kv_loop_probe), so that both are seen in one way.

namespace kvbench
{
    /** The calling thread's processor time so far, in milliseconds. */
    inline double threadCpuMs()     { return clockMs (CLOCK_THREAD_CPUTIME_ID); }

    /** A message-thread timer that finds the longest gap between its ticks, and the most processor
        time the message thread spent within one gap: the first includes the time other processes
        took the processor, the second only the thread's own work. */
    struct StallProbe : juce::Timer
    {
        StallProbe()                { startTimer (1); }
        ~StallProbe() override      { stopTimer(); }

        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto cpu = threadCpuMs();
            longestMs = juce::jmax (longestMs, now - last - 1.0);
            busiestMs = juce::jmax (busiestMs, cpu - lastCpu);
            last = now;
            lastCpu = cpu;
        }

        double last = juce::Time::getMillisecondCounterHiRes(), lastCpu = threadCpuMs();
        double longestMs = 0.0, busiestMs = 0.0;
    };

    /** A 1 ms timer of the system's own, served by the message loop as one of the sources it waits
        on, and the most processor time the message thread spent between two of its turns: the
        longest stretch of its work with nothing else run in between. Unlike the framework's
        timer (StallProbe), whose thread posts each tick when it gets to, this one is ready when
        due, so a late tick is not taken for work the loop did meanwhile in several turns. */
    class LoopProbe
    {
    public:
        LoopProbe() : fd_ (timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
        {
            const itimerspec everyMillisecond { { 0, 1'000'000 }, { 0, 1'000'000 } };
            timerfd_settime (fd_, 0, &everyMillisecond, nullptr);

            juce::LinuxEventLoop::registerFdCallback (fd_, [this] (int)
            {
                uint64_t expiries = 0;
                [[maybe_unused]] const auto got = ::read (fd_, &expiries, sizeof (expiries));
                const auto cpu = threadCpuMs();
                busiestMs = juce::jmax (busiestMs, cpu - lastCpu);
                lastCpu = cpu;
            });
        }

        ~LoopProbe()
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd_);
            ::close (fd_);
        }

        /** From now on: what came before is left out. */
        void restart()
        {
            busiestMs = 0.0;
            lastCpu = threadCpuMs();
        }

        LoopProbe (const LoopProbe&) = delete;
        LoopProbe& operator= (const LoopProbe&) = delete;

        double busiestMs = 0.0;

    private:
        const int fd_;
        double lastCpu = threadCpuMs();
    };

    /** Posts a message to the message thread every millisecond from a thread of its own, and
        keeps the longest time one waited there; the most processor time the message thread spent
        between two of them; and the most it spent while one waited, from its posting until it
        ran: the work a message, such as a key press, is kept behind, whether or not this thread
        was itself held up between two posts meanwhile (on a loaded machine the wait includes the
        time the machine gave other processes, the processor times do not). */
    class PostedProbe : private juce::Thread
    {
    public:
        PostedProbe() : juce::Thread ("posted probe")
        {
            pthread_getcpuclockid (pthread_self(), &messageThreadClock_);
            startThread();
        }

        ~PostedProbe() override                         { stopThread (1000); }

        /** Message thread: from now on, what came before is left out. */
        void restart()                                  { *figures_ = Figures(); }

        /** Message thread. */
        double longestWaitMs() const                    { return figures_->longestWaitMs; }
        double busiestMs() const                        { return figures_->busiestMs; }
        double busiestBehindAMessageMs() const          { return figures_->busiestBehindMs; }

    private:
        struct Figures
        {
            double longestWaitMs = 0.0, busiestMs = 0.0, busiestBehindMs = 0.0, lastCpuMs = threadCpuMs();
            double sinceCpuMs = lastCpuMs;  // a message posted before a restart counts from it
        };

        void run() override
        {
            while (! threadShouldExit())
            {
                const auto postedCpu = clockMs (messageThreadClock_);

                juce::MessageManager::callAsync ([figures = figures_, posted = juce::Time::getMillisecondCounterHiRes(), postedCpu]
                {
                    const auto cpu = threadCpuMs();
                    figures->longestWaitMs = juce::jmax (figures->longestWaitMs, juce::Time::getMillisecondCounterHiRes() - posted);
                    figures->busiestMs = juce::jmax (figures->busiestMs, cpu - figures->lastCpuMs);
                    figures->busiestBehindMs = juce::jmax (figures->busiestBehindMs, cpu - juce::jmax (postedCpu, figures->sinceCpuMs));
                    figures->lastCpuMs = cpu;
                });

                wait (1);
            }
        }

        clockid_t messageThreadClock_ {};

        // Shared with the messages still on their way when the probe goes; made on the message
        // thread and written there alone.
        const std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
    };
}
