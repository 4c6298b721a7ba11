#include <benchmark/benchmark.h>

#include "audio/InternalPluginFormat.h"
#include "audio/MainGraph.h"
#include "audio/PatchSlot.h"
#include "audio/PatchSwitcher.h"
#include "audio/ViHosterGraph.h"
#include "device/GuitarStatus.h"
#include "link/KvContext.h"
#include "settings/AppSettings.h"
#include "settings/Plugin.h"

namespace
{
    constexpr double kRate = 48000.0;

    /** What the main graph reaches through its context: settings over a scratch folder, for the
        plug-in formats, and a guitar status for the mixer. */
    class BenchContext final : public KvContext
    {
    public:
        BenchContext()
        {
            root_.createDirectory();
            AppSettings::overrideRoots ({ root_.getChildFile ("config"), root_.getChildFile ("etc-xdg"),
                                          root_.getChildFile ("share") });
            settings_ = AppSettings::getInstance();
        }

        ~BenchContext() override
        {
            settings_ = nullptr;
            AppSettings::clearRootsOverride();
            root_.deleteRecursively();
        }

        void processKvCommand (juce::String, juce::String) override  {}
        AppSettings* getAppSettings() override                   { return settings_.get(); }
        FirmwareComm* getFirmwareComm() override                 { return nullptr; }
        FootSwitchChannel* getFootSwitchChannel() override       { return nullptr; }
        HardwareSynthChannel* getHardwareSynthChannel() override { return nullptr; }
        GuitarStatus* getGuitarStatus() override                 { return &status_; }
        GuitarNavigation* getGuitarNavigation() override         { return nullptr; }
        PlayModel* getPlayModel() override                       { return nullptr; }
        KvAudioProcessor* getAudioProcessor() override           { return nullptr; }
        GlobalSettings* getGlobalModel() override                { return nullptr; }
        CommandChannel* getCommandChannel() override             { return nullptr; }
        bool receiverAndControllerBothValidAndReady() override   { return false; }

    private:
        juce::ScopedJuceInitialiser_GUI juce_;
        juce::File root_ { juce::File::createTempFile ("kv-bench-settings") };
        AppSettings::Ptr settings_;
        GuitarStatus status_ { nullptr };
    };

    /** A block as the guitar brings it: both strings' audio and a note on and off on every string. */
    void fillBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool noteOn)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.1f, buffer.getNumSamples());

        midi.clear();

        for (int string = 0; string < 6; ++string)
        {
            const juce::uint8 note[] { juce::uint8 ((noteOn ? 0x90 : 0x80) | string), juce::uint8 (40 + 5 * string), 100 };
            midi.addEvent (note, 3, string * (buffer.getNumSamples() / 8));
        }
    }
}

// The main graph as the device runs it: the switcher playing one cache slot whose first sound is the
// hardware-synth plug-in (its output closed, so it forwards nothing), the slot's mixer and the synth
// and guitar mixer.
static void BM_MainGraph_OneCallback_HardwareSynthSlot (benchmark::State& state)
{
    const auto numSamples = static_cast<int> (state.range (0));
    BenchContext context;
    const InternalPluginFormat internal;
    Plugin hardwareSynth (&internal.getHardwareSynthDescription());

    MainGraph graph (&context);
    graph.patchSwitcher_->getPatchSlot (0)->sound1->loadPlugin (&hardwareSynth);
    graph.prepareToPlay (kRate, numSamples);

    juce::AudioBuffer<float> buffer (MainGraph::kNumInputs, numSamples);
    juce::MidiBuffer midi;
    midi.ensureSize (PluginAudioProcessorGraph::kBlockMidiReserveBytes);
    bool noteOn = false;

    for (auto _ : state)
    {
        noteOn = ! noteOn;
        fillBlock (buffer, midi, noteOn);
        graph.processBlock (buffer, midi, nullptr);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[numSamples - 1]);
    }

    state.SetItemsProcessed (state.iterations() * numSamples);
}
BENCHMARK (BM_MainGraph_OneCallback_HardwareSynthSlot)->Arg (64)->Arg (512);

// The floor: a bare framework graph holding only an audio input and an audio output node, fed the
// same blocks.
static void BM_MainGraph_Floor_BareGraphInputToOutput (benchmark::State& state)
{
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    const auto numSamples = static_cast<int> (state.range (0));
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::AudioProcessorGraph graph;
    graph.setPlayConfigDetails (MainGraph::kNumInputs, MainGraph::kNumOutputs, kRate, numSamples);
    const auto input = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
    const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;

    for (int channel = 0; channel < 2; ++channel)
        graph.addConnection ({ { input, channel }, { output, channel } });

    graph.prepareToPlay (kRate, numSamples);

    juce::AudioBuffer<float> buffer (MainGraph::kNumInputs, numSamples);
    juce::MidiBuffer midi;
    midi.ensureSize (PluginAudioProcessorGraph::kBlockMidiReserveBytes);
    bool noteOn = false;

    for (auto _ : state)
    {
        noteOn = ! noteOn;
        fillBlock (buffer, midi, noteOn);
        graph.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[numSamples - 1]);
    }

    state.SetItemsProcessed (state.iterations() * numSamples);
}
BENCHMARK (BM_MainGraph_Floor_BareGraphInputToOutput)->Arg (64)->Arg (512);
