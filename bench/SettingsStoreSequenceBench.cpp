#include <benchmark/benchmark.h>

#include <cstdint>

#include <juce_events/juce_events.h>

#include "FloorProcesses.h"
#include "support/StoreSequence.h"

// The settings store's random sequences run long (the suite runs a few short ones): one sequence
// per iteration, each from a seed of its own, with the program's ends in turn, as long as
// --benchmark_min_time asks. Any step where the model does not hold fails the run, naming the
// seed; KV_STORE_SEQUENCE_FIRST_SEED=<seed> starts from it. Reported, worst over the sequences: the
// most processor time the message thread spent on the program's own work in one step, beside its
// floor, the longest the machine kept a process that only reads the clock from running in the same
// run; and the resident set at a sequence's end above the process before the first.

static void BM_SettingsStoreSequence (benchmark::State& state)
{
    using Sequence = kvtest::StoreSequence;
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto before = Sequence::residentBytes();
    kvbench::HeldProcessProbe floor;
    constexpr Sequence::Ending endings[] { Sequence::Ending::close, Sequence::Ending::displayLost, Sequence::Ending::displayLostAfterClose };
    constexpr Sequence::FailingAtEnd failings[] { Sequence::FailingAtEnd::asBefore, Sequence::FailingAtEnd::none, Sequence::FailingAtEnd::once,
                                                  Sequence::FailingAtEnd::twice, Sequence::FailingAtEnd::always };
    const auto firstSeed = static_cast<std::uint64_t> (juce::SystemStats::getEnvironmentVariable ("KV_STORE_SEQUENCE_FIRST_SEED", "10000").getLargeIntValue());
    auto seed = firstSeed;
    double longestStepMs = 0.0;
    juce::String longestStep;
    juce::int64 mostResident = 0;

    for (auto _ : state)
    {
        Sequence::Options options;
        options.seed = seed++;
        options.steps = static_cast<int> (state.range (0));
        options.userPatches = static_cast<int> (state.range (1));
        options.ending = endings[options.seed % std::size (endings)];
        options.failing = failings[(options.seed / 3) % std::size (failings)];
        options.writeInFlightAtEnd = (options.seed / 15) % 2 == 1;

        const auto root = juce::File::createTempFile ("kv-store-sequence-bench");
        const auto result = Sequence::run (root, options);
        root.deleteRecursively();

        if (result.longestStepMs > longestStepMs)
        {
            longestStepMs = result.longestStepMs;
            longestStep = result.longestStep;
        }

        mostResident = juce::jmax (mostResident, result.residentBytes - before);

        if (! result.violations.isEmpty())
        {
            state.SkipWithError (("seed " + juce::String (static_cast<juce::int64> (options.seed)) + ": " + result.violations[0]).toRawUTF8());
            break;
        }
    }

    state.SetLabel (("longest step: " + longestStep).toStdString());
    state.counters["sequences"] = static_cast<double> (seed - firstSeed);
    state.counters["longest_step_cpu_ms"] = longestStepMs;
    if (! floor.stopAfterMeasuring())
        state.SkipWithError ("the floor process did not measure the whole run");

    state.counters["floor_longest_held_ms"] = floor.longestHeldMs();
    state.counters["resident_above_start_MB"] = static_cast<double> (mostResident) / (1024.0 * 1024.0);
}

// Steps per sequence, user patches in the library.
BENCHMARK (BM_SettingsStoreSequence)->Args ({ 400, 140 })->Args ({ 200, 2048 })->Unit (benchmark::kMillisecond);
