/*
 * Checks the kinds of queued message one by one, without a channel: the bytes they put on the
 * wire, which reply each accepts as its acknowledgement, and how sends are counted. Small builders
 * make control changes and system exclusive messages, and tables of replies differ from an
 * accepted one in a single respect, so a failure points at the rule that broke. An acknowledgement
 * client, where present, replaces the built-in rule of its message. The high/low pairs also need
 * the last high value seen, which the caller passes in because the message does not remember it.
 */
#include <gtest/gtest.h>

#include <set>

#include "link/IKvAckClient.h"
#include "link/KvHardwareIds.h"
#include "link/KvMessage.h"
#include "sim/SimMidiDevices.h"

namespace
{
    // Channels count from 1 here, while the status byte counts from 0: channel 8 gives 0xB7 and
    // channel 1 gives 0xB0.
    juce::MidiMessage cc (int channel, int controller, int value)
    {
        return juce::MidiMessage::controllerEvent (channel, controller, value);
    }

    /** F0, the maker's ID, then `rest`, then F7. */
    juce::MidiMessage makersSysex (std::initializer_list<int> rest)
    {
        juce::Array<juce::uint8> data { kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2] };

        for (auto b : rest)
            data.add (static_cast<juce::uint8> (b));

        // createSysExMessage() adds the F0 and F7 itself, so `data` must not contain them, and the
        // data byte counts in the tables below leave them out.
        return juce::MidiMessage::createSysExMessage (data.getRawDataPointer(), data.size());
    }

    /** An Identity Reply of the maker's devices with `dataBytes` data bytes (15 is complete). */
    juce::MidiMessage identityReply (int dataBytes = 15, int byte2 = 0x06, int byte7 = 0x00)
    {
        juce::Array<juce::uint8> data { 0x7E, 0x7F, static_cast<juce::uint8> (byte2), 0x02,
                                        kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2],
                                        static_cast<juce::uint8> (byte7), 0x01, 0x00, 0x02, 0x01, 0x05, 0x00, 0x00 };
        // Shortens the complete reply from its end: 14 drops the last byte and leaves the rest
        // intact, which isolates the length check.
        data.resize (dataBytes);
        return juce::MidiMessage::createSysExMessage (data.getRawDataPointer(), data.size());
    }

    // Gives the same answer to every reply and keeps what it was shown, so a test can tell the
    // client's decision from the message's own rule.
    class FixedAckClient : public IKvAckClient
    {
    public:
        explicit FixedAckClient (bool answer) : answer_ (answer) {}
        bool ackMsg (MidiBytes reply) override          { replies.push_back (reply.toMessage()); return answer_; }
        bool nackMsg (const KvMessage*) override        { return true; }

        std::vector<juce::MidiMessage> replies;

    private:
        bool answer_;
    };
}

//==============================================================================
TEST (KvHiLowMessage, WireFormsAreTheControllerAndReceiverParameterPairs)
{
    // The number travels as the value of CC 31 (0x1F) and the value as that of CC 63 (0x3F), both
    // on channel 8. The two controllers are 32 apart, as MIDI pairs its coarse and fine
    // controllers.
    auto sys = SysControlMessage::create (60, 0x45);
    EXPECT_EQ (kvsim::bytesOf (sys->midiMessage_), (kvsim::Bytes { 0xB7, 0x1F, 60 }));
    EXPECT_EQ (kvsim::bytesOf (sys->lowMessage_), (kvsim::Bytes { 0xB7, 0x3F, 0x45 }));

    // The same scheme on channel 1 with CC 28 (0x1C) and CC 60 (0x3C), so the two kinds cannot be
    // mistaken for each other.
    auto dev = DevHiLoMessage::create (44, 3);
    EXPECT_EQ (kvsim::bytesOf (dev->midiMessage_), (kvsim::Bytes { 0xB0, 0x1C, 44 }));
    EXPECT_EQ (kvsim::bytesOf (dev->lowMessage_), (kvsim::Bytes { 0xB0, 0x3C, 3 }));

    EXPECT_EQ (sys->sendCount_, 0);
    EXPECT_EQ (sys->maxSends_, 6);
    EXPECT_TRUE (sys->getAckNeeded());
    EXPECT_EQ (sys->pauseAfterAckMs_, 0);
}

TEST (KvHiLowMessage, SysControlAcknowledgementCases)
{
    struct Case { const char* what; int number, value; juce::MidiMessage reply; int lastHigh; bool acked; };

    // lastHigh is the value of the last CC 31 received, or -1 before the first. A CC 63 names no
    // parameter itself, so it counts as an answer only if the CC 31 before it carried the number
    // that was sent. The channel of the reply plays no part.
    const Case cases[] = {
        { "echo on channel 8",                60, 0x45, cc (8, 63, 0x45), 60, true  },
        { "echo on another channel",          60, 0x45, cc (1, 63, 0x45), 60, true  },
        { "wrong value",                      60, 0x45, cc (8, 63, 0x44), 60, false },
        { "no CC 31 seen yet",                60, 0x45, cc (8, 63, 0x45), -1, false },
        { "CC 31 of another parameter",       60, 0x45, cc (8, 63, 0x45), 61, false },
        { "value on the receiver's CC 60",    60, 0x45, cc (8, 60, 0x45), 60, false },
        { "not a control change",             60, 0x45, juce::MidiMessage::noteOn (8, 63, juce::uint8 (0x45)), 60, false },
        { "parameter 7 takes any value",       7, 0,    cc (8, 63, 99),   7,  true  },
        { "91 is not an any-value number",    91, 5,    cc (8, 63, 6),    91, false },
        { "92 is",                            92, 5,    cc (8, 63, 6),    92, true  },
    };

    for (const auto& c : cases)
    {
        auto message = SysControlMessage::create (c.number, c.value);
        EXPECT_EQ (message->fullAckMidiMessage (c.reply, c.lastHigh), c.acked) << c.what;
    }
}

TEST (KvHiLowMessage, OnlyTheListedNumbersAcceptAnyValue)
{
    const std::set<int> sysControlAny { 0, 1, 2, 5, 7, 8, 66, 84, 86, 87, 88, 92, 93, 94, 95, 96, 97, 98, 99, 101, 102, 106, 107 };

    // Goes through all 128 numbers, so one added to or missing from the any-value list fails here.
    // The value sent is 10: a reply of 11 passes only for a listed number, while a reply of 10
    // passes for all.
    for (int number = 0; number < 128; ++number)
    {
        auto sys = SysControlMessage::create (number, 10);
        EXPECT_EQ (sys->fullAckMidiMessage (cc (8, 63, 11), number), sysControlAny.count (number) == 1) << number;
        EXPECT_TRUE (sys->fullAckMidiMessage (cc (8, 63, 10), number)) << number;

        auto dev = DevHiLoMessage::create (number, 10);
        EXPECT_EQ (dev->fullAckMidiMessage (cc (1, 60, 11), number), number == 44 || number == 45) << number;
        EXPECT_TRUE (dev->fullAckMidiMessage (cc (1, 60, 10), number)) << number;
        // The right value on the other kind's low controller must be refused, even for 44 and 45,
        // which take any value.
        EXPECT_FALSE (dev->fullAckMidiMessage (cc (1, 63, 10), number)) << number;
    }
}

TEST (KvHiLowMessage, OtherHighControllersNeedOnlyTheNumberAndTheLowController)
{
    // A pair outside the two known kinds does not compare the value: 7 was sent and 99 is
    // accepted. The high value 5 and the low controller 21 must still match.
    KvHiLowMessage message (cc (3, 20, 5), cc (3, 21, 7), nullptr, {}, {});
    EXPECT_TRUE (message.fullAckMidiMessage (cc (3, 21, 99), 5));
    EXPECT_FALSE (message.fullAckMidiMessage (cc (3, 21, 7), 6));
    EXPECT_FALSE (message.fullAckMidiMessage (cc (3, 22, 7), 5));
}

TEST (KvMessage, AnAckClientAloneDecidesForEveryKind)
{
    FixedAckClient no (false), yes (true);
    // This echo would satisfy the built-in rule for 60 and 0x45, so the refusal below can come
    // only from the client.
    const auto echo = cc (8, 63, 0x45);

    auto sys = SysControlMessage::create (60, 0x45, &no);
    EXPECT_FALSE (sys->fullAckMidiMessage (echo, 60));
    ASSERT_EQ (no.replies.size(), 1u);
    EXPECT_EQ (kvsim::bytesOf (no.replies[0]), kvsim::bytesOf (echo));

    KvStandardMessage standard (echo, &no);
    EXPECT_FALSE (standard.fullAckMidiMessage (echo, -1));

    // The reverse case: a control change could never match command byte 0x11, but the client says
    // yes and that settles it.
    KvSysexMessage sysex (makersSysex ({ 3, 0x10 }), &yes, 0x11);
    EXPECT_TRUE (sysex.fullAckMidiMessage (cc (1, 1, 1), -1));
}

TEST (KvStandardMessage, IsAcknowledgedOnlyByAnIdenticalEcho)
{
    KvStandardMessage message (cc (2, 7, 100), nullptr);
    EXPECT_TRUE (message.fullAckMidiMessage (cc (2, 7, 100), -1));
    EXPECT_FALSE (message.fullAckMidiMessage (cc (2, 7, 101), -1));
    EXPECT_FALSE (message.fullAckMidiMessage (cc (3, 7, 100), -1));

    // The short message is the beginning of the long one, so a comparison that looked only at the
    // shorter length would wrongly accept it.
    const juce::uint8 shortData[] = { 0x01, 0x02 }, longData[] = { 0x01, 0x02, 0x03 };
    KvStandardMessage sysex (juce::MidiMessage::createSysExMessage (shortData, 2), nullptr);
    EXPECT_FALSE (sysex.fullAckMidiMessage (juce::MidiMessage::createSysExMessage (longData, 3), -1));
    EXPECT_TRUE (sysex.fullAckMidiMessage (juce::MidiMessage::createSysExMessage (shortData, 2), -1));
}

TEST (KvSysexMessage, CommandByteAndIdentityReplyAcknowledgement)
{
    // Wants 0x11 as the command byte. In a reply that is the fifth data byte: three ID bytes, the
    // device number, then the command.
    KvSysexMessage request (makersSysex ({ 3, 0x10 }), nullptr, 0x11);

    struct Case { const char* what; juce::MidiMessage reply; bool acked; };
    // Carries 0x11 in the same fifth place but begins with another maker's ID, so the ID check
    // alone must refuse it.
    const juce::uint8 foreign[] = { 0x41, 0x10, 0x00, 0x03, 0x11, 0x00 };

    const Case commandCases[] = {
        { "maker's reply with the command byte", makersSysex ({ 3, 0x11 }),          true  },
        { "longer reply",                        makersSysex ({ 3, 0x11, 1, 2, 3 }), true  },
        { "other command byte",                  makersSysex ({ 3, 0x12 }),          false },
        { "only 4 data bytes",                   makersSysex ({ 0x11 }),             false },
        { "another maker",                       juce::MidiMessage::createSysExMessage (foreign, 6), false },
        { "not system exclusive",                cc (1, 0x11, 0x11),                 false },
    };

    for (const auto& c : commandCases)
        EXPECT_EQ (request.fullAckMidiMessage (c.reply, -1), c.acked) << c.what;

    // The temporary array lives until the end of this declaration, and the MIDI message copies its
    // bytes, so no pointer to it remains afterwards.
    KvSysexMessage idRequest (juce::MidiMessage::createSysExMessage (juce::Array<juce::uint8> { 0x7E, 0x7F, 0x06, 0x01 }.getRawDataPointer(), 4),
                              nullptr, KvSysexMessage::kIdentityReplyAck);

    // Starting from a complete reply, each row breaks one condition. The last row is also 15 bytes
    // long, so it is refused for its content and not its length.
    const Case identityCases[] = {
        { "complete identity reply",   identityReply(),               true  },
        { "14 data bytes",             identityReply (14),            false },
        { "not sub-id 06",             identityReply (15, 0x07),      false },
        { "family byte 7 not 00",      identityReply (15, 0x06, 0x01), false },
        { "command-byte reply",        makersSysex ({ 3, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }), false },
    };

    for (const auto& c : identityCases)
        EXPECT_EQ (idRequest.fullAckMidiMessage (c.reply, -1), c.acked) << c.what;
}

TEST (KvSysexMessage, NoAcknowledgementWantedFromConstructionWith7E)
{
    // Whether an answer is wanted follows from the acknowledgement byte given at construction; no
    // separate call is needed.
    EXPECT_FALSE (KvSysexMessage (makersSysex ({ 3, 0x52 }), nullptr, 0x7E).getAckNeeded());
    EXPECT_TRUE (KvSysexMessage (makersSysex ({ 3, 0x52 }), nullptr, 0x11).getAckNeeded());

    auto block = KvSysexMessage::fromBlock ({ 0x01, 0x02 }, nullptr, 0x21, "ok", "1", "failed", "2", 500);
    // The block is passed without its frame, and fromBlock() adds the F0 and F7.
    EXPECT_EQ (kvsim::bytesOf (block->midiMessage_), (kvsim::Bytes { 0xF0, 0x01, 0x02, 0xF7 }));
    EXPECT_EQ (block->followUps_.command_, "ok");
    EXPECT_EQ (block->followUps_.argument_, "1");
    EXPECT_EQ (block->followUps_.failCommand_, "failed");
    EXPECT_EQ (block->followUps_.failArgument_, "2");
    EXPECT_EQ (block->pauseAfterAckMs_, 500);
    // A negative pause becomes 0, so later timing code is not handed a negative delay.
    EXPECT_EQ (KvSysexMessage::fromBlock ({ 0x01 }, nullptr, 0x21, {}, {}, {}, {}, -5)->pauseAfterAckMs_, 0);
}

TEST (KvSysexMessage, IsValidResponseMatchesNumberedRepliesByTheir14BitNumber)
{
    // A request for number 2 * 128 + 5 = 261.
    KvSysexMessage request (makersSysex ({ 4, 0x20, 2, 5 }), nullptr, 0x21);

    struct Case { const char* what; juce::MidiMessage reply; bool valid; };
    // The number is the high byte times 128 plus the low byte. Replies with 2, 6 (262) and 3, 5
    // (389) differ from 261 in one half each, so both halves must be compared. Device 2 and other
    // commands skip the comparison and are accepted.
    const Case cases[] = {
        { "same number, device 4",     makersSysex ({ 4, 0x21, 2, 5, 9, 9 }), true  },
        { "same number, device 1",     makersSysex ({ 1, 0x21, 2, 5 }),       true  },
        { "other number",              makersSysex ({ 4, 0x21, 2, 6 }),       false },
        { "other high seven bits",     makersSysex ({ 4, 0x21, 3, 5 }),       false },
        { "too short to carry one",    makersSysex ({ 4, 0x21, 2 }),          false },
        { "device 2: any reply fits",  makersSysex ({ 2, 0x21, 7, 7 }),       true  },
        { "other command: fits",       makersSysex ({ 4, 0x22, 7, 7 }),       true  },
        { "not system exclusive",      cc (1, 1, 1),                          false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (request.isValidResponse (c.reply), c.valid) << c.what;

    EXPECT_FALSE (KvStandardMessage (cc (1, 1, 1), nullptr).isValidResponse (cc (1, 1, 1)));
    EXPECT_FALSE (SysControlMessage::create (1, 1)->isValidResponse (cc (8, 63, 1)));
}

TEST (KvMessage, DebugTexts)
{
    // Each line shows the bytes in decimal and then in hex: 183 31 60 is B7 1F 3C. The whitespace
    // belongs to the expected text.
    EXPECT_EQ (SysControlMessage::create (60, 0x45)->debugMsg(),
               "\n\tHigh command 183 31 60(B7  1F  3C )\n\t Low command 183 63 69(B7  3F  45 )");
    EXPECT_EQ (DevHiLoMessage::create (5, 10)->debugMsg(),
               "\n\tHigh command 176 28 5(B0  1C  05 )\n\t Low command 176 60 10(B0  3C  0A )");

    EXPECT_EQ (KvStandardMessage (juce::MidiMessage (0xB7, 0x1F, 0x3C), nullptr).debugMsg(), "MidiMessage 183 31 60");
    // Shorter messages leave the missing bytes out but keep the trailing space: two bytes give
    // "192 5 " and one gives "254 ".
    EXPECT_EQ (KvStandardMessage (juce::MidiMessage (0xC0, 0x05), nullptr).debugMsg(), "MidiMessage 192 5 ");
    EXPECT_EQ (KvStandardMessage (juce::MidiMessage (0xFE), nullptr).debugMsg(), "MidiMessage 254 ");

    const juce::uint8 data[] = { 0x01, 0x0A, 0x7F };
    EXPECT_EQ (KvSysexMessage (juce::MidiMessage::createSysExMessage (data, 3), nullptr, 0x7E).debugMsg(), " f0 01 0a 7f f7");
}

TEST (KvMessage, SendingCountsEverySendAndHandsTheBytesToTheOutput)
{
    kvsim::SimMidiDevices devices;
    devices.addOutput ("Out");
    auto output = devices.openOutput (0);

    auto sys = SysControlMessage::create (60, 0x45);
    // The result is the number of MIDI messages in the command, two for a pair, whereas sendCount_
    // goes up by one per call. Two calls therefore leave it at 2, not 4.
    EXPECT_EQ (sys->sendMessage (output.get()), 2);
    // Without an output the call still counts and returns the same number, so a message that
    // cannot get out uses up its sends all the same.
    EXPECT_EQ (sys->sendMessage (nullptr), 2);
    EXPECT_EQ (sys->sendCount_, 2);

    KvStandardMessage standard (cc (1, 7, 1), nullptr);
    EXPECT_EQ (standard.sendMessage (output.get()), 1);

    KvSysexMessage sysex (makersSysex ({ 3, 0x52 }), nullptr, 0x7E);
    EXPECT_EQ (sysex.sendMessage (nullptr), 1);
    EXPECT_EQ (sysex.sendCount_, 1);

    // Three messages arrived: both halves of the pair, high one first, and the standard message.
    // The calls with a null output added nothing.
    const auto sent = devices.sentTo ("Out");
    ASSERT_EQ (sent.size(), 3u);
    EXPECT_EQ (kvsim::bytesOf (sent[0]), (kvsim::Bytes { 0xB7, 0x1F, 60 }));
    EXPECT_EQ (kvsim::bytesOf (sent[1]), (kvsim::Bytes { 0xB7, 0x3F, 0x45 }));
    EXPECT_EQ (kvsim::bytesOf (sent[2]), (kvsim::Bytes { 0xB0, 7, 1 }));
}

TEST (KvHiLowMessage, IsSameCommandComparesTheHighControlChange)
{
    // Two commands are the same when their parameter matches, even with different values, as 60
    // with 1 and 60 with 2.
    auto message = SysControlMessage::create (60, 1);
    auto sameParameter = SysControlMessage::create (60, 2);
    auto otherParameter = SysControlMessage::create (61, 1);
    // Has the same channel and data bytes as the high message for 60, so the status byte alone
    // tells them apart.
    KvStandardMessage note (juce::MidiMessage::noteOn (8, 31, juce::uint8 (60)), nullptr);

    EXPECT_TRUE (message->IsSameCommand (sameParameter.get()));
    EXPECT_FALSE (message->IsSameCommand (otherParameter.get()));
    EXPECT_FALSE (message->IsSameCommand (&note));
    // The comparison is not symmetric: a standard message says no even when its bytes equal the
    // other's high control change.
    EXPECT_FALSE (KvStandardMessage (cc (8, 31, 60), nullptr).IsSameCommand (message.get()));
}
