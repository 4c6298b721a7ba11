/*
 * Measures what a KvCommandProcessor's queue costs per command, first with one thread filling and
 * draining it in turn, then with a second thread filling it meanwhile. Both benchmarks go through
 * CountingProcessor, whose tally of commands run, not of commands queued, becomes the items
 * processed.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/KvCommandProcessor.h"

namespace
{
    class CountingProcessor : public KvCommandProcessor
    {
    public:
        void processKvCommand (juce::String command, juce::String) override
        {
            benchmark::DoNotOptimize (command.length());
            ++executed;
        }

        // A plain integer is enough: the producer thread only enqueues, and the benchmark's own
        // thread drains and reads the tally.
        std::int64_t executed = 0;
    };

    const juce::String kCommand ("patchSent"), kArgument ("239");
}

// Enqueue a batch on this thread, then drain it.
static void BM_CommandQueue_EnqueueThenDrain (benchmark::State& state)
{
    CountingProcessor processor;
    const auto batch = state.range (0);

    for (auto _ : state)
    {
        for (std::int64_t i = 0; i < batch; ++i)
            processor.enqueueKvCommand (kCommand, kArgument);

        processor.checkForIncomingKvCommands();
    }

    state.SetItemsProcessed (processor.executed);
}
BENCHMARK (BM_CommandQueue_EnqueueThenDrain)->Arg (1)->Arg (64)->Arg (4096);

// A producer thread (as the block-processing thread) enqueues while this thread drains.
static void BM_CommandQueue_ProducerAndDrain (benchmark::State& state)
{
    const auto perIteration = state.range (0);
    std::int64_t total = 0;

    for (auto _ : state)
    {
        // A new processor for each iteration, so its tally starts at zero and can be added to the
        // total whole.
        CountingProcessor processor;
        std::atomic<bool> done { false };

        std::thread producer ([&]
        {
            for (std::int64_t i = 0; i < perIteration; ++i)
                processor.enqueueKvCommand (kCommand, kArgument);

            done = true;
        });

        while (! done.load())
        {
            processor.checkForIncomingKvCommands();
            std::this_thread::yield();
        }

        producer.join();
        // The producer may enqueue its last commands after the loop's last drain and then set the
        // flag; once it is joined, this drain picks those up.
        processor.checkForIncomingKvCommands();
        total += processor.executed;
    }

    state.SetItemsProcessed (total);
}
BENCHMARK (BM_CommandQueue_ProducerAndDrain)->Arg (10000)->UseRealTime();
