/*
 * Drives a channel against a simulated device and checks its outgoing queue: what is sent, resent,
 * acknowledged, given up or refused. Requests travel through the channel to the simulated device,
 * whose answers collect in the channel's input until a test calls deliverReplies(), so nothing is
 * acknowledged behind a test's back. Silencing the device leaves a message pending, and a manual
 * clock with hand-fired timers then steps through the time-outs. Further tests cover reconnecting,
 * port names, version checks and destruction. Recording clients count what the channel reports, so
 * duplicates show up as wrong counts.
 */
#include <gtest/gtest.h>

#include "device/GuitarStatus.h"
#include "link/IKvAckClient.h"
#include "link/IKvChannelClient.h"
#include "link/KvMessage.h"
#include "link/StompelChannel.h"
#include "link/StompelSysEx.h"
#include "sim/SimStompel.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"
#include "support/RecordingHost.h"
#include "support/Timers.h"

namespace
{
    // Keeps the reports in order and counts the faults, so a test can compare totals before and
    // after an action. The device added and removed calls are ignored because no test here depends
    // on them.
    struct RecordingClient : IKvChannelClient
    {
        void handleKvChannelMidiOutputStatusChange (bool open) override  { outputReports.push_back (open); }
        void handleKvChannelMidiInputStatusChange (bool open) override   { inputReports.push_back (open); }
        void flagKvChannelFault (KvMessage*) override                     { ++faults; }
        void handleKvChannelDeviceRemoved() override {}
        void handleKvChannelDeviceAdded() override {}

        std::vector<bool> outputReports, inputReports;
        int faults = 0;
    };

    // Records each reply and each give-up it is told of. By default it accepts nothing, so a
    // message carrying this client stays queued until it times out; with acceptsIdentityReplies
    // set, a reply that parses as an Identity Reply is accepted.
    struct RecordingAckClient : IKvAckClient
    {
        bool ackMsg (MidiBytes reply) override
        {
            acks.push_back (reply.toMessage());
            return acceptsIdentityReplies && IdentityReply::parse (reply.bytes()).has_value();
        }

        bool nackMsg (const KvMessage*) override                  { ++nacks; return true; }

        std::vector<juce::MidiMessage> acks;
        int nacks = 0;
        bool acceptsIdentityReplies = false;
    };

    // Copies the bytes, because sendBlockMessage() takes a juce::Array while the message builders
    // return their own byte type.
    juce::Array<std::uint8_t> arrayOf (const DeviceSysEx::Bytes& bytes)
    {
        return juce::Array<std::uint8_t> (bytes.data(), static_cast<int> (bytes.size()));
    }

    // Starts with no device plugged in. A test that needs a link calls plugInAndOpen(); the others
    // use the unplugged state to see how the channel behaves without one.
    struct KvChannelTest : ::testing::Test
    {
        KvChannelTest()
        {
            status.setActiveInstance (true);
            channel.setGuitarStatus (&status);
        }

        // The device is plugged in before open(), since opening fails while its ports are absent.
        // A failed ASSERT here leaves this helper but not the calling test, which then goes on
        // with a closed channel.
        void plugInAndOpen()
        {
            stompel.plugIn();
            ASSERT_TRUE (channel.open());
            ASSERT_TRUE (channel.connectionIsOk());
        }

        /** What the device processor does with the channel's input: every message goes to the
            acknowledgement step. Returns how many acknowledged the front message. */
        int deliverReplies()
        {
            juce::MidiBuffer buffer;
            // Taking empties the input, so a second call counts only what arrived in between.
            channel.getInput().takePending (buffer);
            int acknowledged = 0;

            for (const auto metadata : buffer)
                acknowledged += channel.ackTest (metadata.getMessage()) ? 1 : 0;

            return acknowledged;
        }

        // Queues a request that wants SX_PARAM_RESPONSE as its answer. Unlike sendDisplayText(),
        // it stays at the front of the queue until acknowledged or given up, which the resend
        // tests build on.
        bool requestBlock (IKvAckClient* ackClient = nullptr)
        {
            auto bytes = arrayOf (StompelSysEx::parameterRequest (1, 0, 0, 43));
            return channel.sendBlockMessage (bytes, ackClient, SX_PARAM_RESPONSE, {}, {}, {}, {}, 0);
        }

        bool sendDisplayText (const juce::String& text)
        {
            auto bytes = arrayOf (StompelSysEx::displayText (text, 1, 0));
            return channel.sendBlockMessage (bytes, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0);
        }

        size_t requestsReceived() const    { return stompel.parameterRequests().size(); }

        // Order matters here: stompel is built from devices, and channel holds pointers to host,
        // context and client. Declared last, channel is destroyed first, while everything it
        // points to still exists.
        kvsim::SimMidiDevices devices;
        kvsim::SimStompel stompel { devices };
        kvtest::RecordingHost host;
        kvtest::RigContext context;
        RecordingClient client;
        GuitarStatus status { nullptr };
        StompelChannel channel { &host, &context, &client };
    };
}

TEST_F (KvChannelTest, AnIdentityRequestWaitingInTheQueueIsNotQueuedTwice)
{
    plugInAndOpen();
    // With no answer coming, the first request cannot be acknowledged and must remain in the queue
    // for the duplicate check to find.
    stompel.replies().setSilent (true);

    EXPECT_TRUE (channel.requestId (127, nullptr));
    EXPECT_EQ (channel.getRequestedId(), 127);
    EXPECT_FALSE (channel.requestId (127, nullptr)) << "the first one still waits";
    // The refused call also left nothing on the wire: the device saw a single request.
    EXPECT_EQ (stompel.identityRequests(), std::vector<int> { 127 });

    // A request that left the queue unanswered no longer stands in the way.
    channel.resetQueue();
    stompel.replies().setSilent (false);
    EXPECT_TRUE (channel.requestId (127, nullptr));
    EXPECT_EQ (deliverReplies(), 1) << "an Identity Reply acknowledges it";
    EXPECT_EQ (channel.getQueueSize(), 0);

    EXPECT_TRUE (channel.requestId (3, nullptr));
    // The second 127 is the request made after the reset. The duplicate refused earlier does not
    // appear, and device 3 is asked at once because the queue was empty.
    EXPECT_EQ (stompel.identityRequests(), (std::vector<int> { 127, 127, 3 }));
}

TEST_F (KvChannelTest, AtMostOneIdentityRequestPerDeviceWhateverIsAskedBetween)
{
    plugInAndOpen();
    stompel.replies().setSilent (true);

    // Five calls for two devices leave two entries. The repeated 127 is recognised even with a
    // request for 3 queued behind it, so the check must look at the whole queue and not just its
    // last entry.
    for (int device : { 127, 3, 127, 3, 127 })
        channel.requestId (device, nullptr);

    EXPECT_EQ (channel.getQueueSize(), 2);
}

TEST_F (KvChannelTest, EveryCallerWaitingForAnIdentityRequestHearsTheReplyOrTheFailure)
{
    kvtest::ManualClock clock;
    plugInAndOpen();
    stompel.replies().setSilent (true);

    // Answered: every caller hears the reply, and one accepting it is enough.
    RecordingAckClient first, second;
    // The first client refuses and the second accepts. The request must still leave the queue, and
    // both must have been given the reply, so the search for an accepting client may not stop
    // early or skip anyone.
    second.acceptsIdentityReplies = true;
    ASSERT_TRUE (channel.requestId (127, &first));
    EXPECT_TRUE (channel.requestId (127, &second)) << "a second caller joins the pending request";
    EXPECT_FALSE (channel.requestId (127, &second)) << "and is not added twice";
    ASSERT_EQ (channel.getQueueSize(), 1);

    // Sent directly by the test, since the silenced device does not answer by itself.
    ASSERT_TRUE (stompel.send (stompel.identityReply()));
    EXPECT_EQ (deliverReplies(), 1);
    EXPECT_EQ (channel.getQueueSize(), 0);
    EXPECT_EQ (first.acks.size(), 1u);
    EXPECT_EQ (second.acks.size(), 1u);

    // Never answered: every caller hears the give-up, once.
    stompel.replies().setSilent (true);
    RecordingAckClient third, fourth;
    ASSERT_TRUE (channel.requestId (3, &third));
    ASSERT_TRUE (channel.requestId (3, &fourth));

    // The request went out once when it was queued. Rounds one to five each resend it, making six
    // sends, and the sixth round finds the limit reached and gives up, which tells both clients
    // once.
    for (int send = 0; send < 6; ++send)
    {
        clock.advance (KvChannel::kAckTimeoutMs);
        ASSERT_TRUE (kvtest::fireTimer (channel, eAckTimeoutTimer, KvChannel::kAckTimeoutMs));
        kvtest::dispatchPending();
    }

    EXPECT_EQ (stompel.identityRequests().size(), 7u) << "one request to all devices, six to device 3";
    EXPECT_EQ (third.nacks, 1);
    EXPECT_EQ (fourth.nacks, 1);
    // Clients of the answered request must not hear about the failure of a later one.
    EXPECT_EQ (first.nacks + second.nacks, 0);
    EXPECT_EQ (channel.getQueueSize(), 0);
}

TEST_F (KvChannelTest, AnUnansweredMessageIsSentSixTimesAtLeast200MsApartThenGivenUpOnce)
{
    kvtest::ManualClock clock;
    plugInAndOpen();
    stompel.replies().setSilent (true);
    RecordingAckClient ackClient;

    ASSERT_TRUE (requestBlock (&ackClient));

    // At the top of pass n the device has received n requests: the first from queuing, the others
    // from the time-out that ended the previous pass. The time-out of pass six sends nothing and
    // reports the failure instead.
    for (size_t send = 1; send <= 6; ++send)
    {
        ASSERT_EQ (requestsReceived(), send);
        ASSERT_TRUE (channel.isTimerRunning (eAckTimeoutTimer));
        EXPECT_EQ (channel.getTimerInterval (eAckTimeoutTimer), 200);

        // A timer that fires before the wait is over on the program's clock waits for the rest.
        clock.advance (199);
        channel.timerCallback (eAckTimeoutTimer);
        kvtest::dispatchPending();
        ASSERT_EQ (requestsReceived(), send);
        EXPECT_EQ (channel.getTimerInterval (eAckTimeoutTimer), 1);

        clock.advance (1);
        channel.timerCallback (eAckTimeoutTimer);
        kvtest::dispatchPending();
    }

    EXPECT_EQ (requestsReceived(), 6u);
    EXPECT_EQ (ackClient.nacks, 1);
    EXPECT_EQ (channel.getQueueSize(), 0);
    EXPECT_FALSE (channel.isTimerRunning (eAckTimeoutTimer));
}

TEST_F (KvChannelTest, TheResendTimerRunsOnTheMessageLoop)
{
    plugInAndOpen();
    // Loses one request, so the queue can empty only through a real timer firing and a second
    // send.
    stompel.replies().dropNext (1);

    ASSERT_TRUE (requestBlock());
    // Replies are drained inside the polled condition because nothing else in the test moves them
    // from the input to the acknowledgement step.
    EXPECT_TRUE (kvtest::runUntil ([this] { deliverReplies(); return channel.getQueueSize() == 0; }, 2000));
    EXPECT_EQ (requestsReceived(), 2u) << "the second send was answered";
}

TEST_F (KvChannelTest, AMessageThatWantsNoAcknowledgementGoesOnceAndLeavesTheQueue)
{
    plugInAndOpen();

    ASSERT_TRUE (sendDisplayText ("Clean"));
    kvtest::dispatchPending();

    EXPECT_EQ (stompel.displayTexts().size(), 1u);
    EXPECT_EQ (channel.getQueueSize(), 0);
    EXPECT_FALSE (channel.isTimerRunning (eAckTimeoutTimer));
}

TEST_F (KvChannelTest, MessagesQueuedWhileTheDeviceIsAwayWaitUntilBothPortsAreOpen)
{
    // Queuing succeeds without a device; only the sending is held back.
    ASSERT_TRUE (sendDisplayText ("Lead"));
    EXPECT_FALSE (channel.okToSend());
    EXPECT_EQ (channel.getQueueSize(), 1);

    channel.close();
    EXPECT_EQ (channel.getQueueSize(), 1) << "closing keeps the queue";

    stompel.plugIn();
    ASSERT_TRUE (channel.open());
    // Opening alone is not relied on to send the waiting text; the periodic refresh is what gets
    // the queue moving here.
    channel.handleTimedRefresh();

    ASSERT_EQ (stompel.displayTexts().size(), 1u);
    EXPECT_EQ (channel.getQueueSize(), 0);
}

TEST_F (KvChannelTest, AnAbsentDeviceIsTriedAgainEvery300Refreshes)
{
    EXPECT_FALSE (channel.open());
    EXPECT_EQ (client.faults, 1) << "a failed open is reported as a fault";

    stompel.plugIn();

    // Makes 299 refreshes, one short of the retry, so the port must still be closed. The next call
    // is the 300th and opens it.
    for (int i = 1; i < 300; ++i)
        channel.handleTimedRefresh();

    EXPECT_FALSE (channel.isOutputOpen());
    channel.handleTimedRefresh();
    EXPECT_TRUE (channel.connectionIsOk());
}

TEST_F (KvChannelTest, WithABootLoaderClientBlocksGoAtOnceAndEveryIncomingMessageGoesToIt)
{
    kvtest::ManualClock clock;
    plugInAndOpen();
    stompel.replies().setSilent (true);
    // This request now blocks the queue. Without a boot-loader client, the write below would have
    // to wait behind it.
    ASSERT_TRUE (requestBlock());

    RecordingAckClient bootloader;
    channel.setBootloaderClient (&bootloader);

    auto write = arrayOf (StompelSysEx::settingWrite());
    ASSERT_TRUE (channel.sendBlockMessage (write, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0));
    EXPECT_EQ (stompel.writes().size(), 1u) << "sent although the request still waits";

    // A control change answers neither queued message, yet the client must receive it, which shows
    // that incoming messages are not filtered first.
    stompel.sendControlChange (66, 127);
    deliverReplies();
    EXPECT_EQ (bootloader.acks.size(), 1u);

    // A time-out empties the queue.
    clock.advance (200);
    channel.timerCallback (eAckTimeoutTimer);
    EXPECT_EQ (channel.getQueueSize(), 0);
}

TEST_F (KvChannelTest, AReplyAcknowledgesOnlyAMessageThatWasSent)
{
    ASSERT_TRUE (requestBlock());    // queued while the device is away
    // The reply carries the expected command, so the refusal can come only from the request never
    // having been sent.
    const auto reply = *DeviceSysEx::message (3, SX_PARAM_RESPONSE, DeviceSysEx::Bytes { 1, 0, 0 });

    EXPECT_FALSE (channel.handleIncomingSysEx (reply));
    EXPECT_EQ (channel.getQueueSize(), 1);
}

TEST_F (KvChannelTest, RefusesABlockWithAByteThatWouldBreakTheFrame)
{
    plugInAndOpen();
    // 0x80 has its top bit set, and data bytes inside a system exclusive message must stay within
    // 0 to 0x7F. The block is refused before queuing, so nothing reaches the device.
    juce::Array<std::uint8_t> bytes { 0x00, 0x7F, 0x7F, 3, 0x43, 0x80 };

    EXPECT_FALSE (channel.sendBlockMessage (bytes, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0));
    EXPECT_EQ (channel.getQueueSize(), 0);
    EXPECT_TRUE (stompel.received().empty());
}

TEST_F (KvChannelTest, ReadsAnIdentityReplyAndAnswersThePendingRequest)
{
    plugInAndOpen();
    stompel.replies().setSilent (true);
    ASSERT_TRUE (channel.requestId (127, nullptr));

    int model = 0, major = 0, minor = 0, hwMajor = 0, hwMinor = 0;
    ASSERT_TRUE (channel.parseIdResponse (stompel.identityReply(), model, major, minor, hwMajor, hwMinor));
    EXPECT_EQ (std::vector<int> ({ model, major, minor, hwMajor, hwMinor }), (std::vector<int> { 3, 1, 13, 1, 0 }));
    // Parsing the reply also clears the pending request: the requested ID returns to -1, meaning
    // none.
    EXPECT_EQ (channel.getRequestedId(), -1);

    EXPECT_FALSE (channel.parseIdResponse (juce::MidiMessage::controllerEvent (1, 7, 0), model, major, minor, hwMajor, hwMinor));

    channel.applicationMajor_ = 1;
    channel.applicationMinor_ = 13;
    EXPECT_EQ (channel.getFirmwareVersionString(), "1.13");
}

TEST_F (KvChannelTest, NamesItsPortsByConnectionType)
{
    EXPECT_EQ (channel.getOutputNameForConnectionType (eConnectionCurrent), "(no connection)");
    EXPECT_EQ (channel.getInputNameForConnectionType (eConnectionNone), "(no connection)");
    EXPECT_EQ (channel.getInputNameForConnectionType (eConnectionReceiver), "Dorvane Kelvarin Kv Control");
    EXPECT_EQ (channel.getAudioPortNameForConnectionType (eConnectionReceiver), "Dorvane Kelvarin Kv Guitar");
    EXPECT_EQ (channel.getAudioPortNameForConnectionType (eConnectionPreferred), "");
    EXPECT_EQ (channel.getOutputNameForConnectionType (eConnectionPreferred), "Stompel Controller");
}

TEST_F (KvChannelTest, SoftBootComesWithBootLoaderVersionX76)
{
    EXPECT_TRUE (channel.softBootSupported_.load()) << "until first asked";
    EXPECT_FALSE (channel.supportsSoftBoot()) << "no boot-loader version yet";

    // Tries both sides of the limit: minor version 75 is refused and 76 accepted. The stored flag
    // must follow the answer each time, including back to true after it was false.
    for (const auto& [minor, supported] : { std::pair { 75, false }, std::pair { 76, true } })
    {
        channel.bootloaderMajor_ = 1;
        channel.bootloaderMinor_ = minor;
        EXPECT_EQ (channel.supportsSoftBoot(), supported) << minor;
        EXPECT_EQ (channel.softBootSupported_.load(), supported);
    }
}

TEST_F (KvChannelTest, DestroyedItTellsNobody)
{
    auto owned = std::make_unique<StompelChannel> (&host, &context, &client);
    owned->setGuitarStatus (&status);
    stompel.plugIn();
    ASSERT_TRUE (owned->open());

    // The counts are taken after open(), whose own reports are expected, so any difference
    // afterwards comes from the destructor.
    const auto events = host.portEvents.size();
    const auto reports = client.outputReports.size() + client.inputReports.size();
    owned.reset();

    EXPECT_EQ (host.portEvents.size(), events);
    EXPECT_EQ (client.outputReports.size() + client.inputReports.size(), reports);
}
