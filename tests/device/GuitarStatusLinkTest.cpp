/*
 * Runs the guitar status against a simulated receiver and controller, so that the connection codes
 * come from real message traffic and not from direct calls. Identity replies from the simulated
 * devices pass through the rig's SysEx hook into the version numbers, and the status then works
 * out its code again. Heartbeats bring the link up and the watchdog takes it down. The tests pump
 * the message loop until the expected code appears, because replies arrive asynchronously.
 */
#include <gtest/gtest.h>

#include "link/DeviceSysEx.h"
#include "link/IKvAckClient.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    /** Identity replies applied to the guitar status as the play model does. */
    void applyIdentityReplies (kvtest::ReceiverLinkRig& rig)
    {
        // The hook keeps a reference to the rig, so it must not be called after the rig is gone.
        // SysEx messages that do not parse as identity replies are ignored.
        rig.onSysEx = [&rig] (const juce::MidiMessage& message) {
            if (const auto reply = IdentityReply::parse (message))
            {
                const auto fromController = reply->modelId == eModelFirstGenerationController
                                         || reply->modelId == eModelLaterGenerationController;
                // A reference, so that the chosen member itself is set. Replies from any model
                // other than the two controller generations count as the receiver's version.
                auto& version = fromController ? rig.status.txVersionNumber : rig.status.rxVersionNumber;
                version.setFromHardwareValue (reply->softwareVersion());
                // Has to follow the new version, since the code depends on which versions are
                // known.
                rig.status.updateConnectionStatus();
            }
        };
    }

    /** Answers the channel's identity requests, as the processor core's own client does. */
    struct AnyReplyAcknowledges : IKvAckClient
    {
        bool ackMsg (MidiBytes reply) override      { return reply.isSysEx(); }
        bool nackMsg (const KvMessage*) override    { return true; }
    };
}

TEST (GuitarStatusLink, ConnectionCodesFollowTheSimulatedRig)
{
    kvtest::ManualClock clock; // the watchdog drops the link only when the test moves time on
    kvtest::ReceiverLinkRig rig;
    auto peer = kvsim::readyPeer (rig.devices);
    // Installed before the ports open, so that no reply can arrive unseen.
    applyIdentityReplies (rig);
    AnyReplyAcknowledges ackClient;

    ASSERT_TRUE (rig.open());
    EXPECT_EQ (rig.status.getConnectionStatus(), eConnectionNoReceiverVersion);

    peer->startHeartbeat (100);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.isEncoderConnected(); }));
    // The link is up, but a missing receiver version ranks before anything about the controller,
    // so the code does not move yet.
    EXPECT_EQ (rig.status.getConnectionStatus(), eConnectionNoReceiverVersion);

    // Request 0 is answered with the receiver's version and request 16, further down, with the
    // controller's. Asking in turn makes each step of the code visible.
    rig.channel.requestId (0, &ackClient);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.getConnectionStatus() == eConnectionNoControllerVersion; }));
    EXPECT_EQ (rig.status.rxVersionNumber.getValue(), 188);

    rig.channel.requestId (16, &ackClient);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.getConnectionStatus() == eConnectionReady; }));
    EXPECT_EQ (rig.status.txVersionNumber.getValue(), 282);

    // The controller goes quiet: the watchdog drops the link and its version.
    peer->setSilent (true);
    // Moved on only after the peer is silent; a later heartbeat would stamp a new time and keep
    // the link.
    clock.advance (1000);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.getConnectionStatus() == eConnectionNoController; }, 3000));
    EXPECT_EQ (rig.status.txVersionNumber.getValue(), 0);
    EXPECT_EQ (rig.status.connectionFault.getValue(), 0);

    peer->setSilent (false);
    peer->startHeartbeat (100);
    // The receiver's version survived the silence, but the controller's did not, so the code stops
    // one step short of ready until the controller is asked again.
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.getConnectionStatus() == eConnectionNoControllerVersion; }));
    EXPECT_TRUE (peer->unexpected().empty());
}

TEST (GuitarStatusLink, ALaterReceiversControllerCountsAsLinkedOnceTheReceiverAnswers)
{
    kvtest::ReceiverLinkRig rig;
    auto peer = kvsim::readyPeer (rig.devices, kvsim::RigProfile::usbGeneration());
    applyIdentityReplies (rig);
    AnyReplyAcknowledges ackClient;

    rig.open();
    ASSERT_EQ (rig.channel.getReceiverGeneration(), eGenerationUsb);
    peer->sendActiveSense();
    rig.pump();
    rig.status.messageFault(); // drop the link the traffic made, so only the version can bring it back
    ASSERT_FALSE (rig.status.isEncoderConnected());
    // This value is 1 with a link and 0 after a drop. Setting it by hand leaves the link itself
    // down, so the check after the reply still shows who restored it.
    rig.status.connectionFault.set (1);

    rig.channel.requestId (0, &ackClient);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.status.rxVersionNumber.getValue() > 0; }));
    // No request 16 was sent, so the receiver's answer alone restores the link while the
    // controller's version is still unknown.
    EXPECT_TRUE (rig.status.isEncoderConnected());
    EXPECT_EQ (rig.status.getConnectionStatus(), eConnectionNoControllerVersion);
}
