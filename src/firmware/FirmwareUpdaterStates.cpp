/*
 * Carries out the steps of the firmware update as states of one updater, from the first check to a
 * quiet end, a success dialog or a failure that quits. Control moves by transitionTo(), called
 * from a state's entry action, a dialog's button, a change notification, a timer tick or the
 * engine's result. The states share the updater's error bits and battery mark, and the global
 * target versions and images the engine's result is compared with. A normal run is check, two
 * confirmations, a battery check where a wireless controller is involved, the transfer, then done
 * or failed. An entry action may itself change state, so callers return straight after a
 * transition.
 */
#include "firmware/FirmwareUpdaterStates.h"

#include "firmware/FirmwareComm.h"
#include "firmware/IFirmwareUpdateHost.h"
#include "link/KvChannel.h"
#include "link/KvContext.h"

namespace
{
    using Button = FirmwareUpdateDialog::Button;
    constexpr auto kReturn = FirmwareUpdateDialog::kReturnKey;
    constexpr auto kEscape = FirmwareUpdateDialog::kEscapeKey;

    // The limit itself still counts as low: 20 sends the user to the charger, 21 lets the update
    // start.
    constexpr int kLowBattery = 20;     // percent; a wireless controller must have more to be updated

    // A value not yet reported reads as 0, so callers test for more than 0 when they need a device
    // that has really answered.
    int versionOf (const ZIntWithValid& value)
    {
        return value.isValid() ? value.getValue() : 0;
    }

    // Gives -1 when the device sent no identity, which the checks after an update treat as a wrong
    // version rather than as an unknown one to be passed over.
    int versionOf (const std::array<int, 4>& identity)
    {
        return identity[0] < 0 ? -1 : IdentityReply::versionNumber (identity[0], identity[1]);
    }

    // Lower case because the word stands inside sentences. The confirmation dialog appends a "d"
    // to it, so the text of gUpdateString has to bear that ending.
    juce::String updateWord()
    {
        return gUpdateString.toLowerCase();
    }

    // Only the address of the image data is kept, not a copy, so the image must live as long as
    // the target is in use. The image source outlives the updater, which covers this.
    void setStompelTargets (const FirmwareImage& image)
    {
        targetStompelVersion = FirmwareTargets::kStompelTarget;
        targetStompelMD5 = image.md5;
        targetStompelBin = &image.data;
        targetStompelBinSize = static_cast<int> (image.data.getSize());
    }
}

//==============================================================================
void UpdaterInitialState::doState()
{
    // The states of a run only add bits to this code, and the failure dialog shows their sum. A
    // new check therefore has to begin from 0, or bits of an earlier run would be shown again.
    updater_.errorCode_ = 0;
    // Back to "no answer yet", so that a charge read for an earlier run cannot let this one start.
    updater_.forgetBatteryReading();
    check();
}

void UpdaterInitialState::changeHandler (juce::ChangeBroadcaster*)
{
    check();
}

// Runs on entry and again on change notifications. It leaves the state by a transition to the
// receiver's mandatory update, to the end or to the confirmation. It returns without one in two
// cases, an unidentified foot controller and a busy engine, and the next notification then tries
// again.
void UpdaterInitialState::check()
{
    bool needsUpdate = false;

    // Without an open channel the foot controller is passed over, so the check does not wait for a
    // device that is not connected.
    if (auto* channel = updater_.openStompelChannel())
    {
        const auto application = IdentityReply::versionNumber (channel->applicationMajor_, channel->applicationMinor_);
        const auto bootLoader = IdentityReply::versionNumber (channel->bootloaderMajor_, channel->bootloaderMinor_);

        // Not yet identified: the next notification decides.
        if (application <= 0 && bootLoader <= 0)
            return;

        // A foot controller sitting in its boot loader needs an image whatever its version.
        // Outside the boot loader, an application major of 0 means nothing to compare, so it is
        // not called outdated.
        const auto outdated = channel->isInBootloaderMode_
                           || (channel->applicationMajor_ > 0 && application != FirmwareTargets::kStompelTarget);

        if ((outdated || forcedStompelVersion_))
        {
            // An update is offered only when its image exists. Without one the device is left as
            // it is, and the check may still find work for the others.
            if (const auto* image = updater_.imageFor (FirmwareTargets::eStompelImage))
            {
                setStompelTargets (*image);
                needsUpdate = true;

                if (forcedStompelVersion_)
                {
                    targetStompelVersion = 0;
                    targetStompelMD5 = forcedStompelMD5_;
                }
            }
        }
    }

    auto* status = updater_.guitarStatus();

    if (status != nullptr && updater_.globalSettings() != nullptr)
    {
        const auto generation = updater_.generation();
        targetDongleVersion = FirmwareTargets::receiverTarget (generation);

        // While the receiver has not reported a version, neither it nor the controller is judged,
        // since the controller's part of the check lies inside this branch.
        if (const auto receiver = versionOf (status->rxVersionNumber); receiver > 0)
        {
            const auto receiverImage = FirmwareTargets::receiverResource (generation);

            // A receiver waiting in its boot loader is served before anything else and without
            // asking the user. The foot controller's findings above are dropped for this run.
            if (status->dongleBootloader.isValid() && status->dongleBootloader.getValue() != 0
                && updater_.imageFor (receiverImage) != nullptr)
            {
                updater_.transitionTo (FirmwareUpdater::eDongleUpdateState);
                return;
            }

            if (receiver != targetDongleVersion && updater_.imageFor (receiverImage) != nullptr)
                needsUpdate = true;

            targetEncoderVersion = FirmwareTargets::controllerTarget (generation);
            // Reads 0 while the controller is silent. With the first generation that is no reason
            // to update, as the wireless controller may just be switched off; with later ones it
            // is.
            const auto controller = versionOf (status->txVersionNumber);

            // The later generations' controllers answer only once their firmware fits the receiver.
            const auto controllerOutdated = controller > 0 ? controller != targetEncoderVersion
                                                           : generation != eGenerationOriginal;

            if (controllerOutdated && updater_.imageFor (FirmwareTargets::controllerResource (generation)) != nullptr)
                needsUpdate = true;
        }
    }

    if (! needsUpdate)
    {
        updater_.transitionTo (FirmwareUpdater::eEndState);
        return;
    }

    if (auto* engine = updater_.engine())
    {
        // The engine is still at work, so the run is not opened over it. The state stays current
        // and the check is repeated at the next notification.
        if (engine->isBusy())
            return;

        // The run is opened before the user has agreed. Each way out that starts no task has to
        // close it again: the end state does so through releaseEngine (true), and a damaged image
        // through an explicit step to idle.
        engine->setUpdateState (eUpdateRunOpened, eClientIdle, 0.0);
        engine->setBootloaderClientOfChannels (true);
    }

    updater_.transitionTo (FirmwareUpdater::eConfirmUpdateState);
}

//==============================================================================
void UpdaterDongleUpdateState::doState()
{
    newAlertWindow ("Performing mandatory receiver " + updateWord(), { { "Stand by..", 1, kReturn } }, true);

    const auto* image = updater_.imageFor (FirmwareTargets::receiverResource (updater_.generation()));
    auto* engine = updater_.engine();

    // Leaving by transitionTo() also closes the dialog just opened, so the failure dialog does not
    // appear on top of it.
    if (image == nullptr || engine == nullptr)
    {
        updater_.transitionTo (FirmwareUpdater::eFailedDongleState);
        return;
    }

    targetDongleMD5 = image->md5;
    targetDongleBin = &image->data;

    // Checked before the first byte goes out: a damaged image never reaches the boot loader.
    if (! updater_.checkDigest (*image))
    {
        engine->setUpdateState (eUpdateIdle, eClientIdle, 0.0);
        updater_.transitionTo (FirmwareUpdater::eFailedDongleState);
        return;
    }

    // The updater must be the engine's client before update() starts, because the result comes
    // back through it to tasksSucceeded() of this state.
    engine->setClient (&updater_);
    engine->clearTasks();
    engine->addTask (eSysExReceiver, image->data);
    engine->setBootloaderClientOfChannels (true);
    engine->setUpdateState (eUpdateRunOpened, eClientIdle, 0.0);
    engine->update();
}

void UpdaterDongleUpdateState::tasksSucceeded (int count)
{
    // Counted only when the receiver identified itself after its reboot, and it must name the target.
    auto* engine = updater_.engine();
    const auto reported = engine != nullptr ? versionOf (engine->getReceiverVersions()) : -1;
    const auto target = FirmwareTargets::receiverTarget (updater_.generation());

    // Both conditions are needed. One finished task with no identity gives -1, which misses the
    // target, so the run fails with the receiver version bit; a count of 0 fails without that bit.
    if (count == 1 && reported == target)
    {
        updater_.transitionTo (FirmwareUpdater::eDoneDongleState);
        return;
    }

    if (count == 1)
        updater_.errorCode_ |= FirmwareTargets::kErrorReceiverVersion;

    updater_.transitionTo (FirmwareUpdater::eFailedDongleState);
}

void UpdaterDoneDongleState::doState()
{
    newAlertWindow ("Mandatory receiver firmware " + updateWord() + " succeeded", { { "Continue", 1, kReturn } });
}

void UpdaterDoneDongleState::alertWindowCallback (int)
{
    updater_.transitionTo (FirmwareUpdater::eEndState);
}

void UpdaterFailedDongleState::doState()
{
    newAlertWindow ("Mandatory receiver firmware " + updateWord() + " failed",
                    { { "Continue", 1, kEscape }, { "Retry", 2, kReturn } });
}

void UpdaterFailedDongleState::alertWindowCallback (int result)
{
    // Retry runs the check anew with cleared errors; any other result gives up on the update but
    // leaves the program running.
    updater_.transitionTo (result == 2 ? FirmwareUpdater::eRetryState : FirmwareUpdater::eEndState);
}

//==============================================================================
void UpdaterConfirmUpdateState::doState()
{
    if (auto* model = updater_.playModel())
        model->queueTransferCancel();

    newAlertWindow ("Kelvarin's " + updater_.getNamesOfDevicesThatNeedUpdate() + " firmware needs to be " + updateWord() + "d.",
                    { { " Quit ", 1, kEscape }, { gUpdateString, 2, kReturn } });
}

void UpdaterConfirmUpdateState::alertWindowCallback (int result)
{
    // Here 2 means go on and everything else quits. The next dialog numbers its buttons the other
    // way round, with 1 as Begin.
    if (result == 2)
        updater_.transitionTo (FirmwareUpdater::eConfirm2UpdateState);
    else
        updater_.quit (true);
}

void UpdaterConfirm2UpdateState::doState()
{
    // The request to hold the controller against the receiver makes sense only for the first
    // generation, whose controller is wireless, and only when the controller is among the devices
    // to update.
    const auto holdTogether = updater_.generation() == eGenerationOriginal
                           && updater_.getNamesOfDevicesThatNeedUpdate().contains ("Controller");

    newAlertWindow (holdTogether ? "Important!!\n\nBefore choosing Begin, please hold wireless controller so it is touching receiver dongle during the update."
                                 : "Ready to begin the update. ",
                    { { "Begin ", 1, kReturn }, { "Quit", 2, kEscape } });
}

void UpdaterConfirm2UpdateState::alertWindowCallback (int result)
{
    if (result != 1)
    {
        updater_.log ("Firmware update: abort");
        updater_.quit (true);
        return;
    }

    const auto devices = updater_.getNamesOfDevicesThatNeedUpdate();

    // These runs skip the battery question here. If such a run turns out to include a
    // first-generation controller, the update state sends it back to the battery check itself.
    if (devices.contains ("Stompel") || devices.contains ("Receiver"))
    {
        updater_.transitionTo (FirmwareUpdater::eDoUpdateState);
        return;
    }

    auto* status = updater_.guitarStatus();
    // With no known version the run also goes straight to the update state, which applies the same
    // battery rule before it sends anything.
    const auto controllerKnown = status != nullptr && versionOf (status->txVersionNumber) >= 1;
    updater_.transitionTo (controllerKnown ? FirmwareUpdater::eCheckBatteryState : FirmwareUpdater::eDoUpdateState);
}

//==============================================================================
void UpdaterCheckBatteryState::doState()
{
    const auto firstGeneration = updater_.generation() == eGenerationOriginal;
    newAlertWindow (firstGeneration ? "Checking battery level..." : "Please wait...", { { "Cancel", 1, kEscape } });

    // Only the first generation's controller is wireless.
    if (! firstGeneration)
    {
        updater_.transitionTo (FirmwareUpdater::eDoUpdateState);
        return;
    }

    // What was read before the question may be long out of date, or from a controller that has
    // gone since: the update waits for an answer to its own question.
    if (decide())
        return;

    // The answer must reach the guitar status, not the boot-loader client. What is queued stays:
    // a question sent before (the engine's poll) keeps its answer, which would otherwise be taken
    // for the answer to the update's question behind it.
    if (auto* engine = updater_.engine())
        engine->setBootloaderClientOfChannels (false);

    updater_.askForBattery();
    // Started only after decide() has returned false. Had it changed state, a timer started here
    // would tick for the next state, as the transition's own stop would already be past.
    updater_.startTimer (UpdaterWaitChargerState::kBatteryPollMs);
}

// Returns true when it has changed state, and the caller must then do nothing more. No reading is
// kept apart from a low one: -1 keeps waiting, 20 goes to the charger dialog, 21 goes to the
// update.
bool UpdaterCheckBatteryState::decide()
{
    const auto percent = updater_.batteryReadForUpdate();

    if (percent < 0)
        return false;

    if (percent <= kLowBattery)
    {
        updater_.transitionTo (FirmwareUpdater::eWaitChargerState);
        return true;
    }

    // Undoes the switch made for the battery question. The transfer needs the boot-loader client
    // on the channels again before the update state starts the engine.
    if (auto* engine = updater_.engine())
        engine->setBootloaderClientOfChannels (true);

    updater_.transitionTo (FirmwareUpdater::eDoUpdateState);
    return true;
}

void UpdaterCheckBatteryState::changeHandler (juce::ChangeBroadcaster*)
{
    decide();
}

void UpdaterCheckBatteryState::timerCallback()
{
    // A question or its answer lost on the way is asked again.
    if (! decide())
        updater_.askForBattery();
}

void UpdaterCheckBatteryState::alertWindowCallback (int)
{
    updater_.transitionTo (FirmwareUpdater::eEndState);
}

void UpdaterWaitChargerState::doState()
{
    newAlertWindow ("The battery is low.\n\nPlease plug in the charger.", { { "Cancel", 1, kEscape } });

    // The battery reports must reach the guitar status, not the boot-loader client.
    if (auto* channel = updater_.commandChannel())
        channel->resetQueue();

    // Repeated here although the battery check does the same, because that check can move on at
    // once with a low reading, before it has reached its own switch.
    if (auto* engine = updater_.engine())
        engine->setBootloaderClientOfChannels (false);

    // No question is sent on entry. The first goes out on the first tick, if the charge is still
    // too low by then.
    updater_.startTimer (kBatteryPollMs);
}

// Unlike the battery check, it needs no case of its own for a missing answer: -1 is below the
// limit and simply means waiting on, for instance after the link dropped.
bool UpdaterWaitChargerState::chargedEnough()
{
    if (updater_.batteryReadForUpdate() <= kLowBattery)
        return false;

    if (auto* engine = updater_.engine())
        engine->setBootloaderClientOfChannels (true);

    updater_.transitionTo (FirmwareUpdater::eDoUpdateState);
    return true;
}

void UpdaterWaitChargerState::changeHandler (juce::ChangeBroadcaster*)
{
    chargedEnough();
}

void UpdaterWaitChargerState::timerCallback()
{
    if (! chargedEnough())
        updater_.askForBattery();
}

void UpdaterWaitChargerState::alertWindowCallback (int)
{
    updater_.transitionTo (FirmwareUpdater::eEndState);
}

//==============================================================================
void UpdaterDoUpdateState::doState()
{
    // The state object is used again when the run comes back from the battery check, so the plan
    // is cleared and worked out afresh. While it is 0, tasksSucceeded() ignores any result.
    planned_ = 0;
    updatesStompel_ = updatesReceiver_ = updatesController_ = false;

    auto* engine = updater_.engine();
    auto* status = updater_.guitarStatus();

    if (engine == nullptr || status == nullptr)
    {
        updater_.errorCode_ |= FirmwareTargets::kErrorNoEngine;
        updater_.transitionTo (FirmwareUpdater::eFailedState);
        return;
    }

    engine->clearTasks();

    // Gathered here first and handed to the engine only after the battery and all images have
    // passed, so an early return leaves the engine with an empty task list.
    std::vector<std::pair<int, const FirmwareImage*>> tasks;
    juce::String description;

    if (auto* channel = updater_.openStompelChannel())
    {
        const auto version = IdentityReply::versionNumber (channel->applicationMajor_, channel->applicationMinor_);

        if (const auto* image = updater_.imageFor (FirmwareTargets::eStompelImage))
        {
            setStompelTargets (*image);

            if (version != targetStompelVersion)
            {
                tasks.emplace_back (eSysExStompel, image);
                description = " Stompel ";
                updatesStompel_ = true;
            }
        }
    }

    // A run that updates the foot controller updates nothing else.
    if (! updatesStompel_)
    {
        const auto generation = updater_.generation();
        targetDongleVersion = FirmwareTargets::receiverTarget (generation);
        targetEncoderVersion = FirmwareTargets::controllerTarget (generation);

        // Compared again rather than taken from the first check, since the devices may have
        // changed while the dialogs were open. The receiver is queued ahead of the controller.
        if (versionOf (status->rxVersionNumber) != targetDongleVersion)
        {
            if (const auto* image = updater_.imageFor (FirmwareTargets::receiverResource (generation)))
            {
                targetDongleMD5 = image->md5;
                targetDongleBin = &image->data;
                tasks.emplace_back (eSysExReceiver, image);
                description = "USB Receiver";
                updatesReceiver_ = true;
            }
        }

        // An unknown version reads 0 and so differs from the target, which puts a silent
        // controller into the plan too. For the first generation the battery rule below then holds
        // the run back.
        if (versionOf (status->txVersionNumber) != targetEncoderVersion)
        {
            if (const auto* image = updater_.imageFor (FirmwareTargets::controllerResource (generation)))
            {
                targetEncoderMD5 = image->md5;
                targetEncoderBin = &image->data;
                tasks.emplace_back (eSysExController, image);
                description += (description.isEmpty() ? "" : ", ") + juce::String (" Controller");
                updatesController_ = true;
            }
        }
    }

    // Nothing left to do (the devices came right meanwhile): the run ends, it does not hang here.
    if (tasks.empty())
    {
        updater_.log ("Firmware update: nothing to update.");
        updater_.transitionTo (FirmwareUpdater::eEndState);
        return;
    }

    // A wireless controller whose update stops half-way is left without firmware: whichever way
    // the run came here (with the receiver, or with its version lost since the question), it
    // starts only on a battery read for this update.
    if (updatesController_ && updater_.generation() == eGenerationOriginal
        && updater_.batteryReadForUpdate() <= kLowBattery)
    {
        updater_.transitionTo (FirmwareUpdater::eCheckBatteryState);
        return;
    }

    // Every image is checked before the first byte of the run goes out; the run opened for it
    // is closed again, as no task will end it.
    for (auto& task : tasks)
    {
        // One damaged image stops the whole run, even if the others are intact. checkDigest() has
        // then set the error bit the failure dialog shows.
        if (! updater_.checkDigest (*task.second))
        {
            engine->setUpdateState (eUpdateIdle, eClientIdle, 0.0);
            updater_.transitionTo (FirmwareUpdater::eFailedState);
            return;
        }
    }

    // Set only now that the tasks are certain to start. It is 1 or 2, as a foot controller is
    // updated alone and the only pair is receiver and controller.
    planned_ = static_cast<int> (tasks.size());
    engine->setClient (&updater_);

    for (auto& [device, image] : tasks)
        engine->addTask (device, image->data);

    // The empty button list leaves the user nothing to cancel with during the transfer.
    newAlertWindow (gUpdatingString + " firmware for: " + description + ".  Do not turn anything off.", {}, true);
    engine->update();
}

// Looks only at the devices this run updated, so one left out cannot make it fail. A device that
// sent no identity counts as -1 and sets its bit.
int UpdaterDoUpdateState::versionBits() const
{
    // A target of 0 or 1000 takes whatever the device reports.
    const auto differs = [] (int reported, int target)
    {
        return target != 0 && target != 1000 && reported != target;
    };

    auto* engine = updater_.engine();
    int bits = 0;

    // What each device said in its identity after its update; none at all is not the target.
    if (updatesStompel_ && differs (engine != nullptr ? versionOf (engine->getStompelVersions()) : -1, targetStompelVersion))
        bits |= FirmwareTargets::kErrorStompelVersion;

    if (updatesReceiver_ && differs (engine != nullptr ? versionOf (engine->getReceiverVersions()) : -1, targetDongleVersion))
        bits |= FirmwareTargets::kErrorReceiverVersion;

    if (updatesController_ && differs (engine != nullptr ? versionOf (engine->getControllerVersions()) : -1, targetEncoderVersion))
        bits |= FirmwareTargets::kErrorControllerVersion;

    return bits;
}

void UpdaterDoUpdateState::tasksSucceeded (int count)
{
    // Only a run this state started is judged here.
    if (planned_ == 0)
        return;

    auto& error = updater_.errorCode_;

    // Tells the reader of an error code that two devices were planned. It is set on a successful
    // run as well, so it must not be used to judge the outcome.
    if (planned_ == 2)
        error |= FirmwareTargets::kErrorTwoTasks;

    // The choice rests on the fresh version bits, not on the collected code, which is not 0 after
    // any two-task run. With two planned and one finished, the shortfall for 1 is added below and
    // the run fails.
    if (count == planned_)
    {
        const auto bits = versionBits();
        error |= bits;
        updater_.transitionTo (bits == 0 ? FirmwareUpdater::eDoneState : FirmwareUpdater::eFailedState);
        return;
    }

    error |= FirmwareTargets::shortfallBit (count);
    updater_.transitionTo (FirmwareUpdater::eFailedState);
}

// The engine asks for this when the controller has to be reached again. Other steps need no
// reaction here.
void UpdaterDoUpdateState::handleFirmwareCommStateChange (UpdateState step)
{
    if (step == eUpdateControllerRetry)
        updater_.transitionTo (FirmwareUpdater::eControllerCheckPairingState);
}

//==============================================================================
void UpdaterDoneState::doState()
{
    updater_.releaseEngine (false);
    // The targets can go now: tasksSucceeded() compared the reported versions with them before
    // this state was entered.
    FirmwareUpdater::clearGlobals();
    // Comes before the dialog, because a transition closes the dialog of the state it leaves.
    // Opened first, the success message would vanish at once. The end state also brings the engine
    // to idle, which the release above did not ask for.
    updater_.transitionTo (FirmwareUpdater::eEndState);

    if (auto* model = updater_.playModel())
        model->reinitAfterFirmwareUpdate();

    if (context_ != nullptr)
        context_->setLastIdentityRequestTime (juce::Time::currentTimeMillis());

    newAlertWindow ("Firmware " + updateWord() + " succeeded", { { "Okay", 1, kReturn } });
}

void UpdaterFailedState::doState()
{
    newAlertWindow ("The firmware has failed to update properly. Please restart the application to restart the update process."
                    "\nError Code: " + FirmwareTargets::errorText (updater_.errorCode_),
                    { { "Close Kelvarin", 1, kEscape } });
    updater_.releaseEngine (false);
    FirmwareUpdater::clearGlobals();
}

void UpdaterFailedState::alertWindowCallback (int)
{
    updater_.log ("Firmware update: failed. Quitting");
    updater_.quit (true);
}

// The common way out for a run with nothing to do, a cancelled one and a successful one. It closes
// whatever run the check had opened.
void UpdaterEndState::doState()
{
    updater_.releaseEngine (true);
}

void UpdaterRetryState::doState()
{
    // Shown before check(), which may leave this state at once. Opened afterwards, the dialog
    // would miss the closing done by that transition and stay on screen.
    newAlertWindow ("Waiting for Controller and Receiver...", { { "Cancel", 1, kEscape } });
    updater_.errorCode_ = 0;
    updater_.forgetBatteryReading();
    check();
}

void UpdaterRetryState::alertWindowCallback (int)
{
    updater_.transitionTo (FirmwareUpdater::eEndState);
}

void UpdaterControllerCheckPairingState::doState()
{
    if (updater_.generation() != eGenerationOriginal)
    {
        newAlertWindow ("Firmware update complete. You must run RoZovorov again.", { { "Quit", 1, kReturn } });
        return;
    }

    newAlertWindow ("Please re-pair the guitar controller and usb receiver by pressing the pairing button on each. "
                    "(In some cases it may be necessary to turn the guitar controller off and then back on before attempting to re-pair.)",
                    { { "Try again", 1, kReturn } });
}

void UpdaterControllerCheckPairingState::alertWindowCallback (int)
{
    // The same question as on entry, since both dialogs report their single button as 1. Only the
    // generation tells whether it meant quit or try again.
    if (updater_.generation() != eGenerationOriginal)
    {
        updater_.quit (false);
        return;
    }

    // The end state sets the engine to idle, so it must come first. The other way round it would
    // wipe out the identity step set below, and the controller's answer would find no run waiting
    // for it.
    updater_.transitionTo (FirmwareUpdater::eEndState);

    if (auto* engine = updater_.engine())
    {
        engine->setUpdateState (eUpdateFinalIdentityRepeated, eClientFinalIdentity, 0.98);
        engine->requestId (engine->getDevice());
    }
}
