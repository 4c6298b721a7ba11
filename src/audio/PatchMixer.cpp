/*
 * Mixes pairs of inputs into a synth pair on outputs 0 and 1 and a guitar pair on outputs 2 and 3.
 * Parameters are stored as single atomics, written by setParameter or by loading a state. Once per
 * block setTargets turns them into target gains, and the ramps then move the gains that
 * processBlock multiplies by, sample by sample. prepareToPlay has to come before the first block,
 * since it gives the ramps their sample rate. A saved state holds only the settings listed in
 * MixerState, whose positions are also parameter indexes.
 */
#include "audio/PatchMixer.h"

#include <cmath>
#include <limits>

#include "audio/InternalParameter.h"
#include "audio/InternalPluginFormat.h"
#include "base/KvXml.h"
#include "patch/MixerState.h"

namespace
{
    /** Constant-power pan: at 0.5 both sides get 0.70710677, at 0 only the left side sounds. */
    void computePanGains (float pan, float& right, float& left) noexcept
    {
        // The squares of the two gains add up to 1, which keeps the power constant. At pan 0.25,
        // right is sin(22.5°) = 0.383 and left is sin(67.5°) = 0.924, and 0.146 + 0.854 = 1.
        const auto p = static_cast<double> (pan);
        right = static_cast<float> (std::sin (p * juce::MathConstants<double>::halfPi));
        left = static_cast<float> (std::sin ((1.0 - p) * juce::MathConstants<double>::halfPi));
    }

    /** A stored number as a float; `fallback` when it is beyond the float range, where it would
        have no float to become. */
    float toFloat (double value, double fallback) noexcept
    {
        // From half a unit in the last place above the largest float on, a number rounds to infinity.
        constexpr auto limit = static_cast<double> (std::numeric_limits<float>::max()) + 0x1p103;
        // The limit itself would already round to infinity, hence the strict comparison. NaN fails
        // every comparison and so takes the fallback too.
        return static_cast<float> (std::abs (value) < limit ? value : fallback);
    }
}

PatchMixer::PatchMixer()
    : InternalPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::discreteChannels (kNumInputs), true)
                                     .withOutput ("Output", juce::AudioChannelSet::discreteChannels (kNumOutputs), true))
{
    // Parameters must be added in index order, so that a parameter's place in the framework's list
    // equals its index in values_. Each parameter object keeps no value, but reads and writes
    // through this mixer.
    for (int index = 0; index < eNumPatchMixerParameters; ++index)
    {
        values_[static_cast<size_t> (index)] = defaultValue (index);
        addHostedParameter (std::make_unique<InternalParameter<PatchMixer>> (*this, index, defaultValue (index)));
    }

    // The cached pan and its gains must match from the start, because setTargets recomputes the
    // gains only when the pan differs from the cached one.
    for (auto& gains : panGains_)
    {
        gains.pan = defaultValue (eChannelPan);
        computePanGains (gains.pan, gains.right, gains.left);
    }
}

PatchMixer::~PatchMixer() = default;

float PatchMixer::defaultValue (int index) noexcept
{
    // The saved settings (the channels, master volume and mute) come first, in parameter order.
    if (index < MixerState::kNumAttributes)
        return static_cast<float> (MixerState::attributes()[static_cast<size_t> (index)].fallback);

    // Dim starts switched on but at level 1, a factor of 1, so it changes nothing until the level
    // is lowered. An output gain of 1 is neutral as well.
    switch (index)
    {
        case eDimLevel:
        case eDimOn:
        case eOutputGain:   return 1.0f;
        default:            return 0.0f;
    }
}

void PatchMixer::setParameter (int index, float value)
{
    // An index out of range is ignored, and the value is stored without clamping. Relaxed order is
    // enough because each value stands alone; a block that starts between two calls may see the
    // first change without the second.
    if (juce::isPositiveAndBelow (index, static_cast<int> (eNumPatchMixerParameters)))
        values_[static_cast<size_t> (index)].store (value, std::memory_order_relaxed);
}

float PatchMixer::getParameter (int index)
{
    if (juce::isPositiveAndBelow (index, static_cast<int> (eNumPatchMixerParameters)))
        return values_[static_cast<size_t> (index)].load (std::memory_order_relaxed);

    return 0.0f;
}

//==============================================================================
void PatchMixer::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement settings (MixerState::kTag);

    // The attributes' positions are the parameter indexes.
    for (size_t index = 0; index < MixerState::attributes().size(); ++index)
        settings.setAttribute (MixerState::attributes()[index].name, MixerState::numberText (values_[index].load()));

    const auto block = MixerState::toBlock (settings);
    // Replaces whatever the caller's block held before.
    destData.replaceAll (block.getData(), block.getSize());
}

void PatchMixer::setStateInformation (const void* data, int sizeInBytes)
{
    // A patch's block comes from library files: read as outside input.
    const auto settings = data != nullptr && sizeInBytes > 0
                              ? KvXml::parseStateBlock (data, static_cast<size_t> (sizeInBytes)).element
                              : nullptr;

    // Data that is empty, unreadable or under another tag leaves every current value as it is.
    if (settings == nullptr || ! settings->getTagName().equalsIgnoreCase (MixerState::kTag))
        return;

    const auto values = MixerState::valuesOf (*settings);

    // Only the saved settings are overwritten; parameters outside that list, such as dim and
    // output gain, keep their values. A number too large for a float becomes that setting's own
    // fallback, not infinity.
    for (size_t index = 0; index < values.size(); ++index)
        values_[index] = toFloat (values[index], MixerState::attributes()[index].fallback);
}

//==============================================================================
void PatchMixer::prepareToPlay (double sampleRate, int)
{
    // Every ramp is prepared, those of silent channels included, as any of them may be needed in a
    // later block.
    for (auto* ramps : { &leftRamps_, &rightRamps_ })
        for (auto& ramp : *ramps)
            ramp.prepare (sampleRate);

    masterRamp_.prepare (sampleRate);
    outputGainRamp_.prepare (sampleRate);
}

bool PatchMixer::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.getMainInputChannels() == kNumInputs && layout.getMainOutputChannels() == kNumOutputs;
}

void PatchMixer::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, kManufacturer);
}

// Works out the gains that this block's ramps head for. It changes targets only, so a jump in a
// parameter does not jump straight into the audio.
void PatchMixer::setTargets()
{
    const auto value = [this] (int index) { return values_[static_cast<size_t> (index)].load (std::memory_order_relaxed); };

    // Has to be known for all channels before the first target is set, since a solo on the last
    // channel silences the first.
    bool anySolo = false;

    for (int c = 0; c < kNumChannels; ++c)
        anySolo = anySolo || value (channelParameter (c, eChannelSolo)) != 0.0f;

    for (int c = 0; c < kNumChannels; ++c)
    {
        auto& gains = panGains_[static_cast<size_t> (c)];
        const auto pan = value (channelParameter (c, eChannelPan));

        // Saves two sines per channel in each block while the pan stays put.
        if (pan != gains.pan)
        {
            gains.pan = pan;
            computePanGains (pan, gains.right, gains.left);
        }

        // A solo wins over every mute: with any channel soloed, exactly the soloed ones sound.
        const auto audible = anySolo ? value (channelParameter (c, eChannelSolo)) != 0.0f
                                     : value (channelParameter (c, eChannelMute)) == 0.0f;
        // Silence is a target of 0, not a skipped channel, so muting goes through the ramp as
        // well.
        const auto volume = audible ? static_cast<double> (value (channelParameter (c, eChannelVolume))) : 0.0;

        // Volume 0.8 at centre pan gives 0.8 * 0.7071 = 0.566 on each side.
        leftRamps_[static_cast<size_t> (c)].target = volume * gains.left;
        rightRamps_[static_cast<size_t> (c)].target = volume * gains.right;
    }

    // The master's switches count only at exactly 1, unlike a channel's mute.
    const auto masterMuted = value (eMasterMute) == 1.0f || value (eOutputMute) == 1.0f;
    const auto dim = value (eDimOn) == 1.0f ? static_cast<double> (value (eDimLevel)) : 1.0;
    // Mutes and dim are folded into the one master gain: volume 0.8 with dim on at level 0.5 gives
    // 0.4, and either mute gives 0.
    masterRamp_.target = masterMuted ? 0.0 : value (eMasterVolume) * dim;
    outputGainRamp_.target = value (eOutputGain);
}

void PatchMixer::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();

    // Must come before the startBlock calls, so that the ramps start the block with the new
    // targets.
    setTargets();

    for (auto* ramps : { &leftRamps_, &rightRamps_ })
        for (auto& ramp : *ramps)
            ramp.startBlock();

    masterRamp_.startBlock();
    outputGainRamp_.startBlock();

    if (buffer.getNumChannels() < kNumInputs)
    {
        // Not the layout this mixer mixes: rather silence than unmixed inputs.
        buffer.clear();

        // The ramps still move on by the block's length, so the gains keep pace with time and the
        // next mixed block does not resume from old positions.
        for (auto* ramps : { &leftRamps_, &rightRamps_ })
            for (auto& ramp : *ramps)
                ramp.advance (numSamples);

        masterRamp_.advance (numSamples);
        outputGainRamp_.advance (numSamples);
        return;
    }

    std::array<const float*, kNumInputs> in;
    std::array<float*, kNumOutputs> out;

    for (int i = 0; i < kNumInputs; ++i)
        in[static_cast<size_t> (i)] = buffer.getReadPointer (i);

    for (int i = 0; i < kNumOutputs; ++i)
        out[static_cast<size_t> (i)] = buffer.getWritePointer (i);

    constexpr auto vgr = static_cast<size_t> (kVgrChannel);
    // Read once, so the switch cannot change in the middle of a block.
    const auto vgrBypassesMaster = values_[eVgrBypassesMaster].load (std::memory_order_relaxed) != 0.0f;

    for (int s = 0; s < numSamples; ++s)
    {
        // Outputs 0 to 3 share memory with inputs 0 to 3: every input is read first.
        std::array<double, kNumInputs> x;

        for (size_t i = 0; i < kNumInputs; ++i)
            x[i] = in[i][s];

        double left = 0.0, right = 0.0;

        // Sums the channels below the guitar's, with even inputs going left and odd ones right.
        // The guitar's channel must therefore come after all the synth channels.
        for (size_t c = 0; c < vgr; ++c)
        {
            left += x[2 * c] * leftRamps_[c].gain;
            right += x[2 * c + 1] * rightRamps_[c].gain;
        }

        const auto master = masterRamp_.gain;
        const auto outputGain = outputGainRamp_.gain;
        // Bypassing the master also takes the guitar pair past both mutes and the dim, as these
        // act only through the master gain. The output gain still applies.
        const auto vgrMaster = vgrBypassesMaster ? 1.0 : master;

        out[0][s] = static_cast<float> (left * master * outputGain);
        out[1][s] = static_cast<float> (right * master * outputGain);
        // The guitar channel stays out of the synth sum and has this pair to itself.
        out[2][s] = static_cast<float> (x[2 * vgr] * leftRamps_[vgr].gain * vgrMaster * outputGain);
        out[3][s] = static_cast<float> (x[2 * vgr + 1] * rightRamps_[vgr].gain * vgrMaster * outputGain);

        // Gains advance after they are used, one step per sample, and for every channel alike, so
        // all ramps stay in step with the audio.
        for (size_t c = 0; c < kNumChannels; ++c)
        {
            leftRamps_[c].advance();
            rightRamps_[c].advance();
        }

        masterRamp_.advance();
        outputGainRamp_.advance();
    }
}
