#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "link/IKvAckClient.h"
#include "link/KvMessage.h"
#include "link/KvMidiDeviceSystem.h"
#include "link/SysControlParameterMap.h"
#include "sim/SimPeer.h"
#include "sim/SimReceiver.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/HandOverPump.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"
#include "support/Timers.h"

TEST (CommandChannelLifetime, AChannelThatOutlivesItsGuitarStatusLeavesItAlone)
{
    // The processor core deletes the guitar status before its channels. Its memory is scribbled
    // over here, so that touching it on the way out fails in every build.
    kvsim::SimMidiDevices devices;
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();
    kvtest::RecordingHost host;
    kvtest::RigContext context;

    alignas (GuitarStatus) std::byte storage[sizeof (GuitarStatus)];
    auto* status = new (storage) GuitarStatus (nullptr);
    status->setActiveInstance (true);

    {
        CommandChannel channel (getControlPortNames(), &host, &context);
        channel.setGuitarStatus (status);
        channel.setDisabled (false); // listens to the status's broadcasters
        ASSERT_TRUE (channel.okToSend());

        status->~GuitarStatus();
        std::fill (std::begin (storage), std::end (storage), std::byte { 0xA5 });
    }

    SUCCEED();
}

namespace
{
    struct SlowDeviceSystemCase
    {
        const char* what;
        std::function<void (CommandChannel&)> messageThreadWork;
    };

    const SlowDeviceSystemCase slowDeviceSystemCases[] {
        { "opening", [] (CommandChannel& channel) { channel.open(); } },
        { "checking for removed ports", [] (CommandChannel& channel) { channel.closeIfRemoved(); } },
    };
}

TEST (CommandChannelThreads, AcknowledgementsDoNotWaitWhileTheMessageThreadListsAndOpensDevices)
{
    for (const auto& work : slowDeviceSystemCases)
    {
        kvtest::ManualClock clock;
        kvtest::ReceiverLinkRig rig;
        kvsim::SimReceiver receiver (rig.devices);
        receiver.plugIn();
        ASSERT_TRUE (rig.open());
        receiver.sendActiveSense();
        rig.pump();
        ASSERT_TRUE (rig.status.isEncoderConnected());

        rig.channel.sendHiLoMessage (60, 0x45);
        ASSERT_EQ (rig.channel.getQueueSize(), 1);
        receiver.sendSysControl (60, 0x45); // the echo waits in the input buffer

        // The device system keeps the message thread waiting; meanwhile the block thread takes the echo.
        std::thread blockThread;
        juce::WaitableEvent acknowledged;
        bool acknowledgedMeanwhile = false;

        rig.devices.setAccessHook ([&] {
            if (blockThread.joinable())
                return;

            blockThread = std::thread ([&] { rig.pump(); acknowledged.signal(); });
            acknowledgedMeanwhile = acknowledged.wait (2000);
        });

        // A device came or went, so the work lists the devices anew rather than use the last lists.
        KvMidiDeviceSystem::listsChanged();
        work.messageThreadWork (rig.channel);
        rig.devices.setAccessHook (nullptr);

        ASSERT_TRUE (blockThread.joinable()) << work.what;
        blockThread.join();
        EXPECT_TRUE (acknowledgedMeanwhile) << work.what;
        EXPECT_EQ (rig.channel.getQueueSize(), 0) << work.what;
        EXPECT_TRUE (rig.channel.connectionIsOk()) << work.what;
    }
}

namespace
{
    /** A channel whose receiver has been heard and whose controller is linked. */
    template <typename Receiver = kvsim::SimReceiver>
    struct LinkedChannel
    {
        LinkedChannel()
        {
            receiver.plugIn();
            linked = rig.open() && receiver.sendActiveSense() && rig.pump() > 0 && rig.status.isEncoderConnected();
        }

        kvtest::ManualClock clock;
        kvtest::ReceiverLinkRig rig;
        Receiver receiver { rig.devices };
        bool linked = false;
    };

    /** Asks the channel about its front message for every reply, as the patch transfer's client
        does, and accepts any system-exclusive reply. */
    struct FrontAskingClient : IKvAckClient
    {
        explicit FrontAskingClient (CommandChannel& c) : channel (c) {}

        bool ackMsg (MidiBytes reply) override
        {
            ++asked;
            validAnswers += channel.frontMessageIsValidResponse (reply) ? 1 : 0;
            return reply.isSysEx();
        }

        bool nackMsg (const KvMessage*) override   { return true; }

        CommandChannel& channel;
        int asked = 0, validAnswers = 0;
    };

    std::vector<juce::MidiMessage> writePair (int number, int value)
    {
        return kvsim::pairMessages (kvsim::kSysControlWire, number, value);
    }

    template <typename... Lists>
    std::vector<juce::MidiMessage> concat (const Lists&... lists)
    {
        std::vector<juce::MidiMessage> all;
        (all.insert (all.end(), lists.begin(), lists.end()), ...);
        return all;
    }
}

TEST (CommandChannelThreads, TheAcknowledgementStepTakesNoLockWhileMessagesWait)
{
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    LinkedChannel<> linked;
    ASSERT_TRUE (linked.linked);
    auto& channel = linked.rig.channel;

    FrontAskingClient asking { channel };
    channel.sendHiLoMessage (60, 1);
    juce::Array<std::uint8_t> blockBytes { 0x00, 0x01, 0x02, 0x03, 0x30 };
    ASSERT_TRUE (channel.sendBlockMessage (blockBytes, &asking, 0x30, {}, {}, {}, {}, 0));
    ASSERT_EQ (channel.getQueueSize(), 2);

    const std::vector<juce::MidiMessage> traffic {
        juce::MidiMessage (0xfe), juce::MidiMessage::noteOn (1, 40, juce::uint8 (90)),
        juce::MidiMessage::pitchWheel (2, 9000), juce::MidiMessage::noteOff (1, 40) };
    const auto reply = juce::MidiMessage::createSysExMessage (blockBytes.getRawDataPointer(), blockBytes.size());

    struct Step
    {
        const char* front;
        std::vector<juce::MidiMessage> incoming;
        int queuedAfter;
    };

    // Reports and a wrong value first, then the answer, then more after it while the answered
    // message still waits to be taken out.
    const Step steps[] {
        { "parameter write", concat (traffic, writePair (62, 5), writePair (60, 0), traffic, writePair (60, 1), traffic, writePair (60, 1)), 1 },
        { "block with a client asking about the front", concat (traffic, writePair (60, 1), traffic, std::vector { reply }, traffic), 0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.front);

        // A post from the block thread finds the update pending: the framework's message queue
        // is not this test's.
        channel.triggerAsyncUpdate();
        int locks = -1, acknowledged = 0;

        std::thread blockThread ([&]
        {
            const kvtest::ScopedLockCounter counter;

            if (channel.okToSend())
                for (const auto& message : step.incoming)
                    acknowledged += channel.ackTest (message) ? 1 : 0;

            locks = counter.count();
        });

        blockThread.join();
        EXPECT_EQ (locks, 0);
        EXPECT_EQ (acknowledged, 1);

        kvtest::dispatchPending();
        EXPECT_EQ (channel.getQueueSize(), step.queuedAfter);
    }

    EXPECT_GT (asking.asked, 0);
    EXPECT_EQ (asking.validAnswers, 1) << "the reply alone answers the block";
}

namespace
{
    /** The controller behind the receiver, answering on the block thread: it echoes each
        parameter write, but holds the echo to the first send of every third value back until
        that write has gone again, so the late echo meets the resend. */
    class LateEchoReceiver : public kvsim::SimReceiver
    {
    public:
        using SimReceiver::SimReceiver;

        /** The echoes due now, in order (block thread). */
        std::vector<int> takeEchoes()
        {
            const std::scoped_lock sl (mutex_);
            return std::exchange (due_, {});
        }

        bool holdsAnEcho() const
        {
            const std::scoped_lock sl (mutex_);
            return held_ >= 0;
        }

        int sendsOf (int value) const
        {
            const std::scoped_lock sl (mutex_);
            const auto found = sends_.find (value);
            return found != sends_.end() ? found->second : 0;
        }

        static constexpr int kNumber = 60;

    protected:
        void handleFromProgram (const juce::MidiMessage& message) override
        {
            SimReceiver::handleFromProgram (message);

            if (! message.isControllerOfType (kvsim::kSysControlWire.low))
                return;

            const auto value = message.getControllerValue();
            const std::scoped_lock sl (mutex_);
            const auto sends = ++sends_[value];

            if (value % 3 == 0 && sends == 1)
            {
                held_ = value;
                return;
            }

            if (held_ == value)
            {
                due_.push_back (value);
                held_ = -1;
            }

            due_.push_back (value);
        }

    private:
        mutable std::mutex mutex_;
        std::map<int, int> sends_;
        std::vector<int> due_;
        int held_ = -1;
    };
}

TEST (CommandChannelThreads, EveryWriteIsAcknowledgedOnceAndInOrderWhileLateEchoesMeetResends)
{
    LinkedChannel<LateEchoReceiver> linked;
    ASSERT_TRUE (linked.linked);
    auto& rig = linked.rig;
    auto& receiver = linked.receiver;

    constexpr int kWrites = 48;
    std::vector<int> acknowledgedOnBlock, unansweredOnBlock;   // block thread's until it stops

    rig.onPair = [&] (int number, int value, bool acknowledged)
    {
        if (number == LateEchoReceiver::kNumber)
            (acknowledged ? acknowledgedOnBlock : unansweredOnBlock).push_back (value);
    };

    kvtest::BlockThread block ([&]
    {
        for (auto value : receiver.takeEchoes())
            receiver.sendSysControl (LateEchoReceiver::kNumber, value);

        receiver.sendActiveSense();
        rig.pump();
    });

    int queued = 0;

    const auto done = kvtest::runUntil ([&]
    {
        if (queued < kWrites)
        {
            rig.channel.sendHiLoMessage (LateEchoReceiver::kNumber, queued, nullptr, "written", juce::String (queued));
            ++queued;
        }

        // The front write's echo is held back: its wait runs out now and it goes again.
        if (receiver.holdsAnEcho())
        {
            linked.clock.advance (CommandChannel::kAckTimeoutMs);
            rig.channel.timerCallback (eAckTimeoutTimer);
        }

        return rig.client.followUps.size() == kWrites;
    }, 20000);

    block.stop();
    kvtest::dispatchPending();
    ASSERT_TRUE (done) << rig.client.followUps.size() << " of " << kWrites << " acknowledged";

    juce::StringArray inOrder;
    std::vector<int> values;

    for (int i = 0; i < kWrites; ++i)
    {
        inOrder.add ("written " + juce::String (i));
        values.push_back (i);
    }

    EXPECT_EQ (rig.client.followUps, inOrder);
    EXPECT_EQ (acknowledgedOnBlock, values) << "each echo that answered was taken as the answer once";
    EXPECT_EQ (rig.client.faults, 0);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);

    for (int value = 0; value < kWrites; value += 3)
        EXPECT_EQ (receiver.sendsOf (value), 2) << value;

    // The second echo of a resent write came after its answer and answered nothing.
    EXPECT_EQ (unansweredOnBlock.size(), static_cast<size_t> ((kWrites + 2) / 3));
}

TEST (CommandChannelThreads, AnAnswerFromTheBlockThreadIsTakenOutByWhatWorksTheQueueNext)
{
    enum class Next { update, waitRunsOut, answerCheck };

    struct Case
    {
        const char* next;
        int waitsRunOutBefore;      // sends before the answer: one more than this
        Next takenOutBy;
    };

    const Case cases[] {
        { "the update", 0, Next::update },
        { "the wait's end, due to resend", 0, Next::waitRunsOut },
        { "the wait's end, due to give up", 5, Next::waitRunsOut },
        { "the answer check", 0, Next::answerCheck },
        { "the answer check after a resend", 1, Next::answerCheck },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.next);
        LinkedChannel<> linked;
        ASSERT_TRUE (linked.linked);
        auto& rig = linked.rig;
        auto& channel = rig.channel;

        auto waitRunsOut = [&]
        {
            linked.clock.advance (CommandChannel::kAckTimeoutMs);
            channel.timerCallback (eAckTimeoutTimer);
        };

        auto sends = [&]
        {
            int count = 0;

            for (const auto& message : linked.receiver.received())
                count += message.isControllerOfType (kvsim::kSysControlWire.low) ? 1 : 0;

            return count;
        };

        channel.sendHiLoMessage (60, 1, nullptr, "done", "1", 500);

        for (int i = 0; i < c.waitsRunOutBefore; ++i)
            waitRunsOut();

        ASSERT_EQ (sends(), c.waitsRunOutBefore + 1);

        linked.receiver.sendSysControl (60, 1);
        bool acknowledged = false;
        std::thread blockThread ([&] { rig.onPair = [&] (int, int, bool a) { acknowledged = a; }; rig.pump(); });
        blockThread.join();
        ASSERT_TRUE (acknowledged);
        const auto answeredAt = linked.clock.now();

        switch (c.takenOutBy)
        {
            case Next::update:      kvtest::dispatchPending(); break;
            case Next::waitRunsOut: waitRunsOut(); break;
            case Next::answerCheck: ASSERT_TRUE (kvtest::fireTimer (channel, CommandChannel::eAnswerCheckTimer, CommandChannel::kAnswerCheckMs)); break;
        }

        EXPECT_EQ (sends(), c.waitsRunOutBefore + 1) << "not sent again once answered";
        EXPECT_EQ (channel.getQueueSize(), 0);
        EXPECT_EQ (rig.client.followUps, juce::StringArray ("done 1"));
        EXPECT_EQ (rig.client.faults, 0);
        EXPECT_FALSE (channel.isTimerRunning (eAckTimeoutTimer));

        // Nothing is awaited any more: the answer check stops at its next step at the latest.
        if (channel.isTimerRunning (CommandChannel::eAnswerCheckTimer))
            channel.timerCallback (CommandChannel::eAnswerCheckTimer);

        EXPECT_FALSE (channel.isTimerRunning (CommandChannel::eAnswerCheckTimer));

        // The pause after the answer counts from when it came, not from when it was taken out.
        ASSERT_TRUE (channel.isTimerRunning (eOutputPauseTimer));
        linked.clock.set (answeredAt + 499);
        channel.timerCallback (eOutputPauseTimer);
        EXPECT_TRUE (channel.outputPaused_);
        linked.clock.set (answeredAt + 500);
        channel.timerCallback (eOutputPauseTimer);
        EXPECT_FALSE (channel.outputPaused_);
    }
}

TEST (CommandChannelThreads, AnAcknowledgedSequenceGoesAtThePaceOfItsRoundTripsNotOfTheQueuePump)
{
    // The program's conditions on the real message loop: blocks on their own thread take the
    // answers, and the engine's 20 ms queue pump delivers what they leave; its passes are counted.
    LinkedChannel<kvsim::SimPeer> linked;
    ASSERT_TRUE (linked.linked);
    auto& rig = linked.rig;
    auto& channel = rig.channel;

    int passes = 0;
    kvtest::HandOverPump queuePump ([&] { ++passes; });
    kvtest::BlockThread block ([&] { rig.pump(); });

    constexpr int kWrites = 40;

    for (int i = 0; i < kWrites; ++i)
        channel.sendHiLoMessage (SysControlParameterMap::EDP_VOL1, i, nullptr, "written", juce::String (i));

    EXPECT_EQ (channel.getTimerInterval (CommandChannel::eAnswerCheckTimer), CommandChannel::kAnswerCheckMs);
    const auto passesBefore = passes;

    ASSERT_TRUE (kvtest::runUntil ([&] { return rig.client.followUps.size() == kWrites; }, 20000))
        << rig.client.followUps.size() << " of " << kWrites << " acknowledged";
    const auto passesDuring = passes - passesBefore;
    block.stop();

    // Each answer waiting for the pump would take one pass each.
    EXPECT_LT (passesDuring, kWrites / 2) << passesDuring << " passes of the pump for " << kWrites << " writes";
    EXPECT_EQ (rig.client.faults, 0);
    EXPECT_EQ (linked.receiver.pairsReceived().size(), static_cast<size_t> (kWrites)) << "each went once";
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! channel.isTimerRunning (CommandChannel::eAnswerCheckTimer); }))
        << "nothing is awaited: the check stops";
}

TEST (CommandChannelThreads, AHoldPedalFromTheBlockThreadIsHandedOverAndSentByTheUpdate)
{
    LinkedChannel<> linked;
    ASSERT_TRUE (linked.linked);
    auto& channel = linked.rig.channel;
    channel.sendHiLoMessage (60, 1);   // waits for its echo, as the pedal then does

    const auto pedal = juce::MidiMessage::controllerEvent (1, kvsim::kHoldPedalController, 127);
    int checkLocks = -1, queueLocks = -1, allocations = -1;

    // The update is pending already: the framework's message queue is not this test's.
    channel.triggerAsyncUpdate();

    std::thread blockThread ([&]
    {
        {
            const kvtest::ScopedLockCounter counter;
            channel.connectionIsOk();
            checkLocks = counter.count();
        }

        const kvtest::ScopedLockCounter counter;
        const kvtest::ScopedAllocationCounter allocated;
        channel.queueStandardMessage (pedal);
        queueLocks = counter.count();
        allocations = allocated.count();
    });

    blockThread.join();
    EXPECT_EQ (queueLocks, checkLocks) << "no lock beyond the connection check";
    EXPECT_EQ (allocations, 0);

    kvtest::dispatchPending();
    EXPECT_EQ (channel.getQueueSize(), 2);

    linked.receiver.sendSysControl (60, 1);
    linked.rig.pump();
    kvtest::dispatchPending();

    const auto sent = linked.receiver.received();
    ASSERT_FALSE (sent.empty());
    EXPECT_EQ (kvsim::bytesOf (sent.back()), kvsim::bytesOf (pedal));
}
