/*
 * Feeds scripted MIDI blocks to the filter and compares what leaves it, byte for byte, with what
 * is expected. The first test runs a table of cases; all steps of a case share one filter, so
 * notes left sounding by one block affect the next. The other tests check the limits of the range
 * parameters, what a reset forgets, and that processing a block of notes allocates nothing.
 */
#include <gtest/gtest.h>

#include <optional>

#include "audio/ViMidiProcessor.h"
#include "support/AllocationCounter.h"

namespace
{
    using juce::MidiMessage;
    using Bytes = std::vector<juce::uint8>;

    // Velocity counts in the comparison, as in every byte, so a note-off the filter makes itself
    // must equal `off`, with velocity 0.
    MidiMessage on (int channel, int note)          { return MidiMessage::noteOn (channel, note, juce::uint8 (100)); }
    MidiMessage off (int channel, int note)         { return MidiMessage::noteOff (channel, note, juce::uint8 (0)); }
    MidiMessage cc (int channel, int number, int v) { return MidiMessage::controllerEvent (channel, number, v); }
    MidiMessage bend (int channel)                  { return MidiMessage::pitchWheel (channel, 9000); }

    // Comparing raw bytes leaves the message's time stamp out.
    Bytes bytesOf (const MidiMessage& m)            { return { m.getRawData(), m.getRawData() + m.getRawDataSize() }; }

    /** One step of a scenario: optionally a new range and parameters, then a block in and what must
        come out. */
    struct Step
    {
        // Without a value, the range of the step before stays in force.
        std::optional<std::pair<int, int>> range;
        // Index and value pairs, set after the range; they also hold for the case's later steps.
        std::vector<std::pair<int, float>> parameters;
        std::vector<MidiMessage> in;
        std::vector<MidiMessage> out;
    };

    // Puts all messages at sample 7, where the buffer keeps them in the order added, and reads the
    // result from the same buffer, which the filter changes in place.
    std::vector<Bytes> process (ViMidiProcessor& filter, const std::vector<MidiMessage>& in)
    {
        juce::MidiBuffer midi;

        for (const auto& m : in)
            midi.addEvent (m, 7);

        juce::AudioBuffer<float> noAudio;
        filter.processBlock (noAudio, midi);

        std::vector<Bytes> out;

        for (const auto event : midi)
        {
            // Holds for added events too: the note-offs made from one All Notes Off must sit at
            // that controller's position.
            EXPECT_EQ (event.samplePosition, 7);
            out.push_back (Bytes (event.data, event.data + event.numBytes));
        }

        return out;
    }

    std::vector<Bytes> bytesOf (const std::vector<MidiMessage>& messages)
    {
        std::vector<Bytes> out;

        for (const auto& m : messages)
            out.push_back (bytesOf (m));

        return out;
    }
}

TEST (ViMidiProcessor, FiltersAndRenumbersTheRangesChannels)
{
    // The call copies the two bytes between 0xF0 and 0xF7, so the temporary vector need not
    // outlive the statement.
    const auto sysEx = MidiMessage::createSysExMessage (Bytes { 0x7D, 0x01 }.data(), 2);
    const auto clock = MidiMessage::midiClock();
    // Controllers 0 and 32 select the bank, 7 is volume and 11 expression; 64, the sustain pedal,
    // is the control that passes whatever the parameters.
    const std::vector<MidiMessage> bankProgramVolume { cc (1, 0, 1), cc (1, 32, 2), MidiMessage::programChange (1, 5),
                                                       cc (1, 7, 90), cc (1, 11, 80), cc (1, 64, 127) };

    // A channel within the range leaves as channel - first + 1: with 11 to 16, 13 leaves on 3. A
    // note-off instead takes the channel its note-on left on, so it still reaches the sounding
    // note after a change of range. With 16 to 40, channel 16 leaves on 1.
    const std::pair<const char*, std::vector<Step>> cases[] {
        { "range 11 to 16: channel 13 leaves on 3, and its note-off after a change to 1 to 6 still does",
          { { std::pair { 11, 16 }, {}, { on (13, 60) }, { on (3, 60) } },
            { std::pair { 1, 6 }, {}, { off (13, 60) }, { off (3, 60) } } } },

        { "a second note-on of a sounding note releases it on its old channel first",
          { { std::pair { 1, 6 }, {}, { on (2, 60) }, { on (2, 60) } },
            { std::pair { 2, 6 }, {}, { on (2, 60) }, { off (2, 60), on (1, 60) } } } },

        { "range 0, 0: new notes and controllers are dropped, note-offs of sounding notes pass",
          { { std::pair { 1, 6 }, {}, { on (1, 60) }, { on (1, 60) } },
            { std::pair { 0, 0 }, {}, { on (2, 61), cc (1, 1, 5), clock, off (2, 61), off (1, 60) }, { off (1, 60) } } } },

        { "All Notes Off on a string with three sounding notes: three note-offs, then the controller",
          { { std::pair { 1, 6 }, {}, { on (4, 60), on (4, 62), on (4, 64) }, { on (4, 60), on (4, 62), on (4, 64) } },
            { {}, {}, { cc (4, 123, 0) }, { off (4, 60), off (4, 62), off (4, 64), cc (4, 123, 0) } },
            { {}, {}, { off (4, 62) }, {} } } },

        { "pitch bend follows the channel of the string's last note",
          { { std::pair { 1, 6 }, {}, { bend (3) }, { bend (3) } },
            { std::pair { 3, 6 }, {}, { on (3, 60), bend (3) }, { on (1, 60), bend (1) } } } },

        { "a note-on outside the range forgets the string's channel",
          { { std::pair { 1, 6 }, {}, { on (5, 60) }, { on (5, 60) } },
            { std::pair { 1, 3 }, {}, { on (5, 61), bend (5), off (5, 60) }, { off (5, 60) } } } },

        { "bank select, program, volume and expression pass only when asked",
          { { std::pair { 1, 6 }, {}, bankProgramVolume, { cc (1, 64, 127) } },
            { {}, { { ViMidiProcessor::ePassBankAndProgram, 1.0f } }, bankProgramVolume,
              { cc (1, 0, 1), cc (1, 32, 2), MidiMessage::programChange (1, 5), cc (1, 64, 127) } },
            { {}, { { ViMidiProcessor::ePassVolumeAndExpression, 0.6f } }, bankProgramVolume, bankProgramVolume } } },

        { "the SysEx filter drops SysEx; other system messages pass",
          { { std::pair { 1, 6 }, {}, { sysEx, clock }, { sysEx, clock } },
            { {}, { { ViMidiProcessor::eSysExFilter, 1.0f } }, { sysEx, clock }, { clock } } } },

        { "a range reaching beyond the 16 channels is clamped, never wrapped into the status byte",
          { { std::pair { -3, 16 }, {}, { on (14, 60) }, {} },
            { std::pair { 16, 40 }, {}, { on (16, 61) }, { on (1, 61) } } } },
    };

    for (const auto& [name, steps] : cases)
    {
        SCOPED_TRACE (name);
        // Made anew for each case, so no sounding note or parameter carries over from the case
        // before.
        ViMidiProcessor filter;

        for (const auto& step : steps)
        {
            if (step.range.has_value())
                filter.setChannelRange (step.range->first, step.range->second);

            for (const auto& [index, value] : step.parameters)
                filter.setParameter (index, value);

            EXPECT_EQ (process (filter, step.in), bytesOf (step.out));
        }
    }
}

TEST (ViMidiProcessor, ParametersClampTheRangeAndResetForgetsSoundingNotes)
{
    ViMidiProcessor filter;
    EXPECT_EQ (filter.getParameter (ViMidiProcessor::eFirstChannel), 1.0f);
    EXPECT_EQ (filter.getParameter (ViMidiProcessor::eLastChannel), 6.0f);

    // Each end is limited to 0 to 16 on its own: the first may stand above the last, and neither
    // moves the other.
    filter.setParameter (ViMidiProcessor::eFirstChannel, 17.0f);
    filter.setParameter (ViMidiProcessor::eLastChannel, -1.0f);
    EXPECT_EQ (filter.getParameter (ViMidiProcessor::eFirstChannel), 16.0f);
    EXPECT_EQ (filter.getParameter (ViMidiProcessor::eLastChannel), 0.0f);

    filter.setChannelRange (1, 6);
    // Run only to leave note 60 sounding; its output is not checked.
    process (filter, { on (1, 60) });
    filter.reset();
    // Channel 1 is in the range, yet the note-off is dropped, because after the reset no note-on
    // is remembered for it.
    EXPECT_TRUE (process (filter, { off (1, 60) }).empty());
}

TEST (ViMidiProcessor, ABlockOfNotesAllocatesNothing)
{
    ViMidiProcessor filter;
    juce::MidiBuffer midi;
    // Room is made up front, so that the buffer need not grow while events are added.
    midi.ensureSize (4096);
    juce::AudioBuffer<float> noAudio;

    // Later rounds meet notes still sounding from the round before, so their note-ons also take
    // the path that releases a note first.
    for (int round = 0; round < 3; ++round)
    {
        midi.clear();

        for (int note = 40; note < 80; ++note)
            midi.addEvent (on (1 + note % 6, note), note);

        // Comes after all the notes and releases those on channel 2, where note % 6 is 1: 43, 49
        // and so on to 79, seven of the 40.
        midi.addEvent (cc (2, 123, 0), 100);
        // Counting starts once the block is filled, so only the filter's own allocations can show.
        const kvtest::ScopedAllocationCounter counter;
        filter.processBlock (noAudio, midi);
        EXPECT_EQ (counter.count(), 0);
    }
}
