/*
 * Checks how MIDI gets from a MidiPlayer or a schedule into the blocks that takeOutput fills. The
 * stop test never starts the output's thread, since the reset burst is ready for the next block at
 * once; the scheduling test needs the thread to hand messages over when they fall due.
 */
#include <gtest/gtest.h>

#include "audio/MidiPlayer.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"

namespace
{
    // Copies the bytes, because a buffer's events only point into its storage, and gives values
    // that can be compared with ==.
    std::vector<std::pair<std::vector<juce::uint8>, int>> eventsOf (const juce::MidiBuffer& block)
    {
        std::vector<std::pair<std::vector<juce::uint8>, int>> events;

        for (const auto event : block)
            events.push_back ({ std::vector<juce::uint8> (event.data, event.data + event.numBytes), event.samplePosition });

        return events;
    }
}

TEST (MidiPlayer, StopMidiPutsTheResetBurstIntoTheNextBlock)
{
    MidiPlayerOutput output;
    MidiPlayer player;
    kvtest::ChangeCounter stopped (output.playingStoppedBroadcaster);

    player.stopMidi();   // no output yet: nothing at all
    juce::MidiBuffer block;
    output.takeOutput (block, 1);
    EXPECT_TRUE (block.isEmpty());

    player.setOutput (&output);
    player.stopMidi();

    // The block already holds a message; the burst goes in at sample position 1.
    block.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    output.takeOutput (block, 1);

    std::vector<std::pair<std::vector<juce::uint8>, int>> expected { { { 0x90, 60, 127 }, 0 } };

    // Three messages for each of 16 channels make 48: pitch bend to the centre (0x40 × 128 =
    // 8192), All Notes Off and Reset All Controllers.
    for (juce::uint8 channel = 0; channel < 16; ++channel)
    {
        expected.push_back ({ { static_cast<juce::uint8> (0xE0 | channel), 0x00, 0x40 }, 1 });
        expected.push_back ({ { static_cast<juce::uint8> (0xB0 | channel), 0x7B, 0x00 }, 1 });
        expected.push_back ({ { static_cast<juce::uint8> (0xB0 | channel), 0x79, 0x00 }, 1 });
    }

    EXPECT_EQ (eventsOf (block), expected);

    juce::MidiBuffer next;
    output.takeOutput (next, 1);
    EXPECT_TRUE (next.isEmpty()) << "taken once";

    EXPECT_FALSE (output.isThreadRunning()) << "the thread is never started here";
    // The broadcast is delivered by the message loop, so it is counted only once that has run. One
    // is expected, not two, as the stop without an output announces nothing.
    kvtest::dispatchPending();
    EXPECT_EQ (stopped.count, 1);
}

TEST (MidiPlayerOutput, DeliversScheduledMessagesInOrderAndDropsLateOnes)
{
    MidiPlayerOutput output;
    output.startBackgroundThread();
    ASSERT_TRUE (kvtest::runUntil ([&] { return output.isPlaying(); }));

    const auto now = static_cast<double> (juce::Time::getMillisecondCounter());
    juce::MidiBuffer late, soon;
    late.addEvent (juce::MidiMessage::noteOn (1, 1, 1.0f), 0);      // 300 ms late
    // 8820 samples at 44100 Hz are 200 ms, so in a block that starts 300 ms ago this note is 100
    // ms late.
    late.addEvent (juce::MidiMessage::noteOn (1, 2, 1.0f), 8820);   // 100 ms late, still sent
    soon.addEvent (juce::MidiMessage::noteOn (1, 3, 1.0f), 0);
    soon.addEvent (juce::MidiMessage::noteOn (1, 4, 1.0f), 0);

    output.sendBlockOfMessages (late, now - 300.0, 44100.0);
    output.sendBlockOfMessages (soon, now + 30.0, 0.0);

    juce::MidiBuffer delivered;
    // Messages are handed out once, so each poll adds to the same buffer until all three are
    // there.
    ASSERT_TRUE (kvtest::runUntil ([&] { output.takeOutput (delivered, 0); return delivered.getNumEvents() >= 3; }));
    const auto deliveredAt = static_cast<double> (juce::Time::getMillisecondCounter());

    std::vector<int> notes;

    for (const auto event : delivered)
        notes.push_back (event.getMessage().getNoteNumber());

    EXPECT_EQ (notes, (std::vector<int> { 2, 3, 4 }));
    // Notes 3 and 4 are due at now + 30, so the full set cannot be complete any earlier.
    EXPECT_GE (deliveredAt, now + 30.0);

    output.stopBackgroundThread();
    EXPECT_FALSE (output.isThreadRunning());
    EXPECT_FALSE (output.isPlaying());
}
