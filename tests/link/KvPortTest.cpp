/*
 * Exercises the shared port code through a small concrete link that plays to a simulated receiver.
 * The link and its client write into one common string list, so the order of calls across the two
 * objects can be compared as a single sequence. Messages wait in the link's queue and go out from
 * the asynchronous update, so a test has to run the message loop before it looks at what the
 * receiver got. Checks on the queue itself come before that, while the message is still there.
 */
#include <gtest/gtest.h>

#include "link/IKvChannelClient.h"
#include "link/KvHardwareIds.h"
#include "link/KvMessage.h"
#include "link/KvPort.h"
#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/RecordingHost.h"

namespace
{
    /** The least of a link: one output, a queue that sends its front message on the asynchronous
        update and drops it when no acknowledgement is wanted. */
    class TestLink : public KvPort
    {
    public:
        TestLink (NotificationHost* host, IKvChannelClient* client, juce::StringArray* trace)
            : KvPort (host, nullptr, client), out_ (kvsim::kOriginalControlPort, host), trace_ (trace)
        {
        }

        // Callbacks are stopped here because the queue, the output and these overrides are already
        // gone when the base destructor runs.
        ~TestLink() override { stopCallbacks(); }

        void checkForPortChanges() override { out_.closeRemovedDevice(); }

        bool open() override
        {
            note ("open");
            // The pointer refers to the member out_ and owns nothing. It stays null when opening
            // fails, and handleAsyncUpdate relies on that.
            currentControlPort_ = out_.open() ? &out_ : nullptr;
            return currentControlPort_ != nullptr;
        }

        void close() override
        {
            note ("close");
            out_.close();
            currentControlPort_ = nullptr;
        }

        bool sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                               const juce::String& command, const juce::String& argument,
                               const juce::String& failCommand, const juce::String& failArgument,
                               int pauseAfterAckMs) override
        {
            // release() hands the message to the owning array, which deletes it on remove or
            // clear.
            queue_.add (KvSysexMessage::fromBlock (bytes, ackClient, ackCommandByte, command, argument,
                                                   failCommand, failArgument, pauseAfterAckMs).release());
            // Triggers that come before the loop delivers them merge into one update, and one
            // update sends at most one message.
            triggerAsyncUpdate();
            return true;
        }

        void resetQueue() override { queue_.clear(); }

        void handleAsyncUpdate() override
        {
            // With no open port the message stays queued rather than being lost.
            if (queue_.isEmpty() || currentControlPort_ == nullptr)
                return;

            queue_[0]->sendMessage (currentControlPort_->getOutput());

            // A message that wants an acknowledgement stays at the front and would be sent again
            // by the next update.
            if (! queue_[0]->getAckNeeded())
                queue_.remove (0);
        }

        void changeListenerCallback (juce::ChangeBroadcaster*) override {}

        juce::OwnedArray<KvMessage> queue_;

    private:
        void note (const char* what)
        {
            // The trace is optional: the test of the reserved names passes null.
            if (trace_ != nullptr)
                trace_->add (what);
        }

        KvMidiOut out_;
        juce::StringArray* trace_;
    };

    class TracingClient : public IKvChannelClient, public juce::ChangeListener
    {
    public:
        explicit TracingClient (juce::StringArray& trace) : trace_ (trace) {}

        void handleKvChannelMidiOutputStatusChange (bool) override   {}
        void handleKvChannelMidiInputStatusChange (bool) override    {}
        void flagKvChannelFault (KvMessage*) override                {}
        void handleKvChannelDeviceRemoved() override                 { trace_.add ("client: removed"); }
        void handleKvChannelDeviceAdded() override                   { trace_.add ("client: added"); }
        void changeListenerCallback (juce::ChangeBroadcaster*) override { trace_.add ("changed"); }

    private:
        juce::StringArray& trace_;
    };

    // Members are destroyed in reverse order, so the link goes first, while the client, trace and
    // host it points to still exist.
    struct KvPortFixture : public ::testing::Test
    {
        kvsim::SimMidiDevices devices;
        kvsim::SimReceiver receiver { devices };
        kvtest::RecordingHost host;
        juce::StringArray trace;
        TracingClient client { trace };
        TestLink link { &host, &client, &trace };
    };
}

TEST_F (KvPortFixture, ResetToBootloaderDeletesTheQueueAndSendsOneUnacknowledgedRequest)
{
    receiver.plugIn();
    ASSERT_TRUE (link.open());

    // Added straight to the array, these two trigger no update, so they are still waiting when the
    // bootloader request is made.
    link.queue_.add (SysControlMessage::create (60, 1).release());
    link.queue_.add (SysControlMessage::create (61, 2).release());

    link.setBootloaderMode (3);

    // The argument 3 returns as the fifth byte, after the three manufacturer bytes. 0xF0 and 0xF7
    // open and close a MIDI system exclusive message.
    const kvsim::Bytes expected { 0xF0, kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2], 0x03, 0x52, 0xF7 };

    // One entry means that both earlier messages were deleted, not sent ahead of the request. The
    // pointer taken next is valid only until the loop runs, because sending removes the message.
    ASSERT_EQ (link.queue_.size(), 1);
    auto* request = link.queue_[0];
    EXPECT_EQ (kvsim::bytesOf (request->midiMessage_), expected);
    EXPECT_FALSE (request->getAckNeeded());
    EXPECT_EQ (request->ackClient_, nullptr);
    EXPECT_TRUE (request->followUps_.command_.isEmpty() && request->followUps_.failCommand_.isEmpty());
    EXPECT_EQ (request->pauseAfterAckMs_, 0);

    ASSERT_TRUE (kvtest::runUntil ([&] { return link.queue_.isEmpty(); }));
    const auto received = receiver.received();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (kvsim::bytesOf (received[0]), expected);
}

TEST_F (KvPortFixture, DeviceAddedAndRemovedTellTheClientThenBroadcast)
{
    link.broadcaster_.addChangeListener (&client);

    link.deviceAdded();
    ASSERT_TRUE (kvtest::runUntil ([&] { return trace.contains ("changed"); }));
    EXPECT_EQ (trace, juce::StringArray ({ "client: added", "changed" }));

    // Without this the old "changed" entry would end the next wait at once.
    trace.clear();
    link.deviceRemoved();
    ASSERT_TRUE (kvtest::runUntil ([&] { return trace.contains ("changed"); }));
    // A removal also closes and reopens the link, after the client is told and before the
    // listeners hear of it.
    EXPECT_EQ (trace, juce::StringArray ({ "client: removed", "close", "open", "changed" }));

    link.broadcaster_.removeChangeListener (&client);
}

TEST (KvPort, ReservedNamesAreTheProductsOwnSeventeenPorts)
{
    kvtest::RecordingHost host;
    TestLink link (&host, nullptr, nullptr);
    const auto reserved = link.getReservedMIDI();

    // The checks below account for the whole list: six control names twice each and five guitar
    // names once, 12 + 5 = 17.
    EXPECT_EQ (reserved.size(), 17);
    EXPECT_FALSE (reserved.contains ("Kelvarin Duro Kv Control"));

    for (auto control : { "Dorvane Kelvarin Kv Control", "Kelvarin Zevir Kv Control", "Kelvarin USB Kv Control",
                          "Dorvane Nodix Kv Control", "Stompel Kv Control", "Stompel Controller" })
    {
        // indexOf gives the first match, or -1 when there is none, so the duplicate is expected
        // directly behind it.
        const int first = reserved.indexOf (control);
        ASSERT_GE (first, 0) << control;
        EXPECT_EQ (reserved[first + 1], control);
    }

    for (auto guitar : { "Dorvane Kelvarin Kv Guitar", "Kelvarin Zevir Kv Guitar", "Kelvarin USB Kv Guitar",
                         "Dorvane Nodix Kv Guitar", "Stompel Kv Guitar" })
        EXPECT_TRUE (reserved.contains (guitar)) << guitar;
}
