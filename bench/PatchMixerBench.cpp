#include <benchmark/benchmark.h>

#include "audio/PatchMixer.h"

namespace
{
    constexpr double kRate = 48000.0;

    /** Six stereo channels of a steady signal; the mixer writes its four outputs in place. */
    juce::AudioBuffer<float> mixerInput (int numSamples)
    {
        juce::AudioBuffer<float> buffer (PatchMixer::kNumInputs, numSamples);

        for (int c = 0; c < PatchMixer::kNumInputs; ++c)
            for (int s = 0; s < numSamples; ++s)
                buffer.setSample (c, s, 0.001f * static_cast<float> ((s + c) % 100));

        return buffer;
    }
}

// Every channel's volume and pan, and the master, move in every block, so all fourteen ramps run.
static void BM_PatchMixer_ProcessBlock_AllChannelsMoving (benchmark::State& state)
{
    const auto numSamples = static_cast<int> (state.range (0));
    PatchMixer mixer;
    mixer.prepareToPlay (kRate, numSamples);
    auto buffer = mixerInput (numSamples);
    juce::MidiBuffer midi;
    bool up = false;

    for (auto _ : state)
    {
        up = ! up;

        for (int c = 0; c < PatchMixer::kNumChannels; ++c)
        {
            mixer.setParameter (PatchMixer::channelParameter (c, eChannelVolume), up ? 1.0f : 0.4f);
            mixer.setParameter (PatchMixer::channelParameter (c, eChannelPan), up ? 0.3f : 0.7f);
        }

        mixer.setParameter (eMasterVolume, up ? 1.0f : 0.5f);
        mixer.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[numSamples - 1]);
    }

    state.SetItemsProcessed (state.iterations() * numSamples);
}
BENCHMARK (BM_PatchMixer_ProcessBlock_AllChannelsMoving)->Arg (64)->Arg (512);

// The floor: one gain applied by a bare loop to every channel of the same buffer.
static void BM_PatchMixer_Floor_OneGainBareLoop (benchmark::State& state)
{
    const auto numSamples = static_cast<int> (state.range (0));
    auto buffer = mixerInput (numSamples);
    float gain = 0.999f;

    for (auto _ : state)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            auto* samples = buffer.getWritePointer (c);

            for (int s = 0; s < numSamples; ++s)
                samples[s] *= gain;
        }

        gain = 1.0f / gain;
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[numSamples - 1]);
    }

    state.SetItemsProcessed (state.iterations() * numSamples);
}
BENCHMARK (BM_PatchMixer_Floor_OneGainBareLoop)->Arg (64)->Arg (512);
