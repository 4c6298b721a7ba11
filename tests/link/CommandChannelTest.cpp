#include <gtest/gtest.h>

#include "link/DeviceSysEx.h"
#include "link/IKvAckClient.h"
#include "link/KvMessage.h"
#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    const juce::MidiMessage kActiveSense { 0xFE };

    struct CountingAckClient : IKvAckClient
    {
        bool ackMsg (const juce::MidiMessage&) override   { return false; }
        bool nackMsg (const KvMessage*) override          { ++nacks; if (onNack) onNack(); return true; }
        int nacks = 0;
        std::function<void()> onNack;
    };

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
            receiver.plugIn();
        }

        /** The receiver is heard and the controller linked. */
        void linkController()
        {
            ASSERT_TRUE (rig.open());
            receiver.send (kActiveSense);
            rig.pump();
            ASSERT_TRUE (rig.status.isEncoderConnected());
        }

        /** Keeps the link alive while the loop runs, as the receiver's traffic does. */
        bool pumpWithTrafficUntil (const std::function<bool()>& condition, int timeoutMs)
        {
            auto nextBeat = juce::Time::getMillisecondCounter();
            return rig.pumpUntil ([&] {
                if (juce::Time::getMillisecondCounter() >= nextBeat)
                {
                    receiver.send (kActiveSense);
                    nextBeat += 200;
                }
                return condition();
            }, timeoutMs);
        }

        void echo (int number, int value)      { receiver.sendSysControl (number, value); }

        // Frozen time: the link watchdog never drops the controller because the machine stalled.
        kvtest::ManualClock clock;
        kvtest::ReceiverLinkRig rig;
        kvsim::SimReceiver receiver { rig.devices };
    };
}

TEST_F (CommandChannelTest, AnEchoAcknowledgesAndRemovesTheWrite)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 0x45, nullptr, "done", "1");

    ASSERT_EQ (receiver.received().size(), 2u);
    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "waiting for the echo";

    echo (60, 0x44);
    rig.pump();
    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "another value does not acknowledge";

    echo (60, 0x45);
    rig.pump();
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("done 1"));
}

TEST_F (CommandChannelTest, AnUnansweredWriteIsSentSixTimesThenGivenUp)
{
    linkController();
    CountingAckClient ackClient;
    rig.channel.sendHiLoMessage (60, 0x45, &ackClient);
    rig.channel.sendHiLoMessage (61, 1);

    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return rig.client.faults > 0; }, 4000));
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
    ackClient.onNack = [this] { rig.channel.sendHiLoMessage (61, 1); };
    rig.channel.sendHiLoMessage (60, 0x45, &ackClient);

    ASSERT_TRUE (pumpWithTrafficUntil ([&] { return ackClient.nacks > 0; }, 4000));
    EXPECT_EQ (countPairs (receiver.received(), 61), 1);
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
    EXPECT_EQ (rig.channel.getRequestedId(), -1);
}

TEST_F (CommandChannelTest, SerialNumberParametersWaitLongerForTheirEcho)
{
    linkController();
    rig.channel.sendHiLoMessage (95, 0);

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

    receiver.send (kActiveSense);
    ASSERT_TRUE (rig.pumpUntil ([&] { return countPairs (receiver.received(), 60) == 1; }));
}

TEST_F (CommandChannelTest, APauseAfterAnAcknowledgementHoldsTheNextMessage)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 1, nullptr, {}, {}, 500);
    rig.channel.sendHiLoMessage (61, 1);
    echo (60, 1);
    rig.pump();
    rig.channel.attemptToSendMessagesFromQueue();

    EXPECT_EQ (countPairs (receiver.received(), 61), 0);
    EXPECT_TRUE (rig.host.logLines.contains ("Output paused.."));
    EXPECT_TRUE (pumpWithTrafficUntil ([&] { return countPairs (receiver.received(), 61) == 1; }, 3000));
}

TEST_F (CommandChannelTest, FlushSendsEverythingWithoutWaitingEvenWhenQuitting)
{
    linkController();
    rig.channel.sendHiLoMessage (60, 1);
    rig.channel.sendHiLoMessage (61, 2);
    rig.channel.sendHiLoMessage (62, 3);
    rig.context.quitting_ = true;

    rig.channel.flushQueue();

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
    EXPECT_EQ (rig.channel.getRequestedId(), 16);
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
    stompel.plugIn();
    ASSERT_TRUE (rig.open());
    EXPECT_EQ (rig.channel.getCurrentControlPortIndex(), ePortOriginal);
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), &rig.channel.getInputChannel().getInput (ePortOriginal));

    receiver.unplug();
    rig.channel.closeIfRemoved();
    EXPECT_EQ (rig.channel.getCurrentControlPortIndex(), ePortStompel) << "a moved output is reopened at once";
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), nullptr) << "a moved input waits for its owner";
    rig.channel.getInputChannel().open();
    EXPECT_EQ (rig.channel.getInputChannel().getCurrentInput(), &rig.channel.getInputChannel().getInput (ePortStompel));
    EXPECT_EQ (rig.channel.getReceiverGeneration(), eGenerationOriginal);

    rig.channel.stompelPortIsUsb_ = true;
    EXPECT_EQ (rig.channel.getReceiverGeneration(), eGenerationUsb);
}

TEST_F (CommandChannelTest, AUsbReceiverCarriesTrafficButNeverCompletesAnOpen)
{
    receiver.unplug();
    kvsim::SimReceiver usb (rig.devices, kvsim::kUsbControlPort);
    usb.plugIn();

    EXPECT_FALSE (rig.channel.connectToDevice());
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
    receiver.clearReceived();

    rig.channel.setBootloaderMode (16);

    const auto sent = receiver.received();
    ASSERT_EQ (sent.size(), 1u);
    const auto* data = sent[0].getRawData();
    ASSERT_EQ (sent[0].getRawDataSize(), 7);
    EXPECT_EQ (data[0], 0xF0);
    EXPECT_EQ (data[4], 0x01);
    EXPECT_EQ (data[5], 0x50);
    EXPECT_EQ (data[6], 0xF7);
}
