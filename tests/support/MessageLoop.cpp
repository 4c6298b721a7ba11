#include "support/MessageLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

    bool waitOffTheLoop (const std::function<bool()>& condition, const std::function<bool()>& meanwhile, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

        while (! condition())
        {
            if (! meanwhile() || juce::Time::getMillisecondCounter() >= deadline)
                return condition();

            std::this_thread::yield();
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
        /** The fast clock's time. A thread of its own moves it on every millisecond by the real
            time since, but by no more than a slice: a stretch in which the process was held still
            (stopped, or left unrun by a busy machine) counts as one slice, as it would for the
            program, which does not run meanwhile either. The slice is short: on a loaded machine
            every tick comes late, and the program's threads, no more favoured than this one, got
            no further meanwhile; time then goes on as slowly as the machine lets them work. */
        struct Fast
        {
            static constexpr double kMostSliceMs = 2.0;

            std::mutex lock;
            double nowMs = 0.0, realAtTick = 0.0;
            std::atomic<int> rate { 1 };    // read outside the lock too, by a wait that may outlast its clock
            std::atomic<bool> ticking { false };
            std::condition_variable ticked;     // each tick, and the clock's stop
            std::thread ticker;

            /** Under the lock. */
            double sinceTick (double real) const    { return juce::jlimit (0.0, kMostSliceMs, real - realAtTick) * rate.load(); }

            /** Under the lock. */
            juce::int64 readLocked() const
            {
                return static_cast<juce::int64> (nowMs + sinceTick (juce::Time::getMillisecondCounterHiRes()));
            }

            juce::int64 read()
            {
                const std::lock_guard<std::mutex> l (lock);
                return readLocked();
            }

            /** Under the lock. */
            void tick()
            {
                const auto real = juce::Time::getMillisecondCounterHiRes();
                nowMs += sinceTick (real);
                realAtTick = real;
                ticked.notify_all();
            }
        };

        Fast& fast()
        {
            static Fast f;
            return f;
        }

        juce::int64 readFastNow() noexcept      { return fast().read(); }

        /** The program's own wait (KvClock::sleepMs), in the fast clock's time: it asked to pass
            that much time, which nothing here could wait for instead. */
        void passFastTime (int ms) noexcept
        {
            auto& f = fast();
            std::unique_lock<std::mutex> l (f.lock);
            const auto until = f.readLocked() + ms;
            // Read as read() does: a wait of nothing, or one that the time since the last tick
            // covers, ends without waiting for the next.
            f.ticked.wait (l, [&f, until] { return ! f.ticking || f.readLocked() >= until; });
        }
    }

    FastClock::FastClock (int rate)
    {
        auto& f = fast();

        {
            const std::lock_guard<std::mutex> l (f.lock);
            f.rate = juce::jmax (1, rate);
            f.nowMs = static_cast<double> (KvClock::systemNowMs());
            f.realAtTick = juce::Time::getMillisecondCounterHiRes();
        }

        f.ticking = true;
        f.ticker = std::thread ([&f]
        {
            std::unique_lock<std::mutex> l (f.lock);

            // A tick a millisecond; the clock's stop ends the wait at once.
            while (! f.ticked.wait_for (l, std::chrono::milliseconds (1), [&f] { return ! f.ticking.load(); }))
                f.tick();
        });

        KvClock::setSource (&readFastNow);
        KvClock::setSleeper (&passFastTime);
    }

    FastClock::~FastClock()
    {
        KvClock::setSleeper (nullptr);
        KvClock::setSource (nullptr);
        auto& f = fast();

        {
            const std::lock_guard<std::mutex> l (f.lock);
            f.ticking = false;
        }

        f.ticked.notify_all();
        f.ticker.join();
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
