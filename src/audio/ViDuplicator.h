#pragma once

#include <array>
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/PluginAudioProcessorGraph.h"
#include "settings/Plugin.h"

class ViMidiProcessor;

/** The copies of an instrument host's plug-in in multi-synth mode: one more instance per channel of
    the host's range beyond the first, each behind its own MIDI filter that passes one channel as
    channel 1, all summed into the host's output. The copies follow the master instance: its state
    when it changes (and every ten seconds while its editor is open) and its parameter changes.

    Threads: everything that makes, removes or renumbers copies runs on the message thread, never on
    the audio thread. The master's change callbacks may come from any thread; from another thread
    they only mark the work (posting a message could allocate there), which a message-thread timer
    picks up while copies exist. Lives in its host, which removes
    the master before deleting it; the host's inner graph (not owned) outlives it.
*/
class ViDuplicator : private juce::AudioProcessorListener,
                     private juce::Timer
{
public:
    using NodeID = juce::AudioProcessorGraph::NodeID;

    /** The duplicate tables: multi-synth mode serves ranges of at most six channels. */
    static constexpr int kMaxDuplicates = 5;
    static constexpr int kSyncIntervalMs = 10000;

    /** How often the message thread looks for work the master marked from another thread. */
    static constexpr int kPendingPollMs = 50;

    explicit ViDuplicator (PluginAudioProcessorGraph& hostGraph);
    ~ViDuplicator() override;

    /** The host's audio output node, which every copy feeds. */
    void setAudioOutputNode (NodeID node) noexcept      { audioOutputNode_ = node; }

    /** Takes the master (null plugin: none) and makes the wanted copies of it anew, each on its
        channel. A copy that cannot be made is left out with the ones after it (logged); the
        number wanted stays, and getDuplicate() gives null for those left out. Never throws. */
    void loadPlugin (const Plugin* plugin, NodeID masterNode, juce::AudioProcessor* master);

    /** Stops following the master; call before the master is removed. */
    void forgetMaster();

    /** Single mode: no copies. */
    void removeDuplicates();

    /** Multi-synth mode over first to last: copies on channels first + 1 upward (at most
        kMaxDuplicates; none when first is 0 or not below last). Without a master only the number is
        remembered. Copies that cannot be made are left out as with loadPlugin(). Never throws. */
    void setChannelRange (int first, int last);

    /** Copies the master's state to the copies when it changed since the last copy, then every
        parameter value. Message thread. */
    void syncState();

    /** The master's editor opened: while copies exist, their state follows every ten seconds. */
    void editorOpened();

    int getNumDuplicates() const noexcept               { return numDuplicates_; }
    int getChannelBase() const noexcept                 { return channelBase_; }
    bool isSyncTimerRunning() const noexcept            { return isTimerRunning(); }
    int getPendingPollInterval() const noexcept         { return pendingPoll_.getTimerInterval(); }

    /** Applies what the master marked from another thread; the pending poll's callback. */
    void applyPendingWork();

    /** Copy i's plug-in and MIDI filter, or null. */
    juce::AudioProcessor* getDuplicate (int index) const noexcept;
    ViMidiProcessor* getDuplicateMidiProcessor (int index) const noexcept;

private:
    struct Duplicate
    {
        NodeID midiInputNode, midiProcessorNode, pluginNode;
        ViMidiProcessor* midiProcessor = nullptr;
        juce::AudioProcessor* processor = nullptr;
    };

    /** Makes copies 0 to count - 1 that are missing. */
    void createDuplicates (int count);
    void createDuplicate (int index);
    void removeDuplicatePlugin (int index);
    void removeDuplicate (int index);
    void giveChannels();
    void copyParameters();
    void setParameterOnDuplicates (int index, float value);
    bool masterEditorIsOpen() const;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void timerCallback() override;

    /** The pending poll runs while a master has copies. */
    void updatePendingPoll();

    PluginAudioProcessorGraph& graph_;
    NodeID masterNode_;
    juce::AudioProcessor* master_ = nullptr;
    Plugin plugin_;
    NodeID audioOutputNode_;
    std::array<Duplicate, kMaxDuplicates> duplicates_ {};
    int numDuplicates_ = 0;
    int channelBase_ = 1;
    juce::MemoryBlock lastState_;

    // Work the master asked for from a thread other than the message thread.
    std::atomic<bool> statePending_ { false };
    std::atomic<bool> parametersPending_ { false };

    struct PendingPoll final : juce::Timer
    {
        explicit PendingPoll (ViDuplicator& owner) : owner_ (owner) {}
        void timerCallback() override   { owner_.applyPendingWork(); }
        ViDuplicator& owner_;
    };

    PendingPoll pendingPoll_ { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ViDuplicator)
};
