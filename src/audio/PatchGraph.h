#pragma once

#include <array>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/PluginAudioProcessorGraph.h"

class KvContext;
class PatchMixer;
class ViHosterGraph;
struct PatchSlot;

/** One cache slot of the patch switcher: five instrument hosts (sound1 to sound4 and hold) on their
    MIDI channel ranges and the effect host on the guitar audio, all mixed by a PatchMixer into a
    synth pair (outputs 0 and 1) and a guitar pair (outputs 2 and 3).

    Built once, with its slot's pointers filled in; never rebuilt, its hosts are reloaded instead.
    Threads: built, prepared and destroyed on the message thread under the graph's lock; processed
    on the block-processing thread, which only tries it and is silent for a block that finds it
    held (see KvLockOrder.h). Owned by the patch switcher; the slot
    is the switcher's and outlives the graph.
*/
class PatchGraph
{
public:
    using NodeID = juce::AudioProcessorGraph::NodeID;

    static constexpr int kNumInputs = 2;
    static constexpr int kNumOutputs = 4;
    static constexpr int kNumHosts = 6;
    static constexpr int kEffectHost = 5;

    /** Builds the graph and points the slot at its hosts and mixer. Throws KvException when a
        built-in node cannot be made. */
    PatchGraph (KvContext* context, PatchSlot& slot);
    virtual ~PatchGraph();

    void prepareToPlay (double sampleRate, int blockSize);
    void releaseResources();

    /** Plays one block: the guitar pair in (channels 0 and 1), the four outputs out. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages, juce::AudioPlayHead* playHead);

    /** Host i in the order sound1, sound2, sound3, sound4, hold, effect. */
    ViHosterGraph* getHost (int index) const noexcept;
    PatchMixer* getMixer() const noexcept                   { return mixer_; }
    PatchSlot& getSlot() const noexcept                     { return *slot_; }
    PluginAudioProcessorGraph& getGraph() noexcept          { return graph_; }

    /** What the message thread holds while it changes the graph; a block meeting it is silent. */
    const juce::CriticalSection& getLock() const noexcept   { return lock_; }

private:
    std::array<NodeID, kNumHosts> midiInputNodes_;
    NodeID audioInputNode_, audioOutputNode_;
    std::array<NodeID, kNumHosts> hostNodes_;
    NodeID mixerNode_;
    PluginAudioProcessorGraph graph_;
    PatchSlot* slot_;
    const int numSounds_ = 5;
    std::array<ViHosterGraph*, kNumHosts> hosts_ {};
    PatchMixer* mixer_ = nullptr;
    juce::CriticalSection lock_;   // KvLockOrder.h: a patch graph's lock
    juce::AudioPlayHead* playHead_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchGraph)
};
