/*
 * Runs the link to one device over its own MIDI input and output. Messages wait in an owned queue;
 * a front message that needs an acknowledgement stays there after sending until a reply matches it
 * or its sends run out. readyToSend_ is the gate between the two: a send shuts it, an
 * acknowledgement, an expired wait or a reset opens it, and handleAsyncUpdate or
 * handleTimedRefresh then sends the next message. outputOpen_ mirrors the output port and changes
 * under queueLock_, so no send overlaps a close. A boot-loader client, while set, judges the
 * replies given to ackTest and lets block messages skip the queue.
 */
#include "link/KvChannel.h"

#include <algorithm>
#include <optional>

#include "base/KvClock.h"
#include "link/DeviceSysEx.h"
#include "link/IKvAckClient.h"
#include "link/IKvChannelClient.h"
#include "link/ILinkStatus.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"

namespace
{
    // Also the default answer of both preferred-name getters, so a channel that overrides neither
    // names no port for eConnectionPreferred.
    const juce::String kNoConnection { "(no connection)" };
    const juce::String kReceiverControlPort { "Dorvane Kelvarin Kv Control" };
    const juce::String kReceiverGuitarPort { "Dorvane Kelvarin Kv Guitar" };
}

KvChannel::KvChannel (const juce::String& inputName, const juce::String& outputName, NotificationHost* host,
                      KvContext* context, IKvChannelClient* client, std::uint8_t deviceId)
    : KvPort (host, context, client),
      input_ (inputName, host),
      output_ (outputName, host)
{
    deviceId_ = deviceId;
    // sendTopItemInQueue sends nothing while this pointer is null.
    currentControlPort_ = &output_;
}

KvChannel::~KvChannel()
{
    // Comes first, so that no timer or update callback meets a queue that is being emptied.
    stopCallbacks();
    guitarStatus_ = nullptr;

    const juce::ScopedLock sl (queueLock_);
    outputOpen_ = false;
    outgoingQueue_.clear();
    // The ports' own destructors drop their devices without telling the host.
}

bool KvChannel::isActiveInstance() const
{
    // Loaded once, so the null check and the call use the same pointer. Without a status the
    // answer is no, and open() and the timed sending then do nothing.
    auto* status = guitarStatus_.load();
    return status != nullptr && status->isActiveInstance();
}

//==============================================================================
void KvChannel::timerCallback (int timerId)
{
    switch (timerId)
    {
        case eReconnectTimer:
            // The timer repeats by itself, so a failed attempt is made again after the same
            // interval until the device connects or this process may no longer use it.
            if (guitarStatus_.load() == nullptr || ! isActiveInstance() || connectToDevice())
                stopTimer (eReconnectTimer);
            break;

        case eAckTimeoutTimer:
        {
            // The wait is a minimum: a timer that fires early is started again for the rest.
            const auto remaining = ackWaitRemainingMs();

            if (remaining > 0)
            {
                startTimer (eAckTimeoutTimer, static_cast<int> (remaining));
                break;
            }

            stopTimer (eAckTimeoutTimer);

            // 0 means the wait ran out. -1 means the answer came in the meantime, and stopping the
            // timer was all that was left to do.
            if (remaining == 0)
                expireQueuedMessage();

            break;
        }

        default:
            break;
    }
}

juce::int64 KvChannel::ackWaitRemainingMs() const
{
    const juce::ScopedLock sl (queueLock_);

    if (readyToSend_ || outgoingQueue_.isEmpty())
        return -1;

    // Example: for a message sent at 1000, a call at 1150 returns 50, and from 1200 on the result
    // is 0, which the timer takes as expired.
    return juce::jmax<juce::int64> (0, kAckTimeoutMs - (KvClock::nowMs() - ackWaitStartMs_));
}

//==============================================================================
void KvChannel::updateOutputOpen()
{
    const juce::ScopedLock sl (queueLock_);
    outputOpen_ = output_.isOpen();
}

void KvChannel::closeOutput()
{
    {
        // No sender may be using the device once it is marked closed.
        const juce::ScopedLock sl (queueLock_);
        outputOpen_ = false;
    }

    output_.close();
}

void KvChannel::checkForPortChanges()
{
    input_.closeRemovedDevice();

    if (! output_.isOpen())
        return;

    {
        // Senders are shut out before the device can go away; updateOutputOpen sets the flag again
        // afterwards if the port is still open.
        const juce::ScopedLock sl (queueLock_);
        outputOpen_ = false;
    }

    output_.closeRemovedDevice();
    updateOutputOpen();
}

bool KvChannel::open()
{
    if (! isActiveInstance())
        return false;

    if (output_.isOpen() && input_.isOpen())
        return true;

    // The mirror is updated before the input is tried, so it is right even when the input fails
    // and the method returns false with the output open.
    output_.open();
    updateOutputOpen();

    if (input_.open())
    {
        requestedId_ = -1;
        return true;
    }

    flagAnOpenFault();
    return false;
}

bool KvChannel::connectToDevice()
{
    // Unlike open(), this does not ask whether the process may use the devices; the reconnect
    // timer checks that before calling. The input is tried only once the output has opened, and
    // the client hears the outcome of each attempt, failures included.
    if ((! okToReceive() || ! okToSend()) && output_.open())
    {
        updateOutputOpen();
        input_.open();
    }

    const auto connected = input_.isOpen() && output_.isOpen();

    if (channelClient_ != nullptr)
        channelClient_->handleKvChannelMidiOutputStatusChange (connected);

    requestedId_ = -1;
    return connected;
}

void KvChannel::close()
{
    if (output_.isOpen())
    {
        stopTimer (eReconnectTimer);
        connectionType_ = eConnectionNone;
        closeOutput();

        if (channelClient_ != nullptr)
            channelClient_->handleKvChannelMidiOutputStatusChange (false);

        requestedId_ = -1;
    }

    if (input_.isOpen())
        input_.close();

    // Queued messages stay: they go out once the device is back.
    if (channelClient_ != nullptr)
    {
        // Sent whether or not a port was open, so the client ends with both states false even when
        // the channel was already closed.
        channelClient_->handleKvChannelMidiOutputStatusChange (false);
        channelClient_->handleKvChannelMidiInputStatusChange (false);
    }
}

bool KvChannel::connectionIsOk()        { return okToSend() && okToReceive(); }
bool KvChannel::okToReceive()           { return input_.isOpen(); }
void KvChannel::flagAnOpenFault()       {}
bool KvChannel::supportsSoftBoot()      { return softBootSupported_.load(); }
void KvChannel::changeListenerCallback (juce::ChangeBroadcaster*) {}

//==============================================================================
juce::String KvChannel::controlPortNameFor (KvConnectionType type, bool output)
{
    // The channel's own type is put in place of eConnectionCurrent first; while that is
    // eConnectionNone, asking for the current name gives the no-connection text.
    switch (type == eConnectionCurrent ? connectionType_.load() : type)
    {
        case eConnectionNone:       return kNoConnection;
        case eConnectionReceiver:   return kReceiverControlPort;
        case eConnectionPreferred:  return output ? getPreferredOutputName() : getPreferredInputName();
        default:                    return {};
    }
}

juce::String KvChannel::getInputNameForConnectionType (KvConnectionType type)     { return controlPortNameFor (type, false); }
juce::String KvChannel::getOutputNameForConnectionType (KvConnectionType type)    { return controlPortNameFor (type, true); }

juce::String KvChannel::getAudioPortNameForConnectionType (KvConnectionType type)
{
    return (type == eConnectionCurrent ? connectionType_.load() : type) == eConnectionReceiver ? kReceiverGuitarPort
                                                                                                : juce::String();
}

juce::String KvChannel::getPreferredOutputName()    { return kNoConnection; }
juce::String KvChannel::getPreferredInputName()     { return kNoConnection; }

//==============================================================================
void KvChannel::sendNow (KvMessage& message)
{
    // The lock is re-entrant, so callers may already hold it. Keeping it through the send makes
    // closeOutput wait until the sender has finished with the device.
    const juce::ScopedLock sl (queueLock_);
    message.sendMessage (outputOpen_ ? output_.getOutput() : nullptr);
}

void KvChannel::addMessageToOutgoingQueue (KvMessage* message, bool force)
{
    {
        const juce::ScopedLock sl (queueLock_);
        // From here the queue owns the message and deletes it on removal.
        outgoingQueue_.add (message);

        const auto sendable = okToSend();

        if (sendable || force)
        {
            // While an earlier message awaits its answer the new one only joins the line, which
            // keeps the order of sending.
            if (readyToSend_ && sendable)
                sendTopItemInQueue();

            return;
        }
    }

    // Reached with the lock released, because devices are opened outside it. Nothing is sent here;
    // the message leaves with a later refresh or update.
    open();
}

void KvChannel::sendTopItemInQueue()
{
    if (context_ != nullptr && context_->quitting_)
        return;

    const juce::ScopedLock sl (queueLock_);

    // A boot-loader client overrides the gate, so the front message can go out although an answer
    // is still outstanding.
    if (outgoingQueue_.isEmpty() || currentControlPort_ == nullptr
        || ! (readyToSend_ || bootloaderClient_.load() != nullptr))
        return;

    readyToSend_ = false;
    auto* message = outgoingQueue_.getFirst();
    sendNow (*message);

    if (host_ != nullptr)
        host_->addKvMessageToComLog (message, "outgoing >");

    if (message->getAckNeeded())
    {
        ackWaitStartMs_ = KvClock::nowMs();
        startTimer (eAckTimeoutTimer, kAckTimeoutMs);
        return;
    }

    // With no answer to wait for, the message is deleted here, after the log has used it. The rest
    // of the queue follows one message per asynchronous update.
    outgoingQueue_.removeObject (message);
    readyToSend_ = true;
    stopTimer (eAckTimeoutTimer);
    triggerAsyncUpdate();
}

void KvChannel::handleAsyncUpdate()
{
    // This is where the timer that acknowledgeFront leaves running is stopped, before the next
    // message starts a wait of its own.
    if (ackWaitRemainingMs() < 0)
        stopTimer (eAckTimeoutTimer);

    if (okToSend())
        sendTopItemInQueue();
}

bool KvChannel::acknowledgeFront (MidiBytes message)
{
    {
        const juce::ScopedLock sl (queueLock_);

        // A message never sent cannot have been answered.
        if (outgoingQueue_.isEmpty() || outgoingQueue_.getFirst()->sendCount_ == 0
            || ! outgoingQueue_.getFirst()->fullAckMidiMessage (message, lastHigh_))
            return false;

        outgoingQueue_.remove (0);
        readyToSend_ = true;
    }

    // The acknowledgement timer is left to notice by itself that nothing is awaited: no timer
    // is touched from this thread.
    triggerAsyncUpdate();
    return true;
}

bool KvChannel::ackTest (MidiBytes message)
{
    // The client's answer is final: neither the queue nor lastHigh_ is touched.
    if (auto* bootloader = bootloaderClient_.load())
        return bootloader->ackMsg (message);

    if (message.isController() && (message.getControllerNumber() == SysControlMessage::kHighController
                                   || message.getControllerNumber() == DevHiLoMessage::kHighController))
    {
        const juce::ScopedLock sl (queueLock_);
        // Kept for the messages that follow: acknowledgeFront hands it to the front message's
        // comparison, starting with this very message.
        lastHigh_ = message.getControllerValue();
    }

    return acknowledgeFront (message);
}

bool KvChannel::handleIncomingSysEx (MidiBytes message)
{
    return acknowledgeFront (message);
}

void KvChannel::expireQueuedMessage()
{
    stopTimer (eAckTimeoutTimer);
    std::unique_ptr<KvMessage> givenUp;

    {
        const juce::ScopedLock sl (queueLock_);

        // Boot-loader messages are not repeated: the first expired wait drops the whole queue,
        // without tellAckClientsGivenUp.
        if (bootloaderClient_.load() != nullptr)
        {
            outgoingQueue_.clear();
            requestedId_ = -1;
            readyToSend_ = true;
            return;
        }

        // With maxSends_ at 6, five expired waits only reopen the gate for another send; the sixth
        // gives the message up, at least 1200 ms after it first went out.
        if (! outgoingQueue_.isEmpty() && outgoingQueue_.getFirst()->sendCount_ >= outgoingQueue_.getFirst()->maxSends_)
        {
            givenUp.reset (outgoingQueue_.removeAndReturn (0));
            requestedId_ = -1;
        }

        // Otherwise the front message goes again with the next update.
        readyToSend_ = true;
    }

    // Called with the lock released, so a client may use the channel again. The message is deleted
    // when this method returns.
    if (givenUp != nullptr)
        givenUp->tellAckClientsGivenUp();

    triggerAsyncUpdate();
}

bool KvChannel::sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                                  const juce::String& command, const juce::String& argument,
                                  const juce::String&, const juce::String&, int)
{
    // A byte of 0x80 or more would end or corrupt the frame on the wire.
    if (std::any_of (bytes.begin(), bytes.end(), [] (std::uint8_t b) { return b >= 0x80; }))
        return false;

    // The failure command, its argument and the pause are ignored, as this channel acts on none of
    // them.
    auto message = KvSysexMessage::fromBlock (bytes, ackClient, ackCommandByte, command, argument, {}, {}, 0);

    if (bootloaderClient_.load() != nullptr && outputOpen_)
    {
        // A boot-loader exchange does not wait for earlier acknowledgements.
        sendNow (*message);
        return true;
    }

    // Ownership passes to the queue; the result true means accepted, not yet sent.
    addMessageToOutgoingQueue (message.release(), forceQueueSend_);
    return true;
}

void KvChannel::resetQueue()
{
    const juce::ScopedLock sl (queueLock_);
    outgoingQueue_.clear();

    // Nothing is awaited any more; without this the queue would stay blocked for good.
    readyToSend_ = true;
}

int KvChannel::removeQueuedMessages (const std::function<bool (const KvMessage&)>& matches)
{
    const juce::ScopedLock sl (queueLock_);
    const int awaited = readyToSend_ ? 0 : 1;
    int removed = 0;

    // Runs from the back so that a removal does not shift the entries still to be checked. With
    // three queued and the front one awaiting its answer, only indexes 2 and 1 are looked at.
    for (int i = outgoingQueue_.size(); --i >= awaited;)
    {
        if (matches (*outgoingQueue_.getUnchecked (i)))
        {
            outgoingQueue_.remove (i);
            ++removed;
        }
    }

    return removed;
}

void KvChannel::flushQueue()
{
    for (;;)
    {
        {
            const juce::ScopedLock sl (queueLock_);

            if (outgoingQueue_.isEmpty() || ! outputOpen_)
                return;
        }

        // Sleeps without the lock so that others can reach the queue meanwhile, which is why
        // emptiness is checked again below. Three messages take about 300 ms.
        juce::Thread::sleep (kFlushIntervalMs);

        const juce::ScopedLock sl (queueLock_);

        if (outgoingQueue_.isEmpty())
            return;

        std::unique_ptr<KvMessage> message (outgoingQueue_.removeAndReturn (0));
        sendNow (*message);
    }
}

void KvChannel::handleTimedRefresh()
{
    if (bootloaderClient_.load() != nullptr)
        return;

    // Counts only the calls made while the output is closed: the 300th brings an attempt to open,
    // and the count starts over.
    if (! output_.isOpen() && reopenCountdown_ > 0 && --reopenCountdown_ == 0)
    {
        reopenCountdown_ = kReopenRefreshes;
        open();
    }

    if (isActiveInstance() && okToSend())
        sendTopItemInQueue();
}

int KvChannel::getQueueSize() const
{
    const juce::ScopedLock sl (queueLock_);
    return outgoingQueue_.size();
}

int KvChannel::getLastHigh() const
{
    const juce::ScopedLock sl (queueLock_);
    return lastHigh_;
}

//==============================================================================
bool KvChannel::requestId (int deviceId, IKvAckClient* ackClient)
{
    // One request per device waits in the queue, whatever was asked in between, and every caller
    // waiting for it hears how it ends. A request that left the queue unanswered (reset, flushed,
    // given up) no longer blocks the next one.
    std::optional<bool> joined;

    {
        const juce::ScopedLock sl (queueLock_);

        if (auto* pending = KvMessage::findIdentityRequest (outgoingQueue_, deviceId))
            joined = pending->addAckClient (ackClient);
    }

    if (joined.has_value())
    {
        // A request was already queued: the update gets it moving, and the caller receives
        // addAckClient's answer.
        triggerAsyncUpdate();
        return *joined;
    }

    if (disabled_)
        return false;

    if (! (outputOpen_ && input_.isOpen()))
    {
        // The request itself is not kept: the timer only reconnects, so the caller has to ask
        // again.
        startTimer (eReconnectTimer, kRequestIdReconnectMs);
        return false;
    }

    const auto request = IdentityRequest::message (deviceId);

    if (! request.has_value())
        return false;

    requestedId_ = deviceId;

    if (deviceId == eSysExAllDevices)
    {
        // Queued with force set, so an output that cannot send does not lead to a reopening
        // attempt. Requests to a single device go through sendBlockMessage instead and so skip the
        // queue while a boot-loader client is set.
        addMessageToOutgoingQueue (new KvSysexMessage (*request, ackClient, KvSysexMessage::kIdentityReplyAck), true);
        return true;
    }

    const auto block = IdentityRequest::blockBytes (deviceId);
    juce::Array<std::uint8_t> bytes (block->data(), static_cast<int> (block->size()));
    return sendBlockMessage (bytes, ackClient, KvSysexMessage::kIdentityReplyAck, {}, {}, {}, {}, 0);
}

bool KvChannel::parseIdResponse (MidiBytes reply, int& modelId, int& softwareMajor, int& softwareMinor,
                                 int& hardwareMajor, int& hardwareMinor)
{
    const auto identity = IdentityReply::parse (reply.bytes());

    // On false the caller's variables keep their values and the pending id stays set.
    if (! identity.has_value())
        return false;

    modelId = identity->modelId;
    softwareMajor = identity->softwareMajor;
    softwareMinor = identity->softwareMinor;
    hardwareMajor = identity->hardwareMajor;
    hardwareMinor = identity->hardwareMinor;
    requestedId_ = -1;
    return true;
}

juce::String KvChannel::getFirmwareVersionString() const
{
    return IdentityReply::versionText (applicationMajor_.load(), applicationMinor_.load());
}
