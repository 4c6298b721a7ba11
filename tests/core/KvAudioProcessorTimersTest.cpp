#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "core/CoreRig.h"
#include "device/GlobalSettings.h"
#include "link/KvMidiDeviceSystem.h"
#include "link/StompelChannel.h"
#include "link/SysControlParameterMap.h"
#include "patch/PatchSysExMessage.h"
#include "play/StompelProcessor.h"
#include "support/BlockThread.h"
#include "support/ModelTestHelpers.h"
#include "support/Timers.h"
#include "support/UpdaterRig.h"

namespace
{
    using Core = KvAudioProcessor;
    using TimerPairs = std::vector<std::pair<int, int>>;

    /** Fires a timer of another object at whatever interval it runs, when it runs. */
    void fireTimerIfRunning (juce::MultiTimer& timers, int id)
    {
        if (timers.isTimerRunning (id))
            timers.timerCallback (id);
    }

    /** The core over the simulated rig, driven by nothing but its own timers, each fired by the
        test after its interval is checked; the hub's blocks run on the message thread between them. */
    struct TimersTest : kvtest::CoreRig
    {
        /** Builds the core and opens the links. The test is the clock from here on: the
            periodic timers it fires itself are held, so that none falls due on its own while the
            message loop delivers what is pending. */
        void buildAndStart()
        {
            readbackHeld = false;
            build();

            // The foot controller's channel connects a second after it was made, and identifies the
            // foot controller again: held from here, and fired once the start is over. A slow run
            // that let the real clock fire it in the middle of the start found the receiver behind
            // the foot controller unreported when the start was judged.
            auto& footChannel = *core->getStompelChannel();
            EXPECT_EQ (footChannel.getTimerInterval (eReconnectTimer), StompelChannel::kFirstConnectDelayMs);
            footChannel.stopTimer (eReconnectTimer);

            core->prepareToPlay (44100.0, 64);

            for (auto [id, ms] : { std::pair { Core::eScreenSaverTimer, Core::kScreenSaverMs }, { Core::eConnectionTimer, Core::kConnectionMs },
                                   { Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs } })
            {
                EXPECT_EQ (core->getTimerInterval (id), ms) << id;
                core->stopTimer (id);
            }

            ASSERT_TRUE (kvtest::fireTimer (*core, Core::eStartIoTimer, Core::kStartIoMs));
            settle();

            footChannel.startTimer (eReconnectTimer, StompelChannel::kFirstConnectDelayMs);
            ASSERT_TRUE (kvtest::fireTimer (footChannel, eReconnectTimer, StompelChannel::kFirstConnectDelayMs));
            settle();
        }

        /** Fires a held timer as if it had fallen due. */
        ::testing::AssertionResult fireHeld (int id, int ms)
        {
            core->startTimer (id, ms);
            auto fired = kvtest::fireTimer (*core, id, ms);
            core->stopTimer (id);
            return fired;
        }

        /** The pairs the timers sent: without the serial numbers and the read-back the global
            settings' own timers fetch once the controller is initialised. */
        TimerPairs timerPairs() const
        {
            TimerPairs pairs;

            for (const auto& p : pairsReceived())
                if (p.first != SysControlParameterMap::EDG_PEEK
                    && (p.first < SysControlParameterMap::COMM_SERIALNO_MODE || p.first > SysControlParameterMap::COMM_SERIALNO8))
                    pairs.push_back (p);

            return pairs;
        }

        /** Keeps the global settings' read-back from falling due on its own while the loop runs:
            on a slow machine it would otherwise start in the middle of what a test counts. Its
            timer is stopped as soon as it is seen, and remembered as started. */
        void holdReadback()
        {
            auto& globals = *core->getGlobalModel();

            if (globals.isTimerRunning (GlobalSettings::eReadbackTimer))
            {
                globals.stopTimer (GlobalSettings::eReadbackTimer);
                readbackHeld = true;
            }
        }

        /** Whether the read-back was started (and held since) or runs. */
        bool readbackStarted() const
        {
            return readbackHeld || core->getGlobalModel()->isTimerRunning (GlobalSettings::eReadbackTimer);
        }

        /** One block of the hub over what the rig sent meanwhile. */
        void block()
        {
            juce::MidiBuffer midi;
            core->processBlockAudioSense (buffer, midi, false);
        }

        /** The port reports, the channels' reconnect attempts, the queue pump and the blocks,
            until the queue has had its say. */
        void settle (int rounds = 8)
        {
            for (int i = 0; i < rounds; ++i)
            {
                holdReadback();

                for (auto id : { Core::eOutputStatusTimer, Core::eInputStatusTimer })
                {
                    if (core->isTimerRunning (id))
                    {
                        EXPECT_TRUE (kvtest::fireTimer (*core, id, Core::kPortStatusMs));
                    }
                }

                fireTimerIfRunning (*core->getCommandChannel(), eReconnectTimer);
                fireTimerIfRunning (core->getCommandChannel()->getInputChannel(), 0);

                EXPECT_TRUE (kvtest::fireTimer (*core, Core::eQueuePumpTimer, Core::kQueuePumpMs));
                kvtest::dispatchPending();
                block();
                kvtest::dispatchPending();
            }
        }

        /** Half a second on: one tick of the connection state machine and what follows from it. */
        void tick()
        {
            clock.advance (Core::kConnectionMs);

            // What went unanswered meanwhile has been waited for long enough.
            fireTimerIfRunning (*core->getCommandChannel(), eAckTimeoutTimer);

            if (controllerHeard && peer != nullptr)
                peer->sendActiveSense();

            ASSERT_TRUE (fireHeld (Core::eConnectionTimer, Core::kConnectionMs));
            settle();
        }

        /** Ticks until the state machine has acted on `state`. */
        bool tickUntil (int state, int maxTicks = 20)
        {
            for (int i = 0; i < maxTicks && core->getLastConnectionStatus() != state; ++i)
                tick();

            return core->getLastConnectionStatus() == state;
        }

        /** Whether the foot controller's bring-up is over: it answered, what it asks (its
            connections, its parameter blocks) was answered, and what it reported was acted on. */
        bool footControllerDone()
        {
            auto& processor = *core->getStompelProcessor();
            const auto reading = std::any_of (kFootControllerReads.begin(), kFootControllerReads.end(),
                                              [&processor] (int id) { return processor.isTimerRunning (id); });

            return processor.isDetected() && processor.statusCountdown_.load() == 0 && ! reading
                && core->getStompelChannel()->isIdle() && core->getPlayModel()->getNumQueuedCommands() == 0;
        }

        /** Ticks, firing the foot controller's timers as they fall due, until its bring-up is
            over. That bring-up goes on beside the receiver's, on replies and timers of its own,
            and each report of a receiver behind the foot controller marks the receiver's ports as
            linked: one that came after the receiver was unplugged would keep the link up. (Its
            channel's first connect was fired by the start.) */
        bool tickUntilFootControllerDone (int maxTicks = 20)
        {
            auto& processor = *core->getStompelProcessor();

            for (int i = 0; i < maxTicks && ! footControllerDone(); ++i)
            {
                for (auto id : kFootControllerReads)
                    fireTimerIfRunning (processor, id);

                tick();
            }

            return footControllerDone();
        }

        static constexpr std::array kFootControllerReads { int (StompelProcessor::eParameterReadTimer), int (StompelProcessor::eBlock1Timer),
                                                           int (StompelProcessor::eBlock2Timer), int (StompelProcessor::eBlock7Timer) };

        /** Gives up the acknowledgement waits of what is queued, one after the other. */
        void expireAcknowledgements (int maxMessages = 10)
        {
            auto& channel = *core->getCommandChannel();

            for (int i = 0; i < maxMessages && channel.isTimerRunning (eAckTimeoutTimer); ++i)
            {
                clock.advance (CommandChannel::kAckTimeoutMs + 1);
                channel.timerCallback (eAckTimeoutTimer);
                settle (2);
            }
        }

        juce::AudioBuffer<float> buffer { 2, 64 };
        bool controllerHeard = true;
        bool readbackHeld = false;
    };

    /** Patch records to the edit buffer, sent with the first generation's device byte. */
    bool isFirstGenerationEditBufferRecord (const juce::MidiMessage& m)
    {
        const auto* data = m.getRawData();
        return m.isSysEx() && m.getRawDataSize() > 8 && data[4] == PatchSysExMessage::kFirstGenerationDevice
            && data[5] == SX_PATCH_SEND;
    }
}

//==============================================================================
TEST_F (TimersTest, EveryGenerationComesUpFromColdStartWithItsMessagesInOrder)
{
    const TimerPairs laterInit { { 4, 2 }, { 5, 0 }, { 4, 2 }, { 5, 0 }, { 113, 1 }, { 107, 106 }, { 67, 0 } };

    const struct
    {
        juce::String port;
        ReceiverGeneration generation;
        std::vector<int> identityRequests;
        TimerPairs pairs;
    } cases[] {
        // The first generation is initialised in state 4 only; on ready only the checksum query.
        { kvsim::kOriginalControlPort, eGenerationOriginal, { 0, 16 }, { { 4, 2 }, { 5, 0 }, { 107, 106 } } },
        // The later ones again on ready, now with the bend-range switch their firmware has (and
        // the store of the globals that follows a global's write).
        { kvsim::kZevirControlPort, eGenerationZevir, { 0, 16, 16 }, laterInit },
        { kvsim::kUsbControlPort, eGenerationUsb, { 0, 16, 16 }, laterInit },
        { kvsim::kDuroControlPort, eGenerationUsb, { 0, 16, 16 }, laterInit },
        { kvsim::kStompelControlPort, eGenerationZevir, { 0, 16, 16 }, laterInit },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.port);
        core.reset();
        PatchPersistence::deleteInstance();
        peer.reset();
        plugReceiver (c.port);

        // Before the receiver names itself, the foot controller's port counts as the first
        // generation: the play model's start-up patch goes to the edit buffer under that device byte.
        peer->allowUnexpected (c.port == kvsim::kStompelControlPort);

        buildAndStart();
        EXPECT_EQ (status().getConnectionStatus(), eConnectionNoReceiverVersion) << "both ports reported, nothing heard";

        ASSERT_TRUE (tickUntil (eConnectionReady));
        settle();

        EXPECT_EQ (core->getCommandChannel()->getReceiverGeneration(), c.generation);
        EXPECT_EQ (peer->identityRequests(), c.identityRequests);
        EXPECT_EQ (timerPairs(), c.pairs);
        EXPECT_TRUE (core->receiverAndControllerBothValidAndReady());
        EXPECT_EQ (core->isControllerInitialised(), c.generation != eGenerationOriginal) << "initialised again on ready";
        EXPECT_EQ (status().connectionFault.getValue(), 1);
        EXPECT_EQ (core->getTimerInterval (Core::eBatteryPollTimer), Core::kBatteryFirstPollMs);
        EXPECT_TRUE (readbackStarted()) << "the read-back starts";

        for (const auto& m : peer->unexpected())
            EXPECT_TRUE (isFirstGenerationEditBufferRecord (m));

        // Ready is acted on once: further ticks send nothing.
        peer->clearPairsAndRequests();
        tick();
        tick();
        EXPECT_TRUE (timerPairs().empty());
        EXPECT_TRUE (peer->identityRequests().empty());
    }
}

TEST_F (TimersTest, TheWholeBringUpRunsOnTheRealMessageLoop)
{
    plugReceiver();
    peer->startHeartbeat (100);
    build();

    kvtest::BlockThread audio ([this, buf = juce::AudioBuffer<float> (2, 64)]() mutable
    {
        juce::MidiBuffer midi;
        core->processBlockAudioSense (buf, midi, false);
    });

    // The global settings' read-back, due a moment of real time after the controller is
    // initialised, is held as soon as it is seen: a slow run let it fall due before the checksum
    // request left, and what it sends came first.
    EXPECT_TRUE (kvtest::runUntil ([&] { holdReadback(); return core->getLastConnectionStatus() == eConnectionReady; }, 10000));

    // The checksum request queued on ready leaves once the acknowledgements before it, which the
    // blocks only mark, are taken out on the message thread: the blocks go on until it has.
    EXPECT_TRUE (kvtest::runUntil ([&] { holdReadback(); return timerPairs().size() >= 3; }, 60'000));
    audio.stop();
    peer->stopHeartbeat();

    // The receiver is asked once, then the controller until it answers: a slow run may ask it again
    // before its answer is read.
    const auto requests = peer->identityRequests();
    ASSERT_GE (requests.size(), 2u);
    EXPECT_EQ (requests.front(), 0);
    EXPECT_TRUE (std::all_of (requests.begin() + 1, requests.end(), [] (int device) { return device == 16; }))
        << ::testing::PrintToString (requests);
    EXPECT_TRUE (core->isTimerRunning (Core::eBatteryPollTimer));

    EXPECT_EQ (timerPairs(), (TimerPairs { { 4, 2 }, { 5, 0 }, { 107, 106 } }));
}

//==============================================================================
TEST_F (TimersTest, WithNothingConnectedTheDevicesAreListedNoMoreOftenThanThePortsAreChecked)
{
    // Nothing plugged in: the connection timer keeps the channels retrying every 10 to 150 ms.
    stompel.unplug();
    ASSERT_TRUE (devices.removeInput (kvtest::kRigFootSwitchPort));
    build();

    // The program's own timers on the real message loop, with the clock following the real one.
    struct RealTime : juce::Timer
    {
        explicit RealTime (kvtest::ManualClock& c) : clock (c)  { startTimer (5); }
        ~RealTime() override                                    { stopTimer(); }
        void timerCallback() override                           { clock.set (startMs + (juce::Time::getMillisecondCounter() - startCounter)); }

        kvtest::ManualClock& clock;
        const juce::int64 startMs = clock.now();
        const juce::uint32 startCounter = juce::Time::getMillisecondCounter();
    } realTime { clock };

    // The clock is brought up to date at each end of the window: its timer may come late.
    kvtest::runFor (300);
    const auto before = devices.listFetches();
    realTime.timerCallback();
    const auto startMs = clock.now();
    kvtest::runFor (1200);
    realTime.timerCallback();
    const auto elapsedMs = clock.now() - startMs;
    const auto fetches = devices.listFetches() - before;

    ASSERT_TRUE (core->getCommandChannel()->isTimerRunning (eReconnectTimer)) << "still retrying";
    EXPECT_GT (elapsedMs, 1000) << "the clock follows the real one";

    // Each of the two lists at most once per lifetime, and once more at the window's edges.
    EXPECT_LE (fetches, 2 * (elapsedMs / KvMidiDeviceSystem::kListLifetimeMs + 2)) << fetches << " lists in " << elapsedMs << " ms";
    EXPECT_EQ (KvMidiDeviceSystem::kListLifetimeMs, PlayModel::kPortCheckPasses * Core::kQueuePumpMs);
}

TEST_F (TimersTest, APassOfTheQueuePumpWakesOnlyAChannelWithSomethingToDo)
{
    plugReceiver();
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionReady));
    expireAcknowledgements();
    settle();

    auto& channel = *core->getCommandChannel();
    auto* footChannel = core->getStompelChannel();
    ASSERT_NE (footChannel, nullptr);

    // Which channels the pass asked for their asynchronous update.
    auto pass = [&]
    {
        channel.cancelPendingUpdate();
        footChannel->cancelPendingUpdate();
        EXPECT_TRUE (kvtest::fireTimer (*core, Core::eQueuePumpTimer, Core::kQueuePumpMs));
        return std::pair { channel.isUpdatePending(), footChannel->isUpdatePending() };
    };

    // What the global settings' own timers queued meanwhile (on a slow machine they fall due
    // while the test runs) is let go first.
    auto drain = [&]
    {
        for (int i = 0; i < 10 && (channel.getQueueSize() > 0 || footChannel->getQueueSize() > 0); ++i)
        {
            expireAcknowledgements();
            settle();
        }
    };

    drain();
    ASSERT_EQ (channel.getQueueSize(), 0);
    ASSERT_EQ (footChannel->getQueueSize(), 0);
    EXPECT_EQ (pass(), std::pair (false, false)) << "idle: the pass posts nothing";

    // A message held back waits for the pump.
    channel.holdSending (true);
    channel.sendHiLoMessage (SysControlParameterMap::EDP_VOL1, 70);
    EXPECT_EQ (pass(), std::pair (true, false));
    channel.holdSending (false);
    settle();
    drain();

    // The link is up but the receiver unheard: the update says it waits for it.
    ASSERT_EQ (channel.getQueueSize(), 0);
    status().connectionFault.setLocal (0);
    ASSERT_TRUE (channel.connectionIsOk());
    EXPECT_EQ (pass(), std::pair (true, false));
}

//==============================================================================
TEST_F (TimersTest, AReceiverUnpluggedAndReplugedThroughTheUsbSeamComesBackToReady)
{
    const auto key = usb.plugIn (KV_USB_VENDOR_ID, 1);
    plugReceiver();
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionReady));

    // The rig's foot controller has a receiver behind it: its last report of it comes before the
    // receiver goes.
    ASSERT_TRUE (tickUntilFootControllerDone());

    // A patch transfer runs as the receiver goes.
    auto& model = *core->getPlayModel();
    model.setTransferState (eUploading);
    model.patchFetchIdle_ = false;
    status().dawSuspendActiveSense (true);

    peer->unplug();
    ASSERT_TRUE (usb.unplug (key));
    kvtest::dispatchPending();

    EXPECT_EQ (core->getTimerInterval (Core::eFirmwareCheckTimer), Core::kFirmwareCheckMs) << "restarted by the removal";
    core->stopTimer (Core::eFirmwareCheckTimer);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eCloseRemovedPortTimer, Core::kCloseRemovedPortMs));
    EXPECT_FALSE (core->isTimerRunning (Core::eCloseRemovedPortTimer));
    settle();

    ASSERT_TRUE (tickUntil (eConnectionNoOutput));
    EXPECT_EQ (model.getTransferState(), eTransferDone) << "the transfer ends with the receiver";
    EXPECT_TRUE (model.patchFetchIdle_.load());
    EXPECT_FALSE (status().isActiveSenseSuspended());
    EXPECT_FALSE (core->isTimerRunning (Core::eBatteryPollTimer)) << "the battery poll stops with the link";

    // Only the first tick in state 0 ends a transfer.
    model.setTransferState (eUploading);
    tick();
    EXPECT_EQ (model.getTransferState(), eUploading);
    model.setTransferState (eTransferDone);

    peer->clearPairsAndRequests();
    peer->plugIn();
    usb.plugIn (KV_USB_VENDOR_ID, 1);
    kvtest::dispatchPending();
    EXPECT_EQ (core->getTimerInterval (Core::eFirmwareCheckTimer), Core::kFirmwareCheckMs) << "restarted by the arrival";
    core->stopTimer (Core::eFirmwareCheckTimer);

    // So is the foot controller's connect, which identifies it again: now, not whenever a
    // second of real time has passed.
    ASSERT_TRUE (kvtest::fireTimer (*core->getStompelChannel(), eReconnectTimer, StompelChannel::kFirstConnectDelayMs));
    settle();

    ASSERT_TRUE (tickUntil (eConnectionReady));
    EXPECT_EQ (peer->identityRequests(), (std::vector<int> { 0, 16 }));
    EXPECT_EQ (timerPairs(), (TimerPairs { { 4, 2 }, { 5, 0 }, { 107, 106 } }));
}

TEST_F (TimersTest, AControllerThatStopsAnsweringGoesThroughTheFaultPathAndRecovers)
{
    plugReceiver();
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionReady));

    peer->controller().setPresent (false);
    controllerHeard = false;
    peer->clearPairsAndRequests();

    // The battery poll asks; nothing answers; the channel gives up and reports the fault.
    clock.advance (Core::kBatteryFirstPollMs);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eBatteryPollTimer, Core::kBatteryFirstPollMs));
    EXPECT_EQ (core->getTimerInterval (Core::eBatteryPollTimer), Core::kBatteryPollMs);
    settle();
    expireAcknowledgements();

    EXPECT_FALSE (status().isEncoderConnected());
    EXPECT_TRUE (core->isInitControllerRequested());
    EXPECT_FALSE (core->isControllerInitialised());
    EXPECT_FALSE (core->isTimerRunning (Core::eBatteryPollTimer));
    ASSERT_TRUE (tickUntil (eConnectionNoController));

    // It comes back: initialised anew and ready again.
    peer->controller().setPresent (true);
    controllerHeard = true;
    peer->clearPairsAndRequests();
    ASSERT_TRUE (tickUntil (eConnectionReady));
    EXPECT_EQ (timerPairs(), (TimerPairs { { 4, 2 }, { 5, 0 }, { 107, 106 } }));
}

TEST_F (TimersTest, ALaterControllerThatNeverIdentifiesItselfIsTakenAsVersionOneAfter120Requests)
{
    plugReceiver (kvsim::kUsbControlPort);
    peer->controller().setPresent (false);
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionNoControllerVersion));
    auto& model = *core->getPlayModel();
    EXPECT_EQ (model.identityRequestCount_, 1) << "the first tick in state 4 asked";

    // Every tick asks once more (the channel resends an unanswered request on its own, so the
    // wire carries more), until the 120th request.
    for (int request = 2; request <= Core::kControllerIdentityRequests; ++request)
    {
        tick();
        ASSERT_EQ (model.identityRequestCount_, request);
        ASSERT_EQ (core->getLastConnectionStatus(), eConnectionNoControllerVersion);
        ASSERT_LE (status().txVersionNumber.getValue(), 0);
    }

    EXPECT_FALSE (peer->identityRequests().empty());

    kvtest::ChangeCounter connection { status().connectionBroadcaster };
    core->getCommandChannel()->abandonQueue();
    peer->clearPairsAndRequests();
    tick();

    EXPECT_TRUE (peer->identityRequests().empty()) << "no 121st request";
    EXPECT_EQ (status().txVersionNumber.getValue(), 1);
    kvtest::dispatchPending();
    EXPECT_GE (connection.count, 1);
    ASSERT_TRUE (tickUntil (eConnectionReady)) << "the state machine moves on";
}

//==============================================================================
TEST_F (TimersTest, WithoutAReceiverTheReconnectDelaysGrowAndWrap)
{
    // Nor a foot controller, through which a receiver could be reached.
    stompel.unplug();
    buildAndStart();
    auto& channel = *core->getCommandChannel();
    auto& inputs = channel.getInputChannel();

    std::vector<int> delays;

    for (int i = 0; i < 28; ++i)
    {
        clock.advance (Core::kConnectionMs);
        ASSERT_TRUE (fireHeld (Core::eConnectionTimer, Core::kConnectionMs));
        delays.push_back (channel.getTimerInterval (eReconnectTimer));
        EXPECT_EQ (inputs.getTimerInterval (0), delays.back());
        EXPECT_EQ (core->getLastConnectionStatus(), eConnectionNoOutput);
    }

    const std::vector<int> expected { 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150,
                                      10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150,
                                      10, 20 };
    EXPECT_EQ (delays, expected);
    EXPECT_FALSE (status().isDongleOutputConnected());

    // A receiver found by the channel's next attempt, before its port report arrives: the tick
    // reports the link up, and the next failure starts at 50 ms again.
    plugReceiver();
    channel.timerCallback (eReconnectTimer);
    inputs.timerCallback (0);
    ASSERT_TRUE (fireHeld (Core::eConnectionTimer, Core::kConnectionMs));
    EXPECT_EQ (core->getLastConnectionStatus(), eConnectionNoOutput);
    EXPECT_TRUE (status().isDongleOutputConnected());
    EXPECT_EQ (core->getReconnectDelayMs(), Core::kFirstReconnectDelayMs);
    peer->allowUnexpected (true);
}

TEST_F (TimersTest, VersionThresholdsDecideTheBendRangeSwitchAndTheChecksumQuery)
{
    // The patch bend-range switch, sent by the controller's initialisation.
    const struct { juce::String port; int controller; bool sent; } bendRange[] {
        { kvsim::kUsbControlPort, 140, false }, { kvsim::kUsbControlPort, 141, true },
        { kvsim::kOriginalControlPort, 254, false }, { kvsim::kOriginalControlPort, 255, true },
        { kvsim::kOriginalControlPort, 0, false },
    };

    for (const auto& c : bendRange)
    {
        SCOPED_TRACE (c.port + " " + juce::String (c.controller));
        core.reset();
        PatchPersistence::deleteInstance();
        peer.reset();
        plugReceiver (c.port);
        buildAndStart();

        // One tick: the receiver is asked for and the link is up; the controller is not initialised yet.
        tick();
        ASSERT_EQ (core->getLastConnectionStatus(), eConnectionNoReceiverVersion);
        ASSERT_FALSE (core->isControllerInitialised());

        core->getGlobalModel()->enablePatchBendRange.setLocal (1);
        status().txVersionNumber.setFromHardwareValue (c.controller);
        peer->clearPairsAndRequests();
        core->initEncoder();
        EXPECT_EQ (core->getLastSysControlNumber(), 4);
        settle();

        const auto pairs = timerPairs();
        EXPECT_EQ (std::count (pairs.begin(), pairs.end(), std::pair { 113, 1 }), c.sent ? 1 : 0);

        peer->clearPairsAndRequests();
        core->initEncoder();
        settle();
        EXPECT_TRUE (timerPairs().empty()) << "once until the link drops";
        peer->allowUnexpected (true);
    }

    // The patches checksum query on the first generation's ready state.
    for (auto [minor, sent] : { std::pair { 25, false }, { 26, true } })
    {
        SCOPED_TRACE (minor);
        core.reset();
        PatchPersistence::deleteInstance();
        peer.reset();
        plugReceiver();
        peer->controller().setIdentity ({ eModelFirstGenerationController, 2, minor, 1, 0 });
        buildAndStart();
        ASSERT_TRUE (tickUntil (eConnectionReady));

        const auto pairs = timerPairs();
        EXPECT_EQ (std::count (pairs.begin(), pairs.end(), std::pair { 107, 106 }), sent ? 1 : 0);
    }
}

TEST_F (TimersTest, TheFirmwareCheckJudgesOnlyVersionsItCanTrust)
{
    const struct
    {
        const char* name;
        juce::String port;
        int receiver, controller, battery;
        bool ok;
    } cases[] {
        { "both right", kvsim::kOriginalControlPort, 188, 282, 50, true },
        { "receiver 0.99 is not reported", kvsim::kOriginalControlPort, 99, 100, 50, true },
        { "receiver wrong", kvsim::kOriginalControlPort, 187, 282, 50, false },
        { "controller wrong", kvsim::kOriginalControlPort, 188, 281, 50, false },
        { "no controller heard: battery 0", kvsim::kOriginalControlPort, 188, 281, 0, true },
        { "no controller heard: battery invalid", kvsim::kOriginalControlPort, 188, 281, -1, true },
        { "controller below 1.00", kvsim::kOriginalControlPort, 188, 99, 50, true },
        { "later generation: no battery rule", kvsim::kUsbControlPort, 202, 161, 0, false },
        { "later generation right", kvsim::kZevirControlPort, 113, 162, 0, true },
        { "later generation receiver wrong", kvsim::kZevirControlPort, 202, 162, 0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        core.reset();
        PatchPersistence::deleteInstance();
        peer.reset();
        plugReceiver (c.port);
        build();

        status().rxVersionNumber.setFromHardwareValue (c.receiver);
        status().txVersionNumber.setFromHardwareValue (c.controller);

        if (c.battery >= 0)
            status().battery.setFromHardwareValue (c.battery);

        EXPECT_EQ (core->checkDeviceFirmwareVersions(), c.ok);
        peer->allowUnexpected (true);
    }

    // The foot controller's application version, once it reported one.
    const struct { const char* name; int major, minor; bool bootLoader, ok; } footController[] {
        { "1.13", 1, 13, false, true }, { "1.12", 1, 12, false, false }, { "boot loader", 1, 13, true, false },
        { "0.0 asks again", 0, 0, false, true },
    };

    core.reset();
    PatchPersistence::deleteInstance();
    peer.reset();
    build();
    auto& channel = *core->getStompelChannel();
    ASSERT_TRUE (channel.isOutputOpen() && channel.getInput().isOpen());

    for (const auto& c : footController)
    {
        SCOPED_TRACE (c.name);
        channel.applicationMajor_ = c.major;
        channel.applicationMinor_ = c.minor;
        channel.isInBootloaderMode_ = c.bootLoader;
        EXPECT_EQ (core->checkDeviceFirmwareVersions(), c.ok);
    }

    EXPECT_EQ (channel.getRequestedId(), 127) << "an unknown version is asked for";
}

TEST_F (TimersTest, TheFirmwareCheckStartsTheUpdaterOnlyWhenItMay)
{
    kvtest::RecordingUpdateUi ui;
    auto images = kvtest::TestFirmwareImages::complete();

    const struct
    {
        const char* name;
        int controller;         // 0: not reported
        juce::int64 sinceIdentityMs;
        bool allowed, starts;
    } cases[] {
        { "versions right", 282, 5000, true, false },
        { "controller known and wrong", 281, 0, true, true },
        { "receiver wrong, controller unknown, 4 s", 0, 4000, true, false },
        { "receiver wrong, controller unknown, past 4 s", 0, 4001, true, true },
        { "updates not allowed", 281, 5000, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        core.reset();
        PatchPersistence::deleteInstance();
        build();

        auto& model = *core->getPlayModel();
        model.firmwareUpdateUi_ = &ui;
        model.firmwareImages_ = images.get();
        model.firmwareCheckEnabled_ = c.allowed;

        status().rxVersionNumber.setFromHardwareValue (c.controller == 0 ? 187 : 188);
        if (c.controller > 0)
            status().txVersionNumber.setFromHardwareValue (c.controller);
        status().battery.setFromHardwareValue (50);

        core->setLastIdentityRequestTime (clock.now());
        clock.advance (c.sinceIdentityMs);

        ASSERT_TRUE (kvtest::fireTimer (*core, Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs));
        EXPECT_EQ (model.firmwareUpdater_ != nullptr, c.starts);
        EXPECT_TRUE (core->isTimerRunning (Core::eFirmwareCheckTimer));
    }
}

//==============================================================================
TEST_F (TimersTest, TwoPortEventsWithinTenMillisecondsGiveOneReportWithTheLatestStatus)
{
    plugReceiver();
    build();
    settle();
    ASSERT_TRUE (status().isDongleOutputConnected());

    // What the bring-up still has on its way is not this test's report, nor what the link's
    // watchdog and the connection check would say on a slow run: they are held.
    kvtest::dispatchPending();
    core->stopTimer (Core::eConnectionTimer);
    status().stopTimer (GuitarStatus::eActiveSenseTimer);
    auto& output = core->getCommandChannel()->getOutput (ePortOriginal);
    kvtest::ChangeCounter connection { status().connectionBroadcaster };

    core->handleMidiPortNotification (&output, NotificationHost::eMidiOutputClosed);
    core->handleMidiPortNotification (&output, NotificationHost::eMidiOutputOpened);
    core->handleMidiPortNotification (&output, NotificationHost::eMidiOutputClosed);
    EXPECT_TRUE (status().isDongleOutputConnected()) << "nothing reported before the 10 ms";

    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eOutputStatusTimer, Core::kPortStatusMs));
    EXPECT_FALSE (core->isTimerRunning (Core::eOutputStatusTimer));
    EXPECT_FALSE (status().isDongleOutputConnected());
    kvtest::dispatchPending();
    EXPECT_EQ (connection.count, 1);

    // The input likewise, on the real loop.
    auto& input = core->getCommandChannel()->getInputChannel().getInput (ePortOriginal);
    core->handleMidiPortNotification (&input, NotificationHost::eMidiInputClosed);
    core->handleMidiPortNotification (&input, NotificationHost::eMidiInputOpened);
    EXPECT_EQ (core->getTimerInterval (Core::eInputStatusTimer), Core::kPortStatusMs);
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! core->isTimerRunning (Core::eInputStatusTimer); }));
    EXPECT_TRUE (status().isDongleInputConnected());
    peer->allowUnexpected (true);
}

TEST_F (TimersTest, TheLinkLostWhileANavigationButtonRepeatsStopsTheRepeat)
{
    plugReceiver();
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionReady));

    core->getGlobalModel()->buttonAssignmentUpDown.setLocal (0);
    core->processSysControlMessageLSB (SysControlParameterMap::GUITAR_NAVIGATION, 19, false);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eNavigationRepeatTimer, 600));
    ASSERT_TRUE (core->isTimerRunning (Core::eNavigationRepeatTimer));

    status().messageFault();
    kvtest::dispatchPending();

    EXPECT_FALSE (core->isTimerRunning (Core::eNavigationRepeatTimer));
    kvtest::ChangeCounter up { status().navValue19Broadcaster };
    kvtest::runFor (100);
    EXPECT_EQ (up.count, 0);
    peer->allowUnexpected (true);
}

//==============================================================================
TEST_F (TimersTest, TheOtherTimersDoTheirOneThing)
{
    plugReceiver (kvsim::kUsbControlPort);
    buildAndStart();
    ASSERT_TRUE (tickUntil (eConnectionReady));
    settle();

    // Battery: a wired receiver reports a full one without asking.
    kvtest::ChangeCounter battery { status().batteryBroadcaster };
    status().battery.invalidate();
    peer->clearPairsAndRequests();
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eBatteryPollTimer, Core::kBatteryFirstPollMs));
    EXPECT_EQ (status().battery.getValue(), 100);
    EXPECT_EQ (core->getTimerInterval (Core::eBatteryPollTimer), Core::kBatteryPollMs);
    kvtest::dispatchPending();
    EXPECT_EQ (battery.count, 1);
    settle();
    EXPECT_TRUE (timerPairs().empty());

    // Screen saver: allowed again, and the timer keeps running.
    juce::Desktop::setScreenSaverEnabled (false);
    core->startTimer (Core::eScreenSaverTimer, Core::kScreenSaverMs);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eScreenSaverTimer, Core::kScreenSaverMs));
    EXPECT_TRUE (juce::Desktop::isScreenSaverEnabled());
    EXPECT_TRUE (core->isTimerRunning (Core::eScreenSaverTimer));

    // Instance re-check: one shot once active; the versions are known, so nothing is reopened.
    core->activePatchClientUpdate();
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eInstanceCheckTimer, Core::kInstanceCheckMs));
    EXPECT_FALSE (core->isTimerRunning (Core::eInstanceCheckTimer));

    // End of audio callbacks: reported through the audio model's callback.
    struct AudioCallback : IKvAudioProcessorCallback
    {
        void audioConnected (bool) override {}
        bool checkAudioParams() override    { return true; }
        void audioPumpStatus (bool running) override { reports.push_back (running); }
        std::vector<bool> reports;
    } audio;

    core->setAudioCallback (&audio);
    core->startTimer (Core::eAudioCallbackStoppedTimer, Core::kAudioCallbackStoppedMs);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eAudioCallbackStoppedTimer, Core::kAudioCallbackStoppedMs));
    EXPECT_EQ (audio.reports, std::vector<bool> { false });
    EXPECT_FALSE (core->isTimerRunning (Core::eAudioCallbackStoppedTimer));
    core->setAudioCallback (nullptr);

    // Host patch: one shot.
    core->startTimer (Core::eDawPatchTimer, Core::kDawPatchMs);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eDawPatchTimer, Core::kDawPatchMs));
    EXPECT_FALSE (core->isTimerRunning (Core::eDawPatchTimer));

    // Identity request to all devices: nothing starts it; it asks once and stops.
    peer->clearPairsAndRequests();
    core->startTimer (Core::eIdentityRequestTimer, 100);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eIdentityRequestTimer, 100));
    settle();
    EXPECT_EQ (peer->identityRequests(), std::vector<int> { 127 });
    EXPECT_FALSE (core->isTimerRunning (Core::eIdentityRequestTimer));

    // Timer 4 and anything above 15 only stop themselves.
    for (int id : { 4, 16, 40 })
    {
        core->startTimer (id, 1000);
        ASSERT_TRUE (kvtest::fireTimer (*core, id, 1000));
        EXPECT_FALSE (core->isTimerRunning (id)) << id;
    }

    // Every tick resets the watchdog the hub counts down.
    for (int i = 0; i < 5; ++i)
        block();
    EXPECT_LT (core->getTimerWatchdogBlocks(), 20000);
    ASSERT_TRUE (fireHeld (Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs));
    EXPECT_EQ (core->getTimerWatchdogBlocks(), 20000);
}

TEST_F (TimersTest, TheQueuePumpAndTheTimersOfASecondProcessDoNothing)
{
    plugReceiver();
    kvtest::InstanceLockHolder otherProcess (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (otherProcess.isHolding());
    build();

    const auto before = core->getLastAsyncUpdateMs();
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eQueuePumpTimer, Core::kQueuePumpMs));
    EXPECT_EQ (core->getLastAsyncUpdateMs(), before);

    core->startTimer (Core::eBatteryPollTimer, Core::kBatteryPollMs);
    ASSERT_TRUE (kvtest::fireTimer (*core, Core::eBatteryPollTimer, Core::kBatteryPollMs));
    EXPECT_FALSE (core->isTimerRunning (Core::eBatteryPollTimer));

    // The first tick may still read the status of before the instance was known; the next not.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (kvtest::fireTimer (*core, Core::eConnectionTimer, Core::kConnectionMs));

    EXPECT_EQ (core->getLastConnectionStatus(), eConnectionNotActive);
    kvtest::dispatchPending();
    EXPECT_TRUE (peer->received().empty());
    EXPECT_EQ (devices.openCount (kvsim::kOriginalControlPort), 0);
}
