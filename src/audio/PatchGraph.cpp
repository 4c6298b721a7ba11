/*
 * Builds one patch's graph of five instrument hosts and an effect host, all feeding one mixer, and
 * runs it block by block. The constructor wires the nodes and fills the slot with pointers to
 * processors that the graph owns; the destructor empties the slot before they go. Host indexes tie
 * everything together: the same number picks the entry in the host table, the node IDs and the
 * mixer inputs. Changes wait for the lock, while processBlock only tries it.
 */
#include "audio/PatchGraph.h"

#include "audio/PatchMixer.h"
#include "audio/PatchSlot.h"
#include "audio/ViHosterGraph.h"

namespace
{
    /** The instrument hosts in build order: where the slot keeps each, and its first range. */
    struct InstrumentHost
    {
        // A pointer to a member of PatchSlot: it names which field to fill, and is joined with an
        // actual slot in the constructor.
        PluginSlotInterface* PatchSlot::*entry;
        int firstChannel, lastChannel;
    };

    // The row number is the host index, so reordering rows also changes mixer inputs and what
    // getHost returns. The table needs numSounds_ rows, and kEffectHost must be the index after
    // the last one.
    constexpr InstrumentHost kInstrumentHosts[] {
        { &PatchSlot::sound1, 1, 6 },
        { &PatchSlot::sound2, 0, 0 },
        { &PatchSlot::sound3, 11, 16 },
        { &PatchSlot::sound4, 0, 0 },
        { &PatchSlot::hold, 7, 7 },
    };
}

PatchGraph::PatchGraph (KvContext* context, PatchSlot& slot)
    : graph_ (context), slot_ (&slot)
{
    const juce::ScopedLock sl (lock_);

    graph_.setChannelLayout (kNumInputs, kNumOutputs);
    graph_.releaseResources();

    audioInputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioInputNode);
    audioOutputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioOutputNode);

    auto mixer = std::make_unique<PatchMixer>();
    // Taken before the move gives the mixer to the graph; mixer_ and the slot refer to it without
    // owning it.
    mixer_ = mixer.get();
    mixerNode_ = graph_.addNode (std::move (mixer))->nodeID;
    slot_->mixer = mixer_;

    for (int channel = 0; channel < kNumOutputs; ++channel)
        graph_.addConnection ({ { mixerNode_, channel }, { audioOutputNode_, channel } });

    // Adds one host with its own MIDI input and its link to the mixer, and returns a pointer that
    // does not own it. The mixer node must already exist, because the link uses its ID.
    const auto addHost = [this] (int index, bool isEffect)
    {
        auto host = std::make_unique<ViHosterGraph> (graph_.getContext(), isEffect);
        auto* hostPointer = host.get();
        hosts_[static_cast<size_t> (index)] = hostPointer;
        hostNodes_[static_cast<size_t> (index)] = graph_.addNode (std::move (host))->nodeID;

        // Every host has a MIDI input of its own: one shared input would make the graph copy the
        // block's MIDI for each host, which allocates on the audio thread.
        midiInputNodes_[static_cast<size_t> (index)] = graph_.addBuiltInNode (PluginAudioProcessorGraph::eMidiInputNode);
        graph_.connectMidi (midiInputNodes_[static_cast<size_t> (index)], hostNodes_[static_cast<size_t> (index)]);
        // The mixer reads channel c from inputs 2 * c and 2 * c + 1, hence 2 * index: sound1 has
        // index 0 and starts at input 0, hold has index 4 and starts at 8, and the effect has
        // index 5 and starts at 10.
        graph_.connectStereo (hostNodes_[static_cast<size_t> (index)], mixerNode_, 2 * index);
        return hostPointer;
    };

    for (int i = 0; i < numSounds_; ++i)
    {
        const auto& instrument = kInstrumentHosts[i];
        auto* host = addHost (i, false);
        // The dot binds tighter than ->*, so this reads the member pointer from the row first and
        // then applies it to the slot.
        slot_->*instrument.entry = host;
        host->setMidiChannelRange (instrument.firstChannel, instrument.lastChannel);
    }

    auto* effect = addHost (kEffectHost, true);

    // Only the effect host gets the guitar audio; the instrument hosts are fed MIDI alone.
    for (int channel = 0; channel < 2; ++channel)
        graph_.addConnection ({ { audioInputNode_, channel }, { hostNodes_[kEffectHost], channel } });

    slot_->vgr = effect;
    effect->setMidiChannelRange (1, 16);
}

PatchGraph::~PatchGraph()
{
    // The slot outlives this graph, so it is reset to its empty state before clear() destroys the
    // hosts and the mixer it points to.
    const juce::ScopedLock sl (lock_);
    *slot_ = PatchSlot();
    graph_.clear();
}

ViHosterGraph* PatchGraph::getHost (int index) const noexcept
{
    // A negative index, or one of kNumHosts and above, gives null.
    return juce::isPositiveAndBelow (index, kNumHosts) ? hosts_[static_cast<size_t> (index)] : nullptr;
}

void PatchGraph::prepareToPlay (double sampleRate, int blockSize)
{
    const juce::ScopedLock sl (lock_);
    graph_.setChannelLayout (kNumInputs, kNumOutputs);
    graph_.prepareToPlay (sampleRate, blockSize);
    // The buffer must hold the larger side of the graph, which is the 4 outputs, not the 2 inputs.
    graph_.primeRenderSequence (kNumOutputs);
}

void PatchGraph::releaseResources()
{
    const juce::ScopedLock sl (lock_);
    graph_.releaseResources();
}

void PatchGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages,
                               juce::AudioPlayHead* playHead)
{
    playHead_ = playHead;

    // Held by the message thread only while it builds, prepares, releases or destroys the graph:
    // that block is silent rather than waited for.
    const juce::ScopedTryLock sl (lock_);

    if (! sl.isLocked())
    {
        buffer.clear();
        return;
    }

    // The play head is set under the lock and before the block runs, so the nodes see this block's
    // position and not the previous one.
    graph_.setPlayHead (playHead);
    graph_.processBlock (buffer, midiMessages);
}
