/*
 * Gives the time in milliseconds and lets a thread wait, each through a replaceable function held
 * in an atomic pointer. While a pointer is null, the real clock or the real sleep serves.
 */
#include "base/KvClock.h"

#include <atomic>
#include <chrono>

namespace
{
    // The two are independent: installing a source alone leaves sleepMs really sleeping.
    std::atomic<KvClock::Source> installedSource { nullptr };
    std::atomic<KvClock::Sleeper> installedSleeper { nullptr };
}

juce::int64 KvClock::systemNowMs() noexcept
{
    // duration_cast truncates, matching "seconds * 1000 + microseconds / 1000".
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<juce::int64> (std::chrono::duration_cast<std::chrono::milliseconds> (sinceEpoch).count());
}

juce::int64 KvClock::nowMs() noexcept
{
    // Loaded once into a local, so a source removed by another thread between the test and the
    // call cannot make this call null.
    if (auto source = installedSource.load (std::memory_order_acquire))
        return source();

    return systemNowMs();
}

void KvClock::setSource (Source source) noexcept
{
    // Pairs with the acquire load in nowMs: what this thread wrote before installing the source is
    // visible to the thread that calls it.
    installedSource.store (source, std::memory_order_release);
}

void KvClock::sleepMs (int ms) noexcept
{
    if (auto sleeper = installedSleeper.load (std::memory_order_acquire))
        sleeper (ms);
    else
        juce::Thread::sleep (ms);
}

void KvClock::setSleeper (Sleeper sleeper) noexcept
{
    installedSleeper.store (sleeper, std::memory_order_release);
}
