// The steps of a foot-controller task: its own port, a reset without the receiver's reconnection
// wait, and after the last page the user's replug instead of a reboot.

#include "firmware/FirmwareComm.h"

#include "firmware/IStompelLink.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"

bool FirmwareComm::requestStompelId (int id)
{
    auto* channel = stompelChannel();

    if (channel == nullptr)
        return false;

    // Nothing may stand before the request: emptying the queue also drops an earlier request
    // still waiting there, and marks the channel ready to send.
    channel->resetQueue();
    channel->stopTimer (eAckTimeoutTimer);

    const auto sent = channel->requestId (id, &stompelReplies_);

    if (sent)
        ++stompelIdRequests_;

    return sent;
}

void FirmwareComm::prepareStompel()
{
    log ("Firmware update: Preparing device.. ");
    resetQueue();
    send (FirmwareSysEx::command (eSysExStompel, SX_RESET_TO_BOOTLOADER), eSysExStompel, KvSysexMessage::kNoAck);

    setStep (eStompelResetSent, eClientStompelPreparing, 0.06);
    startTimer (kStompelResetWaitMs);
    log ("Firmware update: closing ports..");
    closeChannels();
}

void FirmwareComm::requestStompelEnd()
{
    log ("Firmare update: Download done. Requesting END.");
    send (FirmwareSysEx::command (eSysExStompel, SX_END), eSysExStompel, FirmwareSysEx::kAckCommandByte);
    log ("Firmware update: closing ports..");
    closeChannels();
    startTimer (kStompelEndWaitMs);
    setStep (eStompelEndSent, eClientStompelEnding, 0.92);
}

void FirmwareComm::stompelTimeout (int step)
{
    clientState_ = eClientStompelFailed;

    if (client_ != nullptr)
        client_->updateState (clientState_, static_cast<UpdateState> (step));

    leaveStompelTask();
    advanceToNextUpdate();
}

void FirmwareComm::finishStompelRun (UpdateState step, ClientState clientState)
{
    // endRun() writes "done task." and tells the client.
    setStep (step, clientState, 1.0);
    leaveStompelTask();
    endRun();
}

void FirmwareComm::leaveStompelTask()
{
    // However the task ends, the engine is free again and the channel reconnects by itself.
    stopTimer();
    setStep (eUpdateIdle, eClientIdle, 0.0);

    if (auto* channel = stompelChannel())
        channel->enableAutoConnect (true);
}

//==============================================================================
void FirmwareComm::stompelTimerExpired (UpdateState step)
{
    auto* channel = stompelChannel();

    switch (step)
    {
        case eStompelIdentityRequested:
            if (stompelIdRequests_ >= kMaxStompelIdRequests)
            {
                timeout (step);
                stompelIdRequests_ = 0;
            }
            else
            {
                ++stompelIdRequests_;
                requestId (eSysExStompel);
            }
            break;

        case eStompelResetSent:
            log ("Firmware update: open ports");
            openChannels();

            if (channel != nullptr && channel->okToReceive() && channel->isOutputOpen())
            {
                setStep (eStompelInitSent, eClientStompelPreparing, 0.08);
                requestInit (eSysExStompel);
            }
            else
            {
                setStep (eStompelWaitingForPort, eClientStompelPreparing, 0.08);
                startTimer (kStompelPortWaitMs);
            }
            break;

        // A boot loader may erase its memory before it acknowledges, and miss SX_INIT meanwhile:
        // it goes again on every tick, for as long as a port is waited for.
        case eStompelInitSent:
            if (++stompelInitTicks_ * kInitTimeoutMs < kStompelInitTotalMs)
                sendInit (eSysExStompel);
            else
                timeout (step);
            break;

        // A port that never comes back ends the task as any other silence does.
        case eStompelWaitingForPort:
            timeout (step);
            break;

        case eStompelEndSent:
            if (client_ != nullptr)
                client_->showStompelPrompt();
            break;

        case eStompelPrompted:
            stompelPromptExpired();
            break;

        case eStompelIdentityRepeated:
            finishStompelRun (eStompelCheckFailed, eClientStompelFailed);
            break;

        default:
            break;
    }
}

void FirmwareComm::stompelPromptExpired()
{
    auto* channel = stompelChannel();
    auto* processor = context_ != nullptr ? context_->getStompelLink() : nullptr;

    if (processor != nullptr && processor->channelOpened())
    {
        finishStompelRun (eStompelCheckPassed, eClientStompelConfirmed);
    }
    else if (stompelIdRequests_ > 0)
    {
        finishStompelRun (eStompelCheckFailed, eClientStompelFailed);
    }
    else if (channel != nullptr && channel->okToReceive() && channel->isOutputOpen())
    {
        if (requestId (eSysExStompel))
        {
            startTimer (kStompelLastCheckMs);
            setStep (eStompelIdentityRepeated, eClientStompelEnding, 0.97);
        }
        else
        {
            // Nothing can be asked: the check fails, and the run ends with it.
            finishStompelRun (eStompelCheckFailed, eClientStompelFailed);
        }
    }
    else if (++stompelPromptWaits_ < kMaxStompelPromptWaits)
    {
        // The user may still be replugging: the ports are opened again and the wait repeats.
        log ("Firmware update: open ports");
        openChannels();
        startTimer (kStompelPromptWaitMs);
    }
    else
    {
        // Nobody replugged it in all that time: the check fails.
        finishStompelRun (eStompelCheckFailed, eClientStompelFailed);
    }
}

void FirmwareComm::stompelChannelChanged()
{
    auto* channel = stompelChannel();

    switch (getUpdateState())
    {
        case eStompelWaitingForPort:
            // A failed opening notifies too: only a port that is back ends the wait.
            if (channel == nullptr || ! channel->okToReceive() || ! channel->isOutputOpen())
                break;

            stopTimer();
            setStep (eStompelInitSent, eClientStompelPreparing, 0.08);
            requestInit (eSysExStompel);
            break;

        case eStompelIdentityRepeated:
            // The foot controller answered through its own processor: confirmed, and the run ends.
            stopTimer();
            finishStompelRun (eStompelCheckPassed, eClientStompelConfirmed);
            break;

        default:
            break;
    }
}

//==============================================================================
void FirmwareComm::stompelIdentity (const juce::MidiMessage& message)
{
    auto* channel = stompelChannel();

    if (channel == nullptr)
        return;

    int model = 0, swMajor = 0, swMinor = 0, hwMajor = 0, hwMinor = 0;

    if (! channel->parseIdResponse (message, model, swMajor, swMinor, hwMajor, hwMinor))
    {
        channel->sendTopItemInQueue();
        return;
    }

    // Another device saying who it is answers nothing here: the step's timer decides.
    if (model != eModelStompel && model != eModelStompelBootLoader)
        return;

    stopTimer();
    channel->stopTimer (eAckTimeoutTimer);
    channel->resetQueue();
    logIdentity ({ model, swMajor, swMinor, hwMajor, hwMinor }, true);
    updateVersion (model, swMajor, swMinor, hwMajor, hwMinor);

    if (model == eModelStompel)
    {
        channel->isInBootloaderMode_ = false;
        setStep (eStompelApplicationAnswered, eClientStompelPreparing, 0.04);
        prepare (eSysExStompel);
    }
    else if (model == eModelStompelBootLoader)
    {
        setStep (eStompelInitSent, eClientStompelPreparing, 0.08);
        requestInit (eSysExStompel);
    }
}

void FirmwareComm::stompelIdentityCheck (const juce::MidiMessage& message)
{
    log ("Firmare update: Identity check.");

    int model = 0, swMajor = 0, swMinor = 0, hwMajor = 0, hwMinor = 0;
    auto* channel = stompelChannel();
    const auto identified = channel != nullptr && channel->parseIdResponse (message, model, swMajor, swMinor, hwMajor, hwMinor);

    if (identified)
        updateVersion (model, swMajor, swMinor, hwMajor, hwMinor);

    // Its boot loader answers while the cable is not replugged yet, or again when the image did
    // not take: not what the prompt waits for. The prompt's timer decides.
    if (identified && model != eModelStompel)
        return;

    // Anything else the foot controller says now ends the run; only its application's identity
    // makes it a success.
    stopTimer();

    if (identified)
    {
        channel->isInBootloaderMode_ = false;
        ++tasksDone_;
        clientState_ = eClientStompelConfirmed;

        if (client_ != nullptr)
            client_->updateState (clientState_, eStompelIdentityRequested);
    }
    else
    {
        clientState_ = eClientStompelFailed;

        if (client_ != nullptr)
            client_->updateState (clientState_, eStompelCheckFailed);
    }

    leaveStompelTask();
    advanceToNextUpdate();
}
