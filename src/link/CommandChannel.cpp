#include "link/CommandChannel.h"

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "link/ICommandChannelClient.h"
#include "link/ILinkStatus.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"

namespace
{
    // A clock set back makes a remaining wait look long: it is looked at again within a second.
    constexpr juce::int64 kLongestRearmMs = 1000;
}

CommandChannel::CommandChannel (const juce::StringArray& controlPortNames, NotificationHost* host, KvContext* context)
    : KvPort (host, context),
      inputChannel_ (controlPortNames, host)
{
    jassert (controlPortNames.size() == kNumControlPorts);

    for (auto& name : controlPortNames)
        outputs_.add (new KvMidiOut (name, host));
}

CommandChannel::~CommandChannel()
{
    stopCallbacks();
    stopTimer (eAnswerCheckTimer);

    // The processor core deletes the guitar status first; only a status still alive is told.
    if (auto* status = guitarStatus())
    {
        status->getConnectionBroadcaster().removeChangeListener (this);
        status->getEncoderLinkBroadcaster().removeChangeListener (this);
    }

    guitarStatus_ = nullptr;
    setCurrentControlPort (nullptr, -1);

    for (auto* output : outputs_)
        output->close();

    const juce::ScopedLock sl (queueLock_);
    juce::OwnedArray<KvMessage> dropped;
    dropped.swapWith (outgoingQueue_);
    publishFront();
}

void CommandChannel::setGuitarStatus (ILinkStatus* status)
{
    guitarStatus_ = status;
}

ILinkStatus* CommandChannel::guitarStatus() const noexcept
{
    return guitarStatus_.get();
}

void CommandChannel::log (const juce::String& text)
{
    if (host_ != nullptr)
        host_->addToComLog (text);
}

bool CommandChannel::receiverHeard() const
{
    auto* status = guitarStatus();
    return status != nullptr && status->isReceiverHeard();
}

bool CommandChannel::encoderLinked() const
{
    auto* status = guitarStatus();
    return status != nullptr && status->isEncoderConnected();
}

//==============================================================================
void CommandChannel::startTimedWait (int timerId, std::atomic<juce::int64>& endsAt, int ms)
{
    endsAt = KvClock::nowMs() + ms;
    startTimer (timerId, ms);
}

bool CommandChannel::waitGoesOn (int timerId, const std::atomic<juce::int64>& endsAt)
{
    // The framework's timer thread charges a newly started timer with time its loop had already
    // spent, so it can fire early: the wait is a minimum on the program's clock.
    const auto remaining = endsAt.load() - KvClock::nowMs();

    if (remaining <= 0)
        return false;

    startTimer (timerId, static_cast<int> (juce::jmin (remaining, kLongestRearmMs)));
    return true;
}

//==============================================================================
void CommandChannel::timerCallback (int timerId)
{
    switch (timerId)
    {
        case eAckTimeoutTimer:
        {
            // An acknowledgement that came while this callback was on its way ends the wait.
            finishAcknowledgement();

            {
                // Decided under the lock that starts and stops the wait.
                const juce::ScopedLock sl (queueLock_);

                if (! isTimerRunning (eAckTimeoutTimer))
                    break;

                // Left running by an acknowledgement for the message behind it, which has not
                // gone yet: nothing is awaited.
                if (! outgoingQueue_.isEmpty() && outgoingQueue_.getFirst()->sendCount_ == 0)
                {
                    stopTimer (eAckTimeoutTimer);
                    break;
                }

                if (waitGoesOn (eAckTimeoutTimer, ackWaitEndsAt_))
                    break;

                stopTimer (eAckTimeoutTimer);
            }

            expireQueuedMessage();
            break;
        }

        case eReconnectTimer:
            if (connectToDevice())
                stopTimer (eReconnectTimer);
            break;

        case eAnswerCheckTimer:
            checkForAnswer();
            break;

        case eOutputPauseTimer:
        {
            const juce::ScopedLock sl (queueLock_);

            if (! isTimerRunning (eOutputPauseTimer) || waitGoesOn (eOutputPauseTimer, pauseEndsAt_))
                break;

            outputPaused_ = false;
            stopTimer (eOutputPauseTimer);
            break;
        }

        default:
            break;
    }
}

void CommandChannel::checkForPortChanges()
{
    closeIfRemoved();
}

void CommandChannel::setCurrentControlPort (KvMidiOut* port, int index)
{
    // Senders use the current output only under the lock, so once this returns no sender holds
    // an output that was current before.
    const juce::ScopedLock sl (queueLock_);
    currentControlPort_ = port;
    currentPortIndex_ = index;
}

void CommandChannel::updateCurrentControlPort()
{
    for (int port = 0; port < kNumControlPorts; ++port)
    {
        if (outputs_[port]->isOpen())
        {
            setCurrentControlPort (outputs_[port], port);
            return;
        }
    }

    setCurrentControlPort (nullptr, -1);
}

bool CommandChannel::open()
{
    auto* status = guitarStatus();

    if (status == nullptr || ! status->isActiveInstance())
        return false;

    // Listing and opening devices can be slow: outside the lock. Only outputs that are closed get
    // opened, and no sender uses those.
    auto* previous = currentControlPort_;

    for (auto* output : outputs_)
        output->open();

    updateCurrentControlPort();
    const bool portChanged = currentControlPort_ != previous;

    if (portChanged)
    {
        requestedId_ = -1;
        status->resetConnectionStatus();
    }

    const auto inputsOpened = inputChannel_.open();

    for (int port = 0; port < kNumControlPorts; ++port)
        if (controlPortCountsForConnection (port) && outputs_[port]->isOpen())
            return inputsOpened;

    return false;
}

void CommandChannel::close()
{
    {
        const juce::ScopedLock sl (queueLock_);
        juce::OwnedArray<KvMessage> dropped;
        dropped.swapWith (outgoingQueue_);
        publishFront();
        requestedId_ = -1;
        stopTimer (eAckTimeoutTimer);
        setCurrentControlPort (nullptr, -1);
    }

    // Withdrawn from the senders above, so the devices close outside the lock.
    for (auto* output : outputs_)
        output->close();

    if (auto* client = client_.load())
        client->commandConnectionStatus (connectionIsOk());

    inputChannel_.closeAll();
}

bool CommandChannel::connectionIsOk()
{
    return okToSend() && okToReceive();
}

bool CommandChannel::okToSend()
{
    // Asked for every block: an output is made current only while it is open and is withdrawn
    // before it is closed, so the index alone answers, without the lock.
    const auto index = currentPortIndex_.load();
    jassert (index < 0 || ! KvThreadCheck::isMessageThread() || outputs_[index]->isOpen());
    return index >= 0;
}

bool CommandChannel::okToReceive()
{
    auto* input = inputChannel_.getCurrentInput();
    return input != nullptr && input->isOpen();
}

bool CommandChannel::connectToDevice()
{
    return open() && okToSend();
}

void CommandChannel::closeIfRemoved()
{
    // One list, fetched outside the lock, decides for every output. The current output is
    // withdrawn from the senders before it is closed or reopened.
    const auto outputNames = KvMidiDeviceSystem::current().getOutputNames();

    {
        const juce::ScopedLock sl (queueLock_);

        if (currentControlPort_ != nullptr && currentControlPort_->isGoneOrMoved (outputNames))
            setCurrentControlPort (nullptr, -1);
    }

    for (auto* output : outputs_)
        output->closeRemovedDevice (outputNames);

    updateCurrentControlPort();
    inputChannel_.closeRemovedInputs();
}

bool CommandChannel::selectControlPort (int controlPort)
{
    if (! juce::isPositiveAndBelow (controlPort, static_cast<int> (kNumControlPorts)) || ! outputs_[controlPort]->isOpen())
        return currentPortIndex_.load() == controlPort;

    setCurrentControlPort (outputs_[controlPort], controlPort);
    return true;
}

void CommandChannel::setDisabled (bool shouldBeDisabled)
{
    auto* status = guitarStatus();
    disabled_ = shouldBeDisabled;

    if (shouldBeDisabled)
    {
        close();

        if (status != nullptr)
        {
            status->getConnectionBroadcaster().removeChangeListener (this);
            status->getEncoderLinkBroadcaster().removeChangeListener (this);
        }

        inputChannel_.closeAll();
    }
    else
    {
        open();

        if (status != nullptr)
        {
            status->getConnectionBroadcaster().addChangeListener (this);
            status->getEncoderLinkBroadcaster().addChangeListener (this);
        }
    }
}

ReceiverGeneration CommandChannel::getReceiverGeneration() const noexcept
{
    switch (currentPortIndex_.load())
    {
        case ePortZevir:
            return eGenerationZevir;

        case ePortUsb:
        case ePortDuro:
            return eGenerationUsb;

        case ePortStompel:
            if (stompelPortIsZevir_)
                return eGenerationZevir;

            return stompelPortIsUsb_ ? eGenerationUsb : eGenerationOriginal;

        default:
            return eGenerationOriginal;
    }
}

//==============================================================================
void CommandChannel::handleAsyncUpdate()
{
    queueHandedOver();
    attemptToSendMessagesFromQueue();
}

void CommandChannel::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    auto* status = guitarStatus();

    // Whatever waited for the receiver to be heard goes once it is: the link's own change says so
    // (the connection status alone may not change), and a boot-loader client takes the incoming
    // messages that would otherwise pump the queue.
    if (status != nullptr && (source == &status->getConnectionBroadcaster() || source == &status->getEncoderLinkBroadcaster()))
        triggerAsyncUpdate();
}
