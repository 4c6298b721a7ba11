#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

namespace kvbench
{
    /** The machine's own share of a wait: a thread of its own that only reads the clock, over and
        over, and keeps the longest it was kept from doing so. Nothing of the program's holds it,
        but the machine does (its kernel writing the file, or, on a virtual machine, a host that
        holds a processor for a while), so it is the floor of the message thread's longest wait
        in the same run. It takes a processor of its own while it runs. */
    class HeldThreadProbe : private juce::Thread
    {
    public:
        HeldThreadProbe() : juce::Thread ("held thread probe")  { startThread(); }
        ~HeldThreadProbe() override                             { stopThread (1000); }

        /** Any thread. */
        double longestHeldMs() const noexcept                   { return longestHeldMs_.load(); }

    private:
        void run() override
        {
            auto last = juce::Time::getMillisecondCounterHiRes();
            auto longest = 0.0;

            while (! threadShouldExit())
            {
                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (now - last > longest)
                    longestHeldMs_ = longest = now - last;

                last = now;
            }
        }

        std::atomic<double> longestHeldMs_ { 0.0 };
    };
}
