#pragma once

#include <atomic>
#include <functional>

#include <juce_events/juce_events.h>

namespace kvsim
{
    /** How long a simulated device stays off the bus when it reboots, and its return.

        A reboot is counted and the device comes back by calling `comeBack` on the message thread
        after the reboot time: 0 (the default) the message loop's next turn, more that many
        milliseconds, -1 never by itself (the test calls comeBackNow()). Thread-safe.
    */
    class SimReboot : private juce::Timer
    {
    public:
        explicit SimReboot (std::function<void()> comeBack)     : comeBack_ (std::move (comeBack)) {}
        ~SimReboot() override                                   { stopTimer(); }

        void setRebootMs (int ms) noexcept                      { rebootMs_ = ms; }
        int reboots() const noexcept                            { return reboots_.load(); }

        /** The device has just dropped off the bus. */
        void rebooted()
        {
            ++reboots_;

            if (const auto ms = rebootMs_.load(); ms >= 0)
                startTimer (juce::jmax (1, ms));
        }

        void comeBackNow()
        {
            stopTimer();
            comeBack_();
        }

    private:
        void timerCallback() override                           { comeBackNow(); }

        std::function<void()> comeBack_;
        std::atomic<int> rebootMs_ { 0 };
        std::atomic<int> reboots_ { 0 };

        JUCE_DECLARE_NON_COPYABLE (SimReboot)
    };
}
