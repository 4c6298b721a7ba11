#include "support/MessageLoop.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <unistd.h>

#include <juce_events/juce_events.h>

#include "base/KvClock.h"

namespace kvtest
{
    bool runUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        auto* mm = juce::MessageManager::getInstance();
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return condition();

            mm->runDispatchLoopUntil (2);
        }

        return true;
    }

    void runFor (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    void dispatchPending()
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
    }

    namespace
    {
        std::atomic<juce::int64> manualNow { 0 };
        juce::int64 readManualNow() noexcept { return manualNow.load(); }
        void passManualTime (int ms) noexcept { manualNow += ms; }
    }

    ManualClock::ManualClock (juce::int64 startMs)
    {
        manualNow = startMs;
        KvClock::setSource (&readManualNow);
        KvClock::setSleeper (&passManualTime);
    }

    ManualClock::~ManualClock()
    {
        KvClock::setSleeper (nullptr);
        KvClock::setSource (nullptr);
    }

    namespace
    {
        std::atomic<juce::int64> fastFromMs { 0 };
        std::atomic<double> fastFromRealMs { 0.0 };
        std::atomic<int> fastRate { 1 };

        juce::int64 readFastNow() noexcept
        {
            const auto real = juce::Time::getMillisecondCounterHiRes() - fastFromRealMs.load();
            return fastFromMs.load() + static_cast<juce::int64> (real * fastRate.load());
        }

        /** The program's own wait (KvClock::sleepMs), in the fast clock's time: it asked to pass
            that much time, which nothing here could wait for instead. */
        void passFastTime (int ms) noexcept
        {
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (static_cast<double> (ms) / fastRate.load()));
        }
    }

    FastClock::FastClock (int rate)
    {
        fastRate = juce::jmax (1, rate);
        fastFromMs = KvClock::systemNowMs();
        fastFromRealMs = juce::Time::getMillisecondCounterHiRes();
        KvClock::setSource (&readFastNow);
        KvClock::setSleeper (&passFastTime);
    }

    FastClock::~FastClock()
    {
        KvClock::setSleeper (nullptr);
        KvClock::setSource (nullptr);
    }

    juce::int64 FastClock::now() const      { return readFastNow(); }

    void ManualClock::advance (juce::int64 ms) { manualNow += ms; }
    void ManualClock::set (juce::int64 ms)     { manualNow = ms; }
    juce::int64 ManualClock::now() const       { return manualNow.load(); }

    struct OtherSourceProbe::Impl
    {
        explicit Impl (std::function<int()> stepsToCount) : steps (std::move (stepsToCount)), last (steps())
        {
            [[maybe_unused]] const auto made = ::pipe (fds);
            jassert (made == 0);

            // Never read: ready at every turn.
            const char ready = 1;
            [[maybe_unused]] const auto written = ::write (fds[1], &ready, 1);

            juce::LinuxEventLoop::registerFdCallback (fds[0], [this] (int)
            {
                ++turns;
                const auto now = steps();
                most = juce::jmax (most, now - last);

                if (now == last)
                    ++idle;
                else if (std::exchange (sawAStep, true))
                    mostIdle = juce::jmax (mostIdle, idle);

                if (now != last)
                    idle = 0;

                last = now;

                // Work for the message queue at the next turn, as one that keeps receiving has.
                juce::MessageManager::callAsync ([] {});
            });
        }

        ~Impl()
        {
            juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
            ::close (fds[0]);
            ::close (fds[1]);
        }

        const std::function<int()> steps;
        int last, most = 0, turns = 0, idle = 0, mostIdle = 0;
        bool sawAStep = false;
        int fds[2] {};
    };

    OtherSourceProbe::OtherSourceProbe (std::function<int()> steps) : impl_ (std::make_unique<Impl> (std::move (steps))) {}
    OtherSourceProbe::~OtherSourceProbe() = default;
    int OtherSourceProbe::mostStepsBetweenTurns() const     { return impl_->most; }
    int OtherSourceProbe::turns() const                     { return impl_->turns; }
    int OtherSourceProbe::mostTurnsWithoutAStep() const     { return impl_->mostIdle; }
}
