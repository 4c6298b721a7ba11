// The benchmarks' floor for the message thread's longest piece of work: the framework's message
// loop, connected to the display as the program's is, doing nothing but serve the probes the
// benchmark serves, until told to stop; it keeps in the memory it shares with the benchmark the
// most processor time its message thread spent between two turns and behind one posted message.
// Given a number of megabytes, it first makes a block that large, every page in place, and holds
// it: on a virtual machine whose host keeps the guest's page tables, a thread is charged for each
// time it sleeps and wakes, and more the more memory its process holds.
#include <cstdlib>

#include <sys/mman.h>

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

int main (int argc, char** argv)
{
    auto* shared = kvbench::sharedWithTheBenchmark<kvbench::LoopProbeShared>();
    const auto megabytes = argc > 1 ? std::strtol (argv[1], nullptr, 10) : 0L;

    if (shared == nullptr || megabytes < 0 || megabytes > 65536)
        return 1;

    if (megabytes > 0)
    {
        constexpr size_t kPageBytes = 4096;
        const auto bytes = static_cast<size_t> (megabytes) * 1024 * 1024;
        void* mapped = mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (mapped == MAP_FAILED)
            return 1;

        // Held until the process ends.
        for (size_t page = 0; page < bytes / kPageBytes; ++page)
            static_cast<volatile unsigned char*> (mapped)[page * kPageBytes] = 1;
    }

    const juce::ScopedJuceInitialiser_GUI framework;

    {
        const BareLoop loop (*shared);
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    return 0;
}
