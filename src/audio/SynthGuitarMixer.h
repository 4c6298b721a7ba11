#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"

#include "audio/GainRamp.h"
#include "device/GuitarStatus.h"

/** The last stage of the main graph: it mixes the synth pair (inputs 0 and 1) and the guitar pair
    (inputs 2 and 3) into the stereo output as the guitar's synth/guitar switch says: guitar only
    silences the synth, synth only silences the guitar, both (or no report yet) plays both. Each
    change is ramped over 50 ms for a full swing. MIDI passes unchanged.

    It subscribes to the guitar status's switch reports while it lives (the guitar status must
    outlive it). Threads: updateSwitch on whichever thread the guitar status reports on; the targets
    are atomics read once per block on the block-processing thread, where processBlock neither
    allocates nor locks. Owned by the main graph as a node.
*/
class SynthGuitarMixer : public InternalPluginInstance,
                         public GuitarStatus::IMixSwitch
{
public:
    /** Subscribes to `guitarStatus` (may be null: the mixer then stays at both) and starts at both. */
    explicit SynthGuitarMixer (GuitarStatus* guitarStatus);
    ~SynthGuitarMixer() override;

    /** States 0 to 3 set the synth and guitar targets; any other value changes nothing. */
    void updateSwitch (GuitarStatus::SwitchState state) override;

    int getSwitchState() const noexcept     { return switchState_.load(); }

    static constexpr double kRampSeconds = 0.05;

    //==============================================================================
    const juce::String getName() const override                 { return "SynthGuitarMixer"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

private:
    std::atomic<int> switchState_ { 0 };
    std::atomic<double> synthTarget_ { 1.0 };
    std::atomic<double> guitarTarget_ { 1.0 };

    // Block-processing thread only.
    GainRamp synthRamp_ { kRampSeconds };
    GainRamp guitarRamp_ { kRampSeconds };

    GuitarStatus* guitarStatus_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SynthGuitarMixer)
};
