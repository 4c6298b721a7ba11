/*
 * Feeds numbers that do not fit a MIDI data byte (0 to 127) into the message builders and into the
 * layers above them. The builders must answer with a null pointer. Further up, remote parameters
 * and the channel itself are given such numbers, and the simulated receiver must end up with no
 * message at all.
 */
#include <gtest/gtest.h>

#include "device/ZIntWithValid.h"
#include "link/KvMessage.h"
#include "link/SysControlParameterMap.h"
#include "support/MessageLoop.h"
#include "support/SimControlLink.h"

// The guard is plain code, not an assertion: these hold in release builds as they do here.

TEST (DataByteGuard, TheParameterPairBuildersRefuseNumbersOutsideSevenBits)
{
    struct Case { int number, value; };

    // One number of the pair is wrong at a time: 128 is the first value past the range, -1 the
    // first below it.
    for (auto c : { Case { 64, 200 }, Case { 64, 128 }, Case { 64, -1 }, Case { 200, 1 }, Case { 128, 0 }, Case { -1, 0 } })
    {
        EXPECT_TRUE (SysControlMessage::create (c.number, c.value) == nullptr) << c.number << " = " << c.value;
        EXPECT_TRUE (DevHiLoMessage::create (c.number, c.value) == nullptr) << c.number << " = " << c.value;
    }

    for (auto c : { Case { 0, 0 }, Case { 127, 127 } })
    {
        EXPECT_TRUE (SysControlMessage::create (c.number, c.value) != nullptr);
        EXPECT_TRUE (DevHiLoMessage::create (c.number, c.value) != nullptr);
    }

    // 0x80 is the first byte with the top bit set, 0xF7 would end the system-exclusive message
    // early, and 0x7F is the highest byte allowed.
    EXPECT_TRUE (KvSysexMessage::fromBlock ({ 0x01, 0x80 }, nullptr, 0x21, {}, {}, {}, {}, 0) == nullptr);
    EXPECT_TRUE (KvSysexMessage::fromBlock ({ 0xF7, 0x01 }, nullptr, 0x21, {}, {}, {}, {}, 0) == nullptr);
    EXPECT_TRUE (KvSysexMessage::fromBlock ({ 0x01, 0x7F }, nullptr, 0x21, {}, {}, {}, {}, 0) != nullptr);
}

TEST (DataByteGuard, NoValueOutOfRangeReachesTheWire)
{
    kvtest::SimControlLink link;
    auto& channel = link.channel();

    RemoteInt bendRange (SysControlParameterMap::EDG_BRNG, "bendRange");
    bendRange.setActive (&channel);
    bendRange.set (200);

    RemoteIntEightBit tuneBase (SysControlParameterMap::EDG_TNBS1, SysControlParameterMap::EDG_TNBS2, "tuneBase");
    tuneBase.setActive (&channel);
    // 300 is past the 255 that eight bits can hold, and -3 is below zero.
    tuneBase.set (300);
    tuneBase.set (-3);

    RemoteDevInt radioChannel (40, "radioChannel");
    radioChannel.setActive (&channel);
    radioChannel.set (130);

    channel.queueStandardMessage (juce::MidiMessage (0xB0, 7, 200));

    // Just the last byte is out of range, so the check has to reach the end of the block.
    juce::Array<std::uint8_t> block { 0x00, 0x7F, 0x7F, 0x01, 0x90 };
    EXPECT_FALSE (channel.sendBlockMessage (block, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0));

    kvtest::dispatchPending();

    // Byte 0 is the status byte and a system-exclusive message ends in F7; both have the top bit
    // set by right and are left out. The loop names the offending bytes if the stricter check
    // below fails.
    for (const auto& sent : link.receiver().received())
        for (int i = 1; i < sent.getRawDataSize() - (sent.isSysEx() ? 1 : 0); ++i)
            EXPECT_LT (sent.getRawData()[i], 0x80) << sent.getDescription();

    EXPECT_TRUE (link.receiver().received().empty()) << "an out-of-range message is refused whole";
    EXPECT_EQ (channel.getQueueSize(), 0);
}
