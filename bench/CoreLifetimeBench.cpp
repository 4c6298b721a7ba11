/*
 * Sets one whole life of KvAudioProcessor against that of a plain JUCE graph. The core's benchmark
 * keeps a strict order in each pass: new settings, no PatchPersistence instance, the core's life,
 * the instance deleted again, the settings removed. The floor needs none of that and only calls
 * buildBareGraph over and over.
 */
#include <benchmark/benchmark.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/KvAudioProcessor.h"
#include "library/PatchPersistence.h"
#include "support/QuietProcessor.h"
#include "support/LockFiles.h"
#include "support/TemporarySettings.h"

// The processor core built and destroyed on empty settings (a fresh settings folder each time, no
// devices), beside its floor: the framework's own processor graph with the same five nodes and nine
// connections, built and destroyed. The settings folders are made and removed outside the timing.

namespace
{
    /** A processor that passes nothing: the floor's stand-in for the switcher and the mixer. */
    class BareProcessor final : public kvtest::QuietProcessor
    {
    public:
        BareProcessor (int inputs, int outputs)
            : QuietProcessor (BusesProperties()
                                  .withInput ("In", juce::AudioChannelSet::discreteChannels (inputs), true)
                                  .withOutput ("Out", juce::AudioChannelSet::discreteChannels (outputs), true),
                              "Bare", true)
        {
        }
    };

    void buildBareGraph()
    {
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
        juce::AudioProcessorGraph graph;
        // Comes before the nodes: the audio input and output nodes take their channel counts from
        // the graph, and without channels their connections would be refused.
        graph.setPlayConfigDetails (2, 2, 48000.0, 512);

        const auto midiIn = graph.addNode (std::make_unique<IO> (IO::midiInputNode))->nodeID;
        const auto audioIn = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
        const auto audioOut = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;
        // The graph owns the processor; only the node's ID is kept, for the connections. Two
        // channels in and four out here, mirrored by the next node.
        const auto switcher = graph.addNode (std::make_unique<BareProcessor> (2, 4))->nodeID;
        const auto mixer = graph.addNode (std::make_unique<BareProcessor> (4, 2))->nodeID;

        constexpr auto midi = juce::AudioProcessorGraph::midiChannelIndex;
        // MIDI travels on a channel index of its own. With this one the connections come to 1 + 2
        // + 4 + 2 = 9.
        graph.addConnection ({ { midiIn, midi }, { switcher, midi } });

        for (int c = 0; c < 2; ++c)
            graph.addConnection ({ { audioIn, c }, { switcher, c } });

        for (int c = 0; c < 4; ++c)
            graph.addConnection ({ { switcher, c }, { mixer, c } });

        for (int c = 0; c < 2; ++c)
            graph.addConnection ({ { mixer, c }, { audioOut, c } });

        benchmark::DoNotOptimize (graph.getConnections().size());
    }
}

static void BM_Core_ConstructAndDestroy_EmptySettings (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const kvtest::ScopedLockFileRemoval lockFiles;
    const auto word = kvtest::benchmarkApplicationWord();

    for (auto _ : state)
    {
        state.PauseTiming();
        auto settings = std::make_unique<kvtest::TemporarySettings>();
        // An instance left from before would carry over into this pass, so it goes before the core
        // is built.
        PatchPersistence::deleteInstance();
        state.ResumeTiming();

        {
            // The inner scope ends the core's life while the clock still runs, so its destructor
            // is timed too.
            KvAudioProcessor core (nullptr, word, word + "Stompel");
            benchmark::DoNotOptimize (core.getMainGraph());
        }

        state.PauseTiming();
        // The instance goes while the settings it was used with are still in place; only then are
        // they removed.
        PatchPersistence::deleteInstance();
        settings.reset();
        state.ResumeTiming();
    }
}
// The count is fixed because the library otherwise picks it from the timed part alone, and the
// untimed set-up of each pass could stretch the run.
BENCHMARK (BM_Core_ConstructAndDestroy_EmptySettings)->Unit (benchmark::kMillisecond)->Iterations (10);

static void BM_Core_Floor_BareGraphWithTheSameFiveNodes (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    for (auto _ : state)
        buildBareGraph();
}
BENCHMARK (BM_Core_Floor_BareGraphWithTheSameFiveNodes)->Unit (benchmark::kMillisecond);
