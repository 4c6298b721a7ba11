#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"

#include "audio/PluginAudioProcessorGraph.h"
#include "audio/PluginSlotInterface.h"
#include "audio/ViDuplicator.h"

class KvContext;
class ViMidiProcessor;

/** One host of a patch graph: a small graph in which a MIDI filter passes one range of MIDI channels,
    renumbered from channel 1, to the hosted plug-in. An instrument host (0 inputs, 2 outputs) plays
    its strings' notes; the effect host (2 inputs, 2 outputs) processes the guitar audio. In
    multi-synth mode an instrument host plays each channel of its range on an instance of its own.

    Loading a plug-in or its state puts its file on the crash blacklist until the load returned, so
    that a load that kills the process leaves it blacklisted. Only plug-ins the known lists hold (or
    the built-in ones) are loaded.

    Threads: loadPlugin, the state calls and the range on the message thread; while they change the
    host it is not ready, and processBlock (block-processing thread) then outputs silence, or passes
    the guitar through for the effect host. processBlock only tries the host's lock (see
    KvLockOrder.h): it never waits for the message thread, and neither allocates. Owned by its patch
    graph as a node; the context is not owned.
*/
class ViHosterGraph final : public InternalPluginInstance,
                            public PluginSlotInterface
{
public:
    using NodeID = juce::AudioProcessorGraph::NodeID;

    ViHosterGraph (KvContext* context, bool isEffect);
    ~ViHosterGraph() override;

    /** Hosts the plug-in (null: empties the host); true when a plug-in is connected afterwards.
        Throws KvException when it cannot be made, leaving the host not ready and the plug-in's file
        on the blacklist. Multi-synth copies that cannot be made are left out (see ViDuplicator):
        the master plays and its file comes off the blacklist. */
    bool loadPlugin (Plugin* plugin) override;

    juce::AudioProcessor* getAudioProcessor() override      { return processor_; }
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Hands a stored state to the hosted plug-in (and its copies), unless it cannot be one the
        plug-in wrote: none at all, or one too short for a LADSPA plug-in's parameters. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    void getMidiChannelRange (int& first, int& last) override;

    /** 1-based; each is clamped to 0 to 16 (0: nothing new plays). Never throws: in multi-synth
        mode copies that cannot be made are left out, and the host stays as ready as it was. */
    void setMidiChannelRange (int first, int last) override;
    bool getMultiSynthMode() override                       { return multiSynthMode_; }
    void setMultiSynthMode (bool multiSynth) override;
    void editorOpened() override;

    bool isReady() const noexcept                           { return ready_.load(); }
    bool isEffect() const noexcept                          { return isEffect_; }
    const juce::String& getLoadedFileOrIdentifier() const noexcept { return fileOrIdentifier_; }
    const ViDuplicator& getDuplicator() const noexcept      { return duplicator_; }
    ViMidiProcessor* getMidiProcessor() const noexcept      { return midiProcessor_; }
    PluginAudioProcessorGraph& getGraph() noexcept          { return graph_; }

    /** Plug-ins whose name holds this (any case) hear no MIDI for their first second and no SysEx. */
    static constexpr const char* kMidiMutedPluginName = "sampletank";
    static constexpr int kMidiMuteSamples = 44100;

    //==============================================================================
    const juce::String getName() const override                 { return "ViHosterGraph"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

private:
    /** Whether the state can be handed to the processor; see setStateInformation. */
    static bool canHoldState (juce::AudioProcessor& processor, const void* data, int sizeInBytes);

    /** Sets ready under the lock, so that no block is being processed once it is cleared; returns
        what it was. */
    bool setReady (bool ready);

    void blacklist (bool add);
    void loadFirstPlugin (Plugin& plugin);
    void connectPlugin();
    void applyChannelRange();
    int numInputs() const noexcept                              { return isEffect_ ? 2 : 0; }

    std::atomic<bool> ready_ { false };
    NodeID audioOutputNode_, audioInputNode_, midiInputNode_, midiProcessorNode_;
    ViMidiProcessor* midiProcessor_ = nullptr;
    NodeID pluginNode_;
    juce::AudioProcessor* processor_ = nullptr;
    int firstChannel_ = 0;
    int lastChannel_ = 0;
    const bool isEffect_;
    bool multiSynthMode_ = false;
    PluginAudioProcessorGraph graph_;
    KvContext* context_;
    ViDuplicator duplicator_;
    juce::String fileOrIdentifier_;
    juce::CriticalSection lock_;   // KvLockOrder.h: a host's lock
    int midiMuteCountdown_ = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ViHosterGraph)
};
