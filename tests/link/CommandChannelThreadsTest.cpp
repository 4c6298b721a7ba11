#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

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

        work.messageThreadWork (rig.channel);
        rig.devices.setAccessHook (nullptr);

        ASSERT_TRUE (blockThread.joinable()) << work.what;
        blockThread.join();
        EXPECT_TRUE (acknowledgedMeanwhile) << work.what;
        EXPECT_EQ (rig.channel.getQueueSize(), 0) << work.what;
        EXPECT_TRUE (rig.channel.connectionIsOk()) << work.what;
    }
}
