#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/PluginAudioProcessorGraph.h"

class KvContext;
class PatchSwitcher;
class SynthGuitarMixer;

/** The graph the processor core runs for every block: the guitar's two audio channels and the
    incoming MIDI enter the PatchSwitcher, whose synth and guitar pairs enter the SynthGuitarMixer,
    whose stereo output is the graph's output. No MIDI leaves the graph.

    Threads: built, prepared and destroyed on the message thread; processBlock on the
    block-processing thread (the audio device's, or the message thread while the silent pump runs),
    under the main graph's lock, which it only tries: a block that finds it held is silent (see
    KvLockOrder.h). Owned by the processor core, which hands
    `patchSwitcher_` to the play model; the context's guitar status must outlive it.
*/
class MainGraph
{
public:
    using NodeID = juce::AudioProcessorGraph::NodeID;

    static constexpr int kNumInputs = 2;
    static constexpr int kNumOutputs = 2;

    /** Builds the graph with one cache slot. Throws KvException when a built-in node cannot be made. */
    explicit MainGraph (KvContext* context);
    virtual ~MainGraph();

    /** Prepares every graph and processor for the rate and block size, on the message thread. */
    void prepareToPlay (double sampleRate, int blockSize);
    void releaseResources();

    /** One block: the guitar in channels 0 and 1 and the block's MIDI in, the mix out. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages, juce::AudioPlayHead* playHead);

    PluginAudioProcessorGraph& getGraph() noexcept          { return graph_; }

    /** What the message thread holds while it changes the graph; a block meeting it is silent. */
    const juce::CriticalSection& getLock() const noexcept   { return lock_; }

    PatchSwitcher* patchSwitcher_ = nullptr;
    SynthGuitarMixer* synthGuitarMixer_ = nullptr;

private:
    NodeID audioInputNode_, audioOutputNode_, midiInputNode_, switcherNode_, mixerNode_;
    PluginAudioProcessorGraph graph_;
    juce::CriticalSection lock_;   // KvLockOrder.h: the main graph's lock
    std::atomic<juce::AudioPlayHead*> playHead_ { nullptr };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainGraph)
};
