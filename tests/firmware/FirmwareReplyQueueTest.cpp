/*
 * Checks that queued MIDI replies come out in the order they went in, that a reply over the size
 * limit is cut to a shorter system-exclusive message, and that a full queue refuses a new reply
 * and counts it. Each test pushes and pops on one thread.
 */
#include <gtest/gtest.h>

#include "firmware/FirmwareReplyQueue.h"

namespace
{
    juce::MidiMessage sysexOfSize (int size, juce::uint8 fill)
    {
        // createSysExMessage adds F0 and F7 itself, so size counts both: 7 gives five fill bytes.
        // A size below 2 would wrap in the cast.
        std::vector<juce::uint8> body (static_cast<size_t> (size - 2), fill);
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    }

    std::vector<juce::uint8> bytesOf (const juce::MidiMessage& m)
    {
        return { m.getRawData(), m.getRawData() + m.getRawDataSize() };
    }
}

TEST (FirmwareReplyQueue, HandsOverRepliesInOrderAndLongOnesAsTheirStandIn)
{
    FirmwareReplyQueue queue;
    const auto shortReply = sysexOfSize (7, 0x11);
    const auto longReply = sysexOfSize (300, 0x22);

    EXPECT_TRUE (queue.push (shortReply));
    EXPECT_TRUE (queue.push (juce::MidiMessage (0xfe)));
    EXPECT_TRUE (queue.push (longReply));

    juce::MidiMessage taken;
    ASSERT_TRUE (queue.pop (taken));
    EXPECT_EQ (bytesOf (taken), bytesOf (shortReply));
    ASSERT_TRUE (queue.pop (taken));
    EXPECT_TRUE (taken.isActiveSense());

    // The stand-in: the first bytes and an F7, still a system-exclusive message.
    ASSERT_TRUE (queue.pop (taken));
    ASSERT_EQ (taken.getRawDataSize(), FirmwareReplyQueue::kMaxMessageBytes);
    const auto expected = bytesOf (longReply);
    EXPECT_TRUE (std::equal (expected.begin(), expected.begin() + FirmwareReplyQueue::kMaxMessageBytes - 1, taken.getRawData()));
    EXPECT_EQ (taken.getRawData()[FirmwareReplyQueue::kMaxMessageBytes - 1], 0xf7);
    EXPECT_TRUE (taken.isSysEx());

    EXPECT_FALSE (queue.pop (taken));
}

TEST (FirmwareReplyQueue, AFullQueueLosesTheNewestAndCountsIt)
{
    FirmwareReplyQueue queue;
    const auto reply = sysexOfSize (FirmwareReplyQueue::kMaxMessageBytes, 0x33);
    int pushed = 0;

    while (queue.push (reply))
        ++pushed;

    // A message takes its own bytes plus two, and one byte of the capacity stays free; the
    // division drops a remainder too small for another message.
    EXPECT_EQ (pushed, (FirmwareReplyQueue::kCapacityBytes - 1) / (FirmwareReplyQueue::kMaxMessageBytes + 2));
    // Only the push that ended the loop failed.
    EXPECT_EQ (queue.getNumLost(), 1);

    juce::MidiMessage taken;
    ASSERT_TRUE (queue.pop (taken));
    EXPECT_TRUE (queue.push (reply));

    queue.clear();
    EXPECT_FALSE (queue.pop (taken));
}
