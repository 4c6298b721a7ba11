#pragma once

#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

class AppSettings;
class KvContext;

/** The processing graph of this subsystem: a framework graph that keeps the context, so that it can
    make its nodes from plug-in descriptions through the application settings' plug-in formats and
    known-plug-in lists.

    Threads: building and changing the graph, preparing it and addFilter on the message thread;
    processBlock on the block-processing thread (or the message thread while the silent pump runs).
    Every change is applied at once (the framework's synchronous update), never left to a later
    rebuild, so that the audio thread is handed exactly the sequences primeRenderSequence prepared.
    The graph owns its nodes; the context is not owned.
*/
class PluginAudioProcessorGraph : public juce::AudioProcessorGraph
{
public:
    using NodeID = juce::AudioProcessorGraph::NodeID;

    explicit PluginAudioProcessorGraph (KvContext* context);
    ~PluginAudioProcessorGraph() override;

    /** Makes the plug-in of the description and adds it as a node under `nodeId` (a default id:
        the graph picks one). Returns the node's id; a null description returns the default id and
        adds nothing. A plug-in that cannot be made throws KvException (code 1), whose message names
        the plug-in and its maker.

        Plug-ins other than the built-in ones are made only from an entry of the known-plug-in lists
        similar to the description, never from a file the description names by itself. */
    NodeID addFilter (const juce::PluginDescription* description, NodeID nodeId = {});

    /** The graph's own inputs and outputs, made from the built-in plug-in format's descriptions. */
    enum BuiltInNode
    {
        eAudioInputNode,
        eAudioOutputNode,
        eMidiInputNode
    };

    /** Adds one of the graph's own input or output nodes through addFilter; throws as addFilter. */
    NodeID addBuiltInNode (BuiltInNode which);

    /** Connects the source's audio outputs 0 and 1 to the destination's inputs `firstInput` and
        `firstInput` + 1; a source with one output feeds both, so that a mono instrument is heard on
        both sides. */
    void connectStereo (NodeID source, NodeID destination, int firstInput = 0);

    /** Connects the source's MIDI output to the destination's MIDI input. */
    void connectMidi (NodeID source, NodeID destination);

    /** Sets the main buses to that many discrete channels (0: no bus of that side). */
    void setChannelLayout (int numInputs, int numOutputs);

    /** Hands the graph's newest render sequence to processing by running one silent block of the
        prepared size here, so that the audio thread takes over a sequence whose buffers are already
        shaped for its blocks and never allocates for it. Outside plug-ins then hear one block of
        kPrimingNoteOffs note-offs of their own: some formats grow their event lists to the most
        events a block has brought, and this grows them here rather than on the audio thread.
        Only while nobody processes this graph; does nothing before the graph is prepared. */
    void primeRenderSequence (int numChannels);

    /** Note-offs for notes that are not sounding: no plug-in makes a sound of them. */
    static constexpr int kPrimingNoteOffs = 256;

    KvContext* getContext() const noexcept { return context_; }

    /** The MIDI storage every processor of the graphs keeps in the buffers it works on, so that the
        events of a block fit without the audio thread allocating. */
    static constexpr int kBlockMidiReserveBytes = 4096;

    /** The message of the KvException for a plug-in that cannot be made. */
    static juce::String loadFailureMessage (const juce::PluginDescription& description);

    /** The known plug-in that `description` stands for: the first entry of the known-plug-in list of
        its kind (instruments, or all others) that is similar to it, preferring one with the same
        file or identifier. Built-in plug-ins are their own description. Nothing when the lists know
        no such plug-in. */
    static std::optional<juce::PluginDescription> findKnownPlugin (AppSettings& settings,
                                                                  const juce::PluginDescription& description);

private:
    KvContext* context_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginAudioProcessorGraph)
};
