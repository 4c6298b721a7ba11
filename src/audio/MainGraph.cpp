/*
 * Builds a fixed chain of audio input, patch switcher, mixer and audio output, and runs it block
 * by block. The graph owns every processor, while the two public pointers only refer to the
 * switcher and the mixer inside it. Building, preparing, releasing and destroying take the lock
 * and wait for it, whereas processBlock only tries it.
 */
#include "audio/MainGraph.h"

#include "audio/PatchSwitcher.h"
#include "audio/SynthGuitarMixer.h"
#include "link/KvContext.h"

MainGraph::MainGraph (KvContext* context)
    : graph_ (context)
{
    const juce::ScopedLock sl (lock_);

    graph_.setChannelLayout (kNumInputs, kNumOutputs);

    midiInputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eMidiInputNode);
    audioInputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioInputNode);
    audioOutputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioOutputNode);

    auto switcher = std::make_unique<PatchSwitcher> (context);
    // The slot count is set before the switcher becomes a node of the graph.
    switcher->setNumberOfPatches (1);
    // The plain pointer has to be taken before the move, which leaves `switcher` empty. It stays
    // good until graph_.clear() destroys the node.
    patchSwitcher_ = switcher.get();
    switcherNode_ = graph_.addNode (std::move (switcher))->nodeID;

    // A null context is allowed here: the mixer then gets a null guitar status.
    auto mixer = std::make_unique<SynthGuitarMixer> (context != nullptr ? context->getGuitarStatus() : nullptr);
    synthGuitarMixer_ = mixer.get();
    mixerNode_ = graph_.addNode (std::move (mixer))->nodeID;

    // Connections name nodes by ID, so they can only be made once both nodes have been added.
    graph_.connectMidi (midiInputNode_, switcherNode_);

    for (int channel = 0; channel < PatchSwitcher::kNumInputs; ++channel)
        graph_.addConnection ({ { audioInputNode_, channel }, { switcherNode_, channel } });

    // The switcher's outputs go one to one into the mixer's inputs, so the channel order of the
    // two classes must stay the same.
    for (int channel = 0; channel < PatchSwitcher::kNumOutputs; ++channel)
        graph_.addConnection ({ { switcherNode_, channel }, { mixerNode_, channel } });

    for (int channel = 0; channel < kNumOutputs; ++channel)
        graph_.addConnection ({ { mixerNode_, channel }, { audioOutputNode_, channel } });
}

MainGraph::~MainGraph()
{
    const juce::ScopedLock sl (lock_);
    // Both pointers are cleared before the graph destroys what they point to, so neither is left
    // dangling.
    patchSwitcher_ = nullptr;
    synthGuitarMixer_ = nullptr;
    graph_.clear();
}

void MainGraph::prepareToPlay (double sampleRate, int blockSize)
{
    const juce::ScopedLock sl (lock_);
    graph_.setChannelLayout (kNumInputs, kNumOutputs);
    graph_.prepareToPlay (sampleRate, blockSize);
    // Priming follows prepareToPlay, and gets the larger of the two channel counts, here 2,
    // because one buffer carries the input in and the output out.
    graph_.primeRenderSequence (juce::jmax (kNumInputs, kNumOutputs));
}

void MainGraph::releaseResources()
{
    const juce::ScopedLock sl (lock_);
    graph_.releaseResources();
}

void MainGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages,
                              juce::AudioPlayHead* playHead)
{
    playHead_ = playHead;

    // The message thread holds the lock only while it builds, prepares, releases or destroys the
    // graphs, which it never does while a device runs them: a block that meets it is not waited
    // for but silent, its MIDI dropped.
    const juce::ScopedTryLock sl (lock_);

    if (! sl.isLocked())
    {
        buffer.clear();
        midiMessages.clear();
        return;
    }

    graph_.setPlayHead (playHead);

    // The switcher gets the play head directly as well, before the graph runs, so that both work
    // with the same one for this block.
    if (patchSwitcher_ != nullptr)
        patchSwitcher_->setPlayHead (playHead);

    graph_.processBlock (buffer, midiMessages);
}
