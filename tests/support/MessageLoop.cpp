#include "support/MessageLoop.h"

#include <atomic>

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

    void ManualClock::advance (juce::int64 ms) { manualNow += ms; }
    void ManualClock::set (juce::int64 ms)     { manualNow = ms; }
    juce::int64 ManualClock::now() const       { return manualNow.load(); }
}
