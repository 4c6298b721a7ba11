/*
 * Holds the controller's global settings as remote values and keeps them in step with the
 * hardware. Changes go out through send, which queues them when called off the message thread;
 * reports come in through handleGlobalReport and handleDevParameterReport. After a connection,
 * updateEncoderConnection starts timers that fetch the serial numbers and then read the settings
 * back one index at a time, each reply requesting the next. Accepted settings are announced to
 * listeners and saved after a delay, and some are also stored in the controller. String indexes
 * run from high E at 0 to low E at 5.
 */
#include "device/GlobalSettings.h"

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/SysControlParameterMap.h"

namespace
{
    using Map = SysControlParameterMap;

    // Both delays start in the same updateEncoderConnection call, so the serial fetch begins about
    // 400 ms before the read-back.
    constexpr int kReadbackDelayMs = 600;
    constexpr int kSerialFetchDelayMs = 200;
    // Numbers for developer messages, separate from the global parameters. The receiver's radio
    // channel is accepted under both 41 and 44.
    constexpr int kDevReceiverRadioChannelQuery = 44;
    constexpr int kDevControllerRadioChannel = 40;
    constexpr int kDevReceiverRadioChannel = 41;
    constexpr int kDevParameter45 = 45;
}

GlobalSettings::GlobalSettings (KvContext* context)
    : sensitivityLowE (Map::EDG_SENS),
      sensitivityA (Map::EDG_SENS),
      sensitivityD (Map::EDG_SENS),
      sensitivityG (Map::EDG_SENS),
      sensitivityB (Map::EDG_SENS),
      sensitivityHighE (Map::EDG_SENS),
      tuneBase (Map::EDG_TNBS1, Map::EDG_TNBS2),
      bendRange (Map::EDG_BRNG),
      expressionController (Map::EDG_EXPCTL),
      handPosition (Map::EDG_ENABLE_FRETLIM),
      enablePatchBendRange (Map::EDG_ENABLE_PTCBRNG),
      openTuningLowE (Map::EDG_STRINGTUNE),
      openTuningA (Map::EDG_STRINGTUNE),
      openTuningD (Map::EDG_STRINGTUNE),
      openTuningG (Map::EDG_STRINGTUNE),
      openTuningB (Map::EDG_STRINGTUNE),
      openTuningHighE (Map::EDG_STRINGTUNE),
      buttonAssignmentUpDown (Map::EDG_BTN_UPDOWN),
      buttonAssignmentEnter (Map::EDG_BTN_ENTER),
      buttonAssignmentExit (Map::EDG_BTN_EXIT),
      buttonAssignmentUpPlusDown (Map::EDG_BTN_UPPLUSDOWN),
      controllerRadioChannel (kDevControllerRadioChannel, {}, 4),
      receiverRadioChannel (kDevReceiverRadioChannel, {}, 4),
      devParameter45 (kDevParameter45),
      context_ (context),
      sensitivities_ { &sensitivityHighE, &sensitivityB, &sensitivityG, &sensitivityD, &sensitivityA, &sensitivityLowE },
      openTunings_ { &openTuningHighE, &openTuningB, &openTuningG, &openTuningD, &openTuningA, &openTuningLowE }
{
    // The offsets carry the string nibble, so a value's hardware value is the whole parameter value.
    for (int string = 0; string < kNumStrings; ++string)
    {
        // Taking 1 off makes the lowest sensitivity, 1, land exactly on sensitivityValue (string,
        // 1). Open tunings start from 0 semitones and need no such correction.
        sensitivities_[static_cast<size_t> (string)]->setOffset (Map::sensitivityValue (string, 1) - 1);
        sensitivities_[static_cast<size_t> (string)]->setRange (1, 16);
        openTunings_[static_cast<size_t> (string)]->setOffset (Map::openTuningValue (string, 0));
        openTunings_[static_cast<size_t> (string)]->setRange (-4, 5);
    }

    tuneBase.setOffset (99);
    tuneBase.setRange (-99, 99);
    bendRange.setRange (0, 24);
    expressionController.setRange (0, 12);
    handPosition.setRange (0, 1);
    enablePatchBendRange.setRange (0, 1);
    buttonAssignmentUpDown.setRange (0, 4);
    buttonAssignmentEnter.setRange (0, 8);
    buttonAssignmentExit.setRange (0, 8);
    buttonAssignmentUpPlusDown.setRange (0, 8);     // the double press takes every action, as enter and exit
    controllerRadioChannel.setRange (0, 127);

    expressionController.setFormatProxy (this);

    auto* channel = getCommandChannel();

    for (auto* value : allRemoteValues())
        value->setActive (channel);

    tuneBase.setFromHardwareValue (99, false);
    bendRange.setFromHardwareValue (12, false);
    handPosition.setFromHardwareValue (0, false);
    enablePatchBendRange.setFromHardwareValue (1, false);

    applyDefaultOpenTunings();
    applyDefaultButtons();

    // 0 is a real digit, so -1 marks one that has not been received.
    for (auto& digits : serialNumberDigits_)
        for (auto& digit : digits)
            digit = -1;
}

GlobalSettings::~GlobalSettings()
{
    // A timer that fired later would call into members that are being destroyed. A new timer id
    // belongs in this list too.
    for (auto id : { eSaveTimer, eReceiverChannelTimer, eSerialDoneTimer, eSerialFetchTimer, eReadbackTimer })
        stopTimer (id);
}

//==============================================================================
std::array<GlobalSettings::NamedValue, GlobalSettings::kNumNamedValues> GlobalSettings::namedValues() noexcept
{
    return { {
        { "sensitivityLowE", &sensitivityLowE },
        { "sensitivityA", &sensitivityA },
        { "sensitivityD", &sensitivityD },
        { "sensitivityG", &sensitivityG },
        { "sensitivityB", &sensitivityB },
        { "sensitivityHighE", &sensitivityHighE },
        { "tuneBase", &tuneBase },
        { "bendRange", &bendRange },
        { "expressionController", &expressionController },
        { "handPosition", &handPosition },
        { "enablePatchBendRange", &enablePatchBendRange },
        { "openTuningLowE", &openTuningLowE },
        { "openTuningA", &openTuningA },
        { "openTuningD", &openTuningD },
        { "openTuningG", &openTuningG },
        { "openTuningB", &openTuningB },
        { "openTuningHighE", &openTuningHighE },
        { "buttonAssignmentUpDown", &buttonAssignmentUpDown },
        { "buttonAssignmentEnter", &buttonAssignmentEnter },
        { "buttonAssignmentExit", &buttonAssignmentExit },
        { "buttonAssignmentUpPlusDown", &buttonAssignmentUpPlusDown }
    } };
}

// The named values come first, which leaves i at kNumNamedValues for the two radio channels in the
// last slots. The constructor connects these values to the command channel, and
// resynchroniseLastSentValues walks the same list.
std::array<RemoteInt*, GlobalSettings::kNumNamedValues + 2> GlobalSettings::allRemoteValues() noexcept
{
    std::array<RemoteInt*, kNumNamedValues + 2> values {};
    size_t i = 0;

    for (auto& named : namedValues())
        values[i++] = named.value;

    values[i++] = &controllerRadioChannel;
    values[i] = &receiverRadioChannel;
    return values;
}

// Ignores case and returns null for an unknown name, so callers must check the result.
ZIntWithValid* GlobalSettings::getParameter (const juce::String& name)
{
    for (auto& named : namedValues())
        if (name.equalsIgnoreCase (named.name))
            return named.value;

    return nullptr;
}

ZIntWithValid* GlobalSettings::getArrayParameter (const juce::String&, int)
{
    return nullptr;
}

// Formats the pedal controller only, recognised by its address; other values get an empty text.
// Index 0 reads Off before the table is consulted.
juce::String GlobalSettings::getFormatedValue (const ZIntWithValid* value) const
{
    if (value != &expressionController)
        return {};

    const auto index = value->getValue();

    if (index == 0)
        return "Off";

    // A value set out of range must not reach past the table.
    if (! juce::isPositiveAndBelow (index, static_cast<int> (expressionValues.size())))
        return {};

    return juce::String (expressionValues[static_cast<size_t> (index)]);
}

//==============================================================================
CommandChannel* GlobalSettings::getCommandChannel() const
{
    return context_ != nullptr ? context_->getCommandChannel() : nullptr;
}

GuitarStatus* GlobalSettings::getGuitarStatus() const
{
    return context_ != nullptr ? context_->getGuitarStatus() : nullptr;
}

AppSettings* GlobalSettings::getAppSettings() const
{
    return context_ != nullptr ? context_->getAppSettings() : nullptr;
}

// Without a command channel the receiver counts as the original generation.
bool GlobalSettings::isLaterGenerationReceiver() const
{
    auto* channel = getCommandChannel();
    return channel != nullptr && channel->getReceiverGeneration() != eGenerationOriginal;
}

// 0 stands for a version that is not known yet, and the map's version checks receive it as such.
int GlobalSettings::knownControllerVersion() const
{
    auto* status = getGuitarStatus();

    if (status == nullptr || ! status->txVersionNumber.isValid())
        return 0;

    return status->txVersionNumber.getValue();
}

// Leaves the target empty, which makes sendNow send a raw parameter number and value.
void GlobalSettings::sendParameter (int number, int value, FollowUp followUp)
{
    Send request;
    request.number = number;
    request.value = value;
    request.followUp = followUp;
    send (request);
}

// Naming a target makes sendNow go through that value's own set, so number and follow-up are not
// used.
void GlobalSettings::setAndSend (RemoteInt& value, int newValue)
{
    Send request;
    request.value = newValue;
    request.target = &value;
    send (request);
}

// May be called from the message thread or from the block thread. On the message thread, requests
// already queued go out first, so an older value cannot overwrite the one sent now.
void GlobalSettings::send (const Send& request)
{
    if (KvThreadCheck::isMessageThread())
    {
        flushDeferredSends();
        sendNow (request);
        return;
    }

    auto& fifo = deferredSends_.fifo;

    // A full hand-over (the message thread stalled for long) sends here rather than lose it.
    if (fifo.getFreeSpace() < 1)
    {
        sendNow (request);
        return;
    }

    // The fifo allows one writer and one reader at a time. The scope publishes the item when it
    // ends, at the close of this function.
    const auto scope = fifo.write (1);
    deferredSends_.items[static_cast<size_t> (scope.startIndex1)] = request;
    deferredSends_.triggerAsyncUpdate();
}

// Empties the queue in the order it was filled. It must run on one thread only, since the fifo
// takes a single reader.
void GlobalSettings::flushDeferredSends()
{
    auto& fifo = deferredSends_.fifo;

    while (fifo.getNumReady() > 0)
    {
        Send request;

        {
            // The inner scope ends before the send, so the slot is free again and sendNow works on
            // a copy.
            const auto scope = fifo.read (1);
            request = deferredSends_.items[static_cast<size_t> (scope.startIndex1)];
        }

        sendNow (request);
    }
}

// With a target, the value's own set does the work. Otherwise the raw message goes out together
// with a command and an argument chosen by the follow-up; eNone leaves both empty. Without a
// command channel a raw request is dropped.
void GlobalSettings::sendNow (const Send& request)
{
    if (request.target != nullptr)
    {
        request.target->set (request.value);
        return;
    }

    auto* channel = getCommandChannel();

    if (channel == nullptr)
        return;

    juce::String command, argument;

    switch (request.followUp)
    {
        case FollowUp::eSerialModeStart:
            command = Map::kSerialNumberCommand;
            argument = "Start Mode";
            break;

        case FollowUp::eFirstSerialDigit:
            command = Map::kSerialNumberCommand;
            argument = Map::kFirstSerialDigitArgument;
            break;

        case FollowUp::eNextSerialDigit:
            command = Map::kSerialNumberCommand;
            argument = Map::nextSerialDigitArgument (request.serialMode, request.digitIndex, request.digit);
            break;

        case FollowUp::eNone:
        default:
            break;
    }

    channel->sendHiLoMessage (request.number, request.value, nullptr, command, argument, 0);
}

void GlobalSettings::changedAndSaveLater()
{
    sendChangeMessage();
    saveLater();
}

// Each call on the message thread restarts the delay, so a burst of changes ends in one save.
// Other threads do not touch the timer: they leave a time stamp, which runHandOvers turns into a
// timer start.
void GlobalSettings::saveLater()
{
    if (KvThreadCheck::isMessageThread())
    {
        // Later than any stamp the block thread has left.
        saveRequestedAtMs_ = 0;
        startTimer (eSaveTimer, kSaveDelayMs);
        return;
    }

    // 0 means no request, so the stamp is kept at 1 or above.
    saveRequestedAtMs_ = juce::jmax<juce::int64> (1, KvClock::nowMs());
    deferredSends_.triggerAsyncUpdate();
}

void GlobalSettings::runHandOvers()
{
    flushDeferredSends();

    // Starts the timer with what is left of the delay since the request, so time spent waiting for
    // this call does not postpone the save.
    if (const auto requestedAt = saveRequestedAtMs_.exchange (0); requestedAt != 0)
        startTimer (eSaveTimer, KvClock::msLeftOf (kSaveDelayMs, requestedAt));

    if (serialFetchNextRequested_.exchange (false))
        fetchNextSerialNumber (true);
}

// Order of effects: listeners are told and the save is scheduled here, then the controller is
// asked to store its globals if its firmware supports that.
void GlobalSettings::changedAndStore()
{
    changedAndSaveLater();
    sendEncoderStoreGlobals();
}

// Records the current values as the last ones sent, so later comparisons start from what is held
// here.
void GlobalSettings::resynchroniseLastSentValues()
{
    for (auto* value : allRemoteValues())
        value->setLastSentValue (value->getValue());
}

//==============================================================================
void GlobalSettings::setSensitivity (int string, int value)
{
    if (! juce::isPositiveAndBelow (string, kNumStrings))
        return;

    if (value != 127)
    {
        setAndSend (*sensitivities_[static_cast<size_t> (string)], value);
        return;
    }

    for (auto* sensitivity : sensitivities_)
        sensitivity->invalidate();
}

// Takes the whole parameter value, which holds both string and level. 127 has to be tested first,
// because it applies to all strings and must not be split into an index.
void GlobalSettings::updateSensitivity (int hardwareValue)
{
    if (hardwareValue == 127)
    {
        for (auto* sensitivity : sensitivities_)
            sensitivity->invalidate();
    }
    else
    {
        const auto string = Map::stringIndexOf (hardwareValue);

        if (string >= kNumStrings)
            return;

        sensitivities_[static_cast<size_t> (string)]->setFromHardwareValue (hardwareValue, false);
    }

    changedAndSaveLater();
}

// Sends nothing to a controller whose version and generation do not support the command. An
// unknown version is passed on as 0.
void GlobalSettings::sendEncoderStoreGlobals()
{
    if (Map::controllerStoresGlobals (knownControllerVersion(), isLaterGenerationReceiver()))
        sendParameter (Map::EDG_STORE, 0);
}

// On connection the serial queue is filled from scratch with both modes and the two delayed
// fetches start, so a repeated call restarts the sequence instead of adding to it. On
// disconnection both timers stop and the digits are reset, so a different controller does not
// inherit them. Listeners are notified in both cases, after the lock is released.
void GlobalSettings::updateEncoderConnection (bool connected)
{
    resynchroniseLastSentValues();

    if (connected)
    {
        startTimer (eReadbackTimer, kReadbackDelayMs);

        {
            const juce::ScopedLock sl (serialLock_);
            serialFetchQueue_.clearQuick();
            serialFetchQueue_.add (eSerialModeLM, eSerialModePT);
        }

        startTimer (eSerialFetchTimer, kSerialFetchDelayMs);
    }
    else
    {
        stopTimer (eReadbackTimer);
        stopTimer (eSerialFetchTimer);

        const juce::ScopedLock sl (serialLock_);
        serialFetchQueue_.clearQuick();

        for (auto mode : { eSerialModeLM, eSerialModePT })
        {
            resetSerialDigits (mode);
            serialNumberFetched_[static_cast<size_t> (mode)] = false;
        }
    }

    sendChangeMessage();
}

void GlobalSettings::resetInitialPropertiesFromEncoder()
{
    // Ends any serial fetch in progress: mode, peek flag and queue change together under the lock,
    // so no other holder of it sees a half-reset state.
    allSerialNumbersFetched_ = false;

    {
        const juce::ScopedLock sl (serialLock_);
        serialMode_ = eSerialModeIdle;
        serialPeekInProgress_ = false;
        serialFetchQueue_.clearQuick();
    }

    resynchroniseLastSentValues();
}

//==============================================================================
void GlobalSettings::timerCallback (int timerId)
{
    switch (timerId)
    {
        case eSaveTimer:
            stopTimer (eSaveTimer);
            saveSettings();
            break;

        case eReceiverChannelTimer:
        {
            stopTimer (eReceiverChannelTimer);
            const auto channel = pendingReceiverChannel_.load();

            // Checked when the delay is over, so only the latest pending channel counts, and a
            // value outside 0 to kHighestRadioChannel sends nothing.
            if (juce::isPositiveAndNotGreaterThan (channel, kHighestRadioChannel))
                receiverRadioChannel.set (channel);

            break;
        }

        case eSerialDoneTimer:
            stopTimer (eSerialDoneTimer);

            {
                // The lock covers the mode change alone; listeners are notified after it is
                // released.
                const juce::ScopedLock sl (serialLock_);
                serialMode_ = eSerialModeTimedOut;
            }

            sendChangeMessage();
            break;

        case eSerialFetchTimer:
            serialFetchTimerExpired();
            break;

        case eReadbackTimer:
            readbackTimerExpired();
            break;

        default:
            break;
    }
}

//==============================================================================
bool GlobalSettings::handleGlobalReport (int number, int value, bool acknowledged)
{
    const auto* parameter = Map::find (number);

    if (parameter == nullptr || parameter->target != Map::eGlobalSettings)
        return false;

    if (parameter->taken == Map::eTakenWhenAcked && ! acknowledged)
        return true;

    switch (number)
    {
        case Map::EDG_SENS:
            updateSensitivity (value);
            break;

        case Map::EDG_TNBS1:
        case Map::EDG_TNBS2:
            tuneBase.setFromHardwareValue (Map::receivedEightBitValue (number, value), false);
            changedAndStore();
            break;

        case Map::EDG_BRNG:
            // A report above the limit leaves the stored value alone and schedules no save, yet
            // the controller is still asked to store its globals. The expression controller below
            // works the same way.
            if (value <= kHighestBendRangeReport)
            {
                bendRange.setFromHardwareValue (value, false);
                changedAndSaveLater();
            }

            sendEncoderStoreGlobals();
            break;

        case Map::EDG_EXPCTL:
            if (juce::isPositiveAndNotGreaterThan (value, kHighestExpressionReport))
            {
                expressionController.setFromHardwareValue (value, false);
                changedAndSaveLater();
            }

            sendEncoderStoreGlobals();
            break;

        case Map::EDG_PEEK:
            handleReadbackReply (value);
            break;

        case Map::COMM_SERIALNO_MODE:
            handleSerialModeReport (value);
            break;

        // Both test-status numbers fill the same field. This and the boot-loader versions below
        // are announced but not saved.
        case Map::COMM_TESTSTATUS_WR:
        case Map::COMM_TESTSTATUS_RD:
            testStatus_ = value;
            sendChangeMessage();
            break;

        case Map::COMM_ENC_BOOTLDR_RD:
            controllerBootloaderVersion_ = value;
            sendChangeMessage();
            break;

        case Map::COMM_DNG_BOOTLDR_RD:
            receiverBootloaderVersion_ = value;
            sendChangeMessage();
            break;

        case Map::EDG_ENABLE_FRETLIM:
            handPosition.setFromHardwareValue (value, false);
            changedAndStore();
            break;

        case Map::EDG_STRINGTUNE:
        {
            // The string index is packed into the value. If it is out of range, no tuning changes,
            // but the store request still goes out.
            const auto string = Map::stringIndexOf (value);

            if (juce::isPositiveAndBelow (string, kNumStrings))
            {
                openTunings_[static_cast<size_t> (string)]->setFromHardwareValue (value, false);
                changedAndStore();
            }
            else
            {
                sendEncoderStoreGlobals();
            }

            break;
        }

        case Map::EDG_ENABLE_PTCBRNG:
            enablePatchBendRange.setFromHardwareValue (value, false);
            changedAndStore();
            break;

        case Map::EDG_BTN_UPDOWN:      applyButtonReport (buttonAssignmentUpDown, value, buttonUpDownBroadcaster); break;
        case Map::EDG_BTN_ENTER:       applyButtonReport (buttonAssignmentEnter, value, buttonEnterBroadcaster); break;
        case Map::EDG_BTN_EXIT:        applyButtonReport (buttonAssignmentExit, value, buttonExitBroadcaster); break;
        case Map::EDG_BTN_UPPLUSDOWN:  applyButtonReport (buttonAssignmentUpPlusDown, value, buttonUpPlusDownBroadcaster); break;

        default:
            if (Map::serialDigitIndex (number).has_value())
                handleSerialDigitReport (number, value);

            break;
    }

    return true;
}

void GlobalSettings::applyButtonReport (RemoteInt& value, int hardwareValue, KvChangeBroadcaster& broadcaster)
{
    // The value is updated before anyone is told, so listeners on the button's own broadcaster
    // already read the new assignment.
    value.setFromHardwareValue (hardwareValue, false);
    changedAndStore();
    broadcaster.sendChangeMessage();
}

// Returns true for each number it owns, even if the report is not acknowledged or is out of range
// and therefore changes nothing. Radio channels are limited to kHighestRadioChannel, parameter 45
// to 127. Nothing is saved here.
bool GlobalSettings::handleDevParameterReport (int number, int value, bool acknowledged)
{
    RemoteInt* target = nullptr;
    auto highest = 127;

    if (number == kDevControllerRadioChannel)
        target = &controllerRadioChannel;
    else if (number == kDevReceiverRadioChannel || number == kDevReceiverRadioChannelQuery)
        target = &receiverRadioChannel;
    else if (number == kDevParameter45)
        target = &devParameter45;
    else
        return false;

    if (target != &devParameter45)
        highest = kHighestRadioChannel;

    if (acknowledged && juce::isPositiveAndNotGreaterThan (value, highest))
    {
        target->setFromHardwareValue (value, false);
        sendChangeMessage();
    }

    return true;
}

//==============================================================================
void GlobalSettings::readbackTimerExpired()
{
    // One read-back per link: the timer only delays its start.
    stopTimer (eReadbackTimer);

    // Starts the chain at index 0. The later indexes are requested by handleReadbackReply, so a
    // missing reply halts the sequence until the next connection.
    requestReadback (0);

    // Resending the pedal controller makes the controller report it back, which the read-back lacks.
    expressionController.set (expressionController.getValue());

    if (! isLaterGenerationReceiver())
        if (auto* channel = getCommandChannel())
            channel->sendDevHiLoMessage (kDevReceiverRadioChannelQuery, 0, nullptr, false);
}

void GlobalSettings::requestReadback (int index)
{
    // Stored before sending, because a reply carries only a value and is matched to this index.
    // Only one request may therefore be outstanding.
    readbackIndex_ = index;
    sendParameter (Map::EDG_PEEK, index);
}

// Indexes 0 to 5 are sensitivities, 6 the tune base, 9 the hand position, 10 to 15 the open notes
// and 17 to 20 the buttons. When the map sets resetFirst, the replacement value is sent to the
// controller before it is taken over locally. An index without a case changes nothing, but the
// chain still moves on to the next one.
void GlobalSettings::handleReadbackReply (int reply)
{
    const auto index = readbackIndex_.load();
    const auto [value, resetFirst] = Map::readbackValue (index, reply);
    bool applied = true;

    // The value is captured by initialisers because a C++17 lambda cannot capture structured
    // bindings by name.
    auto applyWithReset = [this, value = value, resetFirst = resetFirst] (RemoteInt& target)
    {
        if (resetFirst)
            setAndSend (target, value);

        target.setFromHardwareValue (value, false);
    };

    if (juce::isPositiveAndBelow (index, kNumStrings))
    {
        if (resetFirst)
            setSensitivity (index, value);

        updateSensitivity (Map::packStringValue (index, value));
    }
    else if (index >= 10 && index < 10 + kNumStrings)
    {
        // Open notes are only collected at first. The tunings are worked out from the full set, so
        // they are applied at the last one, index 15 with six strings.
        readbackOpenNotes_[static_cast<size_t> (index - 10)] = value;

        if (index == 10 + kNumStrings - 1)
            applyReadbackOpenNotes();
    }
    else
    {
        switch (index)
        {
            case 6:   tuneBase.setFromHardwareValue (value, false); break;
            case 9:   applyWithReset (handPosition); break;
            case 17:  applyWithReset (buttonAssignmentUpDown); break;
            case 18:  applyWithReset (buttonAssignmentEnter); break;
            case 19:  applyWithReset (buttonAssignmentExit); break;
            case 20:  applyWithReset (buttonAssignmentUpPlusDown); break;
            default:  applied = false; break;
        }
    }

    if (applied)
        saveLater();

    // Completion is announced at the index the map names, which need not be the end: a further
    // index may still be requested below.
    if (Map::readbackCompletesAt (index))
        readbackCompleteBroadcaster.sendChangeMessage();

    if (const auto next = Map::nextReadbackIndex (index, knownControllerVersion(), isLaterGenerationReceiver()))
        requestReadback (*next);

    sendChangeMessage();
}

// Turns the collected notes into semitone offsets per string. If the map finds notes out of range,
// the stored notes return to the standard tuning and 0 is sent for all strings, so the controller
// is corrected as well. The local values are then set from the map's result in either case.
void GlobalSettings::applyReadbackOpenNotes()
{
    std::array<int, kNumStrings> notes {};

    for (size_t i = 0; i < notes.size(); ++i)
        notes[i] = readbackOpenNotes_[i].load();

    const auto tunings = Map::openTuningsFromNotes (notes);

    if (tunings.notesWereOutOfRange)
    {
        for (size_t i = 0; i < notes.size(); ++i)
            readbackOpenNotes_[i] = Map::kStandardOpenNotes[i];

        for (auto* tuning : openTunings_)
            setAndSend (*tuning, 0);
    }

    for (int string = 0; string < kNumStrings; ++string)
        openTunings_[static_cast<size_t> (string)]->setFromHardwareValue (Map::openTuningValue (string, tunings.semitones[static_cast<size_t> (string)]), false);
}

// An index outside the strings gives 0 instead of reading past the array.
int GlobalSettings::getReadbackOpenNote (int string) const noexcept
{
    return juce::isPositiveAndBelow (string, kNumStrings) ? readbackOpenNotes_[static_cast<size_t> (string)].load() : 0;
}
