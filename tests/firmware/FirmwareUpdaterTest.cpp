#include <algorithm>

#include <gtest/gtest.h>

#include "firmware/FirmwareComm.h"
#include "firmware/FirmwareUpdaterStates.h"
#include "link/SysControlParameterMap.h"
#include "support/StringArrayPrinter.h"
#include "support/Timers.h"
#include "support/UpdaterRig.h"

using kvtest::UpdaterRig;

namespace
{
    const juce::String kSucceeded = "Firmware update succeeded";

    const juce::String kFailed = "The firmware has failed to update properly. Please restart the application to "
                                 "restart the update process.\nError Code: ";

    IdentityReply identity (int model, int version)
    {
        return { model, version / 100, version % 100, 1, 0 };
    }

    /** A rig whose receiver and controller report these versions, behind a receiver of `profile`. */
    void outdate (UpdaterRig& rig, const kvsim::RigProfile& profile, int receiver, int controller)
    {
        if (receiver > 0)
            rig.peer().setIdentity (identity (profile.receiver.modelId, receiver));

        if (controller > 0)
            rig.peer().controller().setIdentity (identity (profile.controller.modelId, controller));

        rig.setVersions (receiver, controller);
    }

    /** What the controller reports as its battery voltage for a charge of `percent`. */
    int batteryReportFor (int percent)
    {
        for (int reported = 0; reported < 128; ++reported)
            if (SysControlParameterMap::batteryPercent (reported) == percent)
                return reported;

        ADD_FAILURE() << "no report gives " << percent << " %";
        return 0;
    }

    /** Through both questions to the download. */
    void confirm (UpdaterRig& rig)
    {
        rig.press ("Update");
        rig.press ("Begin ");
    }
}

//==============================================================================
TEST (FirmwareUpdater, TheInitialCheckAsksOnlyForWhatIsOutdatedAndNamesIt)
{
    struct Case
    {
        const char* what;
        kvsim::RigProfile profile;
        int receiver, controller, dongleBootLoader;
        const char* state;
        const char* question;   // the first dialog, when there is one
    };

    const auto first = kvsim::RigProfile::firstGeneration();
    const auto zevir = kvsim::RigProfile::zevirGeneration();
    const auto usb = kvsim::RigProfile::usbGeneration();

    for (const auto& c : { Case { "all at their targets", first, 188, 282, 0, "UpdaterEndState", nullptr },
                           Case { "USB receiver at 1.88", usb, 188, 162, 0, "UpdaterConfirmUpdateState",
                                  "Kelvarin's Receiver from V1.88 to V2.2 firmware needs to be updated." },
                           Case { "first-generation controller at 2.75", first, 188, 275, 0, "UpdaterConfirmUpdateState",
                                  "Kelvarin's Controller from V2.75 to V2.82 firmware needs to be updated." },
                           Case { "Zevir controller not heard of", zevir, 113, 0, 0, "UpdaterConfirmUpdateState",
                                  "Kelvarin's  firmware needs to be updated." },
                           Case { "receiver in its boot loader", zevir, 113, 162, 1, "UpdaterDongleUpdateState",
                                  "Performing mandatory receiver update" } })
    {
        SCOPED_TRACE (c.what);
        UpdaterRig rig (c.profile);
        outdate (rig, c.profile, c.receiver, c.controller);

        if (c.dongleBootLoader != 0)
        {
            rig.peer().startInBootLoader();
            rig.status().dongleBootloader.setLocal (c.dongleBootLoader);
        }

        rig.start();
        EXPECT_EQ (rig.stateName(), c.state);

        if (c.question == nullptr)
        {
            EXPECT_TRUE (rig.ui.dialogs.empty());
            EXPECT_FALSE (rig.engine().isBusy());
            EXPECT_FALSE (rig.playModel().isFirmwareUpdating());
            continue;
        }

        EXPECT_EQ (rig.ui.top().title, "Firmware update");
        EXPECT_EQ (rig.ui.top().message, c.question);
        EXPECT_TRUE (rig.engine().isBusy());
        EXPECT_TRUE (rig.playModel().isFirmwareUpdating());

        if (c.dongleBootLoader == 0)
        {
            EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { " Quit ", 1, 27 }, { "Update", 2, 13 } }));
        }

        rig.playModel().firmwareUpdater_.reset();
    }
}

TEST (FirmwareUpdater, BringsAnOutdatedReceiverOrControllerToItsTarget)
{
    struct Case
    {
        int receiver, controller;
        const char* question;
        const char* ready;              // the second question
        const char* updating;
        int bootLoader;                 // whose boot loader took the image
        size_t imageSize;
    };

    const auto profile = kvsim::RigProfile::zevirGeneration();

    for (const auto& c : { Case { 112, 162, "Kelvarin's Receiver from V1.12 to V1.13 firmware needs to be updated.",
                                  "Ready to begin the update. ", "Updating firmware for: USB Receiver.  Do not turn anything off.",
                                  0, 17'904 },
                           Case { 113, 161, "Kelvarin's Controller from V1.61 to V1.62 firmware needs to be updated.",
                                  "Ready to begin the update. ", "Updating firmware for:  Controller.  Do not turn anything off.",
                                  1, 33'136 } })
    {
        SCOPED_TRACE (c.question);
        UpdaterRig rig (profile);
        outdate (rig, profile, c.receiver, c.controller);

        rig.start();
        EXPECT_EQ (rig.ui.top().message, c.question);
        rig.press ("Update");
        EXPECT_EQ (rig.ui.top().message, c.ready);
        EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { "Begin ", 1, 13 }, { "Quit", 2, 27 } }));
        rig.press ("Begin ");

        // One task behind a progress bar without a button (a later controller has no battery to check).
        EXPECT_EQ (rig.stateName(), "UpdaterDoUpdateState");
        EXPECT_EQ (rig.ui.top().message, c.updating);
        EXPECT_TRUE (rig.ui.top().progressBar);
        EXPECT_TRUE (rig.ui.top().buttons.empty());
        EXPECT_EQ (rig.engine().getNumTasks(), 1);

        rig.runToTheEnd();

        EXPECT_EQ (rig.peer().bootLoader (c.bootLoader).stored(), kvsim::firmwareWire::syntheticImage (c.imageSize));
        EXPECT_EQ (rig.stateName(), "UpdaterEndState");
        EXPECT_EQ (rig.ui.openMessages(), juce::StringArray { kSucceeded });
        EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { "Okay", 1, 13 } }));
        EXPECT_FALSE (rig.engine().isBusy());
        EXPECT_EQ (rig.fw.link.channel.getBootloaderClient(), nullptr);
        EXPECT_EQ (rig.updater().errorCode_, 0);
        EXPECT_GT (rig.fw.link.context.lastIdentityRequestTime, 0);
        EXPECT_FALSE (rig.playModel().isFirmwareUpdating());

        // The targets are cleared with the result; the controller is initialised anew.
        EXPECT_EQ (targetDongleVersion, 0);
        EXPECT_EQ (targetEncoderVersion, 0);
        EXPECT_TRUE (targetDongleMD5.isEmpty());
        EXPECT_FALSE (forcedStompelVersion_);
        rig.fw.link.context.checkForIncomingKvCommands();
        EXPECT_TRUE (rig.fw.link.context.commands.contains ("initController "));

        // A start while the success dialog is open checks again: all is at its target now.
        rig.setVersions (113, 162);
        rig.start();
        EXPECT_EQ (rig.stateName(), "UpdaterEndState");
        EXPECT_EQ (rig.ui.openMessages(), juce::StringArray { kSucceeded });
    }
}

TEST (FirmwareUpdater, AFailedUpdateShowsItsCodeCopiesTheLogAndQuits)
{
    const auto profile = kvsim::RigProfile::firstGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 187, 282);
    rig.playModel().comLogEnabled_ = true;

    // The receiver never answers: its task times out.
    rig.peer().setSilent (true);
    rig.start();
    confirm (rig);
    ASSERT_EQ (rig.engine().getUpdateState(), eUpdateIdentityRequested);
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kReceiverIdentityTimeoutMs));

    EXPECT_EQ (rig.stateName(), "UpdaterFailedState");
    EXPECT_EQ (rig.ui.top().message, kFailed + "4200000");
    EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { "Close Kelvarin", 1, 27 } }));
    EXPECT_EQ (rig.ui.quits, 0);

    // A start request while the failure dialog is open changes nothing.
    rig.start();
    EXPECT_EQ (rig.stateName(), "UpdaterFailedState");

    rig.press ("Close Kelvarin");
    EXPECT_EQ (rig.ui.quits, 1);
    ASSERT_EQ (rig.clipboard.copies.size(), 1);
    EXPECT_TRUE (rig.clipboard.copies[0].contains ("Firmware update: Timeout. State:  2"));
    EXPECT_TRUE (rig.clipboard.copies[0].contains ("Firmware update: failed. Quitting"));
}

TEST (FirmwareUpdater, ADeviceThatDoesNotReportItsTargetAfterwardsIsNotReportedUpdated)
{
    struct Case
    {
        const char* what;
        int receiverAfter, controllerAfter;
        const char* code;
    };

    const auto profile = kvsim::RigProfile::zevirGeneration();

    for (const auto& c : { Case { "receiver stays at 1.12", 112, 162, "40000" },
                           Case { "controller comes back as 1.60", 113, 160, "80000" } })
    {
        SCOPED_TRACE (c.what);
        UpdaterRig rig (profile);
        outdate (rig, profile, c.receiverAfter == 112 ? 112 : 113, c.controllerAfter == 160 ? 161 : 162);
        rig.peer().setUpdatedIdentity (eSysExReceiver, identity (profile.receiver.modelId, c.receiverAfter));
        rig.peer().setUpdatedIdentity (eSysExController, identity (profile.controller.modelId, c.controllerAfter));

        rig.start();
        confirm (rig);
        rig.runToTheEnd();

        EXPECT_EQ (rig.engine().getTasksDone(), 1);
        EXPECT_EQ (rig.stateName(), "UpdaterFailedState");
        EXPECT_EQ (rig.ui.top().message, kFailed + c.code);
        EXPECT_FALSE (rig.ui.openMessages().contains (kSucceeded));
    }
}

TEST (FirmwareUpdater, AnImageDamagedAfterLoadingIsRefusedBeforeAnythingIsSent)
{
    const auto profile = kvsim::RigProfile::firstGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 187, 282);
    rig.images->corruptAfterLoading (FirmwareTargets::eReceiverOriginalImage);

    rig.start();
    const auto sentBefore = rig.peer().received().size();
    testing::internal::CaptureStderr();
    confirm (rig);
    const auto trace = testing::internal::GetCapturedStderr();

    EXPECT_EQ (rig.stateName(), "UpdaterFailedState");
    EXPECT_EQ (rig.ui.top().message, kFailed + "8");
    EXPECT_EQ (rig.peer().received().size(), sentBefore);
    EXPECT_FALSE (rig.peer().bootLoader (0).announcedLength().has_value());
    EXPECT_FALSE (rig.engine().isBusy());
    EXPECT_TRUE (juce::String (trace).contains ("does not match its digest"));
}

TEST (FirmwareUpdater, AMissingImageIsNotOfferedAndSaidOnce)
{
    const auto profile = kvsim::RigProfile::usbGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 188, 162);
    rig.images->remove (FirmwareTargets::eReceiverUsbImage);

    testing::internal::CaptureStderr();
    rig.start();
    rig.start();
    const auto trace = juce::String (testing::internal::GetCapturedStderr());

    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
    EXPECT_TRUE (rig.ui.dialogs.empty());
    EXPECT_EQ (juce::StringArray::fromLines (trace.trim()).size(), 1);
    EXPECT_TRUE (trace.contains ("no firmware image for the receiver (USB generation)"));
}

TEST (FirmwareUpdater, AWirelessControllerIsUpdatedOnlyWithEnoughBattery)
{
    // What the controller says when asked decides, not what was read before the update.
    struct Case
    {
        int reported, readBefore;       // per cent
        const char* state;
    };

    const auto profile = kvsim::RigProfile::firstGeneration();

    for (const auto& c : { Case { 20, 90, "UpdaterWaitChargerState" }, Case { 21, 5, "UpdaterDoUpdateState" } })
    {
        SCOPED_TRACE (c.reported);
        UpdaterRig rig (profile);
        outdate (rig, profile, 188, 275);
        rig.peer().controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, batteryReportFor (c.reported));
        rig.status().setBatteryFromReport (c.readBefore);

        rig.start();
        EXPECT_EQ (rig.ui.top().message, "Kelvarin's Controller from V2.75 to V2.82 firmware needs to be updated.");
        rig.press ("Update");
        EXPECT_TRUE (rig.ui.top().message.startsWith ("Important!!\n\nBefore choosing Begin"));
        rig.press ("Begin ");
        EXPECT_EQ (rig.stateName(), c.state);
        EXPECT_TRUE (messagesOf (rig.ui).contains ("Checking battery level..."));

        if (juce::String (c.state) != "UpdaterWaitChargerState")
            continue;

        EXPECT_EQ (rig.ui.top().message, "The battery is low.\n\nPlease plug in the charger.");
        EXPECT_EQ (rig.fw.link.channel.getBootloaderClient(), nullptr);

        // Asked every half second; a charged battery lets the update go on.
        ASSERT_TRUE (rig.fireUpdaterTimer (UpdaterWaitChargerState::kBatteryPollMs));
        EXPECT_EQ (rig.stateName(), "UpdaterWaitChargerState");
        rig.peer().controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, 127);
        ASSERT_TRUE (rig.fireUpdaterTimer (UpdaterWaitChargerState::kBatteryPollMs));

        EXPECT_EQ (rig.stateName(), "UpdaterDoUpdateState");
        EXPECT_EQ (rig.fw.link.channel.getBootloaderClient(), &rig.engine());
    }
}

TEST (FirmwareUpdater, AWirelessControllerWaitsForABatteryReadingOfItsOwnUpdate)
{
    // Before the update the battery read 90 %; the controller now says 10 %, or nothing yet.
    struct Case
    {
        const char* what;
        int receiver, controller;
        int reported;                   // per cent; -1: the controller does not answer
        int replyDelayMs;
        bool linkLostBeforeBegin;       // the controller's version is gone when the user begins
        bool backOnceItsQuestionIsGivenUp;
        const char* state;              // once the reading is in; none while nothing answers
    };

    const auto profile = kvsim::RigProfile::firstGeneration();

    for (const auto& c : { Case { "no answer", 188, 275, -1, 0, false, false, nullptr },
                           Case { "a late answer", 188, 275, 10, 300, false, false, "UpdaterWaitChargerState" },
                           Case { "an answer to a question asked again", 188, 275, 50, 0, false, true, "UpdaterDoUpdateState" },
                           Case { "the link lost before Begin", 188, 275, 91, 0, true, false, "UpdaterDoUpdateState" },
                           Case { "a receiver and its controller", 187, 281, 10, 300, false, false, "UpdaterWaitChargerState" } })
    {
        SCOPED_TRACE (c.what);
        UpdaterRig rig (profile);
        outdate (rig, profile, c.receiver, c.controller);
        rig.status().setBatteryFromReport (90);

        if (c.reported < 0 || c.backOnceItsQuestionIsGivenUp)
            rig.peer().controller().setPresent (false);

        if (c.reported >= 0)
            rig.peer().controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, batteryReportFor (c.reported));

        rig.start();
        rig.press ("Update");

        if (c.linkLostBeforeBegin)
            rig.status().messageFault();

        rig.peer().setReplyDelayMs (c.replyDelayMs);
        rig.press ("Begin ");

        // Nothing of the update reached the controller: not its version query, not its reboot.
        const auto updateBegun = [&rig]
        {
            for (const auto& pair : rig.peer().pairsReceived())
                if (pair.number == SysControlParameterMap::VRSNUMH || pair.number == SysControlParameterMap::TRIGGER_REBOOT)
                    return true;

            return rig.engine().getNumTasks() > 0;
        };

        EXPECT_EQ (rig.stateName(), "UpdaterCheckBatteryState");
        EXPECT_EQ (rig.ui.top().message, "Checking battery level...");
        EXPECT_FALSE (updateBegun());

        if (c.state == nullptr)
        {
            for (int tick = 0; tick < 3; ++tick)
                ASSERT_TRUE (rig.fireUpdaterTimer (UpdaterWaitChargerState::kBatteryPollMs));

            EXPECT_EQ (rig.stateName(), "UpdaterCheckBatteryState");
            EXPECT_FALSE (updateBegun());
            rig.press ("Cancel");
            EXPECT_EQ (rig.stateName(), "UpdaterEndState");
            EXPECT_FALSE (rig.engine().isBusy());
            continue;
        }

        if (c.backOnceItsQuestionIsGivenUp)
        {
            // The channel gives up the question nobody answered; only a new one reaches the
            // controller once it is back.
            auto& channel = rig.fw.link.channel;

            for (int sent = 0; sent < 20 && channel.isTimerRunning (eAckTimeoutTimer); ++sent)
            {
                rig.clock.advance (CommandChannel::kAckTimeoutMs + 1);
                rig.fw.hear();
                channel.timerCallback (eAckTimeoutTimer);
                rig.flush();
            }

            ASSERT_EQ (channel.getQueueSize(), 0);
            rig.peer().controller().setPresent (true);
            EXPECT_EQ (rig.stateName(), "UpdaterCheckBatteryState");
            ASSERT_TRUE (rig.fireUpdaterTimer (UpdaterWaitChargerState::kBatteryPollMs));

            // It goes once the sends given up are long past, as an answer to them would pass for
            // its own; the processor core's queue pump tries it.
            rig.clock.advance (CommandChannel::kAnswerLongPastMs);
            rig.fw.hear();
            channel.triggerAsyncUpdate();
        }

        // The receiver is heard again, the late answer comes in.
        EXPECT_TRUE (rig.fw.link.pumpUntil ([&] { rig.fw.hear(); rig.flush(); return rig.stateName() != "UpdaterCheckBatteryState"; }, 10'000));
        EXPECT_EQ (rig.stateName(), c.state);
        EXPECT_EQ (updateBegun(), juce::String (c.state) == "UpdaterDoUpdateState");
    }
}

TEST (FirmwareUpdater, TheEnginesBatteryPollAnsweredAfterBeginIsNotTheUpdatesReading)
{
    // The engine's poll asks just before the user begins, at 91 %; by the update's own question
    // the controller says 10 %. The poll's answer arrives after the update has asked.
    const auto profile = kvsim::RigProfile::firstGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 188, 275);
    rig.status().setBatteryFromReport (91);
    rig.peer().controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, batteryReportFor (91));

    rig.start();
    rig.press ("Update");
    rig.peer().setReplyDelayMs (300);
    rig.fw.link.channel.sendHiLoMessage (SysControlParameterMap::BATTERY_VOLTAGE, 0);   // as the poll asks
    rig.peer().controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, batteryReportFor (10));
    rig.press ("Begin ");
    ASSERT_EQ (rig.stateName(), "UpdaterCheckBatteryState");

    EXPECT_TRUE (rig.fw.link.pumpUntil ([&] { rig.fw.hear(); rig.flush(); return rig.stateName() != "UpdaterCheckBatteryState"; }, 10'000));
    EXPECT_EQ (rig.stateName(), "UpdaterWaitChargerState");
    EXPECT_EQ (rig.status().battery.getValue(), 10);
    EXPECT_EQ (rig.engine().getNumTasks(), 0);

    for (const auto& pair : rig.peer().pairsReceived())
        EXPECT_NE (pair.number, SysControlParameterMap::TRIGGER_REBOOT);
}

namespace
{
    constexpr int kBattery = SysControlParameterMap::BATTERY_VOLTAGE;
    constexpr int kVolume = SysControlParameterMap::VOLUME;

    /** A first-generation rig whose controller alone is outdated, battery at 91 %. The controller
        takes its time over the battery: its answers come when the test lets them, each with the
        charge of when its question came. */
    struct SlowBatteryRig
    {
        SlowBatteryRig()
        {
            outdate (rig, profile, 188, 275);
            rig.status().setBatteryFromReport (91);
            rig.peer().controller().setParameter (kBattery, batteryReportFor (91));
            rig.peer().controller().setParameter (kVolume, 127);    // 100 % if taken for a charge
            rig.peer().holdAnswersTo (kBattery);
        }

        /** The engine's battery poll, as it asks before the update's check (which makes the engine
            busy, and the poll silent): the battery, then the volume. */
        void poll()
        {
            channel().sendHiLoMessage (kBattery, 0);
            channel().sendHiLoMessage (kVolume, 0);
            rig.flush();
        }

        /** The update's check and both questions; by Begin the charge is down to 10 %. */
        void begin()
        {
            rig.start();
            rig.press ("Update");
            rig.peer().controller().setParameter (kBattery, batteryReportFor (10));
            rig.press ("Begin ");
        }

        /** The front message's answer wait runs out: the channel sends it again, or gives it up. */
        ::testing::AssertionResult answerWaitRunsOut()
        {
            rig.clock.advance (CommandChannel::kAckTimeoutMs + 1);
            rig.fw.hear();
            auto fired = kvtest::fireTimer (channel(), eAckTimeoutTimer, CommandChannel::kAckTimeoutMs);
            rig.flush();
            return fired;
        }

        /** The oldest answer held for `number` comes in; the processor core's queue pump follows. */
        ::testing::AssertionResult answerComes (int number)
        {
            if (! rig.peer().releaseAnswerTo (number))
                return ::testing::AssertionFailure() << "no answer to " << number << " is held";

            pump();
            return ::testing::AssertionSuccess();
        }

        /** The receiver heard, and the processor core's queue pump, which tries what waits. */
        void pump()
        {
            rig.fw.hear();
            rig.flush();
            channel().triggerAsyncUpdate();
            rig.flush();
        }

        int questionsSent (int number)
        {
            const auto pairs = rig.peer().pairsReceived();
            return static_cast<int> (std::count_if (pairs.begin(), pairs.end(), [number] (auto& p) { return p.number == number; }));
        }

        bool updateBegun()
        {
            for (const auto& pair : rig.peer().pairsReceived())
                if (pair.number == SysControlParameterMap::VRSNUMH || pair.number == SysControlParameterMap::TRIGGER_REBOOT)
                    return true;

            return rig.engine().getNumTasks() > 0;
        }

        CommandChannel& channel()       { return rig.fw.link.channel; }

        const kvsim::RigProfile profile = kvsim::RigProfile::firstGeneration();
        UpdaterRig rig { profile };
    };
}

TEST (FirmwareUpdater, AnswersToThePollsBatteryQuestionAreNotTheUpdatesReadingHoweverOftenItWent)
{
    // The poll asked at 91 %; its answers are slow, so the channel sent it again, or gave it up
    // after its last send. By Begin the charge is 10 %. The poll's late answers arrive while the
    // update's own question is first in the queue; some may never come.
    struct Case
    {
        const char* what;
        int answerWaitsRunOut;      // for the poll's battery question
        int lateAnswersThatCome;    // of one per send
        juce::int64 clockSetBackMs = 0;
    };

    for (const auto& c : { Case { "sent twice", 1, 2 },
                           Case { "given up after six sends", 6, 6 },
                           Case { "given up, four answers lost", 6, 2 },
                           Case { "given up, four answers lost, the clock set back an hour", 6, 2, 3'600'000 } })
    {
        SCOPED_TRACE (c.what);
        SlowBatteryRig f;
        f.poll();

        for (int i = 0; i < c.answerWaitsRunOut; ++i)
            ASSERT_TRUE (f.answerWaitRunsOut());

        const auto pollSends = juce::jmin (c.answerWaitsRunOut + 1, 6);
        ASSERT_EQ (f.questionsSent (kBattery), pollSends);
        f.begin();
        ASSERT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState");

        for (int i = 0; i < c.lateAnswersThatCome; ++i)
        {
            ASSERT_TRUE (f.answerComes (kBattery));
            EXPECT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState") << "after late answer " << i + 1;
            EXPECT_FALSE (f.updateBegun());
        }

        if (c.lateAnswersThatCome < pollSends)
        {
            f.rig.peer().dropNextReplies (pollSends - c.lateAnswersThatCome);

            while (f.rig.peer().releaseAnswerTo (kBattery)) {}

            // Answers may come later than a second after their question: the update's waits.
            f.rig.clock.advance (1'000);
            f.pump();
            EXPECT_EQ (f.questionsSent (kBattery), pollSends);

            // A clock set back meanwhile only starts that wait again.
            if (c.clockSetBackMs > 0)
            {
                f.rig.clock.advance (-c.clockSetBackMs);
                f.pump();
            }

            // Long after, they are given up for lost.
            f.rig.clock.advance (10'000);
            f.pump();
        }

        // The update's own question, answered.
        ASSERT_EQ (f.questionsSent (kBattery), pollSends + 1);
        ASSERT_TRUE (f.answerComes (kBattery));
        EXPECT_EQ (f.rig.stateName(), "UpdaterWaitChargerState");
        EXPECT_EQ (f.rig.status().battery.getValue(), 10);
        EXPECT_FALSE (f.updateBegun());
    }
}

TEST (FirmwareUpdater, AnAnswerToAnotherPairWhileTheUpdatesBatteryQuestionWaitsIsNeitherItsAnswerNorAnEarlierOnes)
{
    // The poll's volume question is slow as well and goes three times. One of its answers comes
    // while the update's question waits behind the poll's second battery send, one while it waits
    // for its own answer; the volume's value would read as a full battery.
    SlowBatteryRig f;
    f.rig.peer().holdAnswersTo (kVolume);
    f.poll();
    ASSERT_TRUE (f.answerWaitRunsOut());
    f.begin();
    ASSERT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState");

    ASSERT_TRUE (f.answerComes (kBattery));     // the poll's battery question: done
    ASSERT_TRUE (f.answerWaitRunsOut());
    ASSERT_TRUE (f.answerWaitRunsOut());
    ASSERT_EQ (f.questionsSent (kVolume), 3);
    ASSERT_TRUE (f.answerComes (kVolume));      // the poll's volume question: done

    ASSERT_TRUE (f.answerComes (kVolume));
    EXPECT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState");
    ASSERT_TRUE (f.answerComes (kBattery));     // the poll's second battery send
    EXPECT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState");
    ASSERT_EQ (f.questionsSent (kBattery), 3);

    ASSERT_TRUE (f.answerComes (kVolume));
    EXPECT_EQ (f.rig.stateName(), "UpdaterCheckBatteryState");
    ASSERT_TRUE (f.answerComes (kBattery));     // the update's own
    EXPECT_EQ (f.rig.stateName(), "UpdaterWaitChargerState");
    EXPECT_EQ (f.rig.status().battery.getValue(), 10);
    EXPECT_FALSE (f.updateBegun());
}

TEST (FirmwareUpdater, AnEmptyTaskListEndsTheRun)
{
    // The receiver came right between the question and the start.
    const auto profile = kvsim::RigProfile::usbGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 188, 162);

    rig.start();
    rig.press ("Update");
    rig.setVersions (202, 162);
    rig.press ("Begin ");

    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
    EXPECT_TRUE (rig.ui.openMessages().isEmpty());
    EXPECT_FALSE (rig.engine().isBusy());
    EXPECT_EQ (rig.engine().getNumTasks(), 0);
}

TEST (FirmwareUpdater, DecliningQuitsAfterCopyingTheLog)
{
    for (const auto* button : { " Quit ", "Quit" })
    {
        SCOPED_TRACE (button);
        const auto profile = kvsim::RigProfile::firstGeneration();
        UpdaterRig rig (profile);
        outdate (rig, profile, 187, 282);
        rig.start();

        if (juce::String (button) == "Quit")
            rig.press ("Update");

        rig.press (button);
        EXPECT_EQ (rig.ui.quits, 1);
        EXPECT_EQ (rig.clipboard.copies.size(), 1);
        EXPECT_EQ (rig.peer().bootLoader (0).initsTaken(), 0);
    }
}

TEST (FirmwareUpdater, TheMandatoryReceiverUpdateRunsWithoutAsking)
{
    const auto profile = kvsim::RigProfile::zevirGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 113, 162);
    rig.peer().startInBootLoader();
    rig.status().dongleBootloader.setLocal (1);

    rig.start();
    EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { "Stand by..", 1, 13 } }));
    rig.playModel().comLogEnabled_ = true;
    rig.runToTheEnd();

    EXPECT_EQ (rig.peer().bootLoader (0).stored(), kvsim::firmwareWire::syntheticImage (17'904));
    EXPECT_EQ (rig.stateName(), "UpdaterDoneDongleState");
    EXPECT_EQ (rig.ui.top().message, "Mandatory receiver firmware update succeeded");
    rig.press ("Continue");
    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
}

TEST (FirmwareUpdater, TheLogIsOnForTheUpdateWhenTheUserAskedForIt)
{
    const auto profile = kvsim::RigProfile::firstGeneration();
    UpdaterRig rig (profile);
    rig.appSettings->appProperties->getUserSettings()->setValue ("enableLogForFirmwareUpdates", "True");
    outdate (rig, profile, 187, 282);

    rig.start();
    EXPECT_TRUE (rig.playModel().comLogEnabled_.load());
    confirm (rig);
    rig.runToTheEnd();

    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
    EXPECT_FALSE (rig.playModel().comLogEnabled_.load());
    const auto log = kvtest::logLinesOf (rig.playModel());
    EXPECT_TRUE (log.contains ("Firmware update: start"));
    EXPECT_TRUE (log.contains ("Firmware update: complete."));
}

//==============================================================================
TEST (FirmwareUpdaterStompel, UpdatesTheFootControllerWithItsReplugPrompt)
{
    kvtest::StompelUpdaterRig rig;
    rig.fw.stompel().setApplicationVersion (1, 5);
    rig.fw.stompel().setRebootMs (-1);
    rig.fw.channel().applicationMinor_ = 5;

    rig.start();
    EXPECT_EQ (rig.ui.top().message, "Kelvarin's Stompel V1.5 to V1.13 firmware needs to be updated.");
    rig.press ("Update");
    EXPECT_EQ (rig.ui.top().message, "Ready to begin the update. ");
    rig.press ("Begin ");
    EXPECT_EQ (rig.ui.top().message, "Updating firmware for:  Stompel .  Do not turn anything off.");

    // Reset into its boot loader, back on the bus, the whole image, then the end and its wait.
    ASSERT_EQ (rig.fw.engine.getUpdateState(), eStompelResetSent);
    rig.fw.stompel().comeBack();
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kStompelResetWaitMs));
    ASSERT_EQ (rig.fw.engine.getUpdateState(), eStompelEndSent);
    EXPECT_EQ (rig.fw.stompel().bootLoader().stored(), kvsim::firmwareWire::syntheticImage (66'884));

    // Until it is replugged the foot controller says nothing here (the engine's own tests show
    // its boot loader answering meanwhile).
    rig.fw.stompel().replies().setSilent (true);
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kStompelEndWaitMs));

    // The prompt replaces the progress dialog while the engine waits for the replug.
    EXPECT_EQ (rig.ui.openMessages(), juce::StringArray { "Please disconnect and reconnect Stompel's USB cable to complete the update." });
    EXPECT_EQ (rig.ui.top().buttons, (std::vector<FirmwareUpdateDialog::Button> { { "I have done that", 1, 27 } }));
    EXPECT_EQ (rig.fw.engine.getUpdateState(), eStompelPrompted);
    EXPECT_EQ (rig.fw.engine.getTimerInterval(), FirmwareComm::kStompelPromptWaitMs);
    EXPECT_TRUE (rig.fw.channel().connectionIsOk());

    // The user replugs; the foot controller's identity ends the run.
    rig.fw.stompel().replies().setSilent (false);
    rig.fw.replugAndAskIdentity();

    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
    EXPECT_EQ (rig.ui.openMessages(), juce::StringArray { kSucceeded });
    EXPECT_EQ (rig.fw.engine.getStompelVersions()[1], 13);
    EXPECT_EQ (rig.updater->errorCode_, 0);
}

TEST (FirmwareUpdaterStompel, AFootControllerSilentAfterTheReplugIsAFailure)
{
    kvtest::StompelUpdaterRig rig;
    rig.fw.stompel().setApplicationVersion (1, 5);
    rig.fw.stompel().setRebootMs (-1);
    rig.fw.channel().applicationMinor_ = 5;

    rig.start();
    rig.press ("Update");
    rig.press ("Begin ");
    rig.fw.stompel().comeBack();
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kStompelResetWaitMs));
    rig.fw.stompel().replies().setSilent (true);
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kStompelEndWaitMs));

    // Nothing answers within the prompt's wait: the task is not counted.
    ASSERT_TRUE (rig.fw.fire (FirmwareComm::kStompelPromptWaitMs));
    EXPECT_EQ (rig.stateName(), "UpdaterFailedState");
    EXPECT_FALSE (rig.ui.openMessages().contains (kSucceeded));
    EXPECT_EQ (rig.updater->errorCode_ & FirmwareTargets::kErrorNoneSucceeded, FirmwareTargets::kErrorNoneSucceeded);
}

TEST (FirmwareUpdater, AControllerThatTimesOutAsksForPairingOrForARestart)
{
    struct Case
    {
        kvsim::RigProfile profile;
        int receiver, controller;
        const char* message;
        const char* button;
        int quits;
    };

    for (const auto& c : { Case { kvsim::RigProfile::zevirGeneration(), 113, 161,
                                  "Firmware update complete. You must run RoZovorov again.", "Quit", 1 },
                           Case { kvsim::RigProfile::firstGeneration(), 188, 281,
                                  "Please re-pair the guitar controller and usb receiver by pressing the pairing button on each. "
                                  "(In some cases it may be necessary to turn the guitar controller off and then back on before "
                                  "attempting to re-pair.)", "Try again", 0 } })
    {
        SCOPED_TRACE (c.button);
        UpdaterRig rig (c.profile);
        outdate (rig, c.profile, c.receiver, c.controller);
        rig.start();
        confirm (rig);
        ASSERT_EQ (rig.stateName(), "UpdaterDoUpdateState");

        // The controller goes quiet: its task's waits run out until the engine hands it over.
        rig.peer().setSilent (true);

        for (int i = 0; i < 50 && rig.engine().getUpdateState() != eUpdateControllerRetry; ++i)
        {
            if (! rig.peer().isPlugged())
                rig.peer().comeBack();

            if (rig.engine().isTimerRunning())
                rig.engine().timerCallback();

            rig.flush();
        }

        ASSERT_EQ (rig.stateName(), "UpdaterControllerCheckPairingState");
        EXPECT_EQ (rig.ui.top().message, c.message);
        rig.press (c.button);

        EXPECT_EQ (rig.ui.quits, c.quits);
        EXPECT_TRUE (rig.clipboard.copies.isEmpty());

        // Trying again asks the controller once more who it is.
        if (c.quits == 0)
        {
            EXPECT_EQ (rig.stateName(), "UpdaterEndState");
            EXPECT_EQ (rig.engine().getUpdateState(), eUpdateFinalIdentityRepeated);
        }
    }
}

TEST (FirmwareUpdater, BringsAnOutdatedReceiverAndItsControllerToTheirTargetsInOneRun)
{
    struct Case
    {
        const char* what;
        int receiverAfter, controllerAfter;
        const char* code;               // the failure's; none when both reach their targets
    };

    const auto profile = kvsim::RigProfile::firstGeneration();

    for (const auto& c : { Case { "both at their targets", 188, 282, nullptr },
                           Case { "controller comes back as 2.81", 188, 281, "180000" },
                           Case { "receiver comes back as 1.87", 187, 282, "140000" } })
    {
        SCOPED_TRACE (c.what);
        UpdaterRig rig (profile);
        outdate (rig, profile, 187, 281);
        rig.peer().setUpdatedIdentity (eSysExReceiver, identity (profile.receiver.modelId, c.receiverAfter));
        rig.peer().setUpdatedIdentity (eSysExController, identity (profile.controller.modelId, c.controllerAfter));

        rig.start();
        confirm (rig);
        ASSERT_EQ (rig.stateName(), "UpdaterDoUpdateState");
        EXPECT_EQ (rig.ui.top().message, "Updating firmware for: USB Receiver,  Controller.  Do not turn anything off.");
        ASSERT_EQ (rig.engine().getNumTasks(), 2);

        rig.runToTheEnd();

        // The controller's image went whole to its own boot loader, after the receiver's to its;
        // the controller answered its version query in between (no 0x1000000).
        EXPECT_EQ (rig.peer().bootLoader (0).stored(), kvsim::firmwareWire::syntheticImage (11'052));
        EXPECT_EQ (rig.peer().bootLoader (1).stored(), kvsim::firmwareWire::syntheticImage (49'696));
        EXPECT_EQ (rig.engine().getTasksDone(), 2);
        EXPECT_FALSE (rig.engine().isBusy());

        if (c.code == nullptr)
        {
            EXPECT_EQ (rig.updater().errorCode_, FirmwareTargets::kErrorTwoTasks);
            EXPECT_EQ (rig.stateName(), "UpdaterEndState");
            EXPECT_EQ (rig.ui.openMessages(), juce::StringArray { kSucceeded });
        }
        else
        {
            EXPECT_EQ (rig.stateName(), "UpdaterFailedState");
            EXPECT_EQ (rig.ui.top().message, kFailed + c.code);
        }
    }
}

TEST (FirmwareUpdater, ARetryOfAReceiverUpdateThatEndedByResendsDownloadsTheImageAgain)
{
    const auto profile = kvsim::RigProfile::zevirGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 113, 162);
    rig.peer().startInBootLoader();
    rig.status().dongleBootloader.setLocal (1);

    // The boot loader stops answering after three pages: the fourth goes again until the task times out.
    rig.peer().configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.hangAfter (4); });
    rig.start();
    rig.runToTheEnd();
    ASSERT_EQ (rig.stateName(), "UpdaterFailedDongleState");

    // Meanwhile the processor core has heard the receiver's boot loader again. The user retries;
    // this time one page is refused once, and sent again.
    rig.setVersions (100, 162);
    rig.status().dongleBootloader.setLocal (1);
    rig.peer().configureBootLoader (0, [] (kvsim::SimBootLoader& b) { b.hangAfter (-1); b.refuseNextPages (1); });
    rig.press ("Retry");
    rig.runToTheEnd();

    EXPECT_EQ (rig.stateName(), "UpdaterDoneDongleState");
    EXPECT_EQ (rig.peer().bootLoader (0).stored(), kvsim::firmwareWire::syntheticImage (17'904));
    EXPECT_EQ (rig.peer().bootLoader (0).pagesRefused(), 1);
}

TEST (FirmwareUpdater, AnImageThatDoesNotMatchItsDigestIsNotOfferedAndSaidOnce)
{
    const auto profile = kvsim::RigProfile::usbGeneration();
    UpdaterRig rig (profile);
    outdate (rig, profile, 188, 162);

    testing::internal::CaptureStderr();
    rig.images->add (FirmwareTargets::eReceiverUsbImage, 7'023, false);
    rig.start();
    rig.start();
    const auto trace = juce::String (testing::internal::GetCapturedStderr());

    EXPECT_EQ (rig.stateName(), "UpdaterEndState");
    EXPECT_TRUE (rig.ui.dialogs.empty());
    EXPECT_EQ (rig.ui.quits, 0);
    EXPECT_FALSE (rig.engine().isBusy());
    EXPECT_EQ (juce::StringArray::fromLines (trace.trim()).size(), 1) << trace;
    EXPECT_TRUE (trace.contains ("receiver (USB generation)")) << trace;
    EXPECT_TRUE (trace.contains ("digest")) << trace;
}

TEST (FirmwareUpdater, ChecksThatFindNothingToUpdateAreSaidOnceAndLeaveTheLogAsItWas)
{
    struct Case
    {
        const char* what;
        bool logOn, onForUpdates;
    };

    // A receiver stuck in its boot loader, and no image for it: every identity its boot loader
    // sends asks for a check.
    const auto profile = kvsim::RigProfile::zevirGeneration();

    for (const auto& c : { Case { "log off, switched on for updates", false, true }, Case { "log on", true, false } })
    {
        SCOPED_TRACE (c.what);
        UpdaterRig rig (profile);
        rig.appSettings->appProperties->getUserSettings()->setValue ("enableLogForFirmwareUpdates", c.onForUpdates ? "True" : "False");
        outdate (rig, profile, 113, 162);
        rig.peer().startInBootLoader();
        rig.status().dongleBootloader.setLocal (1);
        rig.images->remove (FirmwareTargets::eReceiverZevirImage);
        rig.playModel().comLogEnabled_ = c.logOn;

        testing::internal::CaptureStderr();
        rig.start();
        rig.start();
        const auto logged = rig.playModel().getComLog().size();

        // However slowly the checks come, a receiver that is heard keeps its link, as its
        // watchdog finds when it fires.
        for (int check = 0; check < 3; ++check)
        {
            rig.status().timerCallback (GuitarStatus::eActiveSenseTimer);
            rig.start();
        }

        testing::internal::GetCapturedStderr();

        EXPECT_EQ (rig.stateName(), "UpdaterEndState");
        EXPECT_TRUE (rig.ui.dialogs.empty());
        EXPECT_EQ (rig.playModel().comLogEnabled_.load(), c.logOn);
        EXPECT_EQ (rig.playModel().getComLog().size(), logged);
        const auto lines = kvtest::logLinesOf (rig.playModel());
        EXPECT_LE (std::count (lines.begin(), lines.end(), juce::String ("Firmware update: restart")), 1);
    }
}
