/*
 * Mixes a four-channel buffer down to two in place: an output sample is a synth sample plus a
 * guitar sample, each scaled by its own gain. A switch report becomes two target gains by table
 * lookup, kept in atomics. processBlock hands those targets to the ramps at the start of a block,
 * and the ramps then move the gains sample by sample. The saved state holds no switch position, so
 * restoring it leaves the mix alone.
 */
#include "audio/SynthGuitarMixer.h"

#include <array>

#include "audio/InternalPluginFormat.h"
#include "audio/SwitcherSettingsState.h"

namespace
{
    constexpr int kNumInputs = 4;
    constexpr int kNumOutputs = 2;

    //                                                     unknown, guitar only, synth only, both
    constexpr std::array<double, 4> kSynthTargets     { 1.0,     0.0,         1.0,        1.0 };
    // Both tables are indexed by the switch state and must keep the same length, because
    // updateSwitch checks the range against the synth table alone. State 1, for instance, gives
    // synth 0.0 and guitar 1.0.
    constexpr std::array<double, 4> kGuitarTargets    { 1.0,     1.0,         0.0,        1.0 };
}

SynthGuitarMixer::SynthGuitarMixer (GuitarStatus* guitarStatus)
    : InternalPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::discreteChannels (kNumInputs), true)
                                     .withOutput ("Output", juce::AudioChannelSet::discreteChannels (kNumOutputs), true)),
      guitarStatus_ (guitarStatus)
{
    if (guitarStatus_ != nullptr)
        guitarStatus_->registerIMixSwitchUpdates (this);

    updateSwitch (GuitarStatus::eSwitchUnknown);
}

SynthGuitarMixer::~SynthGuitarMixer()
{
    if (guitarStatus_ != nullptr)
        guitarStatus_->unregisterIMixSwitchUpdates (this);
}

void SynthGuitarMixer::updateSwitch (GuitarStatus::SwitchState state)
{
    switchState_ = state;

    if (! juce::isPositiveAndBelow (static_cast<int> (state), static_cast<int> (kSynthTargets.size())))
        return;

    synthTarget_ = kSynthTargets[static_cast<size_t> (state)];
    guitarTarget_ = kGuitarTargets[static_cast<size_t> (state)];
}

void SynthGuitarMixer::prepareToPlay (double sampleRate, int)
{
    synthRamp_.prepare (sampleRate);
    guitarRamp_.prepare (sampleRate);
}

void SynthGuitarMixer::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();

    synthRamp_.target = synthTarget_.load (std::memory_order_relaxed);
    guitarRamp_.target = guitarTarget_.load (std::memory_order_relaxed);
    synthRamp_.startBlock();
    guitarRamp_.startBlock();

    const auto n = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());

    if (n < 2)
    {
        // There is nothing to mix, but the ramps still move on by the block's length, so a fade
        // keeps to time.
        synthRamp_.advance (numSamples);
        guitarRamp_.advance (numSamples);
        return;
    }

    // With four channels half is 2: output 0 takes inputs 0 and 2, output 1 takes inputs 1 and 3.
    // Both inputs are read before channel k is overwritten, which lets the mix run in place.
    const auto half = n / 2;
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int s = 0; s < numSamples; ++s)
    {
        for (int k = 0; k < half; ++k)
        {
            const auto synth = static_cast<double> (channels[k][s]);
            const auto guitar = static_cast<double> (channels[k + half][s]);
            channels[k][s] = static_cast<float> (guitar * guitarRamp_.gain + synth * synthRamp_.gain);
        }

        // The gains move after the whole frame is mixed, so both output channels get the same
        // gain.
        synthRamp_.advance();
        guitarRamp_.advance();
    }
}

void SynthGuitarMixer::getStateInformation (juce::MemoryBlock& destData)
{
    SwitcherSettingsState::write (destData);
}

void SynthGuitarMixer::setStateInformation (const void* data, int sizeInBytes)
{
    SwitcherSettingsState::read (data, sizeInBytes);
}

bool SynthGuitarMixer::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.getMainInputChannels() == kNumInputs && layout.getMainOutputChannels() == kNumOutputs;
}

void SynthGuitarMixer::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, InternalPluginFormat::kProcessorManufacturer);
}
