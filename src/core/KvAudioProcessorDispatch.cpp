/*
 * Routes one control report from the device to the object that holds its value.
 * processSysControlMessageLSB looks the number up in the parameter map, drops what isn't taken,
 * and picks by target between global settings, play model, working patch, selected sound and
 * guitar status. Patch and sound reports go through applyReport, which tells whether anything
 * changed, and only a change marks the patch or sound as unsaved. Follow-up work goes through
 * handOver, with its data stored beforehand. Navigation codes take their own path: they may be
 * queued for the message thread, then are debounced, paired and repeated there with two timers.
 */
#include "core/KvAudioProcessor.h"

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "patch/Sound.h"

namespace
{
    using Map = SysControlParameterMap;

    /** A reported version, applied only when it differs from the known one. */
    bool applyVersion (RemoteInt16ReadOnly& version, int reported)
    {
        // An invalid version skips the comparison, so a first report is taken even when it equals
        // the stored number.
        if (version.isValid() && version.getValue() == reported)
            return false;

        version.setLocal (juce::jlimit (version.getMinValue(), version.getMaxValue(), reported));
        return true;
    }

    /** The report rule: parked inside the value's hold-off window, else applied. True when the
        value changed. */
    bool applyReport (RemoteInt& value, int hardwareValue)
    {
        // Validity is compared as well as the number: a report of 3 on an invalid value that
        // already stores 3 counts as a change once the value becomes valid. A parked report alters
        // neither, so the result is false.
        const auto before = value.getValue();
        const auto wasValid = value.isValid();
        value.setFromHardwareValue (hardwareValue, false);
        return value.isValid() != wasValid || value.getValue() != before;
    }

    /** Values outside the range make the value invalid; listeners hear it when it was valid. */
    bool applyReportUpTo (RemoteInt& value, int hardwareValue, int highest)
    {
        // Only the upper bound is tested here. With a highest of 7, a report of 7 is applied and 8
        // invalidates the value.
        if (hardwareValue <= highest)
            return applyReport (value, hardwareValue);

        value.invalidate();
        return true;
    }

    /** The patch value a report on `number` is for, or null. */
    RemoteInt* patchValueFor (Patch& patch, int number)
    {
        // Some values are reached by two numbers. Both lead to the same value here, and the caller
        // passes the number along with the data to receivedEightBitValue.
        switch (number)
        {
            case Map::EDG_MN_P:     return &patch.polyForPatch;
            case Map::EDM_HDM:      return &patch.holdMode;
            case Map::EDM_SPL1:
            case Map::EDM_SPL2:     return &patch.splitLow;
            case Map::EDM_SPU1:
            case Map::EDM_SPU2:     return &patch.splitHigh;
            case Map::EDM_ARP:      return &patch.arpeggioMode;
            case Map::EDM_ARS1:
            case Map::EDM_ARS2:     return &patch.arpeggioSpeed;
            case Map::EDM_ARL:      return &patch.arpeggioLength;
            case Map::EDM_PCKSNS:   return &patch.pickSensitivity;
            case Map::EDM_BRNG:     return &patch.bendRangeForPatch;
            default:                return nullptr;
        }
    }

    // The sound value a report on `number` is for, or null. Volume and reverb are absent because
    // applySoundReport hands them to the sound's own update methods before it asks here.
    RemoteInt* soundValueFor (Sound& sound, int number)
    {
        switch (number)
        {
            case Map::EDP_PROG:     return &sound.programNumber;
            case Map::EDP_LSB:      return &sound.midiLSB;
            case Map::EDP_MSB:      return &sound.midiMSB;
            case Map::EDP_MODE:     return &sound.quantMode;
            case Map::EDP_TRP:      return &sound.transpose;
            case Map::EDP_DYNSNS:   return &sound.dynamicSensitivity;
            case Map::EDP_DYNOFFS:  return &sound.dynamicOffset;
            default:                return nullptr;
        }
    }

    constexpr int kHighestHoldMode = 7;
    constexpr int kHighestArpeggioMode = 5;
    constexpr int kHighestQuantMode = 4;
    // Slots run from 0 to 5; slot 0 is the hold sound and slot 5 the guitar effect.
    constexpr int kNumSoundSlots = 6;

    // The controller's exit and enter buttons, its up and down switches.
    constexpr int kNavigationBack = 16, kNavigationSelect = 17, kNavigationUp = 18, kNavigationDown = 19;
    constexpr int kNavigationDebounceMs = 50;
    constexpr int kNavigationFirstRepeatMs = 600;
}

void KvAudioProcessor::processSysControlMessageLSB (int number, int value, bool acknowledged)
{
    const auto* parameter = Map::find (number);

    // Numbers unknown to the map end here, so the code below can use the parameter without another
    // null test.
    if (parameter == nullptr || parameter->taken == Map::eNotTaken)
        return;

    if (parameter->taken == Map::eTakenWhenAcked && ! acknowledged)
        return;

    auto* status = guitarStatus_.get();

    switch (parameter->target)
    {
        case Map::eGlobalSettings:
            if (globalSettings_ != nullptr)
                globalSettings_->handleGlobalReport (number, value, acknowledged);

            // Set whether or not global settings exist, as the flag belongs to the processor.
            if (number == Map::EDG_BRNG)
                bendRangeJustReported_ = true;
            return;

        case Map::ePlayModel:
            if (playModel_ == nullptr)
                return;

            if (number == Map::COMM_DEVSTATUS)
            {
                const auto deviceStatus = Map::deviceStatus (value);
                playModel_->deviceStatus_ = deviceStatus;

                // The string notes are dropped only on this one status; other statuses leave them
                // as they are.
                if (deviceStatus == Map::kDeviceStatusNotesInvalid && status != nullptr)
                    for (auto* note : status->stringNotes)
                        note->invalidate();
            }
            else
            {
                playModel_->storePatchesChecksumReport (number, value);
            }
            return;

        case Map::eWorkingPatch:
        {
            // Built before the patch pointer is loaded and alive until the return, so the guard
            // spans the whole use of the patch. Keep this order, here and in the sound case below.
            const PatchReport report (patchReportsUnderWay_);

            if (auto* patch = currentPatch_.load())
                applyPatchReport (*patch, number, value);
            return;
        }

        case Map::eSelectedSound:
        {
            const PatchReport report (patchReportsUnderWay_);

            if (auto* patch = currentPatch_.load())
                applySoundReport (*patch, number, value);
            return;
        }

        default:
            break;
    }

    // Targets without a case of their own arrive here and need the guitar status. This return must
    // stay ahead of the switch: applyNavigationCode dereferences guitarStatus_ without a test of
    // its own.
    if (status == nullptr)
        return;

    switch (number)
    {
        case Map::GUITAR_NAVIGATION:
            handleNavigationCode (value);
            break;

        case Map::GTR_STATE:
            status->setSwitchState (value);
            break;

        case Map::BATTERY_VOLTAGE:
            status->setBatteryFromReport (Map::batteryPercent (value));
            break;

        // The high half is only remembered. The version is put together when the low half arrives,
        // so the high half has to come first.
        case Map::VRSNUMH:
            controllerVersionHigh_ = value;
            break;

        case Map::PDRVH:
            receiverVersionHigh_ = value;
            break;

        case Map::VRSNUML:
        case Map::PDRVL:
        {
            auto& version = number == Map::VRSNUML ? status->txVersionNumber : status->rxVersionNumber;
            const auto high = number == Map::VRSNUML ? controllerVersionHigh_ : receiverVersionHigh_;

            // Listeners and the connection status are told only when the version really changed,
            // so a repeated report of the same version causes no further work.
            if (applyVersion (version, Map::fourteenBitValue (high, value)))
            {
                status->connectionBroadcaster.sendChangeMessage();
                status->updateConnectionStatus();
            }
            break;
        }

        default:
            break;
    }
}

void KvAudioProcessor::applyPatchReport (Patch& patch, int number, int value)
{
    // The selection is handled apart from the other numbers: it doesn't mark the patch as unsaved.
    // Slots 0 to 5 are taken as they are; a 6, for instance, becomes -1, and applySoundReport then
    // ignores sound reports until a slot is selected again.
    if (number == Map::DEL_PTCSND)
    {
        patch.setSelectedSound (juce::isPositiveAndBelow (value, kNumSoundSlots) ? value : -1);
        return;
    }

    auto* target = patchValueFor (patch, number);

    if (target == nullptr)
        return;

    const auto hardwareValue = Map::receivedEightBitValue (number, value);
    bool changed = false;

    switch (number)
    {
        case Map::EDM_HDM:
            changed = applyReportUpTo (*target, hardwareValue, kHighestHoldMode);

            // applyReportUpTo also returns true after invalidating the value, so validity is
            // tested too: an out-of-range mode marks the patch as changed but has no consequences
            // to hand over.
            if (changed && target->isValid())
            {
                // The mode and its patch are stored before the hand-over, so that the work it
                // triggers finds both in place.
                holdModeReported_ = target->getValue();
                holdModePatch_ = &patch;
                handOver (eHandOverHoldMode);
            }
            break;

        case Map::EDM_ARP:
            changed = applyReportUpTo (*target, hardwareValue, kHighestArpeggioMode);
            break;

        default:
            changed = applyReport (*target, hardwareValue);
            break;
    }

    if (changed)
        patch.setUnsavedChanges (true);

    // Both run also when the report was only parked.
    if (target == &patch.splitLow || target == &patch.splitHigh)
        handOver (eHandOverSplits);
    else if (number == Map::EDG_MN_P)
        handOver (eHandOverStompelName);
}

/** Pedal mode (a plug-in on the hold sound) or sustain mode follows a changed hold mode. Message
    thread: it reads the hold sound's plug-in, and a bound value's set sends. */
void KvAudioProcessor::applyHoldModeConsequences (Patch& patch, int holdMode)
{
    // Sound 0 is the hold sound.
    auto* hold = patch.getSound (0);

    // With a plug-in, hold modes 2, 3 and 4 become pedal modes 0, 1 and 2, and other modes become
    // 3. Without one, only hold mode 1 turns sustain on. Hold mode 3 thus gives pedal mode 1 in
    // the first case and sustain mode 0 in the second.
    if (hold != nullptr && hold->getPlugin().name.isNotEmpty())
        patch.pedalMode.set (holdMode == 2 ? 0 : holdMode == 3 ? 1 : holdMode == 4 ? 2 : 3);
    else
        patch.sustainMode.set (holdMode == 1 ? 1 : 0);
}

void KvAudioProcessor::applySoundReport (Patch& patch, int number, int value)
{
    // Sound reports carry no slot, so they go to whichever sound is selected at this moment. With
    // -1 or 5 selected they are dropped.
    const auto selected = patch.getSelectedSound();

    // The guitar-effect sound (5) takes no sound values.
    auto* sound = juce::isPositiveAndBelow (selected, kNumSoundSlots - 1) ? patch.getSound (selected) : nullptr;

    if (sound == nullptr)
        return;

    switch (number)
    {
        case Map::EDP_VOL1:
        case Map::EDP_VOL2:
            // Volume and reverb leave here, so the change marking at the end of this method
            // doesn't apply to them.
            sound->updateSoundVolume (Map::receivedEightBitValue (number, value));
            return;

        case Map::EDP_REV1:
        case Map::EDP_REV2:
            sound->updateSoundReverb (Map::receivedEightBitValue (number, value));
            return;

        case Map::EDP_MODE:
            // Too high a mode is capped, not made invalid as in applyPatchReport: a report of 6 is
            // applied as 4.
            value = juce::jmin (value, kHighestQuantMode);
            break;

        default:
            break;
    }

    auto* target = soundValueFor (*sound, number);

    // A parked or unchanged report stops here, so neither the changed flag nor the callback is
    // touched.
    if (target != nullptr && applyReport (*target, value))
    {
        sound->setChanged (true);

        if (auto* callback = sound->getChangeCallback())
            callback->unsavedChangesUpdate (true);
    }
}

//==============================================================================
void KvAudioProcessor::handleNavigationCode (int code)
{
    // Runs first and on the calling thread, so the factory test gets the code even when the queue
    // below is full.
    factoryTestButtonCode (code);

    if (KvThreadCheck::isMessageThread())
    {
        // Older codes may still wait in the queue. They are applied first, because pairing and
        // repeating depend on the order of the presses.
        applyQueuedNavigationCodes();
        applyNavigationCode (code, KvClock::nowMs());
        return;
    }

    // The button timers are the message thread's. A queue full of codes (the message thread
    // stalled for long) drops the newest press.
    if (navigationFifo_.getFreeSpace() < 1)
        return;

    {
        // The write is committed when the scope object is destroyed, so the braces have to close
        // before handOver; otherwise the message thread could look and find nothing ready. For a
        // single item only startIndex1 is used.
        const auto scope = navigationFifo_.write (1);
        navigationCodes_[static_cast<size_t> (scope.startIndex1)] = { code, KvClock::nowMs() };
    }

    handOver (eHandOverNavigation);
}

void KvAudioProcessor::applyQueuedNavigationCodes()
{
    while (navigationFifo_.getNumReady() > 0)
    {
        NavigationCode queued;

        {
            // The inner scope frees the slot before the code is applied, so the writer can reuse
            // it while listeners are being notified.
            const auto scope = navigationFifo_.read (1);
            queued = navigationCodes_[static_cast<size_t> (scope.startIndex1)];
        }

        applyNavigationCode (queued.code, queued.atMs);
    }
}

void KvAudioProcessor::applyNavigationCode (int code, juce::int64 atMs)
{
    // Delays are measured from the press, not from when this thread got to it: a code that waited
    // 20 ms in the queue has about 30 ms of the 50 ms window left.
    const auto timeLeft = [atMs] (int ms) { return KvClock::msLeftOf (ms, atMs); };

    // Each new code ends the running repeat. A code that is none of the four buttons does this and
    // nothing else.
    stopTimer (eNavigationRepeatTimer);

    auto& status = *guitarStatus_;
    const auto laterGeneration = commandChannel_.getReceiverGeneration() != eGenerationOriginal;

    if (code == kNavigationSelect || code == kNavigationBack)
    {
        if (! laterGeneration)
            (code == kNavigationBack ? status.navValue16Broadcaster : status.navValue17Broadcaster).sendChangeMessage();

        return;
    }

    if (code != kNavigationDown && code != kNavigationUp)
        return;

    // Up and down repeat only while their assignment is known and 0. The count restarts with each
    // press, so navigationRepeatTick begins again at its slowest rate.
    if (globalSettings_ != nullptr && globalSettings_->buttonAssignmentUpDown.isValid()
        && globalSettings_->buttonAssignmentUpDown.getValue() == 0)
    {
        repeatNavigationCode_ = code;
        navigationRepeatCount_ = 0;
        startTimer (eNavigationRepeatTimer, timeLeft (kNavigationFirstRepeatMs));
    }

    auto& broadcaster = code == kNavigationUp ? status.navValue18Broadcaster : status.navValue19Broadcaster;

    if (! laterGeneration)
    {
        broadcaster.sendChangeMessage();
        return;
    }

    // A code that came after the window had closed finds the one before it delivered alone.
    if (pendingNavigationCode_.load() != 0 && atMs - pendingNavigationSinceMs_ >= kNavigationDebounceMs)
        navigationDebounceExpired();

    // The later receivers send both codes when both buttons go down: pair them within the window.
    stopTimer (eNavigationDebounceTimer);
    // Up is 18 and down 19, so 37 minus the code is the opposite button: for 18 it is 19. With
    // nothing pending the value is 0, which matches neither.
    const auto pending = pendingNavigationCode_.load();

    if (pending == kNavigationDown + kNavigationUp - code)
    {
        pendingNavigationCode_ = 0;
        status.navBothBroadcaster.sendChangeMessage();
        return;
    }

    // The same button twice within the window: the earlier press is delivered now, while the new
    // one stays pending and gets a window of its own.
    if (pending == code)
        broadcaster.sendChangeMessage();
    else
        pendingNavigationCode_ = code;

    pendingNavigationSinceMs_ = atMs;
    startTimer (eNavigationDebounceTimer, timeLeft (kNavigationDebounceMs));
}

// Delivers a press that found no partner. It is called by applyNavigationCode as well as on
// expiry, and does nothing when no code is pending.
void KvAudioProcessor::navigationDebounceExpired()
{
    stopTimer (eNavigationDebounceTimer);
    const auto pending = pendingNavigationCode_.load();

    if ((pending == kNavigationDown || pending == kNavigationUp) && guitarStatus_ != nullptr)
    {
        pendingNavigationCode_ = 0;
        (pending == kNavigationUp ? guitarStatus_->navValue18Broadcaster : guitarStatus_->navValue19Broadcaster).sendChangeMessage();
    }
}

void KvAudioProcessor::navigationRepeatTick()
{
    const auto code = repeatNavigationCode_.load();

    if ((code == kNavigationDown || code == kNavigationUp) && guitarStatus_ != nullptr)
        (code == kNavigationUp ? guitarStatus_->navValue18Broadcaster : guitarStatus_->navValue19Broadcaster).sendChangeMessage();

    // The timer is restarted at each tick with a shorter interval. The first repeat comes 600 ms
    // after the press, ticks 1 to 10 each wait 180 ms, ticks 11 to 30 wait 60 ms, and later ones
    // 30 ms. The fast rate thus begins at tick 11, 600 + 10 * 180 = 2400 ms after the press.
    const auto count = ++navigationRepeatCount_;
    startTimer (eNavigationRepeatTimer, count <= 10 ? 180 : count <= 30 ? 60 : 30);
}
