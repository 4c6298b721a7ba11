#include <gtest/gtest.h>

#include <algorithm>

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
        const auto image = wire::syntheticImage (5000);
        rig.stompel().setBootloaderMode (true);
        rig.startRun (image);
        throughDownloadToPrompt (rig, image);

        rig.showPrompt();
        ASSERT_TRUE (rig.fire (FirmwareComm::kStompelPromptWaitMs));

        EXPECT_EQ (rig.client.reports.back(), (Report { eClientStompelConfirmed, eStompelCheckPassed }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_DOUBLE_EQ (rig.client.progressValues.back(), 1.0);
    }
}
