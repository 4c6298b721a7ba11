/*
 * Checks how MIDI events are timed and handed over. The queue tests cover the step from a sample
 * position to a due time in milliseconds, the order of waiting messages and the limit for late
 * ones. The fifo test pushes raw events with a due time and a tag through a byte ring and reads
 * them back through a callback.
 */
#include <gtest/gtest.h>

#include <limits>

#include "link/MidiEventFifo.h"
#include "link/TimedMidiQueue.h"

TEST (TimedMidiQueue, DueTimeFollowsTheSamplePositionAndFallsBackForAnUnknownRate)
{
    struct Case { double rate; int position; double due; };

    // 441 samples at 44100 Hz last 10 ms. A rate that is zero, negative, infinite or not a number
    // is replaced by 44100, hence the same 1010. NaN needs its own care, since every ordered
    // comparison with it is false.
    const Case cases[] {
        { 44100.0, 441, 1010.0 },
        { 48000.0, 480, 1010.0 },
        { 0.0, 441, 1010.0 },
        { -1.0, 441, 1010.0 },
        { std::numeric_limits<double>::quiet_NaN(), 441, 1010.0 },
        { std::numeric_limits<double>::infinity(), 441, 1010.0 },
        { 44100.0, 0, 1000.0 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (TimedMidiQueue::dueTimeMs (1000.0, c.position, c.rate), c.due) << c.rate;
}

TEST (TimedMidiQueue, KeepsDueOrderAndPutsEqualTimesAfterThoseWaiting)
{
    TimedMidiQueue queue;
    queue.add (juce::MidiMessage::noteOn (1, 3, 1.0f), 20.0);
    queue.add (juce::MidiMessage::noteOn (1, 1, 1.0f), 10.0);
    queue.add (juce::MidiMessage::noteOn (1, 4, 1.0f), 20.0);
    queue.add (juce::MidiMessage::noteOn (1, 2, 1.0f), 10.0);

    std::vector<int> notes;

    while (! queue.isEmpty())
        notes.push_back (queue.takeNext().getNoteNumber());

    EXPECT_EQ (notes, (std::vector<int> { 1, 2, 3, 4 }));
    // The limit is exclusive: 199 ms apart is still in time, 200 ms is not.
    EXPECT_TRUE (TimedMidiQueue::isInTime (1000.0, 1199.0));
    EXPECT_FALSE (TimedMidiQueue::isInTime (1000.0, 1200.0));
}

TEST (MidiEventFifo, HandsOverWholeEventsAcrossTheRingsEndAndDropsWhatDoesNotFit)
{
    // The SysEx takes 16 + 8 = 24 bytes and each note 16 + 3 = 19, so three events fill 62 of the
    // 79. The 17 left cannot take another 24.
    MidiEventFifo fifo (80);    // 79 usable bytes; each event takes a 16-byte header
    const juce::uint8 sysEx[] { 0xF0, 0x7D, 1, 2, 3, 4, 5, 0xF7 };
    const juce::uint8 note[] { 0x90, 60, 100 };

    struct Event { std::vector<juce::uint8> bytes; double due; std::uint32_t tag; };
    std::vector<Event> seen;
    const auto collect = [&] (const juce::uint8* data, int n, double due, std::uint32_t tag)
    {
        // The bytes are copied, so the events can be examined after `popAll` has returned.
        seen.push_back ({ std::vector<juce::uint8> (data, data + n), due, tag });
    };

    // Fill, drain and fill again so that the second round wraps round the ring's end.
    for (int round = 0; round < 3; ++round)
    {
        seen.clear();
        EXPECT_TRUE (fifo.push (sysEx, sizeof (sysEx), 1.5, 7u));
        EXPECT_TRUE (fifo.push (note, sizeof (note), 2.5, 8u));
        EXPECT_TRUE (fifo.push (note, sizeof (note), 3.5, 9u));
        EXPECT_FALSE (fifo.push (sysEx, sizeof (sysEx), 4.5, 10u)) << "a fourth event does not fit";

        fifo.popAll (collect);
        ASSERT_EQ (seen.size(), 3u);
        EXPECT_EQ (seen[0].bytes, std::vector<juce::uint8> (std::begin (sysEx), std::end (sysEx)));
        EXPECT_EQ (seen[1].bytes, std::vector<juce::uint8> (std::begin (note), std::end (note)));
        EXPECT_DOUBLE_EQ (seen[2].due, 3.5);
        EXPECT_EQ (seen[2].tag, 9u);
    }

    // One refused push per round; draining the fifo does not reset the count.
    EXPECT_EQ (fifo.getNumDropped(), 3);
}
