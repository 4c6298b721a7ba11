/*
 * Checks remote values against a simulated receiver. A write to a bound value goes out as two
 * controller messages, a number and then a value, and takes effect only when the same pair comes
 * back. The fixture's onPair hands incoming pairs to the value, and the tests decode what the
 * receiver got into pairs to compare. The last test leaves the fixture aside and applies echoes on
 * a second thread while the test's thread writes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "device/ZIntWithValid.h"
#include "link/KvMessage.h"
#include "sim/SimPeer.h"
#include "sim/SimReceiver.h"
#include "support/BlockThread.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    struct Pair
    {
        int number, value;
        bool operator== (const Pair&) const = default;
    };

    // A controller message with either high number holds the pair's number, and the message right
    // after it is taken as the value. Writing the bound as i + 1 < size() drops a high message
    // with nothing after it and also copes with an empty list, where size() - 1 would wrap around.
    std::vector<Pair> sentPairs (const std::vector<juce::MidiMessage>& sent)
    {
        std::vector<Pair> pairs;

        for (size_t i = 0; i + 1 < sent.size(); ++i)
            if (sent[i].isController() && (sent[i].getControllerNumber() == SysControlMessage::kHighController
                                           || sent[i].getControllerNumber() == DevHiLoMessage::kHighController))
                pairs.push_back ({ sent[i].getControllerValue(), sent[i + 1].getControllerValue() });

        return pairs;
    }

    // Values bound to the command channel, with the controller linked but not linked for waiting
    // on echoes: each request goes out once, and tests play the controller's answer.
    struct RemoteValueTest : ::testing::Test
    {
        RemoteValueTest()
        {
            receiver.plugIn();
            rig.open();
            rig.status.connectionFault.set (1);
            // Only pairs with the number of value_ are applied, and unforced, so an echo starts no
            // hold-off. Values that a test makes itself get no echo from here.
            rig.onPair = [this] (int number, int value, bool) {
                if (number == value_.getMSB())
                    value_.setFromHardwareValue (value, false);
            };
        }

        // Plays the device's side: the number goes first under controller 31, then the value under
        // 63. The pump makes sure the pair has been applied by the time this returns.
        void answer (int number, int value)
        {
            receiver.send (juce::MidiMessage::controllerEvent (8, 31, number));
            receiver.send (juce::MidiMessage::controllerEvent (8, 63, value));
            rig.pump();
        }

        kvtest::ReceiverLinkRig rig;
        // Built on the rig's devices, so it must stay declared after the rig.
        kvsim::SimReceiver receiver { rig.devices };
        RemoteInt value_ { 64, "bendRange", 12 };
    };
}

TEST_F (RemoteValueTest, ABoundWriteIsARequestThatTheEchoApplies)
{
    value_.setRange (0, 24);
    value_.setActive (&rig.channel);

    // The request is kept as the last sent value, apart from the stored 12, which stays readable
    // but invalid until the echo arrives.
    value_.set (7);
    EXPECT_EQ (value_.getLastSentValue(), 7);
    EXPECT_FALSE (value_.isValid());
    EXPECT_EQ (value_.getValue(), 12);
    EXPECT_EQ (sentPairs (receiver.received()), (std::vector<Pair> { { 64, 7 } }));

    answer (64, 7);
    EXPECT_TRUE (value_.isValid());
    EXPECT_EQ (value_.getValue(), 7);

    value_.setActive (nullptr);
    // Forgets the earlier request, so that the check for an empty list sees the unbound write
    // alone.
    receiver.clearReceived();
    value_.set (3);
    EXPECT_EQ (value_.getValue(), 3) << "an unbound write is stored at once";
    EXPECT_TRUE (receiver.received().empty());
}

TEST_F (RemoteValueTest, HardwareValuesCarryTheOffset)
{
    RemoteInt sensitivity (60, {}, 0);
    sensitivity.setOffset (79);
    sensitivity.setRange (1, 16);
    sensitivity.setActive (&rig.channel);

    // The offset is added on the way out: 8 + 79 = 87, which is 0x57. The same figure coming back
    // has 79 taken off and gives 8 again.
    sensitivity.set (8);
    EXPECT_EQ (sentPairs (receiver.received()), (std::vector<Pair> { { 60, 87 } }));

    sensitivity.setFromHardwareValue (0x57, false);
    EXPECT_EQ (sensitivity.getValue(), 8);
    EXPECT_EQ (sensitivity.getHardwareValue(), 0x57);
}

TEST_F (RemoteValueTest, EightBitValuesUseTheSecondNumberFrom128)
{
    RemoteIntEightBit tuneBase (61, 62);
    tuneBase.setRange (0, 255);
    tuneBase.setActive (&rig.channel);

    // Up to 127 the value travels under the first number, 61. From 128 it goes under 62 with 128
    // taken off, so 128 is sent as 0 and 255 as 127.
    for (int v : { 127, 128, 255 })
        tuneBase.set (v);

    EXPECT_EQ (sentPairs (receiver.received()), (std::vector<Pair> { { 61, 127 }, { 62, 0 }, { 62, 127 } }));
}

TEST_F (RemoteValueTest, ReceiverParametersTravelAsDevicePairs)
{
    RemoteDevInt radioChannel (41, {}, 4);
    radioChannel.setActive (&rig.channel);
    radioChannel.set (9);

    const auto sent = receiver.received();
    ASSERT_EQ (sent.size(), 2u);
    // sentPairs accepts both high controllers and cannot tell the two kinds of pair apart, so the
    // kind and the channel are checked on the message itself.
    EXPECT_TRUE (sent[0].isControllerOfType (DevHiLoMessage::kHighController));
    EXPECT_EQ (sent[0].getChannel(), DevHiLoMessage::kMidiChannel);
    EXPECT_EQ (sentPairs (sent), (std::vector<Pair> { { 41, 9 } }));
}

TEST (RemoteValueThreads, EchoesAppliedOnTheBlockThreadWhileTheMessageThreadWrites)
{
    // The processor core drains the receiver on the audio thread; edits come from the pages.
    kvtest::ManualClock clock;
    kvtest::ReceiverLinkRig rig;
    auto peer = kvsim::readyPeer (rig.devices);
    RemoteInt value (64, "bendRange", 12);
    value.setRange (0, 24);
    rig.onPair = [&value] (int number, int v, bool) {
        if (number == value.getMSB())
            value.setFromHardwareValue (v, false);
    };

    ASSERT_TRUE (rig.open());
    // The active sense has to be pumped through before the status can show the encoder as
    // connected, and the value is bound only after that.
    peer->sendActiveSense();
    rig.pump();
    ASSERT_TRUE (rig.status.isEncoderConnected());
    value.setActive (&rig.channel);

    // From here on the block thread does the pumping, so onPair applies echoes there while this
    // thread calls set.
    kvtest::BlockThread blockThread ([&] { rig.pump(); });

    for (int v = 0; v <= 24; ++v)
        value.set (v);

    // Both conditions are needed: the queue must have drained, and the echo of the last write, 24,
    // must have been applied.
    const auto done = kvtest::runUntil ([&] { return rig.channel.getQueueSize() == 0 && value.getValue() == 24; }, 5000);
    // Stopped before the expectations, so that the value, the fault count and the peer's records
    // are read while nothing is pumping.
    blockThread.stop();

    EXPECT_TRUE (done);
    EXPECT_EQ (value.getLastSentValue(), 24);
    EXPECT_EQ (rig.client.faults, 0);
    EXPECT_TRUE (peer->unexpected().empty());
}
