#pragma once

#include <array>
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"

#include "audio/GainRamp.h"

/** The index of a patch mixer value (PatchMixer::getParameter, setParameter). The six channels
    come first, four values each: index = 4 × channel + field (use PatchMixer::channelParameter);
    then the master and output section. */
enum PatchMixerParameter
{
    eChannelVolume = 0,     ///< field: linear gain (1 = unity; the foot switch goes up to about 1.995)
    eChannelPan = 1,        ///< field: 0 left, 0.5 centre, 1 right
    eChannelMute = 2,       ///< field: muted when not 0
    eChannelSolo = 3,       ///< field: soloed when not 0
    eMasterVolume = 24,
    eMasterMute = 25,       ///< mutes only when exactly 1
    eVgrBypassesMaster = 26,///< the Vgr pair skips master volume, mute and dim when not 0
    eDimLevel = 27,
    eDimOn = 28,            ///< dims only when exactly 1
    eOutputGain = 29,
    eOutputMute = 30,       ///< mutes only when exactly 1
    eNumPatchMixerParameters = 31
};

/** The mixer at the end of every patch graph: six stereo channels (channels 1 to 4, Hold and Vgr,
    on inputs 2c and 2c + 1) with volume, pan, mute and solo, mixed into a synth pair (outputs 0
    and 1) through a master section (master volume, master mute, dim, output mute), and the Vgr
    channel into a pair of its own (outputs 2 and 3) that may bypass that section; an output gain
    scales all four. Pan is constant-power; every gain change is ramped, 50 ms for a full swing of
    a channel or the output gain, 200 ms for the master.

    Values: setParameter / getParameter by PatchMixerParameter index, from any thread (the play
    model on the message thread, the foot-switch input on its MIDI thread); each value is an atomic
    float, read once per block, so a change is heard from the next block on, ramped.
    setStateInformation may be called from those threads too. processBlock runs on the
    block-processing thread and neither allocates nor locks. Owned by its patch graph as a node.
*/
class PatchMixer final : public InternalPluginInstance
{
public:
    static constexpr int kNumChannels = 6;
    static constexpr int kNumInputs = 2 * kNumChannels;
    static constexpr int kNumOutputs = 4;
    static constexpr int kVgrChannel = 5;

    static constexpr int channelParameter (int channel, PatchMixerParameter field) noexcept
    {
        return 4 * channel + static_cast<int> (field);
    }

    PatchMixer();
    ~PatchMixer() override;

    /** Stores the value of the index; outside 0 to 30 nothing happens. Any thread. */
    void setParameter (int index, float value) override;

    /** The stored value of the index; 0 outside 0 to 30. Any thread. */
    float getParameter (int index) override;

    /** The settings a patch keeps ("PATCHMIXERSETTINGS", see MixerState): the six channels'
        values and the master volume and mute. The global options (Vgr bypass, dim, output gain and
        mute) are not part of it. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Takes the settings of such a block; a missing attribute takes its default. A block of
        another kind, or one that does not read, changes nothing. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    const juce::String getName() const override                 { return "PatchMixer"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

    static constexpr const char* kManufacturer = "Lumbrant";

private:
    /** Sets every ramp's target from the values, once per block. */
    void setTargets();

    static float defaultValue (int index) noexcept;

    std::array<std::atomic<float>, eNumPatchMixerParameters> values_;

    // Processing thread only from here on.
    std::array<GainRamp, kNumChannels> leftRamps_ { GainRamp (0.05), GainRamp (0.05), GainRamp (0.05),
                                                    GainRamp (0.05), GainRamp (0.05), GainRamp (0.05) };
    std::array<GainRamp, kNumChannels> rightRamps_ { GainRamp (0.05), GainRamp (0.05), GainRamp (0.05),
                                                     GainRamp (0.05), GainRamp (0.05), GainRamp (0.05) };
    GainRamp masterRamp_ { 0.2 };
    GainRamp outputGainRamp_ { 0.05 };

    /** Each channel's pan gains, recomputed when the block finds its pan changed. */
    struct PanGains
    {
        float pan, right, left;
    };

    std::array<PanGains, kNumChannels> panGains_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchMixer)
};
