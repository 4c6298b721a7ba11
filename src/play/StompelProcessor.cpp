/*
 * Finds the Stompel, identifies it, asks for its parameter blocks and sends it the text to
 * display. Port notifications and other threads leave flags behind, which handleAsyncUpdate and
 * the timed refresh turn into requests, timers and status messages. Parameter requests are dropped
 * until checkForUpdate has seen a reported version and set detected_. Sending goes through
 * channel_, which this object owns, while the play model is reached through the context and
 * treated as gone once shutdown has begun.
 */
#include "play/StompelProcessor.h"

#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"

namespace
{
    // The block a parameter block's first copy starts as, until the device sends its own.
    StompelProcessor::Block unfilledBlock()
    {
        // The braces zero the whole block, so what lies behind the ten head bytes stays 0.
        StompelProcessor::Block block {};
        const juce::uint8 head[] { 0x02, 0x01, 0xFF, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x7F };
        std::copy (std::begin (head), std::end (head), block.begin());
        return block;
    }

    int versionNumber (const std::atomic<int>& major, const std::atomic<int>& minor)
    {
        // Versions of -1 were never reported and count as not above 0.
        return major.load() < 0 || minor.load() < 0 ? -1 : IdentityReply::versionNumber (major.load(), minor.load());
    }
}

StompelProcessor::StompelProcessor (KvContext* context, const juce::String& applicationWord, LockAttempt attempt)
    : KvProcessor (context, applicationWord, attempt),
      channel_ (std::make_unique<StompelChannel> (this, context, this))
{
    // Filled before anything is received, so getParameterBlock has a formed block to return while
    // the device has not answered.
    for (auto& copies : parameterBlocks_)
        copies.fill (unfilledBlock());

    incoming_.ensureSize (kIncomingBufferBytes);
    channel_->getInput().setTakeRoom (kIncomingBufferBytes);
}

StompelProcessor::~StompelProcessor()
{
    // The processor core deletes the play model and the guitar status before this object.
    shuttingDown_ = true;

    // Empties the display on the way out. It uses the device byte kept from the last text, because
    // sendStompelDisplayText would ask the context for other objects.
    queueDisplayText ({}, displayDeviceByte_.load(), 0);

    // The timers stop before the channel goes, since their callbacks use it.
    for (auto id : { int (eInitTimer), int (eUpdateCheckTimer), int (eParameterReadTimer), int (eBlock1Timer),
                     int (eBlock2Timer), int (eBlock7Timer), int (ePortCheckTimer) })
        stopTimer (id);

    // The primary instance sends what is queued, the empty text included. In other instances, or
    // with the output closed, the reset below discards it.
    if (isPrimaryInstance() && channel_->isOutputOpen())
        channel_->flushQueue();

    channel_->resetQueue();
    channel_->close();
    channel_.reset();
    // An update still pending would otherwise run with channel_ already gone.
    cancelPendingUpdate();
}

// Gives null from the start of shutdown, even if the context still holds a pointer, so callers
// must test each result.
PlayModel* StompelProcessor::playModel() const
{
    return context_ != nullptr && ! shuttingDown_ ? context_->getPlayModel() : nullptr;
}

GuitarStatus* StompelProcessor::guitarStatus() const
{
    return context_ != nullptr && ! shuttingDown_ ? context_->getGuitarStatus() : nullptr;
}

bool StompelProcessor::firmwareIsUpdating()
{
    auto* model = playModel();
    return model != nullptr && model->isFirmwareUpdating();
}

void StompelProcessor::setStatus (const juce::String& text)
{
    if (context_ != nullptr)
        context_->setStatusMessage (text);
}

//==============================================================================
void StompelProcessor::initializeChannels()
{
    // A failed opening is tried again on the next call; after a successful one, further calls do
    // nothing.
    if (! channelOpened_)
        channelOpened_ = channel_->open();
}

void StompelProcessor::shutdownInput()
{
    channel_->close();
}

void StompelProcessor::handleMidiPortNotification (KvMidiPort* port, NotificationIds id)
{
    // Ports are told apart by address, so a notification about a port that is not the channel's
    // own has no effect.
    const bool isOutput = port == &channel_->getOutputPort();
    const bool isInput = port == &channel_->getInput();

    if (isOutput && (id == eMidiOutputOpened || id == eMidiOutputClosed))
        handleKvChannelMidiOutputStatusChange (id == eMidiOutputOpened);
    else if (isInput && (id == eMidiInputOpened || id == eMidiInputClosed))
        handleKvChannelMidiInputStatusChange (id == eMidiInputOpened);
}

// The device itself is not looked at: removing or adding any USB device starts a check. A removal
// compares the ports after a delay, while an addition uses the channel's own reconnect timer.
void StompelProcessor::handleUsbDeviceNotification (KvUsbDevice*, NotificationIds id)
{
    if (id == eUsbDeviceRemoved)
        startTimer (ePortCheckTimer, kPortCheckDelayMs);
    else if (id == eUsbDeviceAdded)
        channel_->startTimer (eReconnectTimer, StompelChannel::kFirstConnectDelayMs);
}

void StompelProcessor::handleKvChannelMidiOutputStatusChange (bool open)
{
    // Forgotten on closing as well as on opening, because a different device may be behind the
    // port next time.
    detected_ = false;

    if (open)
    {
        needsIdentityCheck_ = true;
        // Cancels a removal the refresh has not handled yet, which would otherwise zero the
        // versions that the new identity request is about to bring.
        removedPending_ = false;
        triggerAsyncUpdate();
    }
}

void StompelProcessor::handleKvChannelMidiInputStatusChange (bool open)
{
    if (open)
        handleKvChannelDeviceAdded();
    else
        handleKvChannelDeviceRemoved();
}

void StompelProcessor::handleKvChannelDeviceAdded()
{
    addedPending_ = true;
    // Each opening of the input restarts the count, and the refresh sends the connection requests
    // when it runs out.
    statusCountdown_ = kStatusCountdownRefreshes;
}

// Only leaves a mark; the next timed refresh clears the versions and tells the user.
void StompelProcessor::handleKvChannelDeviceRemoved()   { removedPending_ = true; }
void StompelProcessor::flagKvChannelFault (KvMessage*)  {}
void StompelProcessor::handleStompelTimeout()           {}

//==============================================================================
void StompelProcessor::startTimerFromAnyThread (int timerId)
{
    // Each timer has one bit, so ids 1 and 3 together give 10, and ids must stay below 32. Asking
    // twice before the update starts the timer once. The bit is set before the update is
    // triggered, so the update finds it.
    pendingTimerStarts_.fetch_or (1u << timerId);
    triggerAsyncUpdate();
}

void StompelProcessor::handleAsyncUpdate()
{
    // Comes before the exchange, so a timer that a reply asks for is started in this same update.
    takeHandedOverReplies();
    const auto starts = pendingTimerStarts_.exchange (0);

    if ((starts & (1u << eUpdateCheckTimer)) != 0)
        startTimer (eUpdateCheckTimer, kUpdateCheckDelayMs);

    for (auto id : { eBlock1Timer, eBlock2Timer, eBlock7Timer })
        if ((starts & (1u << id)) != 0)
            startTimer (id, kParameterReadDelayMs);

    if (pendingBootloaderStatus_.exchange (false))
        setStatus ("Stompel in bootloader mode");

    // The mark is cleared only when the request is accepted, so a refused one is tried again on
    // the next update.
    if (needsIdentityCheck_ && ! detected_ && channel_->requestId (eSysExAllDevices, nullptr))
        needsIdentityCheck_ = false;
}

void StompelProcessor::timerCallback (int timerId)
{
    switch (timerId)
    {
        case eUpdateCheckTimer:
            stopTimer (eUpdateCheckTimer);
            checkForUpdate();
            break;

        case eParameterReadTimer:
            // The timer keeps firing until a device is detected, and then block 0 is read once.
            // Blocks 1, 2 and 7 have timers of their own.
            if (detected_)
            {
                stopTimer (eParameterReadTimer);
                requestBlock (0);
            }
            break;

        case eBlock1Timer:  stopTimer (timerId); requestBlock (1); break;
        case eBlock2Timer:  stopTimer (timerId); requestBlock (2); break;
        case eBlock7Timer:  stopTimer (timerId); requestBlock (7); break;

        case ePortCheckTimer:
            stopTimer (ePortCheckTimer);
            channel_->checkForPortChanges();
            break;

        default:
            KvProcessor::timerCallback (timerId);
            break;
    }
}

// Acts on the versions held by the channel. The application's version is looked at first, and the
// bootloader's counts only if that one is not above 0.
void StompelProcessor::checkForUpdate()
{
    const auto updating = firmwareIsUpdating();

    if (versionNumber (channel_->applicationMajor_, channel_->applicationMinor_) > 0)
    {
        if (! detected_ && ! updating)
        {
            // Must be set before the request below, which is dropped while this is false. The
            // pending write then makes the next refresh send the setting and start the block read.
            detected_ = true;
            writePending_ = true;
            requestStompelParameter (StompelSysEx::kStatusGroup, StompelSysEx::kStatusIndex, StompelSysEx::eHostConnection, 1);
        }
    }
    else if (versionNumber (channel_->bootloaderMajor_, channel_->bootloaderMinor_) > 0)
    {
        detected_ = true;

        // The play model's own command starts the updater on the message thread.
        if (auto* model = playModel(); model != nullptr && model->firmwareCheckEnabled_)
            model->enqueueKvCommand ("startFirmwareUpdater", {});
    }
}

//==============================================================================
void StompelProcessor::handleTimedRefresh (juce::int64)
{
    // Replies handed over since the last pass, before the refresh acts on what they tell.
    takeHandedOverReplies();
    // Read once, so the whole pass agrees on whether an update is running.
    const auto updating = firmwareIsUpdating();

    // Handled before the addition. If both came between two passes, the second block takes back
    // the loss and the device ends up as present.
    if (removedPending_.exchange (false))
    {
        writePending_ = false;
        lostPending_ = true;
        foundPending_ = false;
        hostReady_ = false;

        // Zeroed so that checkForUpdate cannot take the removed device's version for that of the
        // next one.
        for (auto* version : { &channel_->applicationMajor_, &channel_->applicationMinor_,
                               &channel_->bootloaderMajor_, &channel_->bootloaderMinor_ })
            *version = 0;
    }

    if (addedPending_.exchange (false))
    {
        if (updating)
            channel_->broadcaster_.sendChangeMessage();
        else
            writePending_ = true;

        lostPending_ = false;
        foundPending_ = true;
        hostReady_ = true;
    }

    // During an update the mark stays up, and the first pass after it sends the setting.
    if (writePending_ && ! updating)
    {
        writePending_ = false;

        if (hostReady_)
            sendSettingWrite();

        startTimer (eParameterReadTimer, kParameterReadDelayMs);
    }

    channel_->handleTimedRefresh();

    // The exchange stands first, so a loss during an update is used up without a message and does
    // not show later.
    if (lostPending_.exchange (false) && ! updating)
        setStatus ("No Stompel connected");

    if (foundPending_.exchange (false))
    {
        if (! updating)
            setStatus ("An Stompel was detected.");

        // Raises the mark again after this pass has used it. Outside an update, a newly found
        // device so gets the setting now and once more on the next pass, which also restarts the
        // read timer.
        writePending_ = true;
    }

    if (const auto countdown = statusCountdown_.load(); countdown > 0)
    {
        statusCountdown_ = countdown - 1;

        // Only the pass that takes the count from 1 to 0 sends the two requests: from a start of
        // 3, that is the third. At 0 nothing more happens until the input opens again.
        if (countdown == 1)
        {
            requestStompelParameter (StompelSysEx::kStatusGroup, StompelSysEx::kStatusIndex, StompelSysEx::eReceiverConnection, 1);
            requestStompelParameter (StompelSysEx::kStatusGroup, StompelSysEx::kStatusIndex, StompelSysEx::eControllerConnection, 1);
        }
    }
}

void StompelProcessor::sendSettingWrite()
{
    // Messages still waiting are dropped, so the setting does not queue behind requests from
    // before the connection.
    channel_->resetQueue();

    const auto frame = StompelSysEx::settingWrite();
    juce::Array<std::uint8_t> bytes (frame.data(), static_cast<int> (frame.size()));
    channel_->sendBlockMessage (bytes, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0);
}

void StompelProcessor::requestStompelParameter (juce::uint8 group, juce::uint8 index, juce::uint8 sub, juce::uint8 count)
{
    // The request is dropped without a sign to the caller, who has to ask again after detection or
    // after bootloader mode ends.
    if (bootloaderMode_ || ! detected_)
        return;

    const auto frame = StompelSysEx::parameterRequest (group, index, sub, count);
    juce::Array<std::uint8_t> bytes (frame.data(), static_cast<int> (frame.size()));
    // Unlike the setting and the display text, this names the response it waits for.
    channel_->sendBlockMessage (bytes, nullptr, SX_PARAM_RESPONSE, {}, {}, {}, {}, 0);
}

void StompelProcessor::requestBlock (int index)
{
    requestStompelParameter (StompelSysEx::kBlockGroup, static_cast<juce::uint8> (index), 0, StompelSysEx::kBlockSize);
}

void StompelProcessor::sendStompelDisplayText (const juce::String& text)
{
    auto* commandChannel = context_ != nullptr ? context_->getCommandChannel() : nullptr;
    // Without a command channel the receiver counts as the original generation.
    const auto laterGeneration = commandChannel != nullptr && commandChannel->getReceiverGeneration() != eGenerationOriginal;
    // Kept in a member because the destructor needs it when the context can no longer be asked.
    displayDeviceByte_ = StompelSysEx::displayDeviceByte (laterGeneration);

    auto* model = playModel();
    auto* current = model != nullptr ? model->currentPatch_.load() : nullptr;
    const auto poly = current != nullptr ? current->polyForPatch.getValue() : 0;

    queueDisplayText (text, displayDeviceByte_.load(), poly);
}

void StompelProcessor::queueDisplayText (const juce::String& text, int deviceByte, int poly)
{
    // With either port closed the text is dropped and not kept for later.
    if (! (channel_->getInput().isOpen() && channel_->isOutputOpen()))
        return;

    // Only the latest text matters: one still waiting behind an unanswered request is replaced,
    // so texts cannot pile up while the foot controller does not answer.
    channel_->removeQueuedMessages ([] (const KvMessage& m) { return StompelSysEx::isDisplayText (m.midiMessage_); });

    const auto frame = StompelSysEx::displayText (text, deviceByte, poly);
    juce::Array<std::uint8_t> bytes (frame.data(), static_cast<int> (frame.size()));
    channel_->sendBlockMessage (bytes, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0);
}

void StompelProcessor::enableBootloaderMode (bool on)
{
    channel_->isInBootloaderMode_ = on;

    // The exchange gives the old value, so switching on twice returns here and the status text is
    // shown once. The channel's own flag above is set on each call.
    if (bootloaderMode_.exchange (on) == on)
        return;

    // Shown by the asynchronous update, after the reply that told it is handled.
    if (on && ! firmwareIsUpdating())
    {
        pendingBootloaderStatus_ = true;
        triggerAsyncUpdate();
    }
}

StompelProcessor::Block StompelProcessor::getParameterBlock (int index, bool firstCopy) const
{
    const auto& indexes = StompelSysEx::kBlockIndexes;
    const auto slot = std::find (indexes.begin(), indexes.end(), index);

    // Blocks are stored by their position in the index list and not by the index itself: in a list
    // of 0, 1, 2 and 7, index 7 would be entry 3. An index outside the list gives a zeroed block.
    if (slot == indexes.end())
        return {};

    // The returned copy is made before the lock is released, so a caller cannot see a block that
    // is half written under it.
    const juce::SpinLock::ScopedLockType sl (blocksLock_);
    return parameterBlocks_[static_cast<size_t> (slot - indexes.begin())][firstCopy ? 0 : 1];
}

//==============================================================================
void StompelProcessor::addMidiToComLog (juce::MidiMessage* message, const juce::String& text)
{
    // Once shutdown has begun there is no model to be had, and log lines are dropped.
    if (auto* model = playModel())
        model->addMidiToComLog (message, text);
}

void StompelProcessor::addKvMessageToComLog (KvMessage* message, const juce::String& text)
{
    if (auto* model = playModel())
        model->addKvMessageToComLog (message, text);
}

void StompelProcessor::addToComLog (const juce::String& text)
{
    if (auto* model = playModel())
        model->addToComLog (text);
}

bool StompelProcessor::comLogEnabled()
{
    auto* model = playModel();
    // No play model counts as a log that is switched off.
    return model != nullptr && model->comLogEnabled_;
}
