/*
 * Exercises the queue of outgoing messages to a receiver: when a message goes, what acknowledges
 * it, and when it is sent again, given up, held back or dropped. A test hands messages to
 * rig.channel and reads what reached the simulated receiver from received(); the receiver's
 * answers take effect once the rig pumps the message loop. Time is a manual clock, either moved by
 * hand and followed by a direct timer callback, or tied to the real clock by pumpWithTrafficUntil.
 * Tests of acknowledgements and resends link the controller first, as without it a message goes
 * once and waits for nothing.
 */
#include <gtest/gtest.h>

#include "link/DeviceSysEx.h"
#include "link/IKvAckClient.h"
#include "link/KvMessage.h"
#include "sim/SimPeer.h"
#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    // The one-byte MIDI Active Sensing message; its arrival is what makes the channel regard the
    // receiver as heard.
    const juce::MidiMessage kActiveSense { 0xFE };

    // Stands in for the caller behind a message. By default it refuses each reply, so a request
    // stays pending until it is given up.
    struct CountingAckClient : IKvAckClient
    {
        bool ackMsg (MidiBytes reply) override
        {
            // Stored before the decision below, so a refused reply can be checked too.
            replies.push_back (reply.toMessage());
            return acceptsIdentityReplies && IdentityReply::parse (reply.bytes()).has_value();
        }

        // Counts before it runs the hook, so a hook that sends a new message already finds this
        // failure recorded.
        bool nackMsg (const KvMessage*) override          { ++nacks; if (onNack) onNack(); return true; }

        bool acceptsIdentityReplies = false;
        std::vector<juce::MidiMessage> replies;
        int nacks = 0;
        std::function<void()> onNack;
    };

    // Counts the complete writes of one parameter: a high controller carrying the number, directly
    // followed by a low controller, whose value is not looked at. High 60, low, high 61, low gives
    // 1 for number 60. The bound is i + 1 < size because size() - 1 would wrap round on an empty
    // list.
    int countPairs (const std::vector<juce::MidiMessage>& sent, int number)
    {
        int count = 0;

        for (size_t i = 0; i + 1 < sent.size(); ++i)
            if (sent[i].isControllerOfType (SysControlMessage::kHighController) && sent[i].getControllerValue() == number
                && sent[i + 1].isControllerOfType (SysControlMessage::kLowController))
                ++count;

        return count;
    }

    struct CommandChannelTest : ::testing::Test
    {
        CommandChannelTest()
        {
            // Plugged in before a test opens the rig, so the port is there to be found; tests of
            // an absent receiver unplug it first.
            receiver.plugIn();
        }

        /** The receiver is heard and the controller linked. */
        void linkController()
        {
            ASSERT_TRUE (rig.open());
            receiver.send (kActiveSense);
            // The active sense is only handled while the loop runs; without this the controller
            // would not yet count as connected.
            rig.pump();
            ASSERT_TRUE (rig.status.isEncoderConnected());
        }

        /** Keeps the link alive while the loop runs, as the receiver's traffic does; the program's
            clock follows the real one meanwhile. */
        bool pumpWithTrafficUntil (const std::function<bool()>& condition, int timeoutMs)
        {
            // The first beat is due at once, the later ones every 200 ms. A condition that returns
            // false throughout makes this a plain wait of timeoutMs with the link kept alive.
            auto nextBeat = juce::Time::getMillisecondCounter();
            auto lastTick = nextBeat;
            return rig.pumpUntil ([&] {
                // Adds just the time since the previous pass: passes at 1000 and 1007 advance the
                // clock by 7, so the steps sum to the real time spent.
                const auto now = juce::Time::getMillisecondCounter();
                clock.advance (now - std::exchange (lastTick, now));

                if (now >= nextBeat)
                {
                    receiver.send (kActiveSense);
                    // Counted from the beat that was due, not from now, so after a stall the
                    // missed beats follow one per pass.
                    nextBeat += 200;
                }
                return condition();
            }, timeoutMs);
        }

        // The receiver's report of a parameter, which acknowledges a write of the same number and
        // value. It does nothing until the loop is pumped.
        void echo (int number, int value)      { receiver.sendSysControl (number, value); }

        /** Parameter 60 answered and its 500 ms pause begun, with parameter 61 queued behind it. */
        void holdASecondMessageBehindAPause()
        {
            // The last argument of the first message is its pause in milliseconds. Afterwards 60
            // is gone from the queue and 61 is its only entry, not yet sent.
            linkController();
            rig.channel.sendHiLoMessage (60, 1, nullptr, {}, {}, 500);
            rig.channel.sendHiLoMessage (61, 1);
            echo (60, 1);
            rig.pump();
        }

        /** The acknowledgement wait runs out now, as its timer would fire. */
        void expireWait()
        {
            // The clock must move before the callback: called early, the callback only waits for
            // the remainder. Six of these give a message up, the first send and five resends
            // having gone unanswered.
            clock.advance (CommandChannel::kAckTimeoutMs);
            rig.channel.timerCallback (eAckTimeoutTimer);
        }

        // Frozen time: the link watchdog never drops the controller because the machine stalled.
        kvtest::ManualClock clock;
        // Declared before the receiver, which is built on the rig's devices and must be destroyed
        // before them.
        kvtest::ReceiverLinkRig rig;
        kvsim::SimReceiver receiver { rig.devices };
    };
}

TEST_F (CommandChannelTest, AnEchoAcknowledgesAndRemovesTheWrite)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 0x45, nullptr, "done", "1");

    // One write travels as two controller messages, high then low, hence 2 for a single parameter.
    ASSERT_EQ (receiver.received().size(), 2u);
    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "waiting for the echo";

    // The number matches but the value is one off, so the write has to stay queued.
    echo (60, 0x44);
    rig.pump();
    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "another value does not acknowledge";

    echo (60, 0x45);
    rig.pump();
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
    // The two strings given with the write come back joined as one follow-up once the echo has
    // arrived.
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("done 1"));
}

TEST_F (CommandChannelTest, AnUnansweredWriteIsSentSixTimesThenGivenUp)
{
    linkController();
    CountingAckClient ackClient;
    rig.channel.sendHiLoMessage (60, 0x45, &ackClient);
    rig.channel.sendHiLoMessage (61, 1);

    // Six waits of 200 ms make about 1200 ms, well inside the limit of 4000.
    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return rig.client.faults > 0; }, 4000));
    // Runs on so that a seventh copy of 60 would show. Parameter 61 may be resent within these 300
    // ms, which is why its count is only a minimum, but it is far from being given up, so the
    // fault count stays at 1.
    pumpWithTrafficUntil ([] { return false; }, 300);

    EXPECT_EQ (countPairs (receiver.received(), 60), 6);
    EXPECT_EQ (ackClient.nacks, 1);
    EXPECT_EQ (rig.client.faults, 1);
    EXPECT_GE (countPairs (receiver.received(), 61), 1) << "the next message follows the given-up one";
}

TEST_F (CommandChannelTest, AMessageSentWhileAnotherIsGivenUpStillGetsItsResends)
{
    linkController();
    CountingAckClient ackClient;
    // Queues 61 from inside the failure callback of 60, while the channel is still busy giving 60
    // up.
    ackClient.onNack = [this] { rig.channel.sendHiLoMessage (61, 1); };
    rig.channel.sendHiLoMessage (60, 0x45, &ackClient);

    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return ackClient.nacks > 0; }, 4000));
    EXPECT_EQ (countPairs (receiver.received(), 61), 1);
    // The second copy comes only if a wait was started for 61; were it lost in the handling of 60,
    // the count would stay at 1.
    EXPECT_TRUE (pumpWithTrafficUntil ([&] { return countPairs (receiver.received(), 61) == 2; }, 1000));
}

TEST_F (CommandChannelTest, FailureFollowUpOfAnUnansweredIdentityRequest)
{
    linkController();
    CountingAckClient ackClient;
    ASSERT_TRUE (rig.channel.requestId (16, &ackClient));
    EXPECT_FALSE (rig.channel.requestId (16, &ackClient)) << "one pending request per device";
    EXPECT_EQ (rig.channel.getQueueSize(), 1);

    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return rig.client.faults > 0; }, 4000));
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("idRequestFailed 16"));
    // -1 means that no identity request is outstanding.
    EXPECT_EQ (rig.channel.getRequestedId(), -1);
}

TEST_F (CommandChannelTest, SerialNumberParametersWaitLongerForTheirEcho)
{
    linkController();
    rig.channel.sendHiLoMessage (95, 0);

    // An ordinary parameter, with its wait of 200 ms, would have been sent again by now.
    pumpWithTrafficUntil ([] { return false; }, 600);
    EXPECT_EQ (countPairs (receiver.received(), 95), 1);

    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return countPairs (receiver.received(), 95) == 2; }, 2000));
}

TEST_F (CommandChannelTest, WithoutALinkedControllerEachMessageGoesOnce)
{
    ASSERT_TRUE (rig.open());
    rig.status.connectionFault.set (1); // the receiver was heard, the controller is not linked

    for (int number = 60; number < 65; ++number)
        rig.channel.sendHiLoMessage (number, 1);

    // No echo is sent here, so the queue can only empty by letting messages go without an
    // acknowledgement.
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.channel.getQueueSize() == 0; }));
    rig.pumpFor (400);

    for (int number = 60; number < 65; ++number)
        EXPECT_EQ (countPairs (receiver.received(), number), 1) << number;

    EXPECT_EQ (rig.client.faults, 0);
}

TEST_F (CommandChannelTest, NothingIsSentUntilTheReceiverIsHeard)
{
    ASSERT_TRUE (rig.open());
    rig.channel.sendHiLoMessage (60, 1);
    rig.pumpFor (100);

    EXPECT_TRUE (receiver.received().empty());
    EXPECT_TRUE (rig.host.logLines.contains ("Waiting for active sense."));

    // One active sense is enough both to mark the receiver as heard and to set the waiting queue
    // going.
    receiver.send (kActiveSense);
    ASSERT_TRUE (rig.pumpUntil ([&] { return countPairs (receiver.received(), 60) == 1; }));
}

TEST_F (CommandChannelTest, APauseAfterAnAcknowledgementHoldsTheNextMessage)
{
    holdASecondMessageBehindAPause();
    // Asks for a send outright, to show that the pause itself holds 61 back and not merely the
    // lack of an occasion to send.
    rig.channel.attemptToSendMessagesFromQueue();

    EXPECT_EQ (countPairs (receiver.received(), 61), 0);
    EXPECT_TRUE (rig.host.logLines.contains ("Output paused.."));
    EXPECT_TRUE (pumpWithTrafficUntil ([&] { return countPairs (receiver.received(), 61) == 1; }, 3000));
}

TEST_F (CommandChannelTest, FlushSendsEverythingWithoutWaitingEvenWhenQuitting)
{
    linkController();
    const auto beforeEmptyFlush = clock.now();
    rig.channel.flushQueue();
    EXPECT_EQ (clock.now(), beforeEmptyFlush) << "an empty queue is flushed at once";

    rig.channel.sendHiLoMessage (60, 1);
    rig.channel.sendHiLoMessage (61, 2);
    rig.channel.sendHiLoMessage (62, 3);
    // Set after the messages are queued: 60 has gone and awaits its echo, 61 and 62 have not been
    // sent.
    rig.context.quitting_ = true;

    const auto start = clock.now();
    rig.channel.flushQueue();

    // The flush spends its intervals on the program's clock, one per message, so three messages
    // move it by exactly three intervals though the test never advances it.
    EXPECT_EQ (clock.now() - start, 3 * CommandChannel::kFlushIntervalMs);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
    EXPECT_EQ (countPairs (receiver.received(), 60), 2) << "once when queued, once flushed";
    EXPECT_EQ (countPairs (receiver.received(), 61), 1);
    EXPECT_EQ (countPairs (receiver.received(), 62), 1);
}

TEST_F (CommandChannelTest, OfferedMessagesAreDroppedWithoutAConnection)
{
    receiver.unplug();
    EXPECT_FALSE (rig.open());

    rig.channel.sendHiLoMessage (60, 1);
    juce::Array<std::uint8_t> bytes { 1, 2, 3 };
    EXPECT_FALSE (rig.channel.sendBlockMessage (bytes, nullptr, 0x7E, {}, {}, {}, {}, 0));
    EXPECT_TRUE (rig.host.logLines.contains ("Sending block without a connection. Aborting."));
    EXPECT_EQ (rig.channel.getQueueSize(), 0);

    rig.channel.setDisabled (true);
    EXPECT_FALSE (rig.channel.requestId (0, nullptr));
}

TEST_F (CommandChannelTest, IdentityRequestBytesPerDevice)
{
    ASSERT_TRUE (rig.open());

    // Unheard receiver: the receiver and all devices are still asked, the controller is not.
    EXPECT_FALSE (rig.channel.requestId (16, nullptr));
    // The id is remembered even though the request for it was just refused.
    EXPECT_EQ (rig.channel.getRequestedId(), 16);
    // Accepted but held until the receiver is heard, so it is the first message to arrive below.
    EXPECT_TRUE (rig.channel.requestId (0, nullptr));

    receiver.send (kActiveSense);
    rig.pump();
    EXPECT_TRUE (rig.pumpUntil ([&] { return ! receiver.received().empty(); }));

    const auto sent = receiver.received();
    ASSERT_FALSE (sent.empty());
    const juce::MidiMessage expected (*IdentityRequest::message (0));
    EXPECT_EQ (juce::MemoryBlock (sent.front().getRawData(), static_cast<size_t> (sent.front().getRawDataSize())),
               juce::MemoryBlock (expected.getRawData(), static_cast<size_t> (expected.getRawDataSize())));
}

TEST_F (CommandChannelTest, PortPriorityAndRemoval)
{
    kvsim::SimReceiver stompel (rig.devices, kvsim::kStompelControlPort);
    // Both ports are present before the open, so the choice between them is a matter of priority.
    stompel.plugIn();
    ASSERT_TRUE (rig.open());
    EXPECT_EQ (rig.channel.getCurrentControlPortIndex(), ePortOriginal);
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), &rig.channel.getInputChannel().getInput (ePortOriginal));

    receiver.unplug();
    // Output and input recover separately: this call moves the output to the remaining port, while
    // the input is left without a port until it is opened again.
    rig.channel.closeIfRemoved();
    EXPECT_EQ (rig.channel.getCurrentControlPortIndex(), ePortStompel) << "a moved output is reopened at once";
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), nullptr) << "a moved input waits for its owner";
    rig.channel.getInputChannel().open();
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), &rig.channel.getInputChannel().getInput (ePortStompel));
    EXPECT_EQ (rig.channel.getReceiverGeneration(), eGenerationOriginal);

    // The same port reports either generation, depending on this flag alone.
    rig.channel.stompelPortIsUsb_ = true;
    EXPECT_EQ (rig.channel.getReceiverGeneration(), eGenerationUsb);
}

TEST_F (CommandChannelTest, AUsbReceiverCarriesTrafficButNeverCompletesAnOpen)
{
    receiver.unplug();
    kvsim::SimReceiver usb (rig.devices, kvsim::kUsbControlPort);
    usb.plugIn();

    EXPECT_FALSE (rig.channel.connectToDevice());
    // The result is ignored on purpose: opening reports failure for a USB receiver even though the
    // connection is usable afterwards.
    rig.open();
    EXPECT_TRUE (rig.channel.connectionIsOk());
    EXPECT_EQ (rig.channel.getReceiverGeneration(), eGenerationUsb);
    EXPECT_FALSE (rig.channel.open());
}

TEST_F (CommandChannelTest, EnteringTheControllersBootLoaderDropsTheQueue)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 1);
    rig.channel.sendHiLoMessage (61, 1);
    // Forgets the copy of 60 already sent, so the list holds only what the mode change sends. Its
    // single entry shows that 61 was not sent along.
    receiver.clearReceived();

    rig.channel.setBootloaderMode (16);

    const auto sent = receiver.received();
    ASSERT_EQ (sent.size(), 1u);
    const auto* data = sent[0].getRawData();
    ASSERT_EQ (sent[0].getRawDataSize(), 7);
    // 0xF0 and 0xF7 are the MIDI start and end of a system exclusive message.
    EXPECT_EQ (data[0], 0xF0);
    EXPECT_EQ (data[4], 0x01);
    EXPECT_EQ (data[5], 0x50);
    EXPECT_EQ (data[6], 0xF7);
}

// A boot-loader client takes every incoming message, so no reply acknowledges the front message
// and no incoming message pumps the queue.
TEST_F (CommandChannelTest, AnIdentityReplyTakenByTheBootLoaderClientLetsTheQueueGoOn)
{
    linkController();
    CountingAckClient bootLoaderClient;
    rig.channel.setBootloaderClient (&bootLoaderClient);

    ASSERT_TRUE (rig.channel.requestId (0, &bootLoaderClient));
    rig.channel.sendHiLoMessage (60, 1);
    rig.pumpFor (50);
    ASSERT_EQ (countPairs (receiver.received(), 60), 0) << "behind the request, which waits for its acknowledgement";

    // Tells the channel directly that device 0 has answered, since the client keeps the reply
    // itself from the queue. This must both clear the request and send what stood behind it, with
    // no incoming message to help.
    rig.channel.identityAnswered (0);
    EXPECT_EQ (rig.channel.getRequestedId(), -1);
    ASSERT_TRUE (rig.pumpUntil ([&] { return countPairs (receiver.received(), 60) == 1; }));
    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "the request is gone; the parameter waits for its echo";
    // The client is local to this test while the channel belongs to the fixture, so the pointer is
    // taken back before the client goes.
    rig.channel.setBootloaderClient (nullptr);
}

TEST_F (CommandChannelTest, WhatWaitedForTheReceiverGoesOnceItIsHeardAgain)
{
    linkController();
    CountingAckClient bootLoaderClient;
    // With this client in place an incoming message does not pump the queue by itself, so a send
    // after the active sense can only come from the change of the link.
    rig.channel.setBootloaderClient (&bootLoaderClient);
    // Puts the link back to a receiver not heard, so the next write is held.
    rig.status.messageFault (true);

    rig.channel.sendHiLoMessage (60, 1);
    rig.pumpFor (50);
    ASSERT_EQ (countPairs (receiver.received(), 60), 0);

    // Heard again, with the connection status as it was: only the link's own change tells the queue.
    receiver.send (kActiveSense);
    EXPECT_TRUE (rig.pumpUntil ([&] { return countPairs (receiver.received(), 60) == 1; }));
    rig.channel.setBootloaderClient (nullptr);
}

TEST_F (CommandChannelTest, TheAcknowledgementWaitIsAMinimumOnTheProgramsClock)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 0x45);
    ASSERT_TRUE (rig.channel.isTimerRunning (eAckTimeoutTimer));
    EXPECT_EQ (rig.channel.getTimerInterval (eAckTimeoutTimer), CommandChannel::kAckTimeoutMs);

    // The framework's timer may fire early: a new timer is charged with time its loop had spent.
    clock.advance (120);
    rig.channel.timerCallback (eAckTimeoutTimer);
    EXPECT_EQ (countPairs (receiver.received(), 60), 1) << "not resent before 200 ms";
    EXPECT_EQ (rig.channel.getTimerInterval (eAckTimeoutTimer), 80) << "the wait goes on for the rest";

    // 120 and 80 make the full 200 ms: now the write is resent and a whole new wait begins.
    clock.advance (80);
    rig.channel.timerCallback (eAckTimeoutTimer);
    EXPECT_EQ (countPairs (receiver.received(), 60), 2);
    EXPECT_EQ (rig.channel.getTimerInterval (eAckTimeoutTimer), CommandChannel::kAckTimeoutMs);
}

TEST_F (CommandChannelTest, AMessageWaitsItsFullTimeEvenWhenTheOneBeforeWasAnsweredLate)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 1);
    rig.channel.sendHiLoMessage (61, 1);

    // Parameter 60 is answered 150 ms into its wait, and 61 goes at that moment. At 200 ms it has
    // waited only 50, so it is left alone; at 350 ms it has waited its own 200 and is resent.
    clock.advance (150);
    echo (60, 1);
    rig.pump();
    rig.channel.attemptToSendMessagesFromQueue();
    ASSERT_EQ (countPairs (receiver.received(), 61), 1);

    // The wait's timer may still run from the first message's send.
    clock.advance (50);
    rig.channel.timerCallback (eAckTimeoutTimer);
    EXPECT_EQ (countPairs (receiver.received(), 61), 1) << "not resent 50 ms after it went";
    ASSERT_TRUE (rig.channel.isTimerRunning (eAckTimeoutTimer));

    clock.advance (150);
    rig.channel.timerCallback (eAckTimeoutTimer);
    EXPECT_EQ (countPairs (receiver.received(), 61), 2);
}

TEST_F (CommandChannelTest, AMessageHeldByAPauseIsNeitherResentNorGivenUpByTheWaitBefore)
{
    holdASecondMessageBehindAPause();

    // Enough expiries to give up a message that had been sent. They also move the clock by 1200
    // ms, beyond the pause of 500, yet 61 stays held, because the pause ends in its own timer's
    // callback, which has not run.
    for (int wait = 0; wait < 6; ++wait)
        expireWait();

    EXPECT_EQ (countPairs (receiver.received(), 61), 0);
    EXPECT_EQ (rig.channel.getQueueSize(), 1);
    EXPECT_FALSE (rig.channel.isTimerRunning (eAckTimeoutTimer)) << "nothing is awaited";

    clock.advance (500);
    rig.channel.timerCallback (eOutputPauseTimer);
    rig.channel.attemptToSendMessagesFromQueue();
    EXPECT_EQ (countPairs (receiver.received(), 61), 1);
    // The wait begins with the actual send, not when the message was queued.
    EXPECT_TRUE (rig.channel.isTimerRunning (eAckTimeoutTimer));
}

TEST_F (CommandChannelTest, ThePauseAfterAnAcknowledgementIsAMinimumOnTheProgramsClock)
{
    holdASecondMessageBehindAPause();
    ASSERT_TRUE (rig.channel.isTimerRunning (eOutputPauseTimer));
    EXPECT_EQ (rig.channel.getTimerInterval (eOutputPauseTimer), 500);

    clock.advance (420);
    rig.channel.timerCallback (eOutputPauseTimer);
    rig.channel.attemptToSendMessagesFromQueue();
    EXPECT_EQ (countPairs (receiver.received(), 61), 0) << "still paused after 420 ms";
    // The rest of the pause: 500 less the 420 already spent.
    EXPECT_EQ (rig.channel.getTimerInterval (eOutputPauseTimer), 80);

    clock.advance (80);
    rig.channel.timerCallback (eOutputPauseTimer);
    rig.channel.attemptToSendMessagesFromQueue();
    EXPECT_EQ (countPairs (receiver.received(), 61), 1);
}

TEST_F (CommandChannelTest, AtMostOneIdentityRequestPerDeviceWhateverIsAskedBetween)
{
    linkController();
    CountingAckClient ackClient;

    // The requests for device 0 are separated by others, so a check against the latest request
    // alone would queue it again. Three different devices leave three entries.
    for (int device : { 0, 16, 0, 127, 0 })
        rig.channel.requestId (device, &ackClient);

    EXPECT_EQ (rig.channel.getQueueSize(), 3);
}

TEST_F (CommandChannelTest, EveryCallerWaitingForAnIdentityRequestHearsTheFailure)
{
    linkController();
    CountingAckClient first, second;
    ASSERT_TRUE (rig.channel.requestId (16, &first));
    EXPECT_TRUE (rig.channel.requestId (16, &second)) << "a second caller joins the pending request";
    EXPECT_FALSE (rig.channel.requestId (16, &second)) << "and is not added twice";
    EXPECT_EQ (rig.channel.getQueueSize(), 1);

    for (int wait = 0; wait < 6; ++wait)
        expireWait();

    EXPECT_EQ (first.nacks, 1);
    EXPECT_EQ (second.nacks, 1);
    // Follow-up and fault belong to the message, not to its callers: two callers are told, but
    // each of these occurs once.
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("idRequestFailed 16"));
    EXPECT_EQ (rig.client.faults, 1);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
}

TEST_F (CommandChannelTest, EveryCallerWaitingForAnIdentityRequestHearsTheReply)
{
    linkController();
    CountingAckClient first, second;
    // Only the second caller accepts; the first refuses the same reply, yet must still be shown
    // it.
    second.acceptsIdentityReplies = true;
    ASSERT_TRUE (rig.channel.requestId (16, &first));
    ASSERT_TRUE (rig.channel.requestId (16, &second));

    const auto reply = kvsim::SimPeer::identityReply (16, kvsim::RigProfile::firstGeneration().controller);
    receiver.send (reply);
    rig.pump();

    EXPECT_EQ (rig.channel.getQueueSize(), 0) << "one caller accepting the reply is enough";
    ASSERT_EQ (first.replies.size(), 1u);
    ASSERT_EQ (second.replies.size(), 1u);
    EXPECT_EQ (kvsim::bytesOf (first.replies[0]), kvsim::bytesOf (reply));
    EXPECT_EQ (first.nacks + second.nacks, 0);
}

TEST_F (CommandChannelTest, HoweverTheQueueEmptiedTheNextWriteIsAcknowledgedByItsEcho)
{
    // Ways to empty the queue after one write of 60. The functions take the fixture as an
    // argument, since the table captures nothing.
    const std::vector<std::pair<const char*, std::function<void (CommandChannelTest&)>>> emptyings {
        { "acknowledged", [] (CommandChannelTest& t) { t.echo (60, 1); t.rig.pump(); } },
        { "abandoned",    [] (CommandChannelTest& t) { t.rig.channel.abandonQueue(); } },
        { "reset",        [] (CommandChannelTest& t) { t.rig.channel.resetQueue(); } },
        { "given up",     [] (CommandChannelTest& t) { for (int i = 0; i < 6; ++i) t.expireWait(); } },
    };

    // Linked once for the whole table, so each round also starts from whatever state the previous
    // way of emptying left in the channel.
    linkController();

    for (const auto& [how, emptyQueue] : emptyings)
    {
        SCOPED_TRACE (how);
        rig.channel.sendHiLoMessage (60, 1);
        emptyQueue (*this);
        ASSERT_EQ (rig.channel.getQueueSize(), 0);

        // A report with nothing queued acknowledges nothing, and the next write still hears its echo.
        echo (62, 1);
        rig.pump();
        rig.channel.sendHiLoMessage (61, 2);
        // The write must be waiting here; had it gone without a wait, the empty queue at the end
        // would prove nothing about the echo.
        ASSERT_EQ (rig.channel.getQueueSize(), 1);
        echo (61, 2);
        rig.pump();
        EXPECT_EQ (rig.channel.getQueueSize(), 0);
    }
}
