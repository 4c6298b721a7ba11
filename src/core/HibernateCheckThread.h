#pragma once

#include <functional>

#include <juce_events/juce_events.h>

/** Notices that the computer slept: a gap of more than kSleepGapMs between two checks, which come
    once a second. It reports each sleep once (a change message, delivered on the message thread)
    and keeps isRecentlyWoke() true for kRecentlyWokeMs afterwards.

    Threads: run() and check() on the thread; timerCallback on the message thread; isRecentlyWoke
    from any thread. The clock is called on the checking thread only.
*/
class HibernateCheckThread : public juce::Thread,
                             public juce::ChangeBroadcaster,
                             public juce::MultiTimer
{
public:
    /** Milliseconds since 1970. */
    using Clock = std::function<juce::int64()>;

    /** `clock` empty: KvClock. */
    explicit HibernateCheckThread (Clock clock = {});

    /** Stops the thread when it still runs. */
    ~HibernateCheckThread() override;

    void run() override;
    void timerCallback (int timerId) override;

    /** One check: the gap since the last one decides. run() calls it once a second; a test may
        call it while the thread is not running. */
    void check();

    bool isRecentlyWoke() const;

    enum TimerId { eRecentlyWokeTimer = 0 };

    static constexpr int kSleepGapMs = 3000;
    static constexpr int kRecentlyWokeMs = 7000;
    static constexpr int kCheckIntervalMs = 1000;

private:
    Clock clock_;

    // The checking thread's own.
    bool armed_ = true;
    juce::int64 lastCheckMs_ = 0;

    bool recentlyWoke_ = false;
    juce::CriticalSection lock_;    // KvLockOrder.h: the sleep detector's flag, a leaf

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HibernateCheckThread)
};
