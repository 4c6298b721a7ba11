// The benchmarks' floor for the message thread's longest piece of work: the framework's message
// loop, connected to the display as the program's is, doing nothing but serve the probes the
// benchmark serves, until told to stop; it keeps in the memory it shares with the benchmark the
// most processor time its message thread spent between two turns and behind one posted message.
#include <juce_gui_basics/juce_gui_basics.h>

#include "LoopProbes.h"
#include "ProbeShared.h"

namespace
{
    class BareLoop : private juce::Timer
    {
    public:
        explicit BareLoop (kvbench::LoopProbeShared& shared) : shared_ (shared)     { startTimer (1); }
        ~BareLoop() override                                                        { stopTimer(); }

    private:
        void timerCallback() override
        {
            // The loop turns, with every probe in place; what this process's own start took is no
            // part of the machine's floor.
            if (! shared_.ready.load())
            {
                turns_.restart();
                posted_.restart();
                shared_.ready = true;
            }

            shared_.busiestBetweenTurnsMs = turns_.busiestMs;
            shared_.busiestBehindAMessageMs = posted_.busiestBehindAMessageMs();

            if (shared_.stop.load (std::memory_order_relaxed))
                juce::MessageManager::getInstance()->stopDispatchLoop();
        }

        kvbench::LoopProbeShared& shared_;
        // The framework's timer ticking every millisecond, as the benchmark's does.
        const kvbench::StallProbe ticks_;
        kvbench::LoopProbe turns_;
        kvbench::PostedProbe posted_;
    };
}

int main()
{
    auto* shared = kvbench::sharedWithTheBenchmark<kvbench::LoopProbeShared>();

    if (shared == nullptr)
        return 1;

    const juce::ScopedJuceInitialiser_GUI framework;

    {
        const BareLoop loop (*shared);
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    return 0;
}
