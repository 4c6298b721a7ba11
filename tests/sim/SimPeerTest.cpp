/*
 * Exercises the simulated receiver and its controller from the outside, by sending MIDI through
 * the program's own output class and reading the answers back through its input class. The fixture
 * plugs a ready rig into a private set of simulated devices and opens both ports on it; two tests
 * build their own devices instead, for the bare receiver and the USB rig. A typical test sends a
 * pair or an identity request, drains the pending replies, then asks the rig what it recorded.
 * With no reply delay set, answers are waiting as soon as the send returns, while heartbeats and
 * delayed replies need the message loop to run first.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <thread>

#include "link/DeviceSysEx.h"
#include "link/KvHardwareIds.h"
#include "link/KvMidi.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/RecordingHost.h"

using kvsim::Bytes;
using Form = kvsim::SimPeer::Form;

namespace
{
    juce::MidiMessage cc (int channel, int controller, int value)
    {
        return juce::MidiMessage::controllerEvent (channel, controller, value);
    }

    // Joins byte runs so that an expected answer can be written as a sum. The left side is taken
    // by value, so the caller's own bytes stay as they were.
    Bytes operator+ (Bytes a, const Bytes& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    // The status byte is 0xB0 plus the channel less one, so 0xB7 is a control change on channel 8.
    // sysControlEcho (60, 0x45) gives B7 1F 3C B7 3F 45.
    Bytes sysControlEcho (int number, int value)    { return { 0xB7, 31, static_cast<juce::uint8> (number), 0xB7, 63, static_cast<juce::uint8> (value) }; }
    // The same six-byte shape on channel 1: devEcho (41, 7) gives B0 1C 29 B0 3C 07.
    Bytes devEcho (int number, int value)           { return { 0xB0, 28, static_cast<juce::uint8> (number), 0xB0, 60, static_cast<juce::uint8> (value) }; }

    /** The program's side: its own port classes opened on the rig's control port. */
    struct SimPeerTest : public ::testing::Test
    {
        // A fatal failure here keeps the test body from running, so the tests can use the output
        // without checking it again.
        void SetUp() override
        {
            ASSERT_TRUE (out.open());
            ASSERT_TRUE (in.open());
        }

        void send (const juce::MidiMessage& message)    { out.getOutput()->sendMessageNow (message); }
        // The number has to go before the value: the value message completes the pair and brings
        // the echo. Sent the other way round, the value would belong to no number and be recorded
        // as not understood.
        void sendPair (Form form, int number, int value)
        {
            if (form == Form::sysControl)
            {
                send (cc (8, 31, number));
                send (cc (8, 63, value));
            }
            else
            {
                send (cc (1, 28, number));
                send (cc (1, 60, value));
            }
        }

        void requestIdentity (int deviceByte)           { send (*IdentityRequest::message (deviceByte)); }

        // Taking the replies also removes them, so a second call returns what has arrived since
        // the first. Tests rely on this to throw away old traffic before an exact comparison.
        std::vector<juce::MidiMessage> takeReplies()
        {
            juce::MidiBuffer buffer;
            in.takePending (buffer);
            std::vector<juce::MidiMessage> messages;

            for (const auto metadata : buffer)
                messages.push_back (metadata.getMessage());

            return messages;
        }

        /** Short messages run together, so that a pair reads as six bytes. */
        Bytes takeReplyBytes()
        {
            Bytes bytes;

            for (auto& message : takeReplies())
            {
                const auto b = kvsim::bytesOf (message);
                bytes.insert (bytes.end(), b.begin(), b.end());
            }

            return bytes;
        }

        // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns
        // a value. A message that does not parse fails the test and is left out of the result.
        std::vector<IdentityReply> takeIdentityReplies()
        {
            std::vector<IdentityReply> replies;

            for (auto& message : takeReplies())
            {
                auto reply = IdentityReply::parse (message);
                EXPECT_TRUE (reply.has_value()) << "not an identity reply: " << message.getDescription();

                if (reply)
                    replies.push_back (*reply);
            }

            return replies;
        }

        // The order of these members matters. The ports take their name from the rig, so the rig
        // must exist first, and destruction in reverse order closes the ports before the rig, the
        // host and the device set go.
        kvsim::SimMidiDevices devices;
        kvtest::RecordingHost host;
        std::unique_ptr<kvsim::SimPeer> rig = kvsim::readyPeer (devices);
        KvMidiOut out { rig->controlPortName(), &host };
        KvMidiIn in { rig->controlPortName(), &host };
    };

    // The second and third fields are the version, 1.88 for the receiver and 2.82 for the
    // controller. The query test reads the same versions back as parameters 84 to 88, split into
    // multiples of 128 and a remainder.
    const IdentityReply firstGenerationReceiver { eModelFirstGenerationReceiver, 1, 88, 1, 0 };
    const IdentityReply firstGenerationController { eModelFirstGenerationController, 2, 82, 1, 0 };
}

TEST_F (SimPeerTest, WritesAreEchoedTakenAndRecorded)
{
    sendPair (Form::sysControl, 60, 0x45);
    EXPECT_EQ (takeReplyBytes(), sysControlEcho (60, 0x45));

    sendPair (Form::devHiLo, 41, 7);
    EXPECT_EQ (takeReplyBytes(), devEcho (41, 7));

    // Writing number 60 a second time shows that the latest value replaces the earlier one, while
    // the list of pairs below keeps both.
    sendPair (Form::sysControl, 60, 0x12);
    EXPECT_EQ (takeReplyBytes(), sysControlEcho (60, 0x12));

    EXPECT_EQ (rig->lastWritten (60), 0x12);
    EXPECT_EQ (rig->lastDevWritten (41), 7);
    // A number that was never written gives no value at all, which keeps it apart from one written
    // as 0.
    EXPECT_EQ (rig->lastWritten (61), std::nullopt);
    // The two forms land in different places: sysControl numbers in the controller, devHiLo
    // numbers in the rig itself.
    EXPECT_EQ (rig->controller().parameter (60), 0x12);
    EXPECT_EQ (rig->parameter (41), 7);

    using P = kvsim::SimPeer::Pair;
    EXPECT_EQ (rig->pairsReceived(), (std::vector<P> { { Form::sysControl, 60, 0x45 }, { Form::devHiLo, 41, 7 }, { Form::sysControl, 60, 0x12 } }));
    // Counts single messages rather than pairs, so three pairs make six.
    EXPECT_EQ (rig->received().size(), 6u);
    EXPECT_TRUE (rig->unexpected().empty());
}

TEST_F (SimPeerTest, QueriesAnswerTheDevicesOwnValues)
{
    rig->controller().setParameter (7, 80);
    rig->controller().setParameter (107, 33);
    rig->controller().setReadback (0, 11);
    rig->controller().setReadback (20, 3);
    rig->controller().setSerialNumber (1, { 1, 2, 3, 4, 5, 6, 7, 8 });
    rig->controller().setSerialNumber (2, { 9, 8, 7, 6, 5, 4, 3, 0x1f });
    rig->setParameter (45, 2);

    struct Case { Form form; int number; int sent; int answer; };

    // The rows run in order on one rig, and some depend on those before them. Writing 1 to number
    // 91 selects the first serial number, so 92 then answers its first digit, 1, and 99 its
    // eighth, 8. After 91 is set to 2, 99 answers 0x1f cut to four bits, 0x0f. In the same way 44
    // answers 4 until 41 is written as 9, then 9. Moving a row can therefore change the expected
    // answers.
    const Case cases[] {
        { Form::sysControl, 7, 0, 80 },             // battery
        { Form::sysControl, 5, 0, 3 },              // guitar state, as the controller starts
        { Form::sysControl, 107, 106, 33 },         // patches checksum
        { Form::sysControl, 66, 0, 11 },            // read-back by index
        { Form::sysControl, 66, 20, 3 },
        { Form::sysControl, 66, 15, 40 },           // factory open note of the low E string
        { Form::sysControl, 86, 0, 2 },             // controller 2.82 = 2 * 128 + 26
        { Form::sysControl, 84, 0, 26 },
        { Form::sysControl, 87, 0, 1 },             // receiver 1.88 = 1 * 128 + 60
        { Form::sysControl, 88, 0, 60 },
        { Form::sysControl, 92, 0, 0 },             // no serial number for mode 0
        { Form::sysControl, 91, 1, 1 },             // selecting a mode is a plain write
        { Form::sysControl, 92, 0, 1 },
        { Form::sysControl, 99, 0, 8 },
        { Form::sysControl, 91, 2, 2 },
        { Form::sysControl, 93, 0, 8 },
        { Form::sysControl, 99, 0, 0x0f },          // digits are four bits
        { Form::devHiLo, 44, 0, 4 },                // radio channel
        { Form::devHiLo, 41, 9, 9 },
        { Form::devHiLo, 44, 0, 9 },
        { Form::devHiLo, 45, 0, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.form == Form::sysControl ? "CC 31 " : "CC 28 ") + juce::String (c.number) + " = " + juce::String (c.sent));
        sendPair (c.form, c.number, c.sent);
        // The answer repeats the number that was asked for but carries the device's value in place
        // of the one sent: asking 7 with 0 brings back 80.
        EXPECT_EQ (takeReplyBytes(), c.form == Form::sysControl ? sysControlEcho (c.number, c.answer) : devEcho (c.number, c.answer));
    }

    // Asking does not overwrite what is asked for.
    EXPECT_EQ (rig->controller().parameter (7), 80);
    EXPECT_EQ (rig->parameter (45), 2);
    // The rig remembers the 0 that came with the question separately from the parameter, which
    // still holds 80.
    EXPECT_EQ (rig->lastWritten (7), 0);
    EXPECT_TRUE (rig->unexpected().empty());
}

TEST_F (SimPeerTest, WhatTheRigDoesNotUnderstandIsRecordedAndUnanswered)
{
    // Without this, each message below would fail the test on arrival instead of just being kept.
    rig->allowUnexpected (true);
    const auto makerFrame = *DeviceSysEx::message (eSysExFirstGeneration, 0x21);

    // Each case lists messages that must all come back as unexpected, in the order sent. A
    // complete pair with a bad number or index therefore counts as two messages, not one.
    const std::vector<std::vector<juce::MidiMessage>> cases {
        { cc (8, 31, 66), cc (8, 63, 21) },         // read-back index beyond the last
        { cc (8, 31, 120), cc (8, 63, 1) },         // number outside the controller's table
        { cc (1, 28, 50), cc (1, 60, 1) },          // receiver number it holds nothing for
        { cc (8, 63, 5) },                          // a value with no number
        { cc (1, 60, 5) },
        { cc (2, 31, 60), cc (2, 63, 1) },          // the right controllers on another channel
        { cc (8, 28, 41) },
        { cc (3, 123, 1) },                         // all notes off carries 0
        { juce::MidiMessage::noteOn (1, 60, 0.5f) },
        { makerFrame },
        { *IdentityRequest::message (eSysExStompel) },
        { juce::MidiMessage::createSysExMessage (Bytes { 0x7e, 0x00, 0x06 }.data(), 3) },
    };

    for (const auto& messages : cases)
    {
        SCOPED_TRACE (messages.front().getDescription());

        for (auto& m : messages)
            send (m);

        EXPECT_TRUE (takeReplies().empty());
        const auto unexpected = rig->unexpected();
        // Fatal, because the loop below indexes the recorded list by the positions in the sent
        // one.
        ASSERT_EQ (unexpected.size(), messages.size());

        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ (kvsim::bytesOf (unexpected[i]), kvsim::bytesOf (messages[i]));

        // The list grows until it is cleared, so without this the next case would also count this
        // one's messages.
        rig->clearUnexpected();
    }

    // A number followed by another number: the first was half a pair, the second still pairs up.
    send (cc (8, 31, 60));
    send (cc (8, 31, 61));
    send (cc (8, 63, 9));
    EXPECT_EQ (takeReplyBytes(), sysControlEcho (61, 9));
    ASSERT_EQ (rig->unexpected().size(), 1u);
    EXPECT_EQ (kvsim::bytesOf (rig->unexpected()[0]), (Bytes { 0xB7, 31, 60 }));
}

TEST_F (SimPeerTest, AllSoundOffAndAllNotesOffAreTakenOnEveryChannelAndAnsweredByNothing)
{
    // Channels 8 and 1 also carry the parameter pairs and 16 carries none. The value must be 0:
    // the test above shows controller 123 with value 1 being refused.
    for (int channel : { 1, 8, 16 })
        for (int controller : { 120, 123 })
            send (cc (channel, controller, 0));

    EXPECT_TRUE (takeReplies().empty());
    EXPECT_TRUE (rig->unexpected().empty());
    EXPECT_TRUE (rig->pairsReceived().empty());
}

TEST_F (SimPeerTest, WhatTheRigDoesNotUnderstandFailsTheTestWithItsBytes)
{
    // The macro passes when the statement raises exactly one non-fatal failure whose text contains
    // the given bytes. It sees failures from the current thread, so this also depends on the rig
    // judging a message while it is being sent.
    EXPECT_NONFATAL_FAILURE (send (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (64))), "90 3C 40");
    // Both messages of the refused pair must appear in a single failure, as two separate ones
    // would not satisfy the macro.
    EXPECT_NONFATAL_FAILURE (sendPair (Form::sysControl, 120, 1), "B7 1F 78 B7 3F 01");

    // Half a pair shows when the next number comes, or when the rig goes.
    EXPECT_NONFATAL_FAILURE ({ send (cc (8, 31, 60)); send (cc (8, 31, 61)); }, "B7 1F 3C");
    // 3D is 61, the number left waiting by the line above. The reset must stay last, since the
    // fixture's rig pointer is null afterwards.
    EXPECT_NONFATAL_FAILURE (rig.reset(), "B7 1F 3D");
}

TEST (SimReceiver, TheBareReceiverTakesPairsAndSystemExclusiveOnly)
{
    kvsim::SimMidiDevices devices;
    kvtest::RecordingHost host;
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();
    KvMidiOut out (receiver.controlPortName(), &host);
    ASSERT_TRUE (out.open());

    // The bare receiver judges each message by itself and does no pairing, so these five pass on
    // their form alone.
    for (const auto& m : { cc (8, 31, 60), cc (8, 63, 1), cc (1, 28, 41), cc (1, 60, 3), *IdentityRequest::message (0) })
        out.getOutput()->sendMessageNow (m);

    EXPECT_EQ (receiver.received().size(), 5u);
    EXPECT_TRUE (receiver.unexpected().empty());

    EXPECT_NONFATAL_FAILURE (out.getOutput()->sendMessageNow (cc (2, 31, 60)), "B1 1F 3C");

    receiver.allowUnexpected (true);
    out.getOutput()->sendMessageNow (juce::MidiMessage (0xFE));
    // The two are the channel 2 message that failed above and the active sense just sent. Allowing
    // the unexpected stops the failure, not the recording.
    EXPECT_EQ (receiver.unexpected().size(), 2u);
}

TEST_F (SimPeerTest, IdentityRepliesReadWithTheProgramsParser)
{
    struct Case { int deviceByte; bool controllerPresent; std::vector<IdentityReply> replies; };

    const Case cases[] {
        { eSysExReceiver,   true,  { firstGenerationReceiver } },
        { eSysExController, true,  { firstGenerationController } },
        { eSysExAllDevices, true,  { firstGenerationReceiver, firstGenerationController } },
        { eSysExReceiver,   false, { firstGenerationReceiver } },
        { eSysExController, false, {} },
        { eSysExAllDevices, false, { firstGenerationReceiver } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.deviceByte) + (c.controllerPresent ? " with controller" : " without controller"));
        rig->controller().setPresent (c.controllerPresent);
        requestIdentity (c.deviceByte);
        // The whole list is compared, so the order counts too: when both devices answer, the
        // receiver comes first.
        EXPECT_EQ (takeIdentityReplies(), c.replies);
    }

    // Each device answers under its own device byte, with the maker's frame.
    requestIdentity (eSysExController);
    // The last row of the table left the controller absent, so the request just above gets no
    // answer. Both replies checked below belong to the request that follows.
    rig->controller().setPresent (true);
    requestIdentity (eSysExAllDevices);
    const auto replies = takeReplies();
    ASSERT_EQ (replies.size(), 2u);
    EXPECT_EQ (replies[0].getRawDataSize(), IdentityReply::kMinimumSize);
    // With the opening F0 at index 0, index 2 is the device byte and index 5 the start of the
    // maker's number.
    EXPECT_EQ (replies[0].getRawData()[2], eSysExReceiver);
    EXPECT_EQ (replies[1].getRawData()[2], eSysExController);
    EXPECT_EQ (replies[1].getRawData()[5], kKvManufacturerId[0]);

    // Requests are recorded whether or not a device answers: six from the table, then the
    // unanswered 16 and the final 127.
    EXPECT_EQ (rig->identityRequests(), (std::vector<int> { 0, 16, 127, 0, 16, 127, 16, 127 }));
    EXPECT_TRUE (rig->unexpected().empty());
}

TEST_F (SimPeerTest, AnAbsentControllerLeavesItsNumbersUnansweredWithoutBlamingTheProgram)
{
    rig->controller().setPresent (false);

    sendPair (Form::sysControl, 60, 3);
    sendPair (Form::sysControl, 7, 0);
    EXPECT_TRUE (takeReplies().empty());

    // Number 88 travels in the controller's form, yet it is the receiver's own version (1.88
    // leaves 60), so it is answered even with the controller gone.
    sendPair (Form::sysControl, 88, 0);
    sendPair (Form::devHiLo, 41, 5);
    EXPECT_EQ (takeReplyBytes(), sysControlEcho (88, 60) + devEcho (41, 5));

    // The write is still recorded although nobody echoed it, and it does not count as a mistake by
    // the program.
    EXPECT_EQ (rig->lastWritten (60), 3);
    EXPECT_TRUE (rig->unexpected().empty());
}

TEST (SimRigProfiles, AUsbRigAppearsOnItsPortAndIdentifiesItsGeneration)
{
    kvsim::SimMidiDevices devices;
    kvtest::RecordingHost host;
    auto rig = kvsim::readyPeer (devices, kvsim::RigProfile::usbGeneration());

    EXPECT_EQ (devices.getOutputNames(), juce::StringArray (kvsim::kUsbControlPort));
    // A rig brings two inputs but one output. The guitar input follows the control input and takes
    // its name from it.
    EXPECT_EQ (devices.getInputNames(), juce::StringArray (kvsim::kUsbControlPort, "Kelvarin USB Kv Guitar"));

    KvMidiOut out (kvsim::kUsbControlPort, &host);
    KvMidiIn in (kvsim::kUsbControlPort, &host);
    ASSERT_TRUE (out.open() && in.open());
    out.getOutput()->sendMessageNow (*IdentityRequest::message (eSysExAllDevices));

    juce::MidiBuffer buffer;
    in.takePending (buffer);
    std::vector<IdentityReply> replies;

    for (const auto metadata : buffer)
        if (auto reply = IdentityReply::parse (metadata.getMessage()))
            replies.push_back (*reply);

    // The loop above skips replies that do not parse, so this count is what notices one that is
    // malformed or missing.
    ASSERT_EQ (replies.size(), 2u);
    EXPECT_EQ (replies[0].modelId, eModelUsbReceiver);
    EXPECT_EQ (replies[0].softwareVersion(), 202);
    EXPECT_EQ (replies[1].modelId, eModelLaterGenerationController);
    EXPECT_EQ (replies[1].softwareVersion(), 162);

    // A profile by port name takes its generation from the name.
    const auto duro = kvsim::RigProfile::forPort (kvsim::kDuroControlPort);
    EXPECT_EQ (duro.controlPort, kvsim::kDuroControlPort);
    EXPECT_EQ (duro.receiver.modelId, eModelUsbReceiver);
}

//==============================================================================
TEST_F (SimPeerTest, DroppedRepliesAreSwallowedWhileTheRigStillTakesTheWrites)
{
    // A pair's echo counts as one reply although it is two messages. The two dropped are the first
    // echo and the receiver's identity, which leaves the controller's identity and the second
    // echo: three messages.
    rig->dropNextReplies (2);
    sendPair (Form::sysControl, 60, 1);
    requestIdentity (eSysExAllDevices);        // its first reply is the second one dropped
    sendPair (Form::sysControl, 60, 2);

    const auto replies = takeReplies();
    ASSERT_EQ (replies.size(), 3u);
    EXPECT_EQ (IdentityReply::parse (replies[0]), firstGenerationController);
    EXPECT_EQ (kvsim::bytesOf (replies[1]) + kvsim::bytesOf (replies[2]), sysControlEcho (60, 2));

    EXPECT_EQ (rig->pairsReceived().size(), 2u);
    EXPECT_EQ (rig->controller().parameter (60), 2);
}

TEST_F (SimPeerTest, ASilentRigRecordsButNeitherAnswersNorBeats)
{
    rig->setSilent (true);
    rig->startHeartbeat (5);
    sendPair (Form::sysControl, 60, 1);
    requestIdentity (eSysExReceiver);
    // Long enough for several beats at 5 ms, so an empty input shows that the silence holds them
    // back.
    kvtest::runFor (40);

    EXPECT_TRUE (takeReplies().empty());
    EXPECT_EQ (rig->lastWritten (60), 1);
    EXPECT_EQ (rig->identityRequests(), std::vector<int> { 0 });

    rig->setSilent (false);
    // The heartbeat is not started again here; the one begun during the silence becomes audible
    // once it ends.
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! takeReplies().empty(); }));
    sendPair (Form::sysControl, 60, 2);
    const auto afterSilence = takeReplyBytes();
    const auto echo = sysControlEcho (60, 2);
    ASSERT_GE (afterSilence.size(), echo.size());
    // Beats may still arrive around the echo, so it is searched for as an unbroken run of six
    // bytes rather than compared with the whole input.
    EXPECT_TRUE (std::search (afterSilence.begin(), afterSilence.end(), echo.begin(), echo.end()) != afterSilence.end());

    rig->stopHeartbeat();
    // Removes beats that arrived before the stop, so that whatever turns up in the next 30 ms
    // would be a new one.
    takeReplies();
    kvtest::runFor (30);
    EXPECT_TRUE (takeReplies().empty());
}

TEST_F (SimPeerTest, HeartbeatAndReportsReachTheProgramAsTraffic)
{
    rig->startHeartbeat (5);
    int beats = 0;

    ASSERT_TRUE (kvtest::runUntil ([&]
    {
        // Each call drains the input, so the count has to build up outside the lambda from one
        // poll to the next.
        for (auto& m : takeReplies())
            beats += m.isActiveSense() ? 1 : 0;

        return beats >= 3;
    }));

    rig->stopHeartbeat();
    takeReplies();

    EXPECT_TRUE (rig->sendActiveSense());
    EXPECT_TRUE (rig->sendSysControl (6, 17));
    EXPECT_TRUE (rig->sendDevHiLo (40, 12));
    EXPECT_EQ (takeReplyBytes(), Bytes { 0xFE } + sysControlEcho (6, 17) + devEcho (40, 12));

    rig->unplug();
    EXPECT_FALSE (rig->sendActiveSense());
}

TEST_F (SimPeerTest, DelayedRepliesComeLaterOnTheMessageThreadInTheirOrder)
{
    constexpr int delayMs = 30;
    rig->setReplyDelayMs (delayMs);
    const auto start = juce::Time::getMillisecondCounter();

    sendPair (Form::sysControl, 60, 1);
    requestIdentity (eSysExReceiver);
    sendPair (Form::devHiLo, 41, 3);
    // Delayed replies need the message loop, which has not run since the sends, so nothing can be
    // here yet however slow the machine is.
    EXPECT_TRUE (takeReplies().empty());

    std::vector<juce::MidiMessage> replies;
    ASSERT_TRUE (kvtest::runUntil ([&]
    {
        for (auto& m : takeReplies())
            replies.push_back (m);

        // Five messages are due: two for the first echo, one identity reply and two for the last
        // echo.
        return replies.size() >= 5;
    }));

    // The unsigned subtraction gives the right elapsed time even if the millisecond counter wraps
    // in between.
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, static_cast<juce::uint32> (delayMs));
    ASSERT_EQ (replies.size(), 5u);
    EXPECT_EQ (kvsim::bytesOf (replies[0]) + kvsim::bytesOf (replies[1]), sysControlEcho (60, 1));
    EXPECT_EQ (IdentityReply::parse (replies[2]), firstGenerationReceiver);
    EXPECT_EQ (kvsim::bytesOf (replies[3]) + kvsim::bytesOf (replies[4]), devEcho (41, 3));

    // Back to immediate replies.
    rig->setReplyDelayMs (0);
    sendPair (Form::sysControl, 60, 2);
    EXPECT_EQ (takeReplyBytes(), sysControlEcho (60, 2));
}

TEST_F (SimPeerTest, AReplyStillWaitingDiesWithTheRig)
{
    rig->setReplyDelayMs (10);
    sendPair (Form::sysControl, 60, 1);
    // The pair is complete, so destroying the rig raises no failure for a half pair; what is left
    // is its delayed echo. The loop then runs well past the 10 ms at which that echo was due.
    rig.reset();

    kvtest::runFor (40);
    EXPECT_TRUE (takeReplies().empty());
}

TEST_F (SimPeerTest, PairsSentFromAnotherThreadAreEchoedInOrderWhileTheTestReconfigures)
{
    constexpr int count = 300;

    std::thread program ([&]
    {
        // Alternates between 60 and 61 and keeps values within seven bits: i = 129 sends number 61
        // with value 1.
        for (int i = 0; i < count; ++i)
            sendPair (Form::sysControl, 60 + (i % 2), i % 128);
    });

    for (int i = 0; i < 50; ++i)
    {
        // The loop changes numbers 7 and 45, which the other thread does not send, so the expected
        // echoes stay predictable while both threads use the rig.
        rig->controller().setParameter (7, i);
        rig->setParameter (45, i);
        // The count must be 0 here, as any other would swallow echoes that the final comparison
        // expects.
        rig->dropNextReplies (0);
        (void) rig->lastWritten (60);
        (void) rig->unexpected();
    }

    // After the join all 300 pairs have been sent and answered, so the replies can be read in one
    // go as 1800 bytes.
    program.join();

    Bytes expected;

    for (int i = 0; i < count; ++i)
    {
        const auto echo = sysControlEcho (60 + (i % 2), i % 128);
        expected.insert (expected.end(), echo.begin(), echo.end());
    }

    EXPECT_EQ (takeReplyBytes(), expected);
    EXPECT_EQ (rig->pairsReceived().size(), static_cast<size_t> (count));
    EXPECT_TRUE (rig->unexpected().empty());
}
