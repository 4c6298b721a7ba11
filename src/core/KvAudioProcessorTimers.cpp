/*
 * Opens the MIDI devices and keeps the link to receiver and controller alive, all driven by timer
 * ids that timerCallback hands to one method each. startIo opens the ports, then connectionTick
 * acts on the connection status: it reopens missing ports, asks for identities, and sets up the
 * controller once both versions are known. Handlers detect entry into a state by comparing the
 * status with lastConnectionStatus_. Most of the work pauses while firmwareComm_ is busy.
 * pumpQueues also collects what the block thread left behind, and checkFirmware compares the
 * reported versions with the expected ones.
 */
#include "core/KvAudioProcessor.h"

#include "base/KvClock.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/StompelChannel.h"
#include "play/StompelProcessor.h"

namespace
{
    // Controller parameter numbers the timers send.
    constexpr int kInitMode = 4;                // INIT_MODE
    constexpr int kGuitarState = 5;             // GTR_STATE
    constexpr int kBatteryVoltage = 7;          // BATTERY_VOLTAGE
    constexpr int kVolume = 8;                  // VOLUME
    constexpr int kPatchesChecksumLsb = 107;    // PTCCHKS_LSB
    // Sent as the value of PTCCHKS_LSB, not as a parameter number of its own.
    constexpr int kPatchesChecksumQuery = 106;
    constexpr int kEnablePatchBendRange = 113;  // EDG_ENABLE_PTCBRNG

    constexpr int kInitModeNormal = 2;

    constexpr int kReceiverDevice = 0;
    constexpr int kControllerDevice = 16;
    constexpr int kAllDevices = 127;

    /** Firmware that knows the patch bend-range switch, and the checksum query on the first generation. */
    constexpr int kLaterControllerBendRangeSwitch = 141;
    constexpr int kFirstControllerBendRangeSwitch = 255;
    constexpr int kFirstControllerPatchesChecksum = 226;

    /** The versions below this are boot-loader or unset values, not a firmware the check can judge. */
    constexpr int kLowestJudgedVersion = 100;

    // Built as major * 100 + minor, so 113 means version 1.13.
    constexpr int kExpectedStompelVersion = 113;
    constexpr int kFullBattery = 100;
    constexpr int kTimerWatchdogBlocks = 20000;

    // A valid 0 still counts as unknown.
    bool known (const ZIntWithValid& version)
    {
        return version.isValid() && version.getValue() > 0;
    }

    /** A version to judge, or -1 while it says nothing (not reported, or a boot-loader value). */
    int judgedVersion (const ZIntWithValid& version)
    {
        return version.isValid() && version.getValue() >= kLowestJudgedVersion ? version.getValue() : -1;
    }
}

//==============================================================================
void KvAudioProcessor::timerCallback (int timerId)
{
    // Refilled before the dispatch, so a tick counts even when its handler returns early.
    timerWatchdogBlocks_ = kTimerWatchdogBlocks;

    switch (timerId)
    {
        case eBatteryPollTimer:             pollBattery(); break;
        case eStartIoTimer:                 startIo(); break;
        case eInstanceCheckTimer:           recheckActiveInstance(); break;
        case eAudioCallbackStoppedTimer:    checkAudioCallbacks(); break;
        case eDawPatchTimer:                loadDawPatch(); break;
        case eConnectionTimer:              connectionTick(); break;
        case eQueuePumpTimer:               pumpQueues(); break;
        case eFirmwareCheckTimer:           checkFirmware(); break;
        case eNavigationDebounceTimer:      navigationDebounceExpired(); break;
        case eNavigationRepeatTimer:        navigationRepeatTick(); break;

        case eScreenSaverTimer:
            // A start for what was left of the delay; the period stays thirty seconds.
            if (getTimerInterval (eScreenSaverTimer) != kScreenSaverMs)
                startTimer (eScreenSaverTimer, kScreenSaverMs);

            // The timer is not stopped here, so a period that ends during a firmware transfer is
            // made up for by a later one.
            if (! firmwareComm_.isBusy())
            {
                juce::Desktop::setScreenSaverEnabled (true);
                screenSaverEnabled_ = true;
            }
            break;

        case eOutputStatusTimer:
            // A burst of port events reaches the client once, with the latest status.
            stopTimer (eOutputStatusTimer);
            commandConnectionStatus (receiverOutputOpened_);
            break;

        case eInputStatusTimer:
            // These timers repeat until stopped, so a one-shot id stops itself first; the work
            // that follows is then free to start it again.
            stopTimer (eInputStatusTimer);
            connectionInputStatus (receiverInputOpened_);
            break;

        case eCloseRemovedPortTimer:
            stopTimer (eCloseRemovedPortTimer);
            commandChannel_.closeIfRemoved();
            break;

        case eIdentityRequestTimer:
            stopTimer (eIdentityRequestTimer);
            commandChannel_.requestId (kAllDevices, this);
            break;

        default:
            stopTimer (timerId);
            break;
    }
}

//==============================================================================
void KvAudioProcessor::startIo()
{
    // A second process opens no device.
    if (! isActiveInstance())
    {
        stopTimer (eStartIoTimer);
        return;
    }

    hardwareSynthChannel_.openMidiDevice();

    // A patch transfer holds the link as it is; try again on the next tick.
    if (guitarStatus_->isActiveSenseSuspended())
        return;

    // From here the pass runs to its end and the timer stops. Clients and the guitar status are
    // set before the command ports open, so whatever opening reports already has a receiver.
    usbDevices_.openAll();

    commandChannel_.setClient (this);
    commandChannel_.setGuitarStatus (guitarStatus_.get());

    if (! commandChannel_.connectionIsOk())
        commandChannel_.open();

    commandChannel_.getInputChannel().setClient (this);
    commandChannel_.getInputChannel().open();
    footSwitchChannel_.initFootSwitchChannel (this);

    stopTimer (eStartIoTimer);
}

// Polls only while both versions are known. Otherwise the timer stops, and connectionReady starts
// it again. During a firmware transfer it merely skips the tick and keeps running.
void KvAudioProcessor::pollBattery()
{
    if (! isActiveInstance())
    {
        stopTimer (eBatteryPollTimer);
        return;
    }

    if (firmwareComm_.isBusy())
        return;

    if (! bothVersionsKnown())
    {
        stopTimer (eBatteryPollTimer);
        return;
    }

    // The first start uses a different delay, kBatteryFirstPollMs; this moves the timer to its
    // regular period.
    startTimer (eBatteryPollTimer, kBatteryPollMs);

    // Wired receivers power the controller: nothing to ask.
    if (isLaterGeneration())
    {
        guitarStatus_->setBatteryFromReport (kFullBattery);
        return;
    }

    commandChannel_.sendHiLoMessage (kBatteryVoltage, 0);
    commandChannel_.sendHiLoMessage (kVolume, 0);
}

// Keeps ticking until this process is the active instance and no transfer suspends active sensing.
// Then it stops for good, updates the status and opens the ports if a version is still missing.
void KvAudioProcessor::recheckActiveInstance()
{
    const auto active = isActiveInstance();

    if (guitarStatus_->isActiveSenseSuspended() || ! active)
        return;

    stopTimer (eInstanceCheckTimer);

    if (guitarStatus_->isActiveInstance() != active)
    {
        guitarStatus_->setActiveInstance (active);
        guitarStatus_->updateConnectionStatus();
    }

    if (bothVersionsKnown())
        return;

    if (! firmwareComm_.isBusy())
        commandChannel_.open();

    footSwitchChannel_.initFootSwitchChannel (this);
}

// Each check clears the flag that a real block sets. If blocks stop just after one check, the next
// can still find the flag set, and the one after that reports the stop.
void KvAudioProcessor::checkAudioCallbacks()
{
    // Blocks stopped somewhere in the last one to two intervals.
    if (! realBlockSinceCheck_.exchange (false))
        reportAudioCallbacksStopped();
}

// Stopping the timer first means one stop is reported once, not at every interval.
void KvAudioProcessor::reportAudioCallbacksStopped()
{
    stopTimer (eAudioCallbackStoppedTimer);

    if (audioCallback_ != nullptr)
    {
        audioCallbackRunning_ = false;
        audioCallback_->audioPumpStatus (false);
    }
}

void KvAudioProcessor::loadDawPatch()
{
    stopTimer (eDawPatchTimer);

    // The lock is held for the whole load, so dawPatch_ cannot be replaced halfway by code that
    // takes the same lock.
    const juce::ScopedLock sl (dawPatchLock_);
    playModel_->loadDawPatch (dawPatch_);
}

void KvAudioProcessor::pumpQueues()
{
    // Comes before the instance check, so work left by the block thread is delivered in an
    // inactive instance too.
    takeBlockHandOvers();

    if (! isActiveInstance())
        return;

    // A channel with nothing to send is not woken: idle, a pass posts nothing.
    if (! commandChannel_.isIdle())
        commandChannel_.triggerAsyncUpdate();

    if (auto* channel = getStompelChannel(); channel != nullptr && ! channel->isIdle())
        channel->triggerAsyncUpdate();

    handleAsyncUpdate();
}

void KvAudioProcessor::takeBlockHandOvers()
{
    // What the block thread left since the last pass; it posts nothing itself.
    KvHandOver::deliverPending();
    // Taking and clearing in one atomic step keeps a request that the block thread adds meanwhile;
    // it is handled in the next pass.
    runHandOvers (handOvers_.exchange (0));

    if (screenSaverOffRequested_.exchange (false))
        switchScreenSaverOff();
}

//==============================================================================
void KvAudioProcessor::checkFirmware()
{
    if (checkDeviceFirmwareVersions())
    {
        // The factory test, the check's other half, is never switched on by this program.
        if (! playModel_->factoryTest_.load())
            return;

        // factoryTestRun_ limits the test to one run per controller connection;
        // connectionControllerUnknown clears it when the controller's version is missing again.
        if (receiverAndControllerBothValidAndReady() && ! firmwareComm_.isBusy()
            && playModel_->patchesChecksumChanged_ && ! playModel_->factoryTestRun_)
        {
            runFactoryTest();
            playModel_->factoryTestRun_ = true;
            return;
        }

        closeTimedFactoryAlert();
        return;
    }

    // Give the controller time to identify itself before an unknown version is acted on.
    if (KvClock::nowMs() - idRequestTimeMs_ <= kFirmwareCheckGraceMs && ! known (guitarStatus_->txVersionNumber))
        return;

    if (firmwareComm_.isBusy() || ! playModel_->firmwareCheckEnabled_.load())
        return;

    if (! checkDeviceFirmwareVersions())
        playModel_->startFirmwareUpdater();
}

// False means a known mismatch or a device in boot-loader mode. True also covers everything
// undecided: a busy transfer, a receiver without a usable version, or a controller that has not
// been heard. Callers must not read true as proof that all versions match.
bool KvAudioProcessor::checkDeviceFirmwareVersions()
{
    if (firmwareComm_.isBusy())
        return true;

    if (auto* channel = getStompelChannel(); channel != nullptr && channel->isOutputOpen() && channel->getInput().isOpen())
    {
        const auto appMajor = channel->applicationMajor_.load(), appMinor = channel->applicationMinor_.load();
        const auto bootMajor = channel->bootloaderMajor_.load(), bootMinor = channel->bootloaderMinor_.load();

        if (appMajor >= 0 || appMinor >= 0 || bootMajor >= 0 || bootMinor >= 0)
        {
            if (channel->isInBootloaderMode_.load())
                return false;

            // With 1 and 13 this gives 113. If only the boot loader has answered and both
            // application numbers are still -1, it gives -101, and the identity is requested
            // again.
            const auto version = appMajor * 100 + appMinor;

            // The foot controller's processor hears every reply on its channel; no acknowledgement client.
            if (version <= 0)
                channel->requestId (kAllDevices, nullptr);
            else if (version != kExpectedStompelVersion)
                return false;
        }
    }

    const auto generation = static_cast<size_t> (commandChannel_.getReceiverGeneration());
    const auto receiver = judgedVersion (guitarStatus_->rxVersionNumber);

    if (receiver < 0)
        return true;

    if (receiver != kExpectedReceiverVersions[generation])
        return false;

    // No controller heard on a wireless receiver: its version may be a stale one.
    if (generation == eGenerationOriginal && ! playModel_->factoryTest_.load()
        && ! known (guitarStatus_->battery))
        return true;

    const auto controller = judgedVersion (guitarStatus_->txVersionNumber);
    return controller < 0 || controller == kExpectedControllerVersions[generation];
}

//==============================================================================
void KvAudioProcessor::connectionTick()
{
    // lastConnectionStatus_ stays untouched here, so a change that happens during a transfer is
    // still seen as a change afterwards.
    if (firmwareComm_.isBusy())
        return;

    const auto status = guitarStatus_->getConnectionStatus();

    switch (status)
    {
        case eConnectionNoOutput:
        case eConnectionNoInput:               connectionPortsMissing (status); break;
        case eConnectionNoReceiverVersion:     connectionReceiverUnknown(); break;
        case eConnectionNoControllerVersion:   connectionControllerUnknown(); break;
        // The value just above eConnectionNoControllerVersion takes the same path as ready. A move
        // from one to the other is a status change, so connectionReady runs its setup again.
        case eConnectionNoControllerVersion + 1:
        case eConnectionReady:                 connectionReady (status); break;
        case eConnectionNoController:
        case eConnectionNotActive:
        default:
            break;
    }

    // Must follow the handlers, which compare against the previous status to run their entry steps
    // once.
    lastConnectionStatus_ = status;
    guitarStatus_->updateConnectionStatus();
}

void KvAudioProcessor::connectionPortsMissing (int status)
{
    // The receiver went away: a transfer in progress cannot finish, and the watchdog must run again.
    if (status == eConnectionNoOutput && lastConnectionStatus_ != eConnectionNoOutput)
    {
        playModel_->resetFetchingState();
        guitarStatus_->dawSuspendActiveSense (false);
    }

    updateStompelChannelForInstance();

    const auto ok = commandChannel_.connectionIsOk();
    commandConnectionStatus (ok);

    if (ok)
    {
        reconnectDelayMs_ = kFirstReconnectDelayMs;

        if (! bothVersionsKnown())
        {
            if (! firmwareComm_.isBusy())
                commandChannel_.open();

            footSwitchChannel_.initFootSwitchChannel (this);
        }

        return;
    }

    // Each failed attempt waits 10 ms longer than the one before, for example 210 after 200 while
    // that is within the limits. Past the longest delay, or below the shortest, it starts over at
    // the shortest. Output and input channel get the same delay.
    auto delay = reconnectDelayMs_;

    if (delay < kShortestReconnectDelayMs || delay > kLongestReconnectDelayMs)
        delay = kShortestReconnectDelayMs;

    commandChannel_.startTimer (eReconnectTimer, delay);
    commandChannel_.getInputChannel().startTimer (0, delay);
    reconnectDelayMs_ = delay + 10;
}

void KvAudioProcessor::connectionReceiverUnknown()
{
    // Stamped on entry only. checkFirmware measures its grace period from here, and a new stamp at
    // every tick would keep extending it.
    if (lastConnectionStatus_ != eConnectionNoReceiverVersion)
        idRequestTimeMs_ = KvClock::nowMs();

    // Lets the command channel send to a receiver that has not identified itself yet.
    guitarStatus_->connectionFault.setFromHardwareValue (1, false);
    commandChannel_.requestId (kReceiverDevice, this);
    updateStompelChannelForInstance();
}

void KvAudioProcessor::connectionControllerUnknown()
{
    const auto busy = firmwareComm_.isBusy();

    if (lastConnectionStatus_ != eConnectionNoControllerVersion)
    {
        playModel_->patchesChecksumChanged_ = false;
        playModel_->factoryTestRun_ = false;
        playModel_->identityRequestCount_ = 0;

        if (! busy)
        {
            initControllerRequested_ = false;
            initEncoder();
        }
    }

    // A pending request is used up here even when initEncoder then returns early because the
    // controller counts as initialised.
    if (initControllerRequested_ && ! busy)
    {
        initControllerRequested_ = false;
        initEncoder();
    }

    if (! isLaterGeneration())
    {
        // A wireless controller may be out of range for a while: ask until it answers.
        commandChannel_.requestId (kControllerDevice, this);
        return;
    }

    // The counter is compared before it grows, so exactly kControllerIdentityRequests requests go
    // out before the fallback below. It returns to 0 when this state is entered again.
    if (playModel_->identityRequestCount_++ < kControllerIdentityRequests)
    {
        commandChannel_.requestId (kControllerDevice, this);
        return;
    }

    // A wired controller that never identifies itself is taken as the oldest firmware, so the
    // firmware check offers it an update.
    auto& version = guitarStatus_->txVersionNumber;

    // Skipped once the value is 1, so listeners are not notified again at every tick.
    if (! (version.isValid() && version.getValue() == 1))
    {
        version.setFromHardwareValue (1);
        guitarStatus_->connectionBroadcaster.sendChangeMessage();
        guitarStatus_->updateConnectionStatus();
    }
}

// Runs once per status change, and only with both versions known. Clearing controllerInitialised_
// lets initEncoder pass its guard, now for a wired receiver and later for a wireless one.
void KvAudioProcessor::connectionReady (int status)
{
    if (firmwareComm_.isBusy() || ! bothVersionsKnown() || lastConnectionStatus_ == status)
        return;

    const auto later = isLaterGeneration();
    controllerInitialised_ = false;

    if (later)
    {
        initControllerRequested_ = false;
        initEncoder();
    }

    // Must come after initEncoder, which stops this timer. The checksum query below must also
    // follow it, because initEncoder resets the command queue.
    startTimer (eBatteryPollTimer, kBatteryFirstPollMs);

    if (later || guitarStatus_->txVersionNumber.getValue() >= kFirstControllerPatchesChecksum)
        commandChannel_.sendHiLoMessage (kPatchesChecksumLsb, kPatchesChecksumQuery, nullptr, "checkPatchesChecksum", {});

    globalSettings_->updateEncoderConnection (true);
}

// Only the active instance keeps this channel open; others disable and close it. Does nothing when
// there is no such channel.
void KvAudioProcessor::updateStompelChannelForInstance()
{
    auto* channel = getStompelChannel();

    if (channel == nullptr)
        return;

    const auto active = isActiveInstance();
    channel->setDisabled (! active);

    if (active)
        channel->open();
    else
        channel->close();
}

//==============================================================================
void KvAudioProcessor::initEncoder()
{
    // The exchange makes repeated calls harmless: only the first one after the flag was cleared
    // goes on.
    if (controllerInitialised_.exchange (true))
        return;

    setStatusMessage ("Initializing the Controller..");

    stopTimer (eBatteryPollTimer);
    guitarStatus_->clearEncoderData();
    // Empties the queue before the set-up messages are added; done later, it would discard them
    // too.
    commandChannel_.resetQueue();

    lastSysControlNumber_ = kInitMode;

    commandChannel_.sendHiLoMessage (kInitMode, kInitModeNormal);
    commandChannel_.sendHiLoMessage (kGuitarState, 0);
    commandChannel_.requestId (kControllerDevice, this);

    const auto& tx = guitarStatus_->txVersionNumber;
    const auto controller = tx.isValid() ? tx.getValue() : 0;

    // An unknown version counts as 0 and misses both thresholds. A wireless controller at 254 does
    // not get the switch, one at 255 does; a wired one gets it from 141.
    if (isLaterGeneration() ? controller >= kLaterControllerBendRangeSwitch
                            : controller >= kFirstControllerBendRangeSwitch)
        commandChannel_.sendHiLoMessage (kEnablePatchBendRange, globalSettings_->enablePatchBendRange.getValue());

    globalSettings_->updateEncoderConnection (true);
}

//==============================================================================
bool KvAudioProcessor::bothVersionsKnown() const
{
    return known (guitarStatus_->txVersionNumber) && known (guitarStatus_->rxVersionNumber);
}

// Every receiver generation except the original one counts as later, and the code above treats
// those as wired.
bool KvAudioProcessor::isLaterGeneration() const noexcept
{
    return commandChannel_.getReceiverGeneration() != eGenerationOriginal;
}
