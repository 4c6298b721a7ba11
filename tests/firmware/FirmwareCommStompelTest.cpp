#include <gtest/gtest.h>

#include <algorithm>

#include "link/KvHardwareIds.h"
#include "support/FirmwareRig.h"
#include "support/MessageLoop.h"

using kvtest::StompelFirmwareRig;
using Report = kvtest::RecordingFirmwareClient::Report;
namespace wire = kvsim::firmwareWire;

namespace
{
    constexpr size_t kStompelImageSize = 66'884;

    /** The download runs from SX_INIT to SX_END, after which the engine closes the ports and,
        4 s later, asks for the replug prompt. */
    void throughDownloadToPrompt (StompelFirmwareRig& rig, const wire::Bytes& image)
    {
        ASSERT_EQ (rig.engine.getUpdateState(), eStompelEndSent);
        EXPECT_EQ (rig.stompel().bootLoader().stored(), image);
        EXPECT_TRUE (rig.stompel().bootLoader().complete());
        EXPECT_FALSE (rig.channel().connectionIsOk());

        // From the download's 0.8 the pages' own figures climb to 0.9, before the end's 0.92.
        const auto& p = rig.client.progressValues;
        const auto pages = std::find (p.begin(), p.end(), 0.8);
        const auto end = std::find (pages, p.end(), 0.92);
        ASSERT_TRUE (pages != p.end() && end != p.end() && end - pages > 1);
        EXPECT_TRUE (std::is_sorted (pages + 1, end));
        EXPECT_NEAR (end[-1], 0.9, 1e-9);

        ASSERT_TRUE (rig.fire (FirmwareComm::kStompelEndWaitMs));
        EXPECT_EQ (rig.client.prompts, 1);
    }

    /** A foot controller found in its boot loader takes `image`, and the replug prompt shows. */
    void fromItsBootLoaderToThePrompt (StompelFirmwareRig& rig, const wire::Bytes& image)
    {
        rig.stompel().setBootloaderMode (true);
        rig.startRun (image);
        throughDownloadToPrompt (rig, image);
        rig.showPrompt();
    }
}

TEST (FirmwareCommStompel, UpdatesTheFootControllerThroughItsBootLoaderAndCountsTheReplug)
{
    StompelFirmwareRig rig;
    const auto image = wire::syntheticImage (kStompelImageSize);
    rig.stompel().setApplicationVersion (1, 5);
    rig.stompel().setRebootMs (-1);
    rig.stompel().configureBootLoader ([] (kvsim::SimBootLoader& b) { b.setPageSizeCode (6); });

    rig.startRun (image);
    EXPECT_EQ (rig.engine.getWait(), 5000);
    EXPECT_FALSE (rig.channel().isAutoConnectEnabled());
    ASSERT_EQ (rig.engine.getUpdateState(), eStompelResetSent);
    EXPECT_FALSE (rig.stompel().isPlugged());

    // Back in its boot loader when the engine opens the ports again: SX_INIT, then the pages.
    rig.stompel().comeBack();
    ASSERT_TRUE (rig.fire (FirmwareComm::kStompelResetWaitMs));
    EXPECT_EQ (rig.engine.getPageCount(), 66);
    throughDownloadToPrompt (rig, image);

    rig.showPrompt();
    rig.replugAndAskIdentity();

    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
    EXPECT_EQ (rig.client.stepsReported(), (std::vector<int> { 31, 32, 33, 34, 35, 37, 38, 31, 0 }));
    EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientStompelConfirmed, eStompelIdentityRequested }));
    EXPECT_EQ (rig.channel().applicationMinor_.load(), 13);
    EXPECT_FALSE (rig.channel().isInBootloaderMode_.load());
    EXPECT_TRUE (rig.channel().isAutoConnectEnabled());
    EXPECT_EQ (rig.stompel().reboots(), 1);

    const auto log = rig.logLines();
    EXPECT_TRUE (log.contains ("Firmware update: Incoming info. ModelId: 03 swMsj:1 swMin:5 hwMaj:1 hwMin:0\n"));
    EXPECT_TRUE (log.contains ("Firmare update: Identity check."));
    EXPECT_EQ (log[log.size() - 1], "Firmware update: done task.");
}

TEST (FirmwareCommStompel, AFootControllerFoundInItsBootLoaderGetsItsImageAtOnce)
{
    StompelFirmwareRig rig;
    const auto image = wire::syntheticImage (kStompelImageSize);
    rig.stompel().setBootloaderMode (true);

    rig.startRun (image);

    EXPECT_EQ (rig.stompel().reboots(), 0);
    EXPECT_EQ (rig.client.stepsReported(), (std::vector<int> { 31, 34, 35, 37 }));
    throughDownloadToPrompt (rig, image);
}

TEST (FirmwareCommStompel, WhileTheReplugPromptWaitsForTheUserTheReplyCheckRestsAndTheReplugIsStillHeard)
{
    StompelFirmwareRig rig;
    fromItsBootLoaderToThePrompt (rig, wire::syntheticImage (5000));
    ASSERT_TRUE (rig.engine.isCheckingForReplies());

    // The prompt waits up to two minutes for the user: the check's next tick ends it.
    rig.engine.checkForReplies();
    EXPECT_FALSE (rig.engine.isCheckingForReplies());

    rig.replugAndAskIdentity();
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
}

TEST (FirmwareCommStompel, AFootControllerSlowToComeBackIsWaitedForUntilItsChannelSaysSo)
{
    StompelFirmwareRig rig;
    const auto image = wire::syntheticImage (5000);
    rig.stompel().setApplicationVersion (1, 5);
    rig.stompel().setRebootMs (-1);
    rig.startRun (image);

    // Still away when the ports are opened again: the engine waits, whatever the failed opening
    // tells the channel's listeners.
    ASSERT_TRUE (rig.fire (FirmwareComm::kStompelResetWaitMs));
    ASSERT_EQ (rig.engine.getUpdateState(), eStompelWaitingForPort);
    EXPECT_EQ (rig.engine.getTimerInterval(), FirmwareComm::kStompelPortWaitMs);

    // Back: the processor opens the channel, which tells its listeners, and the download runs.
    rig.stompel().comeBack();
    rig.channel().open();
    rig.flush();

    throughDownloadToPrompt (rig, image);
}

TEST (FirmwareCommStompel, EndsWithTheFootControllersErrorWhenNothingAnswers)
{
    // Silent to every identity request: asked again every 4 s; a request counts when the timer
    // runs out and again when it is sent, and the hundredth count ends it.
    {
        StompelFirmwareRig rig;
        rig.stompel().replies().setSilent (true);
        const auto asked = rig.stompel().identityRequests().size();
        rig.startRun (wire::syntheticImage (5000));

        for (int expiry = 0; expiry < 51; ++expiry)
            ASSERT_TRUE (rig.fire (FirmwareComm::kIdentityTimeoutMs)) << expiry;

        // The first goes to all devices, the others to the foot controller; the processor may
        // add one of its own to all devices when its channel's first reconnection comes due.
        const auto requests = rig.stompel().identityRequests();
        EXPECT_EQ (std::count (requests.begin() + static_cast<std::ptrdiff_t> (asked), requests.end(), eSysExStompel), 50);
        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientStompelFailed, eStompelIdentityRequested }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_TRUE (rig.channel().isAutoConnectEnabled());
        EXPECT_FALSE (rig.engine.isTimerRunning());
    }

    // Silent after the replug prompt: the processor had opened the channel, so the check counts
    // as passed, but the task is not counted as done.
    {
        StompelFirmwareRig rig;
        fromItsBootLoaderToThePrompt (rig, wire::syntheticImage (5000));
        ASSERT_TRUE (rig.fire (FirmwareComm::kStompelPromptWaitMs));

        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientStompelConfirmed, eStompelCheckPassed }));
        EXPECT_EQ (rig.client.reports.back(), (Report { eClientIdle, eUpdateIdle }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_DOUBLE_EQ (rig.client.progressValues.end()[-2], 1.0);
    }
}

namespace
{
    /** Fires whatever timer the engine runs, at its interval, until none runs or `maxFires` fired. */
    int runOutTimers (StompelFirmwareRig& rig, int maxFires)
    {
        int fires = 0;

        for (; fires < maxFires && rig.engine.isTimerRunning(); ++fires)
            if (! rig.fire (rig.engine.getTimerInterval()))
                break;

        return fires;
    }

    /** The receiver's traffic on its own port, while the engine also listens to it. */
    void receiverSaysSomething (StompelFirmwareRig& rig)
    {
        auto& receiver = *rig.receiver;
        receiver.send (kvsim::SimPeer::identityReply (eSysExReceiver, receiver.identity()));

        const juce::uint8 other[] { 0x00, 0x7f, 0x7f, 0x00, 0x20, 0x01 };
        receiver.send (juce::MidiMessage::createSysExMessage (other, sizeof (other)));
        rig.flush();
    }

    const StompelFirmwareRig::Options kWithReceiver { .withReceiver = true };
}

TEST (FirmwareCommStompel, AnotherDevicesIdentityWhileTheFootControllerIsAskedIsIgnored)
{
    StompelFirmwareRig rig (kWithReceiver);
    rig.stompel().replies().setSilent (true);
    rig.startRun (wire::syntheticImage (5000));
    ASSERT_EQ (rig.engine.getUpdateState(), eStompelIdentityRequested);

    receiverSaysSomething (rig);
    EXPECT_EQ (rig.engine.getUpdateState(), eStompelIdentityRequested);

    // The step's timer still runs: the foot controller is asked again, answers, and is reset.
    rig.stompel().replies().setSilent (false);
    ASSERT_TRUE (rig.fire (FirmwareComm::kIdentityTimeoutMs));
    EXPECT_EQ (rig.engine.getUpdateState(), eStompelResetSent);
    EXPECT_EQ (rig.stompel().reboots(), 1);
}

TEST (FirmwareCommStompel, TheReplugPromptListensToTheFootControllerAlone)
{
    StompelFirmwareRig rig (kWithReceiver);
    const auto image = wire::syntheticImage (5000);
    rig.stompel().setBootloaderMode (true);
    rig.startRun (image);
    throughDownloadToPrompt (rig, image);
    rig.showPrompt();

    // Neither the receiver's traffic nor the foot controller's boot loader, answering before the
    // cable is replugged, is the answer the prompt waits for.
    receiverSaysSomething (rig);
    rig.channel().requestId (eSysExAllDevices, nullptr);
    rig.flush();
    EXPECT_EQ (rig.engine.getUpdateState(), eStompelPrompted);
    EXPECT_EQ (rig.engine.getTimerInterval(), FirmwareComm::kStompelPromptWaitMs);
    EXPECT_TRUE (rig.client.succeeded.empty());

    rig.replugAndAskIdentity();
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
    EXPECT_FALSE (rig.engine.isBusy());
    EXPECT_TRUE (rig.channel().isAutoConnectEnabled());
}

TEST (FirmwareCommStompel, EveryEndOfTheTaskLeavesTheEngineIdleWithReconnectionOn)
{
    struct Case
    {
        const char* name;
        StompelFirmwareRig::Options options;
        std::function<void (StompelFirmwareRig&)> toTheEnd;
        Report failure;                     // reported before the end
    };

    const auto image = wire::syntheticImage (5000);

    const auto toThePrompt = [image] (StompelFirmwareRig& rig) { fromItsBootLoaderToThePrompt (rig, image); };

    const Case cases[] {
        { "no identity", {}, [] (StompelFirmwareRig& rig)
          {
              rig.stompel().replies().setSilent (true);
              rig.startRun (wire::syntheticImage (5000));
              runOutTimers (rig, 60);
          },
          { eClientStompelFailed, eStompelIdentityRequested } },
        { "SX_INIT never acknowledged", {}, [] (StompelFirmwareRig& rig)
          {
              rig.stompel().setBootloaderMode (true);
              rig.stompel().configureBootLoader ([] (kvsim::SimBootLoader& b) { b.ignoreNextInits (1000); });
              rig.startRun (wire::syntheticImage (5000));
              runOutTimers (rig, 60);
          },
          { eClientStompelFailed, eStompelInitSent } },
        { "silent after the prompt, the processor's channel open", {}, [=] (StompelFirmwareRig& rig)
          {
              toThePrompt (rig);
              ASSERT_TRUE (rig.fire (FirmwareComm::kStompelPromptWaitMs));
          },
          { eClientStompelConfirmed, eStompelCheckPassed } },
        { "silent after the prompt, asked before", { .presentAtStart = false }, [=] (StompelFirmwareRig& rig)
          {
              toThePrompt (rig);
              ASSERT_TRUE (rig.fire (FirmwareComm::kStompelPromptWaitMs));
          },
          { eClientStompelFailed, eStompelCheckFailed } },
        { "something else than an identity after the prompt", {}, [=] (StompelFirmwareRig& rig)
          {
              toThePrompt (rig);
              std::vector<juce::uint8> endAck (kKvManufacturerId.begin(), kKvManufacturerId.end());
              endAck.insert (endAck.end(), { eSysExStompel, SX_END_ACK });
              rig.stompel().send (juce::MidiMessage::createSysExMessage (endAck.data(), static_cast<int> (endAck.size())));
              rig.flush();
          },
          { eClientStompelFailed, eStompelCheckFailed } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StompelFirmwareRig rig (c.options);
        c.toTheEnd (rig);

        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_NE (std::find (rig.client.reports.begin(), rig.client.reports.end(), c.failure), rig.client.reports.end());
        EXPECT_FALSE (rig.engine.isBusy());
        EXPECT_FALSE (rig.engine.isTimerRunning());
        EXPECT_TRUE (rig.channel().isAutoConnectEnabled());
    }
}

TEST (FirmwareCommStompel, SXInitGoesAgainOnEveryTickUntilTheBootLoaderAcknowledgesItOrEightSecondsPass)
{
    // A boot loader that erases its memory before it acknowledges: the first five are lost.
    {
        StompelFirmwareRig rig;
        const auto image = wire::syntheticImage (5000);
        rig.stompel().setBootloaderMode (true);
        rig.stompel().configureBootLoader ([] (kvsim::SimBootLoader& b) { b.ignoreNextInits (5); });
        rig.startRun (image);

        for (int tick = 0; tick < 5; ++tick)
            ASSERT_TRUE (rig.fire (FirmwareComm::kInitTimeoutMs)) << tick;

        EXPECT_EQ (rig.stompel().bootLoader().initsIgnored(), 5);
        EXPECT_EQ (rig.stompel().bootLoader().initsTaken(), 1);
        throughDownloadToPrompt (rig, image);
    }

    // One that never does: 32 in all, one every 250 ms, then the task times out.
    {
        StompelFirmwareRig rig;
        rig.stompel().setBootloaderMode (true);
        rig.stompel().configureBootLoader ([] (kvsim::SimBootLoader& b) { b.ignoreNextInits (1000); });
        rig.startRun (wire::syntheticImage (5000));

        for (int tick = 0; tick < 32; ++tick)
            ASSERT_TRUE (rig.fire (FirmwareComm::kInitTimeoutMs)) << tick;

        EXPECT_EQ (rig.stompel().bootLoader().initsIgnored(), 32);
        EXPECT_FALSE (rig.engine.isTimerRunning());
        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientStompelFailed, eStompelInitSent }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
    }
}

TEST (FirmwareCommStompel, TheWaitForTheReplugEndsAsAFailureAfterTwoMinutes)
{
    // The processor's own opening failed and the engine's first request could not go out; the
    // processor's request found the boot loader. After the prompt the foot controller is gone.
    StompelFirmwareRig rig ({ .presentAtStart = false });
    const auto image = wire::syntheticImage (5000);
    rig.stompel().setBootloaderMode (true);
    rig.channel().close();
    rig.startRun (image);
    ASSERT_EQ (rig.engine.getUpdateState(), eStompelIdentityRequested);

    rig.channel().open();
    rig.channel().requestId (eSysExAllDevices, nullptr);
    rig.flush();
    throughDownloadToPrompt (rig, image);
    rig.showPrompt();
    rig.stompel().unplug();
    rig.channel().checkForPortChanges();

    const auto fires = runOutTimers (rig, 100);
    EXPECT_LE (fires * FirmwareComm::kStompelPromptWaitMs, 2 * 60 * 1000);
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
    EXPECT_NE (std::find (rig.client.reports.begin(), rig.client.reports.end(), Report { eClientStompelFailed, eStompelCheckFailed }),
               rig.client.reports.end());
    EXPECT_FALSE (rig.engine.isBusy());
    EXPECT_TRUE (rig.channel().isAutoConnectEnabled());
}
