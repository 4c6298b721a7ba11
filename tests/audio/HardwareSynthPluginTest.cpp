/*
 * Drives a HardwareSynthPlugin through an open external-synth output and compares the bytes that
 * reach a simulated synth with the expected messages. The usual path is to build a PluginRig,
 * prepare the plug-in, set its channel range by parameters, run a block or send a sound's
 * settings, and then wait for the synth's arrivals. Tests about timing put StandingCounter in
 * place of the clock and move its milliseconds by hand, so a message falls due when the test says
 * so. That counter is static and keeps its value from test to test, so each of them sets it before
 * sending.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/HardwareSynthPlugin.h"
#include "patch/Patch.h"
#include "support/AllocationCounter.h"
#include "support/ExternalSynthRig.h"

namespace
{
    using juce::MidiMessage;

    using kvtest::kNothingYetMs;
    using kvtest::StandingCounter;

    /** A hardware-synth plug-in sending through an open external-synth output to a simulated synth. */
    struct PluginRig : kvtest::OpenSynthOutput
    {
        explicit PluginRig (HardwareSynthChannel::Clock clock = nullptr) : OpenSynthOutput (clock) {}

        /** One block of the given events through the plug-in, as the host's graph would run it. */
        void process (const std::vector<std::pair<MidiMessage, int>>& events)
        {
            juce::MidiBuffer midi;

            for (const auto& [message, position] : events)
                midi.addEvent (message, position);

            // Zero channels but a length of 512: the plug-in still learns the block's length, and
            // there is no audio for it to touch.
            juce::AudioBuffer<float> noAudio (0, 512);
            plugin.processBlock (noAudio, midi);
        }

        // The channel comes from the base class, which is built before this member and destroyed
        // after it, so the pointer stays valid for the plug-in's whole life.
        HardwareSynthPlugin plugin { &channel };
    };

    MidiMessage cc (int channel, int number, int value)
    {
        return MidiMessage::controllerEvent (channel, number, value);
    }

    MidiMessage note (int channel, int number)
    {
        return MidiMessage::noteOn (channel, number, juce::uint8 (100));
    }
}

TEST (HardwareSynthPlugin, PassesTheBlocksMidiOnTheGuitarsChannelsWithoutTheSystemsControllers)
{
    struct Case
    {
        const char* name;
        int firstChannel;
        std::vector<MidiMessage> in;
        std::vector<MidiMessage> out;
    };

    const juce::uint8 sysEx[] { 0xF0, 0x7D, 0x01, 0xF7 };

    // The parameter counts channels from 0 while MIDI messages count from 1, so the outgoing
    // channel is the incoming one plus firstChannel. With 10, channel 1 leaves on 11 and channel 6
    // on 16, while channel 7 would need 17 and is dropped. System messages have no channel, so the
    // shift does not apply to them.
    const Case cases[] {
        { "controller 31 dropped, channel 1 moves to 11", 10, { cc (1, 31, 5), note (1, 60) }, { note (11, 60) } },
        { "sustain passes, controller 63 dropped", 0, { cc (1, 64, 127), cc (1, 63, 1) }, { cc (1, 64, 127) } },
        { "every controller of the guitar system dropped", 0,
          { cc (1, 31, 1), cc (1, 45, 1), cc (1, 46, 1), cc (1, 49, 1), cc (1, 50, 1), cc (1, 63, 1), note (1, 60) },
          { note (1, 60) } },
        { "a channel beyond 16 is dropped, not wrapped", 10, { note (6, 60), note (7, 61) }, { note (16, 60) } },
        { "bend and program change move too", 2,
          { MidiMessage::pitchWheel (1, 1000), MidiMessage::programChange (2, 5) },
          { MidiMessage::pitchWheel (3, 1000), MidiMessage::programChange (4, 5) } },
        { "system messages pass unchanged", 5, { MidiMessage (sysEx, 4), note (1, 60) }, { MidiMessage (sysEx, 4), note (6, 60) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginRig rig;
        // Matters only to the case with the system message; the others send channel messages
        // alone.
        rig.synth.allowSystemMessages (true);
        rig.plugin.prepareToPlay (44100.0, 512);
        rig.plugin.setParameter (HardwareSynthPlugin::eFirstChannel, static_cast<float> (c.firstChannel));

        std::vector<std::pair<MidiMessage, int>> events;

        // The size is read before the push, so each event's position is its index and the block
        // keeps the order of the list.
        for (const auto& m : c.in)
            events.push_back ({ m, static_cast<int> (events.size()) });

        rig.process (events);

        ASSERT_TRUE (rig.synth.waitForCount (static_cast<int> (c.out.size()), 2000));
        // This wait has to time out. One message more than expected would mean that a controller
        // or channel that should be dropped got through.
        EXPECT_FALSE (rig.synth.waitForCount (static_cast<int> (c.out.size()) + 1, 50));
        EXPECT_EQ (kvtest::bytesOf (rig.synth.arrivals()), kvtest::bytesOf (c.out));
    }
}

TEST (HardwareSynthPlugin, LiveMidiLeavesOneMillisecondAfterTheBlockSpreadByPosition)
{
    // The fraction tells truncation from plain addition: 1000 + 1 makes the note due at 1001.0,
    // whereas 1000.4 + 1 would leave it missing when the counter stands at 1001.0 below.
    StandingCounter::ms = 1000.4;
    PluginRig rig (StandingCounter::now);
    rig.plugin.prepareToPlay (44100.0, 512);

    // From the counter's whole millisecond 1000: the note at 1001, its end 441 samples (10 ms) on.
    rig.process ({ { note (1, 60), 0 }, { MidiMessage::noteOff (1, 60), 441 } });

    StandingCounter::ms = 1000.9;
    EXPECT_FALSE (rig.synth.waitForCount (1, kNothingYetMs));

    StandingCounter::ms = 1001.0;
    ASSERT_TRUE (rig.synth.waitForCount (1, 10'000));
    // The note's end is not due before 1011, so with the counter standing at 1001 it must stay
    // back however long the wait lasts.
    EXPECT_FALSE (rig.synth.waitForCount (2, kNothingYetMs));

    StandingCounter::ms = 1011.0;
    ASSERT_TRUE (rig.synth.waitForCount (2, 10'000));
    EXPECT_EQ (kvtest::bytesOf (rig.synth.arrivals()), kvtest::bytesOf ({ note (1, 60), MidiMessage::noteOff (1, 60) }));
}

TEST (HardwareSynthPlugin, SendParametersBurstsTheSoundsSettingsOnEveryChannelFiftyMillisecondsLater)
{
    // A default hardware patch: program 5, bank 0/0, reverb 15 and the full volume 128, which
    // goes out as 127 rather than wrapping to 0.
    Patch patch;
    patch.initializeForMidiProgramChange (5);

    // The order is part of the expectation. Bank select (controllers 0 and 32) has to come before
    // the program change, because a synth applies the bank with the next program change.
    const auto burstOn = [] (int channel)
    {
        return std::vector<MidiMessage> { cc (channel, 0, 0), cc (channel, 32, 0), MidiMessage::programChange (channel, 5),
                                          cc (channel, 11, 0), cc (channel, 43, 127), cc (channel, 91, 15) };
    };

    struct Case { const char* name; bool prepared; int first, last; std::vector<int> channels; };

    // First and last count from 0 and both belong to the range: 0 to 1 gives channels 1 and 2, and
    // 14 to 20 would give 15 to 21, of which 15 and 16 exist. A first channel of -1 sends nothing,
    // whatever the last one is.
    const Case cases[] {
        { "channels 1 and 2", true, 0, 1, { 1, 2 } },
        { "before the sample rate is known", false, 0, 0, { 1 } },
        { "channels beyond 16 are left out", true, 14, 20, { 15, 16 } },
        { "no first channel: nothing", true, -1, 3, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginRig rig (StandingCounter::now);

        // Without this call the plug-in has no sample rate. The burst must leave on the same
        // schedule all the same.
        if (c.prepared)
            rig.plugin.prepareToPlay (48000.0, 512);

        rig.plugin.setParameter (HardwareSynthPlugin::eFirstChannel, static_cast<float> (c.first));
        rig.plugin.setParameter (HardwareSynthPlugin::eLastChannel, static_cast<float> (c.last));

        std::vector<MidiMessage> expected;

        for (const auto channel : c.channels)
            for (const auto& m : burstOn (channel))
                expected.push_back (m);

        // Sent at the counter's 1000.6: due from its whole millisecond, 1050 on, each event a
        // fraction of a millisecond after the one before.
        StandingCounter::ms = 1000.6;
        rig.plugin.sendParameters (patch.sound1);
        StandingCounter::ms = 1049.9;
        EXPECT_FALSE (rig.synth.waitForCount (1, kNothingYetMs));

        // One whole millisecond past the start at 1050, which is enough for the longest burst
        // here, 2 channels × 6 messages = 12, to be due in full.
        StandingCounter::ms = 1051.0;

        // Waiting for zero messages would prove nothing, so this case waits for a first message
        // that must not come.
        if (expected.empty())
        {
            EXPECT_FALSE (rig.synth.waitForCount (1, kNothingYetMs));
            continue;
        }

        ASSERT_TRUE (rig.synth.waitForCount (static_cast<int> (expected.size()), 10'000));
        EXPECT_FALSE (rig.synth.waitForCount (static_cast<int> (expected.size()) + 1, kNothingYetMs));
        EXPECT_EQ (kvtest::bytesOf (rig.synth.arrivals()), kvtest::bytesOf (expected));
    }
}

TEST (HardwareSynthPlugin, ChannelRangeParametersTruncateAndOthersReadZero)
{
    HardwareSynthPlugin plugin (nullptr);
    EXPECT_EQ (plugin.getParameters().size(), 3);

    // Truncation shows here, since rounding would turn 6.9 into 7; 11.2 gives 11 either way.
    plugin.setParameter (HardwareSynthPlugin::eFirstChannel, 6.9f);
    plugin.setParameter (HardwareSynthPlugin::eLastChannel, 11.2f);
    plugin.setParameter (HardwareSynthPlugin::eUnusedParameter, 4.0f);
    // Index 7 lies beyond the three parameters: setting it has no effect and reading it gives 0.
    plugin.setParameter (7, 4.0f);

    EXPECT_EQ (plugin.getParameter (HardwareSynthPlugin::eFirstChannel), 6.0f);
    EXPECT_EQ (plugin.getParameter (HardwareSynthPlugin::eLastChannel), 11.0f);
    EXPECT_EQ (plugin.getParameter (HardwareSynthPlugin::eUnusedParameter), 0.0f);
    EXPECT_EQ (plugin.getParameter (7), 0.0f);
    // The value is the plain channel number, not one scaled to the 0 to 1 that JUCE parameters
    // normally use.
    EXPECT_EQ (plugin.getParameters()[1]->getValue(), 6.0f) << "the framework's parameter objects see the same";

    // Without a channel nothing is sent and the program name is empty.
    juce::MidiBuffer midi;
    midi.addEvent (note (1, 60), 0);
    juce::AudioBuffer<float> noAudio (0, 64);
    plugin.processBlock (noAudio, midi);
    plugin.sendParameters (Patch().sound1);
    EXPECT_EQ (plugin.getProgramName (0), "");
}

TEST (HardwareSynthPlugin, TheProgramNameIsTheExternalSynthOutputsName)
{
    PluginRig rig;
    // The name is given for index 0 although the plug-in reports no programs, so a caller that
    // checks the count first would never see it.
    EXPECT_EQ (rig.plugin.getProgramName (0), "Synth");
    EXPECT_EQ (rig.plugin.getNumPrograms(), 0);
}

TEST (HardwareSynthPlugin, ProcessingABlockAllocatesNothing)
{
    PluginRig rig;
    rig.plugin.prepareToPlay (44100.0, 512);
    rig.plugin.setParameter (HardwareSynthPlugin::eFirstChannel, 2.0f);

    // More events than one hand-over holds, so the block also goes out in parts.
    juce::MidiBuffer midi;

    // Every seventh event, 86 of the 600, is a controller that must be dropped; the other 514 are
    // notes on channels 1 to 4, which leave on 3 to 6. Positions start again at 0 after 511 so
    // that they stay inside the block.
    for (int i = 0; i < 600; ++i)
        midi.addEvent (i % 7 == 0 ? cc (1, 63, 1) : note (1 + i % 4, 40 + i % 40), i % 512);

    juce::AudioBuffer<float> noAudio (0, 512);
    // Starts at a value no count can have, so a thread that never stored its result fails the
    // check.
    int allocations = -1;

    std::thread blockThread ([&]
    {
        const kvtest::ScopedAllocationCounter counter;
        rig.plugin.processBlock (noAudio, midi);
        rig.plugin.processBlock (noAudio, midi);
        allocations = counter.count();
    });

    // The join has to come before the count is read: it is what makes the plain int written by the
    // other thread visible here without a race.
    blockThread.join();
    EXPECT_EQ (allocations, 0);

    // The blocks did go out, re-channelled and filtered (on a slow machine the sending thread may
    // drop the tail of so many as late, so their number is not the point here).
    ASSERT_TRUE (rig.synth.waitForCount (1, 3000));

    for (const auto& arrival : rig.synth.arrivals())
        EXPECT_TRUE (arrival.message.isNoteOn() && arrival.message.getChannel() >= 3) << arrival.message.getDescription();
}
