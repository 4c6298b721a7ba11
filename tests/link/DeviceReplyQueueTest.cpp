/*
 * Pushes replies into the queue and pops them again, checking order, port, and what becomes of
 * replies that are too long or find no room. A long reply is accepted but comes out cut to the
 * maximum size, while one that does not fit is refused and counted until the count is taken. Both
 * tests run on one thread, so they show the bookkeeping and not the hand-over between threads.
 */
#include <gtest/gtest.h>

#include "link/DeviceReplyQueue.h"

namespace
{
    using Port = DeviceReplyQueue::Port;

    juce::MidiMessage sysexOfSize (int size, juce::uint8 fill)
    {
        // The size counts the F0 and F7 that createSysExMessage() adds, so the body is two bytes
        // shorter: size 7 gives five fill bytes. A size below 2 would wrap around in the cast.
        std::vector<juce::uint8> body (static_cast<size_t> (size - 2), fill);
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    }

    std::vector<juce::uint8> bytesOf (const juce::MidiMessage& m)
    {
        return { m.getRawData(), m.getRawData() + m.getRawDataSize() };
    }
}

TEST (DeviceReplyQueue, HandsOverRepliesInOrderWithTheirPortAndLongOnesAsTheirStandIn)
{
    DeviceReplyQueue queue;
    const auto shortReply = sysexOfSize (7, 0x11);
    const auto longReply = sysexOfSize (300, 0x22);

    EXPECT_TRUE (queue.push (shortReply));
    EXPECT_TRUE (queue.push (juce::MidiMessage (0xfe), Port::stompel));
    EXPECT_TRUE (queue.push (longReply));

    // Each reply is a message of its own: none is assigned into another.
    const auto first = queue.pop();
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (bytesOf (first->message), bytesOf (shortReply));
    EXPECT_EQ (first->port, Port::receiver);

    const auto second = queue.pop();
    ASSERT_TRUE (second.has_value());
    EXPECT_TRUE (second->message.isActiveSense());
    EXPECT_EQ (second->port, Port::stompel);

    // The stand-in: the first bytes and an F7, still a system-exclusive message.
    const auto third = queue.pop();
    ASSERT_TRUE (third.has_value());
    ASSERT_EQ (third->message.getRawDataSize(), DeviceReplyQueue::kMaxMessageBytes);
    const auto expected = bytesOf (longReply);
    // The last byte kept is the F7 and not the reply's own, so one byte fewer than the maximum is
    // compared.
    EXPECT_TRUE (std::equal (expected.begin(), expected.begin() + DeviceReplyQueue::kMaxMessageBytes - 1, third->message.getRawData()));
    EXPECT_EQ (third->message.getRawData()[DeviceReplyQueue::kMaxMessageBytes - 1], 0xf7);
    EXPECT_TRUE (third->message.isSysEx());

    EXPECT_FALSE (queue.pop().has_value());
}

TEST (DeviceReplyQueue, AFullQueueLosesTheNewestAndCountsIt)
{
    DeviceReplyQueue queue;
    const auto reply = sysexOfSize (DeviceReplyQueue::kMaxMessageBytes, 0x33);
    int pushed = 0;

    while (queue.push (reply))
        ++pushed;

    // Each takes its bytes and a header of three (its size and its port).
    EXPECT_EQ (pushed, (DeviceReplyQueue::kCapacityBytes - 1) / (DeviceReplyQueue::kMaxMessageBytes + 3));
    EXPECT_FALSE (queue.push (reply));
    // The push that ended the loop was the first loss, and the one just above the second.
    EXPECT_EQ (queue.takeNumLost(), 2);
    EXPECT_EQ (queue.takeNumLost(), 0) << "each loss is told once";

    EXPECT_TRUE (queue.pop().has_value());
    // Taking one reply out frees exactly the room that another of the same size needs.
    EXPECT_TRUE (queue.push (reply));

    queue.clear();
    EXPECT_FALSE (queue.pop().has_value());
}
