// The command channel's outgoing queue: queueing, sending, the acknowledgement step, time-outs and
// resends, and the messages the channel makes itself.

#include "link/CommandChannel.h"

#include <thread>

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "link/DeviceSysEx.h"
#include "link/ICommandChannelClient.h"
#include "link/IKvAckClient.h"
#include "link/ILinkStatus.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "link/MidiDataBytes.h"
#include "link/SysControlParameterMap.h"

namespace
{
    constexpr std::uint8_t kIdentityRequestAck = 0x21;
    constexpr std::uint8_t kEnterBootloaderAck = 0x11;

    bool isSerialNumberWait (const KvMessage& message)
    {
        const auto& first = message.midiMessage_;
        return first.isController() && first.getControllerValue() >= SysControlParameterMap::COMM_SERIALNO_MODE
                                    && first.getControllerValue() <= SysControlParameterMap::COMM_SERIALNO8;
    }

    // The message the acknowledgement step on this thread is testing a reply against, so that an
    // acknowledgement client asking about the front message from inside it needs no lock.
    thread_local const CommandChannel* matchingChannel = nullptr;
    thread_local KvMessage* matchingMessage = nullptr;

    struct MatchingScope
    {
        MatchingScope (const CommandChannel& channel, KvMessage& message) noexcept
        {
            matchingChannel = &channel;
            matchingMessage = &message;
        }

        ~MatchingScope()
        {
            matchingChannel = nullptr;
            matchingMessage = nullptr;
        }

        JUCE_DECLARE_NON_COPYABLE (MatchingScope)
    };
}

void CommandChannel::publishFront()
{
    auto* front = outgoingQueue_.getFirst();

    // A question held for earlier answers is offered no reply until it goes.
    if (front != nullptr && front->waitsForEarlierAnswers_ && ! front->released_)
        front = nullptr;

    if (awaited_.exchange (front) == front)
        return;

    // The acknowledgement clients never change the queue from inside the step (it would wait on itself).
    jassert (matchingChannel != this);

    // An ackTest that counted itself in before the exchange may still be looking at the message
    // withdrawn; one that counts itself in after it sees the new front. It takes microseconds.
    while (matchers_.load() != 0)
        std::this_thread::yield();
}

void CommandChannel::startPauseAfter (const KvMessage& acknowledged)
{
    if (acknowledged.pauseAfterAckMs_ <= 0)
        return;

    outputPaused_ = true;
    pauseEndsAt_ = acknowledged.acknowledgedAtMs_.load() + acknowledged.pauseAfterAckMs_;
    startTimer (eOutputPauseTimer, KvClock::msLeftOf (acknowledged.pauseAfterAckMs_, acknowledged.acknowledgedAtMs_.load()));
}

bool CommandChannel::finishAcknowledgement()
{
    std::unique_ptr<KvMessage> acknowledged;

    {
        const juce::ScopedLock sl (queueLock_);

        if (outgoingQueue_.isEmpty() || ! outgoingQueue_.getFirst()->acknowledged_.load())
            return false;

        acknowledged.reset (outgoingQueue_.removeAndReturn (0));
        publishFront();
        startPauseAfter (*acknowledged);

        // The next message's wait takes the running timer over.
        if (outgoingQueue_.isEmpty())
            stopTimer (eAckTimeoutTimer);
    }

    auto* client = client_.load();

    if (client != nullptr && acknowledged->followUps_.command_.isNotEmpty())
        client->enqueueKvCommand (acknowledged->followUps_.command_, acknowledged->followUps_.argument_);

    triggerAsyncUpdate();
    return true;
}

void CommandChannel::checkForAnswer()
{
    if (finishAcknowledgement())
        handleAsyncUpdate();

    // Stopped here alone, so that only the message thread touches it.
    const juce::ScopedLock sl (queueLock_);

    if (auto* front = outgoingQueue_.getFirst(); front == nullptr || front->sendCount_ == 0)
        stopTimer (eAnswerCheckTimer);
}

void CommandChannel::refuse (const juce::String& what)
{
    log ("Refused " + what + ": a byte beyond 127 would reach the wire.");
}

void CommandChannel::abandonQueue()
{
    const juce::ScopedLock sl (queueLock_);
    juce::OwnedArray<KvMessage> dropped;
    dropped.swapWith (outgoingQueue_);
    publishFront();
    requestedId_ = -1;
    stopTimer (eAckTimeoutTimer);
}

void CommandChannel::holdSending (bool held)
{
    sendingHeld_ = held;

    if (! held)
        triggerAsyncUpdate();
}

void CommandChannel::addMessageToOutgoingQueue (KvMessage* message, bool)
{
    std::unique_ptr<KvMessage> owned (message);
    log ("Adding message to queue");

    if (! connectionIsOk())
        return;

    {
        const juce::ScopedLock sl (queueLock_);

        for (auto* queued : outgoingQueue_)
            queued->IsSameCommand (owned.get());

        outgoingQueue_.add (owned.release());
        publishFront();
    }

    attemptToSendMessagesFromQueue();
}

void CommandChannel::attemptToSendMessagesFromQueue()
{
    finishAcknowledgement();

    if (! connectionIsOk())
        return;

    if (! receiverHeard())
    {
        log ("Waiting for active sense.");
        return;
    }

    bool sent = false;

    {
        const juce::ScopedLock sl (queueLock_);

        if (encoderLinked() && ! outgoingQueue_.isEmpty() && outgoingQueue_.getFirst()->sendCount_ > 0)
            return;

        if (outputPaused_)
        {
            log ("Output paused..");
            return;
        }

        sent = sendFrontLocked();
    }

    if (sent)
        reportConnectionIfActive();
}

void CommandChannel::reportConnectionIfActive()
{
    auto* status = guitarStatus();
    auto* client = client_.load();

    if (status == nullptr || client == nullptr || ! status->isActiveInstance())
        return;

    if (! (client->isFetchingPatches() && status->areFirmwareVersionsKnown()))
        client->commandConnectionStatus (connectionIsOk());
}

void CommandChannel::sendTopItemInQueue()
{
    finishAcknowledgement();
    bool sent = false;

    {
        const juce::ScopedLock sl (queueLock_);
        sent = sendFrontLocked();
    }

    // The owner hears of the connection after the lock is released.
    if (sent)
        reportConnectionIfActive();
}

bool CommandChannel::sendFrontLocked()
{
    if (context_ != nullptr && context_->quitting_)
        return false;

    if (outgoingQueue_.isEmpty() || currentControlPort_ == nullptr || sendingHeld_)
        return false;

    auto* message = outgoingQueue_.getFirst();

    // Answered already: it leaves the queue on the next update instead of going again.
    if (message->acknowledged_.load())
    {
        triggerAsyncUpdate();
        return false;
    }

    if (message->waitsForEarlierAnswers_ && ! message->released_)
    {
        if (heldForEarlierAnswers (*message))
            return false;

        // Published before it goes, so that no reply to it comes unmatched.
        message->released_ = true;
        publishFront();
    }

    const auto awaitsAnswer = encoderLinked() && message->getAckNeeded();

    // Counted before it goes: its answer may be counted before this returns.
    if (const auto number = message->sysControlNumber(); awaitsAnswer && number >= 0)
    {
        auto& sends = unansweredSends_[static_cast<size_t> (number)];
        sends.lastSentAt = KvClock::nowMs();
        ++sends.count;
    }

    message->sendMessage (currentControlPort_->getOutput());

    if (host_ != nullptr)
        host_->addKvMessageToComLog (message, "outgoing >");

    if (awaitsAnswer)
    {
        const auto waitMs = isSerialNumberWait (*message) ? kSerialNumberAckTimeoutMs : kAckTimeoutMs;

        // A wait still running from the message before fires within this one and then waits on
        // for the rest; restarting the framework's timer for each record of a transfer would
        // wake its thread every time.
        if (isTimerRunning (eAckTimeoutTimer) && getTimerInterval (eAckTimeoutTimer) <= waitMs)
            ackWaitEndsAt_ = KvClock::nowMs() + waitMs;
        else
            startTimedWait (eAckTimeoutTimer, ackWaitEndsAt_, waitMs);

        // The block thread only marks the answer; this takes it out soon after. Not started from
        // the block thread, which touches no timer: the queue pump then does the taking out.
        if (KvThreadCheck::isMessageThread() && ! isTimerRunning (eAnswerCheckTimer))
            startTimer (eAnswerCheckTimer, kAnswerCheckMs);

        return true;
    }

    // Without a linked controller nothing answers: each message goes once.
    const std::unique_ptr<KvMessage> sent (outgoingQueue_.removeAndReturn (0));
    publishFront();
    stopTimer (eAckTimeoutTimer);
    triggerAsyncUpdate();
    return true;
}

bool CommandChannel::heldForEarlierAnswers (KvMessage& message)
{
    const auto number = message.sysControlNumber();

    if (number < 0)
        return false;

    auto& sends = unansweredSends_[static_cast<size_t> (number)];
    const auto now = KvClock::nowMs();

    // A clock set back only starts the wait again: it would hold the queue as long as the step.
    if (now < sends.lastSentAt.load())
        sends.lastSentAt = now;

    if (sends.count.load() > 0 && now - sends.lastSentAt.load() < kAnswerLongPastMs)
        return true;

    // What is still out is taken for lost: an answer to it from now on would pass for this one's.
    sends.count = 0;
    return false;
}

void CommandChannel::countAnswer (MidiBytes message)
{
    if (! message.isController() || message.getControllerNumber() != SysControlMessage::kLowController
        || (message.getRawData()[0] & 0x0f) != SysControlMessage::kMidiChannel - 1)
        return;

    const auto number = lastHigh_.load();

    if (! juce::isPositiveAndBelow (number, static_cast<int> (unansweredSends_.size())))
        return;

    auto& count = unansweredSends_[static_cast<size_t> (number)].count;
    auto left = count.load();

    while (left > 0 && ! count.compare_exchange_weak (left, left - 1))
    {
    }
}

bool CommandChannel::ackTest (MidiBytes message)
{
    if (message.isController() && (message.getControllerNumber() == SysControlMessage::kHighController
                                   || message.getControllerNumber() == DevHiLoMessage::kHighController))
        lastHigh_.store (message.getControllerValue(), std::memory_order_release);

    // Counted whoever takes it: an answer that reaches the update's boot-loader client while its
    // dialogs wait still answers a question sent before.
    countAnswer (message);

    if (auto* bootloader = bootloaderClient_.load())
        return bootloader->ackMsg (message);

    // Most incoming messages arrive with nothing queued.
    if (awaited_.load() == nullptr)
        return false;

    bool acknowledged = false;
    matchers_.fetch_add (1);

    if (auto* front = awaited_.load(); front != nullptr && ! front->acknowledged_.load())
    {
        const MatchingScope matching (*this, *front);

        if (front->fullAckMidiMessage (message, lastHigh_.load()))
        {
            front->acknowledgedAtMs_ = KvClock::nowMs();
            bool expected = false;
            acknowledged = front->acknowledged_.compare_exchange_strong (expected, true);
        }
    }

    matchers_.fetch_sub (1);

    // The message thread takes the acknowledged message out and sends what waits; when this is
    // the message thread (the silent pump), that happens now.
    if (acknowledged && KvThreadCheck::isMessageThread())
        finishAcknowledgement();
    else
        triggerAsyncUpdate();

    return acknowledged;
}

void CommandChannel::expireQueuedMessage()
{
    if (bootloaderClient_.load() != nullptr)
    {
        stopTimer (eAckTimeoutTimer);
        resetQueue();
        requestedId_ = -1;
        return;
    }

    // An acknowledgement that came meanwhile counts: the message is done, not resent.
    if (finishAcknowledgement())
        return;

    std::unique_ptr<KvMessage> givenUp, acknowledgedLate;
    bool resent = false;

    {
        const juce::ScopedLock sl (queueLock_);

        if (outgoingQueue_.isEmpty())
        {
            stopTimer (eAckTimeoutTimer);
        }
        else if (auto* front = outgoingQueue_.getFirst(); front->sendCount_ < front->maxSends_)
        {
            resent = sendFrontLocked();
        }
        else
        {
            givenUp.reset (outgoingQueue_.removeAndReturn (0));
            publishFront();

            // Withdrawn above, so an acknowledgement either came before this or never will.
            if (givenUp->acknowledged_.load())
            {
                acknowledgedLate = std::move (givenUp);
                startPauseAfter (*acknowledgedLate);
            }
            else
            {
                requestedId_ = -1;
            }

            // Stopped before anyone hears of it: a message sent in reaction starts its own wait,
            // which must keep running.
            if (givenUp != nullptr || outgoingQueue_.isEmpty())
                stopTimer (eAckTimeoutTimer);
        }
    }

    if (acknowledgedLate != nullptr)
        if (auto* client = client_.load(); client != nullptr && acknowledgedLate->followUps_.command_.isNotEmpty())
            client->enqueueKvCommand (acknowledgedLate->followUps_.command_, acknowledgedLate->followUps_.argument_);

    if (resent)
        reportConnectionIfActive();

    // Told after the lock is released: their handling reaches the guitar status and the pages.
    if (givenUp != nullptr)
    {
        givenUp->tellAckClientsGivenUp();
        auto* client = client_.load();

        if (client != nullptr && givenUp->followUps_.failCommand_.isNotEmpty())
            client->enqueueKvCommand (givenUp->followUps_.failCommand_, givenUp->followUps_.failArgument_);

        if (client != nullptr)
            client->commandFault (givenUp.get());
    }

    triggerAsyncUpdate();
}

void CommandChannel::identityAnswered (int deviceId)
{
    {
        const juce::ScopedLock sl (queueLock_);
        requestedId_ = -1;

        if (auto* answered = KvMessage::findIdentityRequest (outgoingQueue_, deviceId))
        {
            // Only the front message has an acknowledgement wait running.
            if (answered == outgoingQueue_.getFirst())
                stopTimer (eAckTimeoutTimer);

            const std::unique_ptr<KvMessage> removed (outgoingQueue_.removeAndReturn (outgoingQueue_.indexOf (answered)));
            publishFront();
        }
    }

    triggerAsyncUpdate();
}

void CommandChannel::resetQueue()
{
    const juce::ScopedLock sl (queueLock_);
    juce::OwnedArray<KvMessage> dropped;
    dropped.swapWith (outgoingQueue_);
    publishFront();
}

int CommandChannel::getQueueSize() const
{
    const juce::ScopedLock sl (queueLock_);
    const auto answered = ! outgoingQueue_.isEmpty() && outgoingQueue_.getFirst()->acknowledged_.load();
    return outgoingQueue_.size() - (answered ? 1 : 0);
}

bool CommandChannel::isIdle()
{
    if (handOver_.getNumReady() > 0)
        return false;

    {
        const juce::ScopedLock sl (queueLock_);

        if (! outgoingQueue_.isEmpty())
            return false;
    }

    return ! connectionIsOk() || (receiverHeard() && ! outputPaused_);
}

bool CommandChannel::frontMessageIsValidResponse (MidiBytes reply) const
{
    if (matchingChannel == this)
        return matchingMessage->isValidResponse (reply);

    const juce::ScopedLock sl (queueLock_);
    return ! outgoingQueue_.isEmpty() && outgoingQueue_.getFirst()->isValidResponse (reply);
}

int CommandChannel::getLastHigh() const
{
    return lastHigh_.load();
}

//==============================================================================
void CommandChannel::sendHiLoMessage (int number, int value, IKvAckClient* ackClient,
                                      const juce::String& command, const juce::String& argument, int pauseAfterAckMs)
{
    if (! connectionIsOk())
        return;

    auto message = SysControlMessage::create (number, value, ackClient, command, argument);

    if (message == nullptr)
    {
        refuse ("parameter " + juce::String (number) + " = " + juce::String (value));
        return;
    }

    if (pauseAfterAckMs > 0)
        message->pauseAfterAckMs_ = pauseAfterAckMs;

    addMessageToOutgoingQueue (message.release());
}

void CommandChannel::askAfterEarlierAnswers (int number, IKvAckClient* ackClient)
{
    if (! connectionIsOk())
        return;

    auto message = SysControlMessage::create (number, 0, ackClient);

    if (message == nullptr)
    {
        refuse ("query of parameter " + juce::String (number));
        return;
    }

    message->waitsForEarlierAnswers_ = true;
    addMessageToOutgoingQueue (message.release());
}

bool CommandChannel::isQueuedFor (const IKvAckClient* ackClient) const
{
    const juce::ScopedLock sl (queueLock_);

    for (const auto* queued : outgoingQueue_)
    {
        if (queued->ackClient_ == ackClient)
            return true;

        for (const auto* client : queued->moreAckClients_)
            if (client == ackClient)
                return true;
    }

    return false;
}

void CommandChannel::sendDevHiLoMessage (int number, int value, IKvAckClient*, bool)
{
    if (! connectionIsOk())
        return;

    auto message = DevHiLoMessage::create (number, value);

    if (message == nullptr)
    {
        refuse ("receiver parameter " + juce::String (number) + " = " + juce::String (value));
        return;
    }

    addMessageToOutgoingQueue (message.release());
}

void CommandChannel::sendSoundSelect (int sound)
{
    if (connectionIsOk())
        sendHiLoMessage (SysControlParameterMap::DEL_PTCSND, sound);
}

void CommandChannel::queueStandardMessage (const juce::MidiMessage& message, IKvAckClient*, bool)
{
    if (! connectionIsOk())
        return;

    if (! carriesOnlyDataBytes (message))
    {
        refuse ("MIDI message " + message.getDescription());
        return;
    }

    // The block thread hands it over rather than wait for the lock the message thread sends under.
    if (! KvThreadCheck::isMessageThread() && handOverShortMessage (message))
    {
        triggerAsyncUpdate();
        return;
    }

    {
        const juce::ScopedLock sl (queueLock_);
        outgoingQueue_.add (new KvStandardMessage (message, nullptr));
        publishFront();
    }

    triggerAsyncUpdate();
}

bool CommandChannel::handOverShortMessage (const juce::MidiMessage& message)
{
    const auto size = message.getRawDataSize();

    if (size > 3)
        return false;

    const juce::SpinLock::ScopedLockType sl (handOverWriterLock_);
    const auto scope = handOver_.write (1);

    if (scope.blockSize1 != 1)
        return false;

    auto& slot = handOverSlots_[static_cast<size_t> (scope.startIndex1)];
    std::copy_n (message.getRawData(), size, slot.bytes.begin());
    slot.size = size;
    return true;
}

void CommandChannel::queueHandedOver()
{
    if (handOver_.getNumReady() == 0)
        return;

    // Dropped without a connection, as a message offered then would have been.
    const auto connected = connectionIsOk();

    {
        const juce::ScopedLock sl (queueLock_);
        auto taken = handOver_.read (handOver_.getNumReady());

        taken.forEach ([&] (int index)
        {
            if (! connected)
                return;

            const auto& slot = handOverSlots_[static_cast<size_t> (index)];
            outgoingQueue_.add (new KvStandardMessage (juce::MidiMessage (slot.bytes.data(), slot.size), nullptr));
        });

        publishFront();
    }
}

void CommandChannel::flushQueue()
{
    queueHandedOver();

    if (! connectionIsOk())
        return;

    // The lock is held only to take a message out and send it, so other threads can still queue
    // and acknowledge during the waits. An empty queue returns at once.
    while (getQueueSize() > 0)
    {
        KvClock::sleepMs (kFlushIntervalMs);

        const juce::ScopedLock sl (queueLock_);

        if (outgoingQueue_.isEmpty())
            return;

        std::unique_ptr<KvMessage> message (outgoingQueue_.removeAndReturn (0));
        publishFront();

        if (currentControlPort_ != nullptr && ! message->acknowledged_.load())
            message->sendMessage (currentControlPort_->getOutput());
    }
}

//==============================================================================
bool CommandChannel::sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                                       const juce::String& command, const juce::String& argument,
                                       const juce::String& failCommand, const juce::String& failArgument,
                                       int pauseAfterAckMs)
{
    log ("Sending block..");

    if (! connectionIsOk())
    {
        log ("Sending block without a connection. Aborting.");
        return false;
    }

    auto message = KvSysexMessage::fromBlock (bytes, ackClient, ackCommandByte, command, argument,
                                              failCommand, failArgument, pauseAfterAckMs);

    if (message == nullptr)
    {
        refuse ("block");
        return false;
    }

    if (bootloaderClient_.load() != nullptr)
    {
        const juce::ScopedLock sl (queueLock_);

        if (currentControlPort_ != nullptr)
            message->sendMessage (currentControlPort_->getOutput());

        return true;
    }

    addMessageToOutgoingQueue (message.release());
    return true;
}

void CommandChannel::setBootloaderMode (int deviceId)
{
    if (deviceId == eSysExController)
    {
        resetQueue();
        const auto frame = DeviceSysEx::blockBytes (eSysExFirstGeneration, kEnterBootloader);
        juce::Array<std::uint8_t> bytes (frame->data(), static_cast<int> (frame->size()));
        sendBlockMessage (bytes, nullptr, kEnterBootloaderAck, {}, {}, {}, {}, 0);
    }
    else if (deviceId == eSysExReceiver)
    {
        KvPort::setBootloaderMode (eSysExReceiver);
    }
}

bool CommandChannel::requestId (int deviceId, IKvAckClient* ackClient)
{
    if (disabled_ || ! connectionIsOk())
        return false;

    requestedId_ = deviceId;

    const auto request = IdentityRequest::message (deviceId);

    if (! request.has_value())
        return false;

    // The connection timers ask every 500 ms and other requests come between: one request per
    // device waits in the queue, and every caller waiting for it hears how it ends.
    {
        const juce::ScopedLock sl (queueLock_);

        if (auto* pending = KvMessage::findIdentityRequest (outgoingQueue_, deviceId))
        {
            // The acknowledgement step reads the clients of the published front without the lock:
            // it is withdrawn while one joins. A reply in that instant is not lost for good: the
            // request goes again when its wait runs out.
            const auto published = pending == awaited_.load();

            if (published)
            {
                awaited_ = nullptr;

                while (matchers_.load() != 0)
                    std::this_thread::yield();
            }

            // One that was answered meanwhile is not joined: it leaves, and a new request is queued.
            const auto answered = pending->acknowledged_.load();
            const auto joined = ! answered && pending->addAckClient (ackClient);

            if (published)
                publishFront();

            if (! answered)
            {
                triggerAsyncUpdate();
                return joined;
            }
        }
    }

    finishAcknowledgement();

    const auto failArgument = juce::String (deviceId);

    if (receiverHeard())
    {
        addMessageToOutgoingQueue (new KvSysexMessage (*request, ackClient, kIdentityRequestAck, {}, {},
                                                       "idRequestFailed", failArgument));
        return true;
    }

    if (deviceId != eSysExAllDevices && deviceId != eSysExReceiver)
        return false;

    auto blockBytes = IdentityRequest::blockBytes (deviceId);
    juce::Array<std::uint8_t> bytes (blockBytes->data(), static_cast<int> (blockBytes->size()));
    return sendBlockMessage (bytes, ackClient, kIdentityRequestAck, {}, {}, "idRequestFailed", failArgument, 0);
}
