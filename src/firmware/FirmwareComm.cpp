#include "firmware/FirmwareComm.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "base/KvThreadCheck.h"
#include "firmware/IFirmwareUpdateHost.h"
#include "firmware/IStompelLink.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "link/StompelChannel.h"

FirmwareComm::FirmwareComm (CommandChannel* commandChannel, GuitarStatus* guitarStatus, StompelChannel* footChannel,
                            KvContext* context, IFirmwareUpdateHost* playModel)
    : commandChannel_ (commandChannel),
      guitarStatus_ (guitarStatus),
      stompelChannel_ (footChannel),
      context_ (context),
      playModel_ (playModel)
{
    screenSaver_ = [] (bool enabled) { juce::Desktop::setScreenSaverEnabled (enabled); };

    if (guitarStatus_ != nullptr)
        guitarStatus_->connectionBroadcaster.addChangeListener (this);

    if (auto* channel = stompelChannel())
        channel->broadcaster_.addChangeListener (this);
}

FirmwareComm::~FirmwareComm()
{
    stopTimer();
    replyCheck_.stopTimer();
    cancelPendingUpdate();

    if (guitarStatus_ != nullptr)
        guitarStatus_->connectionBroadcaster.removeChangeListener (this);

    if (auto* channel = stompelChannel())
    {
        channel->broadcaster_.removeChangeListener (this);

        if (channel->getBootloaderClient() == &stompelReplies_)
            channel->setBootloaderClient (nullptr);
    }

    if (commandChannel_ != nullptr && commandChannel_->getBootloaderClient() == this)
        commandChannel_->setBootloaderClient (nullptr);
}

void FirmwareComm::setPlayModel (IFirmwareUpdateHost* playModel)
{
    if (playModel != playModel_)
        tellLostReplies();

    playModel_ = playModel;
}

void FirmwareComm::setGuitarStatus (GuitarStatus* guitarStatus)
{
    if (auto* old = guitarStatus_.get())
        old->connectionBroadcaster.removeChangeListener (this);

    guitarStatus_ = guitarStatus;

    if (guitarStatus != nullptr)
        guitarStatus->connectionBroadcaster.addChangeListener (this);
}

void FirmwareComm::setStompelChannel (StompelChannel* footChannel)
{
    if (auto* old = stompelChannel())
        old->broadcaster_.removeChangeListener (this);

    stompelChannel_ = footChannel;

    if (auto* channel = stompelChannel())
        channel->broadcaster_.addChangeListener (this);
}

FirmwareComm::DeviceModels FirmwareComm::modelsFor (int device, ReceiverGeneration generation) noexcept
{
    switch (device)
    {
        case eSysExReceiver:
            switch (generation)
            {
                case eGenerationZevir:  return { eModelZevirReceiver, eModelZevirReceiverBootLoader, 4500 };
                case eGenerationUsb:    return { eModelUsbReceiver, eModelUsbReceiverBootLoader, 4500 };
                default:                return { eModelFirstGenerationReceiver, eModelFirstGenerationReceiverBootLoader, 5000 };
            }

        case eSysExController:
            switch (generation)
            {
                case eGenerationZevir:  return { eModelLaterGenerationController, eModelZevirReceiverBootLoader, 4500 };
                case eGenerationUsb:    return { eModelLaterGenerationController, eModelUsbReceiverBootLoader, 4500 };
                default:                return { eModelFirstGenerationController, eModelFirstGenerationControllerBootLoader, 3000 };
            }

        case eSysExStompel:
            return { eModelStompel, eModelStompelBootLoader, 5000 };

        default:
            return {};
    }
}

//==============================================================================
bool FirmwareComm::ackMsg (MidiBytes reply)
{
    return takeReply (reply, Port::receiver);
}

bool FirmwareComm::StompelReplies::ackMsg (MidiBytes reply)
{
    return engine_.takeReply (reply, Port::stompel);
}

bool FirmwareComm::takeReply (MidiBytes reply, Port port)
{
    if (KvThreadCheck::isMessageThread())
    {
        // What the block thread queued before came first: it goes ahead of this one, so that the
        // message thread's replies are always the older ones (audio may have moved between them).
        while (auto earlier = replies_.pop())
            messageThreadReplies_.push_back (std::move (*earlier));

        messageThreadReplies_.push_back ({ reply.toMessage(), port });
    }
    else
    {
        replies_.push (reply, port);
    }

    triggerAsyncUpdate();
    return true;
}

bool FirmwareComm::nackMsg (const KvMessage*)
{
    return true;
}

void FirmwareComm::handleAsyncUpdate()
{
    takeReplies();
}

void FirmwareComm::takeRepliesNow()
{
    cancelPendingUpdate();
    takeReplies();
}

void FirmwareComm::expectReplies()
{
    if (! replyCheck_.isTimerRunning())
        replyCheck_.startTimer (kReplyCheckMs);
}

void FirmwareComm::checkForReplies()
{
    // A settling device's replies wait for the step's own timer, which takes them. While the run
    // waits for the user nobody waits for a reply to the millisecond: the asynchronous update
    // takes what comes, and the next request starts the check again.
    if (! isBusy() || settle_ != eSettleNone || waitsForUser())
    {
        replyCheck_.stopTimer();
        return;
    }

    // The foot controller's replies reach the engine through its processor, which the block
    // thread hands them to.
    if (device_ == eSysExStompel && context_ != nullptr)
        if (auto* stompel = context_->getStompelLink())
            stompel->takeHandedOverReplies();

    takeReplies();
}

bool FirmwareComm::waitsForUser() const noexcept
{
    // The replug prompt, and the re-pairing alert after a controller's time-out.
    const auto step = getUpdateState();
    return step == eStompelPrompted || step == eUpdateControllerRetry;
}

void FirmwareComm::takeReplies()
{
    // A settling device's replies wait for the end of the wait, as they would behind a sleep.
    // The message thread's replies are older than any the block thread still has queued.
    while (settle_ == eSettleNone)
    {
        std::optional<DeviceReplyQueue::Reply> reply;

        if (! messageThreadReplies_.empty())
        {
            reply.emplace (std::move (messageThreadReplies_.front()));
            messageThreadReplies_.pop_front();
        }
        else
        {
            reply = replies_.pop();
        }

        if (! reply.has_value())
            break;

        receive (reply->message, reply->port);
    }
}

void FirmwareComm::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (auto* channel = stompelChannel(); channel != nullptr && source == &channel->broadcaster_)
    {
        stompelChannelChanged();
        return;
    }

    if (guitarStatus_ == nullptr || source != &guitarStatus_->connectionBroadcaster)
        return;

    switch (getUpdateState())
    {
        case eUpdatePortsReopened:
            setStep (eUpdateConnectionChanged, eClientPreparing, 0.1);
            startTimer (kConnectionSettleMs);
            break;

        case eUpdateFinalIdentityRequested:
            setStep (eUpdateFinalConnectionChanged, eClientFinalIdentity, 0.96);
            startTimer (kConnectionSettleMs);
            break;

        default:
            break;
    }
}

//==============================================================================
void FirmwareComm::addTask (int device, const juce::MemoryBlock& image)
{
    tasks_.add (new FirmwareTask { device, image });
}

void FirmwareComm::clearTasks()
{
    tasks_.clear();
    currentTask_ = 0;
    tasksDone_ = 0;
}

void FirmwareComm::update()
{
    if (device_ == eSysExController)
        controllerRetries_ = 0;

    if (screenSaver_)
        screenSaver_ (false);

    log (juce::String::formatted ("Firmware update: %d of %d", currentTask_ + 1, tasks_.size()));

    const auto* task = tasks_[currentTask_];
    const auto state = getUpdateState();

    if (task == nullptr || (state != eUpdateIdle && state != eUpdateRunOpened))
        return;

    device_ = task->device_;
    image_ = task->image_;
    currentPage_ = 0;
    pageCount_ = 0;
    stompelIdRequests_ = 0;
    stompelPromptWaits_ = 0;

    const auto models = modelsFor (device_, commandChannel_ != nullptr ? commandChannel_->getReceiverGeneration()
                                                                       : eGenerationOriginal);
    model_ = models.model;
    bootModel_ = models.bootModel;
    wait_ = models.waitMs;

    // Only the receiver, the controller and the foot controller take images.
    if (model_ == 0)
    {
        jassertfalse;
        advanceToNextUpdate();
        return;
    }

    if (model_ != eModelFirstGenerationController)
    {
        startUpdate();
        return;
    }

    log ("Firmware update: check present Controller update");
    setBootloaderClientOfChannels (true);

    if (commandChannel_ != nullptr)
        commandChannel_->sendHiLoMessage (SysControlParameterMap::VRSNUMH, 0, this);

    expectReplies();

    startTimer (kVersionQueryTimeoutMs);
    setStep (eUpdateVersionQuery, eClientVersionQuery, 0.06);
}

bool FirmwareComm::startUpdate()
{
    log (juce::String::formatted ("Firmware update: Start. ModelId: %d, BootModelId: %d", model_, bootModel_));

    if (getUpdateState() == eUpdateIdle)
        return false;

    if (device_ == eSysExStompel)
    {
        if (auto* channel = stompelChannel())
            channel->enableAutoConnect (false);

        const auto sent = requestId (eSysExAllDevices);

        // Unanswered or not sent, the request goes again on the step's timer.
        setStep (eStompelIdentityRequested, eClientStompelPreparing, 0.02);
        return sent;
    }

    if (model_ == eModelLaterGenerationController)
    {
        setStep (eUpdateApplicationAnswered, eClientPreparing, 0.04);
        prepare (device_);
        return true;
    }

    const auto sent = requestId (eSysExReceiver);

    // Sent or not, the step waits for its reply and its timer decides: the run never stalls here.
    setStep (eUpdateIdentityRequested, eClientPreparing, 0.02);
    return sent;
}

bool FirmwareComm::requestId (int id)
{
    log (juce::String::formatted ("Firmware update: Request id: %d", id));

    const auto sent = device_ == eSysExStompel ? requestStompelId (id)
                                               : commandChannel_ != nullptr && commandChannel_->requestId (id, this);
    expectReplies();

    startTimer (id == eSysExReceiver ? kReceiverIdentityTimeoutMs : kIdentityTimeoutMs);
    return sent;
}

void FirmwareComm::advanceToNextUpdate()
{
    ++currentTask_;

    if (currentTask_ >= tasks_.size())
    {
        endRun();
        return;
    }

    // The task that ended left the engine idle, where no task would start; the run goes on.
    if (getUpdateState() == eUpdateIdle)
        setStep (eUpdateRunOpened, eClientIdle, 0.0);

    update();
}

void FirmwareComm::endRun()
{
    currentTask_ = 0;
    tellLostReplies();
    log ("Firmware update: done task.");

    // Dropped before it is told, so that a client starting another run keeps its place.
    if (auto* client = std::exchange (client_, nullptr))
        client->tasksSucceeded (tasksDone_);
}

void FirmwareComm::tellLostReplies()
{
    if (const auto lost = replies_.takeNumLost(); lost > 0)
        log (juce::String::formatted ("Firmware update: %d replies lost: the reply queue was full", lost));
}

void FirmwareComm::updateVersion (int model, int swMajor, int swMinor, int hwMajor, int hwMinor)
{
    const auto version = IdentityReply::versionNumber (swMajor, swMinor);

    switch (model)
    {
        case eModelFirstGenerationReceiver:
        case eModelZevirReceiver:
        case eModelUsbReceiver:
        case eModelZevirReceiverBootLoader:
        case eModelUsbReceiverBootLoader:
            receiverVersions_ = { swMajor, swMinor, hwMajor, hwMinor };

            if (guitarStatus_ != nullptr)
            {
                guitarStatus_->rxVersionNumber.setFromHardwareValue (version);
                guitarStatus_->dongleBootloader.setLocal (model >= kBootLoaderModelOffset ? 1 : 0);
            }
            break;

        // The later controller's identity is kept too: its update is judged by what it reports.
        case eModelFirstGenerationController:
        case eModelLaterGenerationController:
            controllerVersions_ = { swMajor, swMinor, hwMajor, hwMinor };

            if (guitarStatus_ != nullptr)
                guitarStatus_->txVersionNumber.setFromHardwareValue (version);
            break;

        case eModelStompel:
        case eModelStompelBootLoader:
            // The channel's copy is the foot-controller processor's too, which clears it when the
            // device goes; the engine keeps what the application itself said.
            if (model == eModelStompel)
                stompelVersions_ = { swMajor, swMinor, hwMajor, hwMinor };

            if (auto* channel = stompelChannel())
            {
                auto& major = model == eModelStompel ? channel->applicationMajor_ : channel->bootloaderMajor_;
                auto& minor = model == eModelStompel ? channel->applicationMinor_ : channel->bootloaderMinor_;
                major = swMajor;
                minor = swMinor;
                channel->hardwareMajor_ = hwMajor;
                channel->hardwareMinor_ = hwMinor;
            }
            break;

        default:
            break;
    }
}

//==============================================================================
void FirmwareComm::setUpdateState (UpdateState step, ClientState clientState, double taskProgress)
{
    settle_ = eSettleNone;
    stopTimer();

    // The state machine ends a run that its tasks did not end (a cancel, a refused image).
    if (step == eUpdateIdle)
        tellLostReplies();

    // A new run owes nothing to the one before: a page size, or what a device said then.
    if (step == eUpdateRunOpened)
    {
        pageSize_ = 0;
        receiverVersions_ = controllerVersions_ = stompelVersions_ = { -1, -1, -1, -1 };
        replies_.takeNumLost();
    }

    setStep (step, clientState, taskProgress);
    takeReplies();
}

void FirmwareComm::setStep (UpdateState step, ClientState clientState, double taskProgress)
{
    updateState_ = step;
    clientState_ = clientState;

    if (client_ != nullptr)
        client_->updateState (clientState, step);

    reportProgress (taskProgress);
}

void FirmwareComm::reportProgress (double taskProgress)
{
    taskProgress_ = taskProgress;

    if (client_ == nullptr)
        return;

    // Without tasks (a run opened or ended by the state machine) the task's own figure stands.
    const auto tasks = tasks_.size();
    client_->progress (tasks > 0 ? (tasksDone_ + taskProgress) / tasks : taskProgress);
}

void FirmwareComm::setBootloaderClientOfChannels (bool install)
{
    if (commandChannel_ != nullptr)
        commandChannel_->setBootloaderClient (install ? this : nullptr);

    // The foot controller's replies come through a client of their own, which tells their port.
    if (auto* channel = stompelChannel())
        channel->setBootloaderClient (install ? &stompelReplies_ : nullptr);
}

void FirmwareComm::log (const juce::String& text)
{
    if (playModel_ != nullptr)
        playModel_->addToComLog (text);
}

//==============================================================================
int FirmwareComm::downloadDevice() const noexcept
{
    return model_ == eModelLaterGenerationController ? eSysExFirstGeneration : device_;
}

bool FirmwareComm::isLaterGenerationReceiver() const
{
    return commandChannel_ != nullptr && commandChannel_->getReceiverGeneration() != eGenerationOriginal;
}

bool FirmwareComm::send (const std::optional<FirmwareSysEx::Bytes>& block, int device, std::uint8_t ackCommandByte)
{
    KvPort* channel = device == eSysExStompel ? static_cast<KvPort*> (stompelChannel()) : commandChannel_;

    if (! block.has_value() || channel == nullptr)
        return false;

    juce::Array<std::uint8_t> bytes (block->data(), static_cast<int> (block->size()));
    IKvAckClient* ackClient = device == eSysExStompel ? static_cast<IKvAckClient*> (&stompelReplies_) : this;
    expectReplies();
    return channel->sendBlockMessage (bytes, ackClient, ackCommandByte, {}, {}, {}, {}, 0);
}

void FirmwareComm::identityAnswered (int id)
{
    if (commandChannel_ != nullptr)
        commandChannel_->identityAnswered (id);
}

void FirmwareComm::resetQueue()
{
    KvPort* channel = device_ == eSysExStompel ? static_cast<KvPort*> (stompelChannel()) : commandChannel_;

    if (channel != nullptr)
        channel->resetQueue();
}

void FirmwareComm::openChannels()
{
    if (auto* channel = stompelChannel())
        channel->open();

    if (commandChannel_ == nullptr)
        return;

    commandChannel_->open();
    commandChannel_->getInputChannel().open();
}

void FirmwareComm::closeChannels()
{
    if (auto* channel = stompelChannel())
        channel->close();

    if (commandChannel_ != nullptr)
        commandChannel_->close();
}

//==============================================================================
void FirmwareComm::settle (Settle then)
{
    settle_ = then;
    startTimer (kSettleMs);
}

void FirmwareComm::timerCallback()
{
    // Every wait is one-shot: the step that follows starts the next one.
    stopTimer();

    if (const auto what = std::exchange (settle_, eSettleNone); what != eSettleNone)
    {
        finishSettle (what);
        takeReplies();
        return;
    }

    stepTimerExpired (getUpdateState());
}
