#include <gtest/gtest.h>

#include "audio/SynthGuitarMixer.h"

namespace
{
    constexpr double kRate = 1000.0;    // a 50 ms ramp is 50 samples
    constexpr float kSynthIn = 0.5f, kGuitarIn = 0.25f;

    /** Runs `numSamples` samples with the synth pair at kSynthIn and the guitar pair at kGuitarIn and
        returns output 0, sample by sample. */
    std::vector<float> run (SynthGuitarMixer& mixer, int numSamples)
    {
        std::vector<float> out;

        for (int done = 0; done < numSamples; done += 16)
        {
            juce::AudioBuffer<float> buffer (4, 16);

            for (int channel = 0; channel < 4; ++channel)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), channel < 2 ? kSynthIn : kGuitarIn, 16);

            juce::MidiBuffer midi;
            mixer.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 16);
            EXPECT_EQ (buffer.getSample (0, 15), buffer.getSample (1, 15));
        }

        return out;
    }
}

TEST (SynthGuitarMixer, TheGuitarsSwitchSetsTheSynthAndGuitarGains)
{
    struct Case
    {
        const char* name;
        std::vector<int> reports;
        float expected;
    };

    const Case cases[] {
        { "no report yet: both", {}, kSynthIn + kGuitarIn },
        { "1 guitar only: the synth is silent", { 1 }, kGuitarIn },
        { "2 synth only: the guitar is silent", { 2 }, kSynthIn },
        { "3 both", { 1, 3 }, kSynthIn + kGuitarIn },
        { "0 both again", { 2, 0 }, kSynthIn + kGuitarIn },
        { "a value beyond 3 changes nothing", { 1, 4 }, kGuitarIn },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GuitarStatus status (nullptr);
        SynthGuitarMixer mixer (&status);
        mixer.prepareToPlay (kRate, 16);

        // The guitar status tells its subscribers; a value it does not take still reaches them.
        for (const auto report : c.reports)
        {
            status.setSwitchState (report);
            mixer.updateSwitch (static_cast<GuitarStatus::SwitchState> (report));
        }

        EXPECT_FLOAT_EQ (run (mixer, 200).back(), c.expected);
    }
}

TEST (SynthGuitarMixer, FollowsTheGuitarStatusUntilItIsDestroyed)
{
    GuitarStatus status (nullptr);

    {
        SynthGuitarMixer mixer (&status);
        mixer.prepareToPlay (kRate, 16);
        status.setSwitchState (GuitarStatus::eSynthOnly);
        EXPECT_EQ (mixer.getSwitchState(), GuitarStatus::eSynthOnly);
        EXPECT_FLOAT_EQ (run (mixer, 200).back(), kSynthIn);
    }

    // A report after the mixer went reaches nobody (a dangling subscriber would crash here).
    status.setSwitchState (GuitarStatus::eGuitarOnly);
}

TEST (SynthGuitarMixer, AFullSwingTakesFiftyMilliseconds)
{
    SynthGuitarMixer mixer (nullptr);
    mixer.prepareToPlay (kRate, 16);
    mixer.updateSwitch (GuitarStatus::eGuitarOnly);

    const auto out = run (mixer, 80);
    const auto settledAt = std::find (out.begin(), out.end(), kGuitarIn) - out.begin();

    // The synth's gain falls by 1/50 per sample from 1: silent from about the 50th sample on.
    EXPECT_NEAR (static_cast<double> (settledAt), 50.0, 1.0);
    EXPECT_NEAR (out[25], kGuitarIn + kSynthIn * 0.5f, 1.0e-5f);
}
