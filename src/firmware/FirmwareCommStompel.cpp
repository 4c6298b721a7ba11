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

    const auto sent = channel->requestId (id, this);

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

    setStep (eUpdateRunOpened, eClientStompelFailed, taskProgress_);

    if (auto* channel = stompelChannel())
        channel->enableAutoConnect (true);

    advanceToNextUpdate();
}

void FirmwareComm::finishStompelRun (UpdateState step, ClientState clientState)
{
    // endRun() writes "done task." and tells the client.
    setStep (step, clientState, 1.0);
    endRun();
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

        // A boot loader that never acknowledges SX_INIT, and a port that never comes back, end
        // the task as any other silence does.
        case eStompelInitSent:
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
    else
    {
        // The user may still be replugging: the ports are opened again and the wait repeats.
        log ("Firmware update: open ports");
        openChannels();
        startTimer (kStompelPromptWaitMs);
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

    // Whatever arrives ends the run; the prompt's wait has nothing left to decide.
    stopTimer();

    int model = 0, swMajor = 0, swMinor = 0, hwMajor = 0, hwMinor = 0;
    auto* channel = stompelChannel();

    if (channel != nullptr && channel->parseIdResponse (message, model, swMajor, swMinor, hwMajor, hwMinor))
    {
        updateVersion (model, swMajor, swMinor, hwMajor, hwMinor);
        channel->isInBootloaderMode_ = false;
        ++tasksDone_;

        clientState_ = eClientStompelConfirmed;

        if (client_ != nullptr)
            client_->updateState (clientState_, eStompelIdentityRequested);

        setStep (eUpdateIdle, eClientIdle, 0.0);
        channel->enableAutoConnect (true);
    }

    advanceToNextUpdate();
}
