#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "link/SysControlParameterMap.h"
#include "support/BlockThread.h"
#include "support/FirmwareRig.h"
#include "support/HandOverPump.h"
#include "support/LeakCheck.h"
#include "support/MessageLoop.h"

using kvtest::FirmwareRig;
using Report = kvtest::RecordingFirmwareClient::Report;
namespace wire = kvsim::firmwareWire;

namespace
{
    /** The device settles after its reset, the engine closes the ports, the device is back from
        its reboot, the engine reopens the ports and, after the connection change, asks the boot
        loader who it is. */
    void throughResetIntoBootLoader (FirmwareRig& rig, int rebootWaitMs)
    {
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateApplicationAnswered);
        EXPECT_FALSE (rig.peer.isPlugged());
        ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
        EXPECT_FALSE (rig.link.channel.connectionIsOk());

        rig.peer.comeBack();
        ASSERT_TRUE (rig.fire (rebootWaitMs));
        EXPECT_TRUE (rig.link.channel.connectionIsOk());
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateConnectionChanged);
        ASSERT_TRUE (rig.fire (FirmwareComm::kConnectionSettleMs));
    }

    /** The device is back in its application firmware: the engine reopens the ports, waits for
        the connection change and checks the device's identity. */
    void throughRebootIntoApplication (FirmwareRig& rig, int rebootWaitMs)
    {
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateRebooting);
        rig.peer.comeBack();
        ASSERT_TRUE (rig.fire (rebootWaitMs));
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateFinalConnectionChanged);

        rig.hear();
        ASSERT_TRUE (rig.fire (FirmwareComm::kConnectionSettleMs));
    }

    const std::vector<int> kReceiverSteps { 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 0 };

    int dataPagesSent (const kvsim::SimReceiver& receiver, int page = -1)
    {
        int count = 0;

        for (auto& m : receiver.received())
            if (m.isSysEx() && m.getSysExDataSize() > 4 && (m.getSysExData()[4] & 0xfe) == SX_DATA_0
                && (page < 0 || (m.getSysExData()[4] & 1) == (page & 1)))
                ++count;

        return count;
    }
}

TEST (FirmwareComm, DownloadsEachReceiverGenerationsImagePageByPageThroughItsRebootsToTheEnd)
{
    struct Case
    {
        kvsim::RigProfile profile;
        size_t imageSize;
        int pageSizeCode, pages, waitMs, rebootWaitMs;
    };

    for (const auto& c : { Case { kvsim::RigProfile::firstGeneration(), 11'052, 3, 87, 5000, 2 * 5000 },
                           Case { kvsim::RigProfile::zevirGeneration(), 17'904, 5, 35, 4500, 4500 },
                           Case { kvsim::RigProfile::usbGeneration(), 7'023, 4, 55, 4500, 4500 } })
    {
        SCOPED_TRACE (c.profile.controlPort);
        FirmwareRig rig (c.profile);
        const auto image = wire::syntheticImage (c.imageSize);
        auto before = c.profile.receiver;
        before.softwareMajor -= 1;
        rig.peer.setIdentity (before);
        rig.peer.setRebootMs (-1);
        rig.peer.configureBootLoader (0, [&] (kvsim::SimBootLoader& b) { b.setPageSizeCode (c.pageSizeCode); });

        rig.startRun ({ { eSysExReceiver, image } });
        EXPECT_EQ (rig.engine.getModel(), c.profile.receiver.modelId);
        EXPECT_EQ (rig.engine.getWait(), c.waitMs);
        EXPECT_EQ (rig.engine.getReceiverVersions(), (std::array<int, 4> { before.softwareMajor, before.softwareMinor, 1, 0 }));
        throughResetIntoBootLoader (rig, c.waitMs);

        // The whole image went page by page to the boot loader, which acknowledged the end.
        EXPECT_EQ (rig.engine.getPageCount(), c.pages);
        EXPECT_EQ (rig.peer.bootLoader (0).stored(), image);
        EXPECT_EQ (dataPagesSent (rig.peer), c.pages);
        EXPECT_EQ (rig.peer.reboots(), 2);

        // The first generation settles after its SX_END_ACK, the later ones after SX_END, before
        // their long end message is taken.
        ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));

        throughRebootIntoApplication (rig, c.rebootWaitMs);

        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
        EXPECT_EQ (rig.engine.getClient(), nullptr);
        EXPECT_FALSE (rig.engine.isBusy());
        EXPECT_EQ (rig.client.stepsReported(), kReceiverSteps);
        EXPECT_EQ (rig.engine.getReceiverVersions(), (std::array<int, 4> { c.profile.receiver.softwareMajor, c.profile.receiver.softwareMinor, 1, 0 }));

        // Progress rises from the first step to the whole run, with a figure per page.
        ASSERT_FALSE (rig.client.progressValues.empty());
        EXPECT_DOUBLE_EQ (rig.client.progressValues.front(), 0.02);
        EXPECT_DOUBLE_EQ (rig.client.progressValues.back(), 1.0);
        EXPECT_TRUE (rig.client.progressNeverFalls());
        EXPECT_GE (rig.client.progressValues.size(), static_cast<size_t> (c.pages));

        EXPECT_EQ (rig.screenSaverSwitches, std::vector<bool> { false });
        const auto log = rig.logLines();
        EXPECT_TRUE (log.contains ("Firmware update: 1 of 1"));
        EXPECT_TRUE (log.contains (juce::String::formatted ("Firmware update: Start. ModelId: %d, BootModelId: %d",
                                                            c.profile.receiver.modelId, c.profile.receiver.modelId + 0x40)));
        EXPECT_TRUE (log.contains (juce::String::formatted ("Firmare update: Download. size: %d, numPages: %d",
                                                            static_cast<int> (c.imageSize), c.pages)));
        EXPECT_TRUE (log.contains ("Firmare update: Download done. Requesting END."));
        EXPECT_EQ (log[log.size() - 1], "Firmware update: done task.");
    }
}

TEST (FirmwareComm, DownloadsALaterControllersImageThroughTheReceiversBootLoader)
{
    FirmwareRig rig (kvsim::RigProfile::zevirGeneration());
    const auto image = wire::syntheticImage (33'136);
    rig.peer.setRebootMs (-1);
    rig.peer.controller().setIdentity ({ eModelLaterGenerationController, 1, 50, 1, 0 });

    // No identity request: the receiver is reset at once, and its boot loader relays to device 1.
    rig.startRun ({ { eSysExController, image } });
    EXPECT_EQ (rig.engine.getModel(), eModelLaterGenerationController);
    EXPECT_EQ (rig.engine.getBootModel(), eModelZevirReceiverBootLoader);
    throughResetIntoBootLoader (rig, 4500);

    EXPECT_EQ (rig.peer.bootLoader (1).stored(), image);
    EXPECT_FALSE (rig.peer.bootLoader (0).announcedLength().has_value());

    // SX_END to the controller, then to the receiver: the controller's acknowledgement counts.
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    throughRebootIntoApplication (rig, 2 * 4500);

    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
    EXPECT_EQ (rig.client.stepsReported(), (std::vector<int> { 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 0 }));
    EXPECT_EQ (rig.peer.controller().identity().softwareMinor, 62);

    // What the controller says after its update is kept: the update is judged by it.
    EXPECT_EQ (rig.engine.getControllerVersions()[1], 62);
}

TEST (FirmwareComm, GivesTheFirstGenerationControllerItsImageInOneMessage)
{
    for (const bool answersVersionQuery : { true, false })
    {
        SCOPED_TRACE (answersVersionQuery ? "answers the version query" : "does not answer the version query");
        FirmwareRig rig;
        const auto image = wire::syntheticImage (49'696);
        rig.peer.controller().setIdentity ({ eModelFirstGenerationController, 2, 70, 1, 0 });

        if (! answersVersionQuery)
            rig.peer.dropNextReplies (1);

        rig.startRun ({ { eSysExController, image } });

        if (! answersVersionQuery)
        {
            ASSERT_EQ (rig.engine.getUpdateState(), eUpdateVersionQuery);
            ASSERT_TRUE (rig.fire (FirmwareComm::kVersionQueryTimeoutMs));
        }

        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateRebootCommandSent);
        EXPECT_EQ (rig.peer.lastWritten (SysControlParameterMap::TRIGGER_REBOOT), 85);
        EXPECT_FALSE (rig.peer.controller().isPresent());

        ASSERT_TRUE (rig.fire (FirmwareComm::kFirstGenerationRebootMs));
        ASSERT_TRUE (rig.fire (FirmwareComm::kEnterBootloaderMs));
        EXPECT_EQ (rig.peer.bootLoader (1).stored(), image);

        ASSERT_TRUE (rig.fire (FirmwareComm::kImageSentMs));
        EXPECT_FALSE (rig.link.channel.connectionIsOk());
        ASSERT_TRUE (rig.fire (FirmwareComm::kImagePortsMs));
        rig.hear();
        ASSERT_TRUE (rig.fire (FirmwareComm::kImagePortsMs));

        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
        EXPECT_EQ (rig.engine.getControllerVersions(), (std::array<int, 4> { 2, 82, 1, 0 }));
        EXPECT_EQ (rig.link.status.txVersionNumber.getValue(), 282);

        std::vector<int> steps { 19, 20, 21, 22, 23, 24, 25, 0 };
        EXPECT_EQ (rig.client.stepsReported(), steps);

        const auto noAnswer = std::find (rig.client.reports.begin(), rig.client.reports.end(),
                                         Report { eClientNoVersionAnswer, eUpdateVersionQuery });
        EXPECT_EQ (noAnswer != rig.client.reports.end(), ! answersVersionQuery);
        EXPECT_TRUE (rig.logLines().contains ("Firmware update: check present Controller update"));
    }
}

TEST (FirmwareComm, ARefusedPageIsSentAgainWhenItsTimerRunsOut)
{
    FirmwareRig rig;
    const auto image = wire::syntheticImage (1000);     // eight pages of 128, the last of 104 bytes
    rig.peer.startInBootLoader();
    rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.refuseNextPages (2); });

    // Found in its boot loader: SX_INIT at once, without a reset.
    rig.startRun ({ { eSysExReceiver, image } });
    EXPECT_EQ (rig.peer.reboots(), 0);
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateDownloading);
    EXPECT_EQ (rig.engine.getCurrentPage(), 0);

    ASSERT_TRUE (rig.fire (FirmwareComm::kPageTimeoutMs));
    EXPECT_EQ (rig.engine.getCurrentPage(), 0);
    ASSERT_TRUE (rig.fire (FirmwareComm::kPageTimeoutMs));

    EXPECT_EQ (rig.engine.getUpdateState(), eUpdateEndSent);
    EXPECT_EQ (rig.peer.bootLoader (0).stored(), image);
    EXPECT_EQ (rig.peer.bootLoader (0).pagesRefused(), 2);
    EXPECT_EQ (dataPagesSent (rig.peer), 8 + 2);

    // Each refusal asks for page 0 again (DATA_0); its acceptance asks for page 1 (DATA_1).
    const auto log = rig.logLines();
    EXPECT_TRUE (log.contains ("Firmware update: Resending page: 0"));
    EXPECT_TRUE (log.contains ("Firmare update: Download next block. Page: 1 DATA_0"));
    EXPECT_TRUE (log.contains ("Firmare update: Download next block. Page: 1 DATA_1"));
}

TEST (FirmwareComm, ABootLoaderThatFallsSilentEndsTheRunWithTheReceiversTimeOut)
{
    struct Case
    {
        const char* name;
        std::function<void (FirmwareRig&)> silence;
        UpdateState step;
        int intervalMs, expiries, pagesSent;
    };

    const auto hang = [] (int messagesAnswered) {
        return [messagesAnswered] (FirmwareRig& rig) {
            rig.peer.configureBootLoader (0, [=] (kvsim::SimBootLoader& b) { b.hangAfter (messagesAnswered); });
        };
    };

    const Case cases[] {
        { "before its identity", [] (FirmwareRig& rig) { rig.peer.setSilent (true); }, eUpdateIdentityRequested, 30000, 1, 0 },
        { "after SX_INIT", hang (0), eUpdateInitSent, 250, 1, 0 },
        // The fourth page goes out once and is sent again 100 times.
        { "after three pages", hang (4), eUpdateDownloading, 800, 101, 3 + 101 },
        // The 100th acknowledgement that asks for the same page again ends it before that.
        { "refusing every page", [] (FirmwareRig& rig) {
              rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.refuseNextPages (1000); }); },
          eUpdateDownloading, 800, 99, 100 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FirmwareRig rig;
        const auto image = wire::syntheticImage (2000);
        rig.peer.startInBootLoader();
        c.silence (rig);

        // The controller's task would follow; the time-out ends the run instead.
        rig.startRun ({ { eSysExReceiver, image }, { eSysExController, image } });

        for (int i = 0; i < c.expiries; ++i)
            ASSERT_TRUE (rig.fire (c.intervalMs)) << "expiry " << i;

        EXPECT_EQ (dataPagesSent (rig.peer), c.pagesSent);
        ASSERT_GE (rig.client.reports.size(), 2u);
        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientReceiverTimedOut, c.step }));
        EXPECT_EQ (rig.client.reports.back(), (Report { eClientIdle, eUpdateIdle }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_EQ (rig.engine.getClient(), nullptr);
        EXPECT_FALSE (rig.engine.isBusy());
        EXPECT_FALSE (rig.engine.isTimerRunning());

        const auto log = rig.logLines();
        EXPECT_TRUE (log.contains (juce::String::formatted ("Firmware update: Timeout. State:  %d", c.step)));
        EXPECT_FALSE (log.contains ("Firmware update: 2 of 2"));
    }
}

TEST (FirmwareComm, WithoutAPageSizeTheTaskEndsWithAnErrorInsteadOfDividingByZero)
{
    // A code the page-size table does not know.
    {
        FirmwareRig rig;
        rig.peer.startInBootLoader();
        rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.setPageSizeCode (9); });
        rig.startRun ({ { eSysExReceiver, wire::syntheticImage (500) } });

        EXPECT_EQ (rig.engine.getPageSize(), -1);
        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientReceiverTimedOut, eUpdateInitSent }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_EQ (dataPagesSent (rig.peer), 0);
    }

    // A receiver that shows its boot loader by something else than its identity, before any
    // SX_INIT_ACK gave a page size.
    {
        FirmwareRig rig;
        rig.peer.setSilent (true);
        rig.startRun ({ { eSysExReceiver, wire::syntheticImage (500) } });
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateIdentityRequested);

        const juce::uint8 other[] { 0x00, 0x7f, 0x7f, 0x00, 0x20, 0x01 };
        rig.peer.send (juce::MidiMessage::createSysExMessage (other, sizeof (other)));
        rig.flush();

        EXPECT_EQ (rig.engine.getPageSize(), 0);
        EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientReceiverTimedOut, eUpdateDownloading }));
        EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
        EXPECT_TRUE (rig.logLines().contains ("Firmware update: Incoming info. Receiver in bootloader. "));
        EXPECT_EQ (dataPagesSent (rig.peer), 0);
    }
}

namespace
{
    /** A later controller's task on a silent rig, through its reset, up to the time-out of the
        boot loader's identity request, which is handed to the client (the re-pairing alert). */
    void toTheFirstControllerTimeOut (FirmwareRig& rig)
    {
        rig.peer.setSilent (true);
        rig.startRun ({ { eSysExController, wire::syntheticImage (500) } });

        ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
        ASSERT_TRUE (rig.waitForReceiver());
        ASSERT_TRUE (rig.fire (4500));
        ASSERT_TRUE (rig.fire (FirmwareComm::kConnectionSettleMs));
        ASSERT_TRUE (rig.fire (FirmwareComm::kReceiverIdentityTimeoutMs));
    }
}

TEST (FirmwareComm, TheFirstThreeControllerTimeOutsAreHandedToTheClientAndTheFourthEndsTheTask)
{
    FirmwareRig rig (kvsim::RigProfile::zevirGeneration());
    ASSERT_NO_FATAL_FAILURE (toTheFirstControllerTimeOut (rig));
    EXPECT_EQ (rig.client.handedOver, std::vector<UpdateState> { eUpdateControllerRetry });

    // What the state machine does after the re-pairing dialog: ask the controller again.
    for (int retry = 1; retry <= 3; ++retry)
    {
        EXPECT_EQ (rig.engine.getUpdateState(), eUpdateControllerRetry);
        rig.engine.setUpdateState (eUpdateFinalIdentityRepeated, eClientFinalIdentity, 0.98);
        rig.engine.requestId (eSysExController);
        ASSERT_TRUE (rig.fire (FirmwareComm::kIdentityTimeoutMs));
    }

    EXPECT_EQ (rig.client.handedOver, std::vector<UpdateState> (3, eUpdateControllerRetry));
    EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientControllerTimedOut, eUpdateFinalIdentityRepeated }));
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
}

TEST (FirmwareComm, AfterTheReceiversTaskTheControllersStartsByItselfAndTheRunCountsBoth)
{
    FirmwareRig rig (kvsim::RigProfile::zevirGeneration());
    rig.peer.setRebootMs (-1);
    rig.peer.setIdentity ({ eModelZevirReceiver, 1, 10, 1, 0 });
    rig.peer.controller().setIdentity ({ eModelLaterGenerationController, 1, 50, 1, 0 });
    const auto receiverImage = wire::syntheticImage (17'904, 1);
    const auto controllerImage = wire::syntheticImage (33'136, 2);

    rig.startRun ({ { eSysExReceiver, receiverImage }, { eSysExController, controllerImage } });
    throughResetIntoBootLoader (rig, 4500);
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    throughRebootIntoApplication (rig, 4500);

    // The receiver's identity check ended its task; the controller's began at once.
    EXPECT_EQ (rig.peer.identity().softwareMinor, 13);
    EXPECT_EQ (rig.engine.getCurrentTask(), 1);
    EXPECT_EQ (rig.engine.getTasksDone(), 1);
    EXPECT_TRUE (rig.client.succeeded.empty());

    throughResetIntoBootLoader (rig, 4500);
    EXPECT_EQ (rig.peer.bootLoader (1).stored(), controllerImage);
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    throughRebootIntoApplication (rig, 2 * 4500);

    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 2 });
    EXPECT_EQ (rig.peer.controller().identity().softwareMinor, 62);

    // What the controller says after its update is kept: the update is judged by it.
    EXPECT_EQ (rig.engine.getControllerVersions()[1], 62);
    EXPECT_DOUBLE_EQ (rig.client.progressValues.back(), 1.0);
    EXPECT_TRUE (rig.client.progressNeverFalls());
}

TEST (FirmwareComm, RepliesFromTheBlockThreadAreTakenOnTheMessageThreadWhileThePageTimerRunsForReal)
{
    FirmwareRig rig;
    const auto image = wire::syntheticImage (3000);
    rig.peer.startInBootLoader();
    rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.refuseNextPages (1); });

    kvtest::BlockThread blockThread ([&] { rig.link.pump(); });
    kvtest::HandOverPump queuePump;

    rig.startRun ({ { eSysExReceiver, image } }, false);
    const auto ended = kvtest::runUntil ([&] { return rig.engine.getUpdateState() == eUpdateEndSent; }, 5000);

    blockThread.stop();

    ASSERT_TRUE (ended);
    EXPECT_EQ (rig.peer.bootLoader (0).stored(), image);
    EXPECT_TRUE (rig.logLines().contains ("Firmware update: Resending page: 0"));
}

TEST (FirmwareComm, WhileARunWaitsForRepliesItTakesTheBlockThreadsEveryMillisecondWithoutTheQueuePump)
{
    FirmwareRig rig;
    const auto image = wire::syntheticImage (3000);
    rig.peer.startInBootLoader();

    // The block thread queues the replies and no queue pump runs: only the engine's own check
    // hands them to the steps, on the real loop.
    kvtest::BlockThread blockThread ([&] { rig.link.pump(); });
    rig.startRun ({ { eSysExReceiver, image } }, false);
    EXPECT_TRUE (rig.engine.isCheckingForReplies());
    EXPECT_EQ (rig.engine.getReplyCheckIntervalMs(), FirmwareComm::kReplyCheckMs);

    // Up to the end's acknowledgement, after which the device settles: its replies then wait for
    // the step's timer, and the check stops.
    const auto settling = kvtest::runUntil ([&]
    {
        return rig.engine.getUpdateState() == eUpdateEndSent && ! rig.engine.isCheckingForReplies();
    }, 10000);

    blockThread.stop();

    ASSERT_TRUE (settling);
    EXPECT_EQ (rig.peer.bootLoader (0).stored(), image);
    EXPECT_EQ (rig.engine.getTimerInterval(), FirmwareComm::kSettleMs);
}

TEST (FirmwareComm, WhileTheRePairingAlertWaitsForTheUserTheReplyCheckRestsUntilTheControllerIsAskedAgain)
{
    FirmwareRig rig (kvsim::RigProfile::zevirGeneration());
    ASSERT_NO_FATAL_FAILURE (toTheFirstControllerTimeOut (rig));
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateControllerRetry);

    // The alert waits for as long as the user takes: the check's next tick ends it (the loop may
    // have made that tick already).
    rig.engine.checkForReplies();
    EXPECT_FALSE (rig.engine.isCheckingForReplies());

    // What the state machine does on "Try again": the controller is asked, and its answer looked
    // for every millisecond again.
    rig.engine.setUpdateState (eUpdateFinalIdentityRepeated, eClientFinalIdentity, 0.98);
    rig.engine.requestId (eSysExController);
    EXPECT_TRUE (rig.engine.isCheckingForReplies());
}

TEST (FirmwareComm, RepliesAreHandledInTheOrderTheyCameWhenAudioMovesFromTheSilentPumpToADevice)
{
    FirmwareRig rig;
    rig.peer.startInBootLoader();
    rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.hangAfter (1); });
    rig.startRun ({ { eSysExReceiver, wire::syntheticImage (1000) } });
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateDownloading);
    ASSERT_EQ (rig.engine.getCurrentPage(), 0);

    // The boot loader answered SX_INIT and hangs: its page acknowledgements are the test's. Page
    // 0's arrives while no audio device runs, and the message thread processes the blocks; page
    // 1's once a device's thread does. Neither is handled yet.
    const auto loader = rig.peer.bootLoader (0);
    ASSERT_TRUE (rig.peer.send (loader.pageAck (1)));
    rig.link.pump();
    ASSERT_TRUE (rig.peer.send (loader.pageAck (0)));
    std::thread ([&] { rig.link.pump(); }).join();

    rig.engine.takeRepliesNow();

    // In the other order page 1's would read as page 0 asked for again.
    EXPECT_EQ (rig.engine.getCurrentPage(), 2);
    const auto log = rig.logLines();
    const auto first = log.indexOf ("Firmare update: Download next block. Page: 1 DATA_1");
    EXPECT_GE (first, 0);
    EXPECT_EQ (log.indexOf ("Firmare update: Download next block. Page: 2 DATA_0"), first + 1);
}

TEST (FirmwareComm, RepliesAFullQueueLostAreToldOnceAsTheRunEnds)
{
    FirmwareRig rig;
    rig.peer.setSilent (true);
    rig.startRun ({ { eSysExReceiver, wire::syntheticImage (500) } });
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateIdentityRequested);

    // Long messages reach the block thread while the message thread takes none of them.
    constexpr int kSent = 100, kSize = 202;
    const std::vector<juce::uint8> body (kSize - 2, 0x33);

    for (int i = 0; i < kSent; ++i)
        ASSERT_TRUE (rig.peer.send (juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()))));

    std::thread ([&] { rig.link.pump(); }).join();

    // Each takes its bytes and a header of three.
    const auto kept = (DeviceReplyQueue::kCapacityBytes - 1) / (kSize + 3);
    const auto lostLine = juce::String::formatted ("Firmware update: %d replies lost: the reply queue was full", kSent - kept);

    ASSERT_TRUE (rig.fire (FirmwareComm::kReceiverIdentityTimeoutMs));
    ASSERT_FALSE (rig.engine.isBusy());
    EXPECT_EQ (rig.logLines().indexOf (lostLine) + 1, rig.logLines().indexOf ("Firmware update: done task."));

    // The next run loses nothing, and says nothing of it.
    rig.client = {};
    rig.startRun ({ { eSysExReceiver, wire::syntheticImage (500) } });
    ASSERT_TRUE (rig.fire (FirmwareComm::kReceiverIdentityTimeoutMs));
    ASSERT_FALSE (rig.engine.isBusy());

    const auto log = rig.logLines();
    EXPECT_EQ (std::count_if (log.begin(), log.end(), [] (const juce::String& line) { return line.contains ("replies lost"); }), 1);
}

TEST (FirmwareComm, RepliesAFullQueueLostAreToldOnceHoweverTheRunEnds)
{
    // Notes, which no step reads, reach the block thread while the message thread takes none:
    // the queue keeps what fits and loses the rest.
    const auto flood = [] (FirmwareRig& rig)
    {
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE (rig.peer.send (juce::MidiMessage::noteOn (2, 60, juce::uint8 (100))));

        std::thread ([&] { rig.link.pump(); }).join();
        rig.flush();
    };

    // Back from its reboot after the end, the receiver is asked who it is; the notes come first.
    const auto toTheLastIdentityCheck = [&] (FirmwareRig& rig)
    {
        ASSERT_EQ (rig.engine.getUpdateState(), eUpdateRebooting);
        rig.peer.comeBack();
        ASSERT_TRUE (rig.fire (2 * 5000));
        flood (rig);
        rig.hear();
        ASSERT_TRUE (rig.fire (FirmwareComm::kConnectionSettleMs));
    };

    struct Case
    {
        const char* name;
        std::function<void (FirmwareRig&)> run;
    };

    const auto silent = [&] (std::function<void (FirmwareRig&)> end)
    {
        return [=] (FirmwareRig& rig)
        {
            rig.peer.setSilent (true);
            rig.startRun ({ { eSysExReceiver, wire::syntheticImage (1000) } });
            flood (rig);
            end (rig);
        };
    };

    const Case cases[] {
        { "its task succeeds", [&] (FirmwareRig& rig) {
              rig.peer.setRebootMs (-1);
              rig.peer.setIdentity ({ eModelFirstGenerationReceiver, 1, 87, 1, 0 });
              rig.peer.setUpdatedIdentity (eSysExReceiver, { eModelFirstGenerationReceiver, 1, 88, 1, 0 });
              rig.startRun ({ { eSysExReceiver, wire::syntheticImage (1000) } });
              throughResetIntoBootLoader (rig, 5000);
              ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
              toTheLastIdentityCheck (rig);
              EXPECT_EQ (rig.client.succeeded, std::vector<int> { 1 });
          } },
        { "the image does not take", [&] (FirmwareRig& rig) {
              rig.peer.setRebootMs (-1);
              rig.peer.startInBootLoader();
              rig.peer.setBackInBootLoaderAfterEnd (true);
              rig.startRun ({ { eSysExReceiver, wire::syntheticImage (1000) } });
              ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
              toTheLastIdentityCheck (rig);
              EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
          } },
        { "the receiver goes in the middle of the download", [&] (FirmwareRig& rig) {
              rig.peer.startInBootLoader();
              rig.peer.configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.hangAfter (4); });
              rig.startRun ({ { eSysExReceiver, wire::syntheticImage (2000) } });
              ASSERT_EQ (rig.engine.getUpdateState(), eUpdateDownloading);
              flood (rig);
              rig.peer.unplug();

              for (int i = 0; i <= FirmwareComm::kMaxPageResends; ++i)
                  ASSERT_TRUE (rig.fire (FirmwareComm::kPageTimeoutMs)) << "expiry " << i;
          } },
        { "the receiver does not answer in time", silent ([] (FirmwareRig& rig) {
              ASSERT_TRUE (rig.fire (FirmwareComm::kReceiverIdentityTimeoutMs)); }) },
        // What the state machine does when the user gives up, or an image is refused.
        { "the state machine ends it", silent ([] (FirmwareRig& rig) {
              rig.engine.setUpdateState (eUpdateIdle, eClientIdle, 0.0); }) },
        // What the processor core does as it is taken apart.
        { "the program quits", silent ([] (FirmwareRig& rig) { rig.engine.setPlayModel (nullptr); }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FirmwareRig rig;
        const auto toldLost = [&rig]
        {
            const auto log = rig.logLines();
            return std::count_if (log.begin(), log.end(), [] (const juce::String& line)
                                  { return line.endsWith (" replies lost: the reply queue was full"); });
        };

        c.run (rig);
        EXPECT_EQ (toldLost(), 1) << rig.logLines().joinIntoString ("\n");

        // What the state machine and the processor core do afterwards tells nothing again.
        rig.engine.setUpdateState (eUpdateIdle, eClientIdle, 0.0);
        rig.engine.setPlayModel (nullptr);
        EXPECT_EQ (toldLost(), 1) << rig.logLines().joinIntoString ("\n");
    }
}

namespace
{
    /** A whole first-generation receiver task that succeeds: the receiver goes from 1.87 to 1.88. */
    void updateReceiverOnce (FirmwareRig& rig, const wire::Bytes& image)
    {
        rig.peer.setRebootMs (-1);
        rig.peer.setIdentity ({ eModelFirstGenerationReceiver, 1, 87, 1, 0 });
        rig.peer.setUpdatedIdentity (eSysExReceiver, { eModelFirstGenerationReceiver, 1, 88, 1, 0 });
        rig.startRun ({ { eSysExReceiver, image } });
        throughResetIntoBootLoader (rig, 5000);
        ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
        throughRebootIntoApplication (rig, 2 * 5000);
        ASSERT_EQ (rig.client.succeeded, std::vector<int> { 1 });
        ASSERT_FALSE (rig.engine.isBusy());
    }
}

TEST (FirmwareComm, AnIdentityReplyOfAnUnexpectedModelIsIgnoredAndTheStepsTimerDecides)
{
    // A first-generation receiver task expects model 2, or 0x42 from the boot loader.
    FirmwareRig rig;
    rig.peer.setIdentity ({ eModelZevirReceiver, 1, 13, 1, 0 });
    rig.startRun ({ { eSysExReceiver, wire::syntheticImage (500) } });

    EXPECT_EQ (rig.engine.getUpdateState(), eUpdateIdentityRequested);
    EXPECT_EQ (rig.engine.getReceiverVersions()[0], -1);
    EXPECT_EQ (rig.peer.reboots(), 0);

    ASSERT_TRUE (rig.fire (FirmwareComm::kReceiverIdentityTimeoutMs));
    EXPECT_EQ (rig.client.reports.end()[-2], (Report { eClientReceiverTimedOut, eUpdateIdentityRequested }));
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
    EXPECT_FALSE (rig.engine.isBusy());
}

TEST (FirmwareComm, ABootLoaderAnsweringTheLastIdentityCheckIsNotCountedNorAnEarlierRunsVersion)
{
    FirmwareRig rig;
    const auto image = wire::syntheticImage (1000);
    updateReceiverOnce (rig, image);
    ASSERT_EQ (rig.engine.getReceiverVersions()[1], 88);

    // The next run finds the receiver in its boot loader, and the image does not take: after the
    // end the boot loader answers the last identity check.
    rig.client = {};
    rig.peer.startInBootLoader();
    rig.peer.setBackInBootLoaderAfterEnd (true);
    rig.startRun ({ { eSysExReceiver, image } });
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateEndSent);
    ASSERT_TRUE (rig.fire (FirmwareComm::kSettleMs));
    throughRebootIntoApplication (rig, 2 * 5000);

    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
    EXPECT_EQ (rig.engine.getTasksDone(), 0);
    EXPECT_FALSE (rig.engine.isBusy());
    EXPECT_EQ (rig.engine.getReceiverVersions(), (std::array<int, 4> { -1, -1, -1, -1 }));
    EXPECT_TRUE (rig.peer.isInBootLoader());
}

TEST (FirmwareComm, AStrayMessageWhileTheReceiverIsAskedWhoItIsSendsNoPagesSizedByAnEarlierRun)
{
    FirmwareRig rig;
    updateReceiverOnce (rig, wire::syntheticImage (1000));
    const auto pagesBefore = dataPagesSent (rig.peer);

    // The receiver runs its application and does not answer this time; something else arrives.
    rig.client = {};
    rig.peer.setSilent (true);
    rig.startRun ({ { eSysExReceiver, wire::syntheticImage (1000) } });
    ASSERT_EQ (rig.engine.getUpdateState(), eUpdateIdentityRequested);

    const juce::uint8 stray[] { 0x00, 0x7f, 0x7f, 0x00, 0x20, 0x01 };
    rig.peer.send (juce::MidiMessage::createSysExMessage (stray, sizeof (stray)));
    rig.flush();

    EXPECT_EQ (dataPagesSent (rig.peer), pagesBefore);
    EXPECT_EQ (rig.client.succeeded, std::vector<int> { 0 });
    EXPECT_FALSE (rig.engine.isBusy());
}

TEST (FirmwareComm, LongRepliesTakenOneAfterAnotherLeaveNoMemoryBehind)
{
    FirmwareRig rig;
    rig.engine.setBootloaderClientOfChannels (true);
    const auto sentBefore = rig.peer.received().size();

    // Longer than a message keeps inline: each is on the heap.
    for (int i = 0; i < 3; ++i)
    {
        std::vector<juce::uint8> body (23, static_cast<juce::uint8> (i));
        body[0] = 0x00;
        rig.peer.send (juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size())));
    }

    rig.flush();

    EXPECT_FALSE (rig.engine.isBusy());
    EXPECT_EQ (rig.peer.received().size(), sentBefore);
    rig.engine.setBootloaderClientOfChannels (false);
    kvtest::expectNoLeaks();
}
