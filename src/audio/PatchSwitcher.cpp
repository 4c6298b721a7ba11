#include "audio/PatchSwitcher.h"

#include "audio/InternalPluginFormat.h"
#include "audio/SwitcherSettingsState.h"

PatchSwitcher::PatchSwitcher (KvContext* context)
    : InternalPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::discreteChannels (kNumInputs), true)
                                     .withOutput ("Output", juce::AudioChannelSet::discreteChannels (kNumOutputs), true)),
      context_ (context)
{
}

PatchSwitcher::~PatchSwitcher()
{
    const juce::ScopedLock sl (lock_);

    // Each graph goes before the slot it points into, the last first.
    while (! patchGraphs_.isEmpty())
        patchGraphs_.removeLast();

    patchSlots_.clear();
}

void PatchSwitcher::setNumberOfPatches (int numberOfPatches)
{
    JUCE_ASSERT_MESSAGE_THREAD
    numberOfPatches = juce::jmax (0, numberOfPatches);

    // Callers resize only while no block is processed; the lock guards the arrays all the same,
    // while the slow part, building a graph, runs outside it.
    while (getNumberOfPatches() > numberOfPatches)
    {
        const juce::ScopedLock sl (lock_);
        patchGraphs_.removeLast();
        patchSlots_.removeLast();
    }

    while (getNumberOfPatches() < numberOfPatches)
    {
        auto slot = std::make_unique<PatchSlot>();
        auto graph = std::make_unique<PatchGraph> (context_, *slot);

        if (sampleRate_ > 0.0)
            graph->prepareToPlay (sampleRate_, blockSize_);

        const juce::ScopedLock sl (lock_);
        patchSlots_.add (std::move (slot));
        patchGraphs_.add (std::move (graph));
    }
}

//==============================================================================
void PatchSwitcher::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const juce::ScopedLock sl (lock_);
    sampleRate_ = sampleRate;
    blockSize_ = maximumExpectedSamplesPerBlock;

    if (fading_ && fadeRamp_.gain == 0.0)
        completeFadeOut();

    for (auto* graph : patchGraphs_)
        graph->prepareToPlay (sampleRate, maximumExpectedSamplesPerBlock);

    fadeRamp_.prepare (sampleRate);
}

void PatchSwitcher::releaseResources()
{
    const juce::ScopedLock sl (lock_);

    for (auto* graph : patchGraphs_)
        graph->releaseResources();
}

void PatchSwitcher::completeFadeOut()
{
    currentSlot_ = requestedSlot_.load();
    fadeRamp_.target = 1.0;
    fading_ = false;
}

void PatchSwitcher::addSilencingMessages (juce::MidiBuffer& midiMessages)
{
    const auto position = midiMessages.isEmpty() ? 0 : midiMessages.getLastEventTime();

    for (int channel = 1; channel <= 16; ++channel)
    {
        midiMessages.addEvent (juce::MidiMessage::allNotesOff (channel), position);
        midiMessages.addEvent (juce::MidiMessage::allSoundOff (channel), position);
    }
}

void PatchSwitcher::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    // Held by the message thread only while it resizes, prepares or releases the cache: that
    // block is silent rather than waited for, and any switch waits for the next.
    const juce::ScopedTryLock sl (lock_);

    if (! sl.isLocked())
    {
        buffer.clear();
        return;
    }

    if (sampleRate_ <= 0.0)
        return;

    // Room for the silencing burst and the block's own events, kept from the first block on.
    midiMessages.ensureSize (PluginAudioProcessorGraph::kBlockMidiReserveBytes);

    const auto current = currentSlot_.load();

    if (fading_ && fadeRamp_.gain == 0.0)
    {
        completeFadeOut();
    }
    else if (requestedSlot_.load() != current && ! fading_)
    {
        fadeRamp_.target = 0.0;
        fading_ = true;
        addSilencingMessages (midiMessages);
    }

    fadeRamp_.startBlock();

    // A slot the cache does not hold (also a negative one) plays nothing.
    if (auto* graph = patchGraphs_[currentSlot_.load()])
        graph->processBlock (buffer, midiMessages, getPlayHead());

    const auto numSamples = buffer.getNumSamples();

    if (! fading_ && fadeRamp_.gain == 1.0)
        return;

    const auto numChannels = juce::jmin (buffer.getNumChannels(), getTotalNumOutputChannels());

    if (numChannels == 0)
    {
        fadeRamp_.advance (numSamples);
        return;
    }

    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int s = 0; s < numSamples; ++s)
    {
        const auto gain = static_cast<float> (fadeRamp_.gain);

        for (int c = 0; c < numChannels; ++c)
            channels[c][s] *= gain;

        fadeRamp_.advance();
    }
}

//==============================================================================
void PatchSwitcher::getStateInformation (juce::MemoryBlock& destData)
{
    SwitcherSettingsState::write (destData);
}

void PatchSwitcher::setStateInformation (const void* data, int sizeInBytes)
{
    SwitcherSettingsState::read (data, sizeInBytes);
}

bool PatchSwitcher::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.getMainInputChannels() == kNumInputs && layout.getMainOutputChannels() == kNumOutputs;
}

void PatchSwitcher::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, InternalPluginFormat::kProcessorManufacturer);
}
