// The global settings' fetch of the controller's serial numbers: one mode after another, each read
// digit by digit once the controller has linked.

#include "device/GlobalSettings.h"

#include "base/KvThreadCheck.h"
#include "link/SysControlParameterMap.h"

namespace
{
    using Map = SysControlParameterMap;
}

//==============================================================================
void GlobalSettings::resetSerialDigits (int mode)
{
    // The index is unchecked, so callers must pass a mode from 0 to 2.
    for (auto& digit : serialNumberDigits_[static_cast<size_t> (mode)])
        digit = 0;
}

void GlobalSettings::serialNumberPeek (SerialModeValue mode)
{
    {
        // Test and set share one lock scope, so two callers cannot both start a request. The scope
        // ends before the send because nothing may be sent under this lock.
        const juce::ScopedLock sl (serialLock_);

        if (serialPeekInProgress_)
            return;

        serialPeekInProgress_ = true;
    }

    if (juce::isPositiveAndBelow (static_cast<int> (mode), kSerialModesWithDigits))
    {
        resetSerialDigits (mode);
        // Cleared before the request goes out, so the mode counts as unfetched until its last
        // digit has arrived.
        serialNumberFetched_[static_cast<size_t> (mode)] = false;
    }

    sendParameter (Map::COMM_SERIALNO_MODE, static_cast<int> (mode), FollowUp::eSerialModeStart);
    sendChangeMessage();
}

void GlobalSettings::handleSerialModeReport (int value)
{
    if (! juce::isPositiveAndNotGreaterThan (value, static_cast<int> (Map::kHighestSerialMode)))
        return;

    // Stored before the first digit is requested, because handleSerialDigitReport files each digit
    // under the current mode.
    serialMode_ = value;

    if (value < kSerialModesWithDigits)
        sendParameter (Map::COMM_SERIALNO1, 0, FollowUp::eFirstSerialDigit);
}

void GlobalSettings::handleSerialDigitReport (int number, int value)
{
    const auto digitIndex = Map::serialDigitIndex (number);

    if (! digitIndex.has_value())
        return;

    const auto mode = getSerialMode();

    // Modes 3 to 5, and digits arriving while no fetch runs, keep nothing.
    if (! juce::isPositiveAndBelow (mode, kSerialModesWithDigits))
        return;

    const auto digit = Map::serialDigit (value);
    serialNumberDigits_[static_cast<size_t> (mode)][static_cast<size_t> (*digitIndex)] = digit;

    // Each digit's arrival triggers the request for the next one, so only a number with no
    // successor reaches the completion code below. The request carries the mode, index and value
    // of the digit just stored.
    if (const auto next = Map::nextSerialDigitNumber (number))
    {
        Send request;
        request.number = *next;
        request.followUp = FollowUp::eNextSerialDigit;
        request.serialMode = mode;
        request.digitIndex = *digitIndex;
        request.digit = digit;
        send (request);
        return;
    }

    // Marked before the queue advances: on the message thread, the call below goes idle and may
    // start the next mode at once.
    serialNumberFetched_[static_cast<size_t> (mode)] = true;
    processSerialNumberFetchQueue();
    sendChangeMessage();
}

void GlobalSettings::processSerialNumberFetchQueue (bool)
{
    // The fetch's timer and queue are the message thread's.
    if (KvThreadCheck::isMessageThread())
    {
        fetchNextSerialNumber (true);
        return;
    }

    // Set before the trigger so that the hand-over finds it.
    serialFetchNextRequested_ = true;
    deferredSends_.triggerAsyncUpdate();
}

void GlobalSettings::serialFetchTimerExpired()
{
    // One fetch per link: the timer only delays its start.
    fetchNextSerialNumber (false);
}

// The mode being fetched stays at the front of the queue until it is done. With 0, 1, 2 queued,
// the timer's call (false) requests 0, the next call (true) drops 0 and requests 1, and the call
// after mode 2 empties the queue and sets allSerialNumbersFetched_.
void GlobalSettings::fetchNextSerialNumber (bool currentModeDone)
{
    stopTimer (eSerialFetchTimer);
    int next = -1;

    {
        const juce::ScopedLock sl (serialLock_);
        serialMode_ = eSerialModeIdle;
        // Must be cleared before the peek below, which otherwise returns without sending.
        serialPeekInProgress_ = false;

        if (currentModeDone && ! serialFetchQueue_.isEmpty())
            serialFetchQueue_.remove (0);

        if (! serialFetchQueue_.isEmpty())
            next = serialFetchQueue_.getFirst();
        else
            allSerialNumbersFetched_ = true;
    }

    // Called outside the lock scope, since serialNumberPeek sends.
    if (next >= 0)
        serialNumberPeek (static_cast<SerialModeValue> (next));
}

int GlobalSettings::getSerialMode() const
{
    return serialMode_.load();
}

bool GlobalSettings::isSerialPeekInProgress() const
{
    const juce::ScopedLock sl (serialLock_);
    return serialPeekInProgress_;
}

bool GlobalSettings::isSerialNumberFetched (int mode) const noexcept
{
    return juce::isPositiveAndBelow (mode, kSerialModesWithDigits) && serialNumberFetched_[static_cast<size_t> (mode)].load();
}

int GlobalSettings::getSerialNumberDigit (int mode, int index) const noexcept
{
    if (! juce::isPositiveAndBelow (mode, kSerialModesWithDigits) || ! juce::isPositiveAndBelow (index, kSerialDigits))
        return -1;

    // During a fetch this may be a reset 0 rather than a received digit; isSerialNumberFetched
    // tells when the mode is complete.
    return serialNumberDigits_[static_cast<size_t> (mode)][static_cast<size_t> (index)].load();
}
