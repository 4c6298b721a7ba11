/*
 * Checks how a switcher moves from one slot to another behind a fade. Writing requestedSlot_ is
 * the request: the next block adds one burst of silencing controllers to its MIDI and starts to
 * fade out, the slot changes once the gain has reached 0, and a fade-in follows. SwitcherRig feeds
 * constant ones, so the samples it returns are the gain itself. It keeps the MIDI of the last
 * block alone, so silencing() has to be read before the next block().
 */
#include <gtest/gtest.h>

#include "audio/PatchSwitcher.h"

namespace
{
    using juce::MidiMessage;

    /** A switcher with no cache slots (so nothing replaces the block's MIDI and audio), prepared at
        `rate` and fed blocks of 16 samples with every channel at 1. */
    struct SwitcherRig
    {
        explicit SwitcherRig (double rate = 1000.0)
        {
            switcher.setNumberOfPatches (0);
            switcher.prepareToPlay (rate, 16);
        }

        /** One block; returns the gain of each sample (channel 0) and keeps the block's MIDI. */
        std::vector<float> block (std::vector<std::pair<MidiMessage, int>> events = {})
        {
            juce::AudioBuffer<float> buffer (PatchSwitcher::kNumOutputs, 16);

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 1.0f, 16);

            midi.clear();

            for (const auto& [message, position] : events)
                midi.addEvent (message, position);

            switcher.processBlock (buffer, midi);
            // Outputs 0 and 3 have to share one gain, as the tests look at channel 0 alone.
            EXPECT_EQ (buffer.getSample (0, 15), buffer.getSample (3, 15));
            // Two pointers select the vector's range constructor, which copies the 16 samples
            // before the buffer goes.
            return { buffer.getReadPointer (0), buffer.getReadPointer (0) + 16 };
        }

        /** Blocks until the gain has been back at 1 for a whole block; returns the samples played. */
        std::vector<float> untilSteady (int maxBlocks = 1000)
        {
            std::vector<float> gains;

            for (int i = 0; i < maxBlocks; ++i)
            {
                const auto g = block();
                gains.insert (gains.end(), g.begin(), g.end());

                // Both ends are tested because the first block of a fade-out still begins at 1. If
                // the gain does not return, maxBlocks ends the loop.
                if (g.front() == 1.0f && g.back() == 1.0f && switcher.getCurrentSlot() == switcher.requestedSlot_)
                    break;
            }

            return gains;
        }

        /** The silencing controllers (123 and 120) in the last block's MIDI, with their positions. */
        std::vector<std::pair<std::vector<juce::uint8>, int>> silencing() const
        {
            std::vector<std::pair<std::vector<juce::uint8>, int>> out;

            // 0xB0 in the upper four bits marks a controller on any channel. The status is tested
            // first, so data[1] is read just for messages that have it.
            for (const auto event : midi)
                if ((event.data[0] & 0xF0) == 0xB0 && (event.data[1] == 123 || event.data[1] == 120))
                    out.push_back ({ { event.data, event.data + event.numBytes }, event.samplePosition });

            return out;
        }

        PatchSwitcher switcher { nullptr };
        juce::MidiBuffer midi;
    };

    int silentSamples (const std::vector<float>& gains)
    {
        return static_cast<int> (std::count (gains.begin(), gains.end(), 0.0f));
    }
}

TEST (PatchSwitcher, ARequestSilencesEveryChannelOnceAtTheBlocksLastEvent)
{
    SwitcherRig rig;
    rig.block();
    rig.switcher.requestedSlot_ = 3;
    rig.block ({ { MidiMessage::noteOn (1, 60, juce::uint8 (90)), 2 }, { MidiMessage::noteOn (2, 64, juce::uint8 (90)), 11 } });

    std::vector<std::pair<std::vector<juce::uint8>, int>> expected;

    // The burst belongs at 11, the later note's position: placed earlier, it would leave that note
    // sounding. 16 channels times two controllers make the 32 extra events.
    for (int channel = 0; channel < 16; ++channel)
    {
        expected.push_back ({ { juce::uint8 (0xB0 + channel), 123, 0 }, 11 });
        expected.push_back ({ { juce::uint8 (0xB0 + channel), 120, 0 }, 11 });
    }

    EXPECT_EQ (rig.silencing(), expected);
    EXPECT_EQ (rig.midi.getNumEvents(), 2 + 32);

    // Only in that block, and a quiet block puts the burst at 0.
    rig.block();
    EXPECT_TRUE (rig.silencing().empty());

    SwitcherRig quiet;
    quiet.switcher.requestedSlot_ = 1;
    quiet.block();
    ASSERT_EQ (quiet.silencing().size(), 32u);
    EXPECT_EQ (quiet.silencing().front().second, 0);
}

TEST (PatchSwitcher, AFadeOutAndAFadeInEachLastFiftyMillisecondsAtAnyRate)
{
    for (const auto rate : { 1000.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        SwitcherRig rig (rate);
        rig.switcher.requestedSlot_ = 1;
        const auto gains = rig.untilSteady (100000);
        const auto fadeSamples = static_cast<long> (0.05 * rate);

        // Down to 0, then (from the next block) back up to 1, one step of 1/fadeSamples per sample.
        const auto firstSilent = std::find (gains.begin(), gains.end(), 0.0f) - gains.begin();
        // The end minus the reverse iterator is the index of the last 0 plus one. Silence lasts to
        // the end of the block in which the fade-out finishes, so the fade-in is timed from here
        // and not from firstSilent.
        const auto lastSilent = gains.rend() - std::find (gains.rbegin(), gains.rend(), 0.0f) - 1;
        const auto firstFull = std::find (gains.begin() + lastSilent, gains.end(), 1.0f) - gains.begin();

        EXPECT_NEAR (static_cast<double> (firstSilent), static_cast<double> (fadeSamples), 1.0);
        EXPECT_NEAR (static_cast<double> (firstFull - lastSilent), static_cast<double> (fadeSamples), 1.0);
        EXPECT_EQ (rig.switcher.getCurrentSlot(), 1);
    }
}

TEST (PatchSwitcher, RequestsDuringAFadeOutEndOnTheLastWithOneBurst)
{
    SwitcherRig rig;
    rig.switcher.requestedSlot_ = 1;
    rig.block();
    EXPECT_EQ (rig.silencing().size(), 32u);

    rig.switcher.requestedSlot_ = 2;
    int bursts = 0;

    // 20 blocks are 320 samples, enough for both 50-sample fades. The fade-out under way has
    // already sent its burst, so the new target must not add another.
    for (int i = 0; i < 20; ++i)
    {
        rig.block();
        bursts += rig.silencing().empty() ? 0 : 1;
    }

    EXPECT_EQ (bursts, 0);
    EXPECT_EQ (rig.switcher.getCurrentSlot(), 2);
}

TEST (PatchSwitcher, ARequestBackToTheCurrentSlotStillFadesOutAndIn)
{
    SwitcherRig rig;
    rig.switcher.requestedSlot_ = 1;
    rig.block();
    // Slot 0 is still the current one after 16 of the 50 samples. The fade is not turned round: it
    // goes on down to 0 and then up again.
    rig.switcher.requestedSlot_ = 0;

    const auto gains = rig.untilSteady();
    EXPECT_GT (silentSamples (gains), 0);
    EXPECT_EQ (gains.back(), 1.0f);
    EXPECT_EQ (rig.switcher.getCurrentSlot(), 0);
}

TEST (PatchSwitcher, ARequestWhileFadingInStartsANewFadeOutFromTheCurrentGain)
{
    SwitcherRig rig;
    rig.switcher.requestedSlot_ = 1;

    // Fade out, switch, and one block into the fade-in.
    while (rig.switcher.getCurrentSlot() != 1)
        rig.block();

    // 16 steps of 1/50 bring the gain to about 0.32.
    const auto fadingIn = rig.block();
    ASSERT_GT (fadingIn.back(), 0.0f);
    ASSERT_LT (fadingIn.back(), 1.0f);

    rig.switcher.requestedSlot_ = 2;
    const auto next = rig.block();
    EXPECT_EQ (rig.silencing().size(), 32u);
    // A fade-out that started again from 1 would end this block near 0.68, above the gain reached
    // before.
    EXPECT_LT (next.back(), fadingIn.back());
}

TEST (PatchSwitcher, BeforeItIsPreparedItTouchesNothing)
{
    PatchSwitcher switcher (nullptr);
    switcher.setNumberOfPatches (0);
    // With a request pending there is something to do, yet without prepareToPlay the audio, the
    // MIDI and the slot all have to stay as they are.
    switcher.requestedSlot_ = 1;

    juce::AudioBuffer<float> buffer (4, 8);
    buffer.clear();
    buffer.setSample (2, 3, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent (MidiMessage::noteOn (1, 60, juce::uint8 (90)), 0);

    switcher.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (2, 3), 0.5f);
    EXPECT_EQ (midi.getNumEvents(), 1);
    EXPECT_EQ (switcher.getCurrentSlot(), 0);
}
