/*
 * Checks a six-channel stereo mixer by its output samples, its parameters and its saved state. The
 * sound tests set parameters on a MixerRig and feed constant ones, so with one channel fed an
 * output sample is the gain itself. The rig keeps its mixer between runs, and with it any
 * unfinished ramp, so a test that times a ramp first plays until the starting value has settled.
 * The state tests use bare mixers that are not prepared: they save one, load the block into the
 * same or another mixer and compare bytes or parameters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "audio/PatchMixer.h"
#include "patch/MixerState.h"
#include "patch/Patch.h"
#include "support/AllocationCounter.h"

namespace
{
    // Gain of each side at pan 0.5 with constant power: cos 45° = sin 45° = sqrt (0.5), so the
    // squares of the two sides add up to 1.
    constexpr float kCentre = 0.70710677f;

    /** A mixer prepared at `rate`, run over real buffers with steady inputs. */
    struct MixerRig
    {
        // At the default 1000 Hz one sample is one millisecond, so ramp times read directly as
        // sample counts.
        explicit MixerRig (double rate = 1000.0) { mixer.prepareToPlay (rate, 64); }

        /** Runs `numSamples` samples in blocks of 64 with every fed channel's inputs at 1 (the
            others 0) and returns each output's samples. */
        std::array<std::vector<float>, 4> run (std::initializer_list<int> fedChannels, int numSamples)
        {
            std::array<std::vector<float>, 4> out;

            // The step is taken at the end of the body because the last block can be shorter: 1000
            // samples are 15 blocks of 64 and one of 40.
            for (int done = 0; done < numSamples;)
            {
                const auto n = juce::jmin (64, numSamples - done);
                juce::AudioBuffer<float> buffer (PatchMixer::kNumInputs, n);
                // A new juce::AudioBuffer holds undefined samples, so the channels that are not
                // fed have to be cleared.
                buffer.clear();

                // Each mixer channel takes two neighbouring buffer channels: channel 5, the Vgr
                // pair, is fed on 10 and 11.
                for (const auto channel : fedChannels)
                    for (const auto side : { 0, 1 })
                        juce::FloatVectorOperations::fill (buffer.getWritePointer (2 * channel + side), 1.0f, n);

                juce::MidiBuffer midi;
                mixer.processBlock (buffer, midi);

                // The mixer works in place, so the result is read from the buffer that carried the
                // inputs: 0 and 1 are the main pair, 2 and 3 the Vgr pair.
                for (int o = 0; o < 4; ++o)
                    out[static_cast<size_t> (o)].insert (out[static_cast<size_t> (o)].end(), buffer.getReadPointer (o),
                                                         buffer.getReadPointer (o) + n);
                done += n;
            }

            return out;
        }

        /** The four outputs once every ramp has settled (one second at the rig's rate). */
        std::array<float, 4> settled (std::initializer_list<int> fedChannels)
        {
            // The master's full swing takes 200 ms, so 1000 samples are plenty at the default
            // rate. At 48000 Hz they would cover just 21 ms and the result would not be settled.
            const auto out = run (fedChannels, 1000);
            return { out[0].back(), out[1].back(), out[2].back(), out[3].back() };
        }

        void set (int index, float value) { mixer.setParameter (index, value); }

        PatchMixer mixer;
    };

    // These helpers count channels from 0, while the names in a saved state count from 1: volume
    // (2) is channel3Volume.
    int volume (int channel)    { return PatchMixer::channelParameter (channel, eChannelVolume); }
    int pan (int channel)       { return PatchMixer::channelParameter (channel, eChannelPan); }
    int mute (int channel)      { return PatchMixer::channelParameter (channel, eChannelMute); }
    int solo (int channel)      { return PatchMixer::channelParameter (channel, eChannelSolo); }

    /** Samples until the output first reaches exactly `target`. */
    int samplesUntil (const std::vector<float>& output, float target)
    {
        // Exact comparison works because a ramp's last step lands on the target itself. A target
        // that is not reached gives -1, far from any count the tests expect.
        for (size_t i = 0; i < output.size(); ++i)
            if (output[i] == target)
                return static_cast<int> (i);

        return -1;
    }

    juce::MemoryBlock stateOf (PatchMixer& mixer)
    {
        juce::MemoryBlock block;
        mixer.getStateInformation (block);
        return block;
    }

    void load (PatchMixer& mixer, const juce::MemoryBlock& block)
    {
        mixer.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
    }
}

TEST (PatchMixer, GainsForPanMuteSoloMasterAndTheVgrPair)
{
    struct Case
    {
        const char* name;
        // Empty for the cases that test the defaults, and checked before the call because calling
        // an empty std::function throws.
        std::function<void (MixerRig&)> setUp;
        std::initializer_list<int> fed;
        std::array<float, 4> expected;
    };

    // Expected values are products of the gains on the path. Pan p gives cos (p * 90°) on the left
    // and sin (p * 90°) on the right, so 0.25 gives cos 22.5° = 0.9239 and sin 22.5° = 0.3827.
    // Dimming is on by default, so setting its level is enough: 0.25 * 0.7071 = 0.1768. The
    // switches differ at 0.5: it mutes a channel, but it neither mutes the master nor turns
    // dimming on.
    const Case cases[] {
        { "a centred channel at volume 1", {}, { 0 }, { kCentre, kCentre, 0, 0 } },
        { "pan 0 is hard left", [] (auto& r) { r.set (pan (0), 0.0f); }, { 0 }, { 1, 0, 0, 0 } },
        { "pan 1 is hard right", [] (auto& r) { r.set (pan (3), 1.0f); }, { 3 }, { 0, 1, 0, 0 } },
        { "pan 0.25, constant power", [] (auto& r) { r.set (pan (1), 0.25f); }, { 1 }, { 0.9238795f, 0.38268343f, 0, 0 } },
        { "volume scales both sides", [] (auto& r) { r.set (volume (2), 0.5f); }, { 2 }, { 0.35355338f, 0.35355338f, 0, 0 } },
        { "the five instrument channels add up", {}, { 0, 1, 2, 3, 4 }, { 5 * kCentre, 5 * kCentre, 0, 0 } },
        { "a muted channel", [] (auto& r) { r.set (mute (4), 1.0f); }, { 4 }, { 0, 0, 0, 0 } },
        { "channel mute at 0.5 mutes", [] (auto& r) { r.set (mute (0), 0.5f); }, { 0 }, { 0, 0, 0, 0 } },
        { "a solo wins over the channel's own mute", [] (auto& r) { r.set (solo (1), 1.0f); r.set (mute (1), 1.0f); },
          { 1 }, { kCentre, kCentre, 0, 0 } },
        { "a solo silences the other channels", [] (auto& r) { r.set (solo (1), 1.0f); }, { 0 }, { 0, 0, 0, 0 } },
        { "a solo silences the Vgr pair", [] (auto& r) { r.set (solo (1), 1.0f); }, { 5 }, { 0, 0, 0, 0 } },
        { "master volume", [] (auto& r) { r.set (eMasterVolume, 0.5f); }, { 0 }, { 0.35355338f, 0.35355338f, 0, 0 } },
        { "master mute at 1", [] (auto& r) { r.set (eMasterMute, 1.0f); }, { 0 }, { 0, 0, 0, 0 } },
        { "master mute at 0.5 does not mute", [] (auto& r) { r.set (eMasterMute, 0.5f); }, { 0 }, { kCentre, kCentre, 0, 0 } },
        { "output mute", [] (auto& r) { r.set (eOutputMute, 1.0f); }, { 0 }, { 0, 0, 0, 0 } },
        { "dim on at level 0.25", [] (auto& r) { r.set (eDimLevel, 0.25f); }, { 0 }, { 0.17677669f, 0.17677669f, 0, 0 } },
        { "dim on at 0.5 does not dim", [] (auto& r) { r.set (eDimLevel, 0.25f); r.set (eDimOn, 0.5f); },
          { 0 }, { kCentre, kCentre, 0, 0 } },
        { "output gain", [] (auto& r) { r.set (eOutputGain, 2.0f); }, { 0 }, { 1.4142135f, 1.4142135f, 0, 0 } },
        { "the Vgr pair goes through the master", [] (auto& r) { r.set (eMasterVolume, 0.5f); },
          { 5 }, { 0, 0, 0.35355338f, 0.35355338f } },
        { "a bypassing Vgr pair ignores master mute, output mute and dim",
          [] (auto& r) { r.set (eVgrBypassesMaster, 1.0f); r.set (eMasterMute, 1.0f); r.set (eOutputMute, 1.0f); r.set (eDimLevel, 0.25f); },
          { 5 }, { 0, 0, kCentre, kCentre } },
        { "the output gain still scales a bypassing Vgr pair",
          [] (auto& r) { r.set (eVgrBypassesMaster, 1.0f); r.set (eOutputGain, 0.5f); r.set (eMasterVolume, 0.0f); },
          { 5 }, { 0, 0, 0.35355338f, 0.35355338f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new rig for each case, so that no parameter or unfinished ramp of the case before
        // carries over.
        MixerRig rig;

        if (c.setUp)
            c.setUp (rig);

        const auto out = rig.settled (c.fed);

        for (size_t o = 0; o < 4; ++o)
            EXPECT_NEAR (out[o], c.expected[o], 1.0e-6) << "output " << o;
    }
}

TEST (PatchMixer, TheFirstBlockRampsFromUnityToTheCentredGain)
{
    MixerRig rig;   // 1000 Hz: a full swing of a channel takes 50 samples
    // The left gain falls from 1 to 0.7071 by 1/50 = 0.02 per sample. 0.2929 / 0.02 = 14.6 is cut
    // to 14 steps, so sample 0 has the old gain and sample 14 the new one.
    const auto out = rig.run ({ 0 }, 64);

    EXPECT_EQ (out[0][0], 1.0f) << "the first sample still has the ramp's starting gain";
    EXPECT_LT (out[0][1], 1.0f);
    EXPECT_EQ (samplesUntil (out[0], kCentre), 14) << "0.29 of a 50-sample swing, the last step landing on the target";
    EXPECT_EQ (out[1][63], kCentre);
}

TEST (PatchMixer, RampsTakeTheirSpecifiedTimeAtAnyRate)
{
    // The seconds are for this very change. Ramps have a fixed speed, so half the distance takes
    // half the time.
    struct Case { const char* name; int parameter; float from, to; double seconds; };

    const Case cases[] {
        { "a channel from 1 to 0 in 50 ms", volume (0), 1.0f, 0.0f, 0.05 },
        { "a channel from 1 to 0.5 in 25 ms", volume (0), 1.0f, 0.5f, 0.025 },
        { "a channel from 0 to 1 in 50 ms", volume (0), 0.0f, 1.0f, 0.05 },
        { "the master from 1 to 0 in 200 ms", eMasterVolume, 1.0f, 0.0f, 0.2 },
        { "the output gain from 1 to 0 in 50 ms", eOutputGain, 1.0f, 0.0f, 0.05 },
    };

    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.name) + " at " + juce::String (rate));
            MixerRig rig (rate);
            rig.set (pan (0), 0.0f);   // hard left: channel 1's left gain is its volume
            rig.set (c.parameter, c.from);
            // Lets the starting value settle: 0.3 s outlasts even the master's 200 ms. Without
            // this run the measured ramp would start from some gain in between.
            rig.run ({ 0 }, static_cast<int> (rate * 0.3));

            rig.set (c.parameter, c.to);
            const auto out = rig.run ({ 0 }, static_cast<int> (rate * 0.3));
            const auto expected = c.seconds * rate;

            // One sample of tolerance covers times that are no whole number of samples, such as
            // 0.025 * 44100 = 1102.5.
            EXPECT_NEAR (samplesUntil (out[0], c.to), expected, 1.0);
        }
    }
}

TEST (PatchMixer, TheDefaultPatchStateAndAnyWrittenStateRoundTripByteForByte)
{
    const auto defaultState = Patch::getDefaultMixerState();

    PatchMixer mixer;
    load (mixer, defaultState);
    // Equal bytes need a fixed attribute order and number format, not just equal values.
    EXPECT_EQ (stateOf (mixer), defaultState);
    // A newly made mixer does not mute this channel, so the 1 shows that the state was really
    // taken.
    EXPECT_EQ (mixer.getParameter (mute (PatchMixer::kVgrChannel)), 1.0f);

    // Values that are no short decimals, and a foot-switch volume above unity.
    mixer.setParameter (pan (0), 0.3f);
    mixer.setParameter (volume (1), 1.9952623f);
    mixer.setParameter (mute (2), 0.5f);
    mixer.setParameter (solo (3), 1.0f);
    mixer.setParameter (pan (4), 1.0e-5f);
    mixer.setParameter (eMasterVolume, 0.8f);
    const auto written = stateOf (mixer);

    PatchMixer other;
    load (other, written);
    EXPECT_EQ (stateOf (other), written);

    // Equal text could still hide a value that was rounded on saving, so the floats are compared
    // as well, without tolerance.
    for (int index = 0; index < MixerState::kNumAttributes; ++index)
        EXPECT_EQ (other.getParameter (index), mixer.getParameter (index)) << index;

    const auto document = juce::AudioProcessor::getXmlFromBinary (written.getData(), static_cast<int> (written.getSize()));
    ASSERT_NE (document, nullptr);
    // Six channels of four values, plus master volume and master mute: 6 * 4 + 2 = 26. The first
    // and last names pin the order.
    EXPECT_EQ (document->getNumAttributes(), 26);
    EXPECT_EQ (document->getAttributeName (0), "channel1Volume");
    EXPECT_EQ (document->getAttributeName (25), "masterMute");
    // As a double, 0.3f is about 0.300000012. The text has to be the short form that still reads
    // back as the same float.
    EXPECT_EQ (document->getStringAttribute ("channel1Pan"), "0.3");
}

TEST (PatchMixer, ReadingAStateTakesDefaultsForMissingValuesAndIgnoresOtherBlocks)
{
    PatchMixer mixer;
    // Both values are moved off their defaults, so that the load below can be seen to reset what
    // the state leaves out.
    mixer.setParameter (pan (2), 0.2f);
    mixer.setParameter (volume (0), 0.4f);

    juce::XmlElement partial ("patchMixerSettings");   // the tag is matched ignoring case
    partial.setAttribute ("channel3Volume", "0.5");
    load (mixer, MixerState::toBlock (partial));

    EXPECT_EQ (mixer.getParameter (volume (2)), 0.5f);
    EXPECT_EQ (mixer.getParameter (pan (2)), 0.5f) << "a missing pan is centred";
    // It was 0.4 and is absent from the state: a load replaces the earlier settings and does not
    // merge into them.
    EXPECT_EQ (mixer.getParameter (volume (0)), 1.0f);

    mixer.setParameter (pan (2), 0.2f);
    const auto before = stateOf (mixer);
    const juce::uint8 garbage[] { 'V', 'C', '2', '!', 200, 0, 0, 0, '<', 'x' };
    juce::XmlElement other ("PATCHSWITCHERSETTINGS");
    // Under the mixer's own tag this would move pan (2) from 0.2 to 1, so the comparison below
    // notices if the tag is not checked.
    other.setAttribute ("channel3Pan", "1");

    // No data, bytes that hold no complete document and a well-formed block with another tag: each
    // has to leave the mixer as it was, not reset it to defaults.
    mixer.setStateInformation (nullptr, 0);
    mixer.setStateInformation (garbage, sizeof (garbage));
    load (mixer, MixerState::toBlock (other));
    EXPECT_EQ (stateOf (mixer), before);
}

TEST (PatchMixer, AStoredNumberItCannotTakeGivesThatValuesDefault)
{
    PatchMixer mixer;

    // 0.3 is none of the defaults, so a value that the load skipped can be told from one that it
    // reset.
    for (int index = 0; index < MixerState::kNumAttributes; ++index)
        mixer.setParameter (index, 0.3f);

    juce::XmlElement settings (MixerState::kTag);
    settings.setAttribute ("channel1Volume", "inf");
    settings.setAttribute ("channel2Pan", "nan");
    settings.setAttribute ("channelHoldMute", "000e00000000140463835561558161388878888");
    settings.setAttribute ("channel3Volume", "1e300");               // beyond the float range
    settings.setAttribute ("channel4Volume", "3.4028235e38");        // the largest float
    settings.setAttribute ("masterVolume", " 0.25dB");
    load (mixer, MixerState::toBlock (settings));

    // A volume falls back to 1, a pan to 0.5 and a mute to 0. 1e300 is finite as a double and
    // turns infinite as a float, so the limit that counts is the float's; the largest float itself
    // is still taken.
    EXPECT_EQ (mixer.getParameter (volume (0)), 1.0f);
    EXPECT_EQ (mixer.getParameter (pan (1)), 0.5f);
    EXPECT_EQ (mixer.getParameter (mute (4)), 0.0f);
    EXPECT_EQ (mixer.getParameter (volume (2)), 1.0f);
    EXPECT_EQ (mixer.getParameter (volume (3)), std::numeric_limits<float>::max());
    // A leading space and trailing text do no harm as long as a number comes first.
    EXPECT_EQ (mixer.getParameter (eMasterVolume), 0.25f);
}

TEST (PatchMixer, TheGlobalOptionsAreNeitherSavedNorRestored)
{
    PatchMixer mixer;
    // Each option is set away from its default, so that a save or load touching it would show.
    mixer.setParameter (eVgrBypassesMaster, 1.0f);
    mixer.setParameter (eDimLevel, 0.5f);
    mixer.setParameter (eDimOn, 0.0f);
    mixer.setParameter (eOutputGain, 0.7f);
    mixer.setParameter (eOutputMute, 1.0f);

    const auto state = stateOf (mixer);
    PatchMixer fresh;
    // The two mixers differ in all five options, yet their saved bytes are the same.
    EXPECT_EQ (state, stateOf (fresh));

    load (mixer, Patch::getDefaultMixerState());
    EXPECT_EQ (mixer.getParameter (eVgrBypassesMaster), 1.0f);
    EXPECT_EQ (mixer.getParameter (eDimLevel), 0.5f);
    EXPECT_EQ (mixer.getParameter (eDimOn), 0.0f);
    EXPECT_EQ (mixer.getParameter (eOutputGain), 0.7f);
    EXPECT_EQ (mixer.getParameter (eOutputMute), 1.0f);
}

TEST (PatchMixer, ThirtyOneParametersWithTheirDefaultsAndNothingOutsideThem)
{
    PatchMixer mixer;
    // The 26 saved values and the five global options. A parameter's position in this list is also
    // the index that getParameter takes, which the loop below relies on.
    ASSERT_EQ (mixer.getParameters().size(), 31);

    const std::pair<int, float> defaults[] {
        { volume (0), 1.0f }, { pan (5), 0.5f }, { mute (5), 0.0f }, { solo (2), 0.0f }, { eMasterVolume, 1.0f },
        { eMasterMute, 0.0f }, { eVgrBypassesMaster, 0.0f }, { eDimLevel, 1.0f }, { eDimOn, 1.0f },
        { eOutputGain, 1.0f }, { eOutputMute, 0.0f },
    };

    for (const auto& [index, value] : defaults)
    {
        EXPECT_EQ (mixer.getParameter (index), value) << index;
        EXPECT_EQ (mixer.getParameters()[index]->getDefaultValue(), value) << index;
    }

    // 31 is the first index past the end. Writes outside the range are dropped, and reads there
    // give 0.
    mixer.setParameter (31, 0.3f);
    mixer.setParameter (-1, 0.3f);
    EXPECT_EQ (mixer.getParameter (31), 0.0f);
    EXPECT_EQ (mixer.getParameter (-1), 0.0f);

    // The parameter object does not clamp to 0..1, so a volume above unity can also be set this
    // way.
    mixer.getParameters()[eMasterVolume]->setValue (1.5f);
    EXPECT_EQ (mixer.getParameter (eMasterVolume), 1.5f);
}

TEST (PatchMixer, TypedTextReadsAsTheNumberItStartsWithAndNoExponentOverflows)
{
    PatchMixer mixer;
    const auto& parameter = *mixer.getParameters()[eMasterVolume];

    // Text that gives no usable number reads as 0, although this parameter's default is 1; a
    // stored state falls back to the default instead. An exponent with more digits than an integer
    // holds must not wrap round to a plausible value, and 1e39, beyond the float range, must not
    // become infinite.
    const std::pair<const char*, float> cases[] {
        { "0.75", 0.75f }, { " 1.5 dB", 1.5f }, { "-2e-1", -0.2f }, { "", 0.0f }, { "loud", 0.0f },
        { "1e999999999999", 0.0f }, { "-1e99999999999999999999", 0.0f }, { "1e39", 0.0f }, { "1e-99999999999", 0.0f },
    };

    for (const auto& [text, value] : cases)
        EXPECT_EQ (parameter.getValueForText (text), value) << text;
}

TEST (PatchMixer, ValuesSetFromAnotherThreadWhileBlocksRun)
{
    MixerRig rig (48000.0);
    std::atomic<bool> running { true };

    std::thread footSwitch ([&]
    {
        for (int i = 0; running.load(); ++i)
        {
            // Volumes sweep from 0 to 1.98, pans from 0 to 0.9 and the master over 0, 0.5 and 1,
            // so targets keep moving while ramps are under way.
            rig.set (volume (i % 6), static_cast<float> (i % 100) / 50.0f);
            rig.set (pan (i % 6), static_cast<float> (i % 10) / 10.0f);
            rig.set (eMasterVolume, static_cast<float> (i % 3) / 2.0f);
        }
    });

    const auto out = rig.run ({ 0, 1, 2, 3, 4, 5 }, 48000);
    running = false;
    // Joined before the assertions: a failing ASSERT_TRUE returns from the test, and destroying a
    // std::thread that is still joinable ends the program.
    footSwitch.join();

    for (const auto& output : out)
        for (const auto sample : output)
            ASSERT_TRUE (std::isfinite (sample));
}

TEST (PatchMixer, ProcessingABlockAllocatesNothingAndAShortBufferGivesSilence)
{
    MixerRig rig (44100.0);
    // Keeps ramps running through both counted blocks: the master needs half of 8820 samples,
    // 4410, to reach 0.5, and the two blocks have 1024.
    rig.set (volume (0), 0.2f);
    rig.set (eMasterVolume, 0.5f);

    // Longer than the 64 samples the rig prepared for, so a block above the announced size must
    // not allocate either. Buffer and MIDI are made before counting starts.
    juce::AudioBuffer<float> buffer (PatchMixer::kNumInputs, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    int allocations = -1;

    {
        const kvtest::ScopedAllocationCounter counter;
        rig.mixer.processBlock (buffer, midi);
        rig.mixer.processBlock (buffer, midi);
        // Read inside the scope and checked outside it, so that the assertion's own allocations
        // are not counted.
        allocations = counter.count();
    }

    EXPECT_EQ (allocations, 0);

    {
        // A counter that saw nothing would let the check above pass for any code.
        const kvtest::ScopedAllocationCounter counter;
        const auto text = std::make_unique<std::string> (100, 'x');
        EXPECT_GE (counter.count(), 1) << "the counter does see an allocation";
    }

    // Fewer channels than kNumInputs. The three channels not filled hold undefined samples, so a
    // magnitude of 0 over the whole buffer shows that each was cleared.
    juce::AudioBuffer<float> shortBuffer (4, 64);
    juce::FloatVectorOperations::fill (shortBuffer.getWritePointer (0), 1.0f, 64);
    rig.mixer.processBlock (shortBuffer, midi);
    EXPECT_EQ (shortBuffer.getMagnitude (0, 64), 0.0f);
}
