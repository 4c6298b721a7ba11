// The steps of a receiver or controller task: what each timer and each reply leads to.

#include "firmware/FirmwareComm.h"

#include "link/KvMessage.h"
#include "link/SysControlParameterMap.h"

namespace
{
    // A null result means that this model's boot loader must identify itself; identityWait() takes
    // any other result as leave to start the download without an identity.
    const char* bootLoaderNotice (int bootModel)
    {
        switch (bootModel)
        {
            case eModelUsbReceiverBootLoader:               return "Firmware update: Incoming info. USB Receiver in bootloader. ";
            case eModelZevirReceiverBootLoader:             return "Firmware update: Incoming info. Connect Receiver in bootloader. ";
            case eModelFirstGenerationReceiverBootLoader:   return "Firmware update: Incoming info. Receiver in bootloader. ";
            default:                                        return nullptr;
        }
    }
}

//==============================================================================
void FirmwareComm::stepTimerExpired (UpdateState step)
{
    // A page that was not accepted in time goes again, the same way for every device.
    if (step == eUpdateDownloading || step == eStompelDownloading)
    {
        // The count goes back to zero in download() and whenever dataAck() moves on a page, so the
        // limit holds for one page and not for the whole image.
        if (resendCount_ < kMaxPageResends)
            reSendPage();
        else
            timeout (step);

        return;
    }

    // This comparison depends on the order of the enum: a foot controller step must not have a
    // value below eStompelIdentityRequested, or its timer would end up in the switch below.
    if (step >= eStompelIdentityRequested)
    {
        stompelTimerExpired (step);
        return;
    }

    switch (step)
    {
        // finishSettle() closed the ports when it entered this step. They are opened again here,
        // and the identity is asked for only after a further kReopenWaitMs.
        case eUpdateResetSent:
            log ("Firmware update: Prepare-wait. Opening midi ports..");
            log ("Firmware update: open ports");
            openChannels();
            setStep (eUpdatePortsReopened, eClientPreparing, 0.08);
            startTimer (kReopenWaitMs);
            break;

        case eUpdatePortsReopened:
        case eUpdateConnectionChanged:
            setStep (eUpdateBootIdentityRequested, eClientPreparing, 0.12);
            // A later generation controller is reached through the receiver at this point.
            // prepare() and bootLoaderIdentity() make the same substitution, and all three must
            // agree, or the reply would be rejected for its device byte.
            requestId (model_ == eModelLaterGenerationController ? eSysExReceiver : device_);
            break;

        case eUpdateRebooting:
            log ("Firmware update: open ports");
            openChannels();
            setStep (eUpdateFinalIdentityRequested, eClientFinalIdentity, 0.94);
            requestId (device_);
            startTimer (kIdentityTimeoutMs);
            break;

        // The answer to this second question is the one that counts: receive() hands messages to
        // identityCheck() in eUpdateFinalIdentityRepeated only.
        case eUpdateFinalConnectionChanged:
            setStep (eUpdateFinalIdentityRepeated, eClientFinalIdentity, 0.98);
            requestId (device_);
            break;

        // No version answer does not stop the update. The client is told, and the task goes on
        // through startEncoderUpdate(), just as receiveValueMessage() does when the answer comes.
        case eUpdateVersionQuery:
            clientState_ = eClientNoVersionAnswer;

            if (client_ != nullptr)
                client_->updateState (clientState_, step);

            startEncoderUpdate();
            break;

        // From this step to eUpdateImagePortsReopened the timer alone drives the task: receive()
        // has no case for these steps, so replies are dropped.
        case eUpdateRebootCommandSent:
            resetQueue();
            send (FirmwareSysEx::command (eSysExFirstGeneration, SX_ENTER_BOOTLOADER), eSysExFirstGeneration,
                  FirmwareSysEx::kAckCommandByte);
            startTimer (kEnterBootloaderMs);
            setStep (eUpdateEnterBootloaderSent, eClientEnterBootloader, 0.1);
            break;

        case eUpdateEnterBootloaderSent:
        {
            const auto block = FirmwareSysEx::image (eSysExFirstGeneration, { static_cast<const std::uint8_t*> (image_.getData()),
                                                                              image_.getSize() });
            // The step is set before sending, so a send that fails is reported as eUpdateImageSent
            // at once instead of after a wait of kImageSentMs.
            setStep (eUpdateImageSent, eClientImageSent, 0.86);
            resetQueue();

            if (send (block, eSysExFirstGeneration, FirmwareSysEx::kAckCommandByte))
                startTimer (kImageSentMs);
            else
                timeout (eUpdateImageSent);
            break;
        }

        // The ports are closed, left for kImagePortsMs, opened and left for the same time again
        // before anything is asked. Each half needs its own step because one timer serves them
        // all.
        case eUpdateImageSent:
            log ("Firmware update: closing ports..");
            closeChannels();
            setStep (eUpdateImagePortsClosed, eClientImageSent, 0.9);
            startTimer (kImagePortsMs);
            break;

        case eUpdateImagePortsClosed:
            log ("Firmware update: open ports");
            openChannels();
            setStep (eUpdateImagePortsReopened, eClientImageSent, 0.94);
            startTimer (kImagePortsMs);
            break;

        case eUpdateImagePortsReopened:
            resetQueue();
            // The image went out under eSysExFirstGeneration, but the question goes to
            // eSysExController; imageIdentity() then waits for model_ to answer.
            requestId (eSysExController);
            startTimer (kImageIdentityTimeoutMs);
            setStep (eUpdateImageIdentityRequested, eClientImageIdentity, 0.96);
            break;

        // These steps wait for a reply, and the handler that accepts it stops the timer. An expiry
        // therefore means that no usable answer came, and timeout() decides between a retry and an
        // error.
        case eUpdateIdentityRequested:
        case eUpdateBootIdentityRequested:
        case eUpdateInitSent:
        case eUpdateEndSent:
        case eUpdateFinalIdentityRequested:
        case eUpdateFinalIdentityRepeated:
        case eUpdateImageIdentityRequested:
            timeout (step);
            break;

        default:
            break;
    }
}

// Holds the second half of a step that called settle(): whatever must not happen until the device
// has had its pause belongs here and not after the settle() call.
void FirmwareComm::finishSettle (Settle what)
{
    switch (what)
    {
        case eSettleAfterReset:
            setStep (eUpdateResetSent, eClientPreparing, 0.06);
            startTimer (wait_);
            log ("Firmware update: closing ports..");
            closeChannels();
            break;

        // The wait for the acknowledgement starts only now, so the pause does not use up part of
        // kEndTimeoutMs.
        case eSettleAfterEnd:
            startTimer (kEndTimeoutMs);
            break;

        case eSettleAfterEndAck:
            setStep (eUpdateRebooting, eClientRebooting, 0.92);
            log ("Firmware update: closing ports..");
            closeChannels();
            // This wait leads to the eUpdateRebooting case of stepTimerExpired(), which opens the
            // ports once more and asks for the final identity. It is twice the wait used after the
            // long acknowledgement in endAck().
            startTimer (2 * wait_);
            log ("Firmware update: open ports");
            openChannels();
            break;

        case eSettleNone:
            break;
    }
}

//==============================================================================
void FirmwareComm::prepare (int device)
{
    if (device == eSysExStompel)
    {
        prepareStompel();
        return;
    }

    log ("Firmware update: Preparing device.. ");
    resetQueue();

    // The reset for a later generation controller is addressed to the receiver, whatever device
    // was passed in.
    const auto target = model_ == eModelLaterGenerationController ? eSysExReceiver : device;
    // No acknowledgement is expected, so nothing but the end of the settling moves the task on to
    // eUpdateResetSent.
    send (FirmwareSysEx::command (target, SX_RESET_TO_BOOTLOADER), target, KvSysexMessage::kNoAck);

    settle (eSettleAfterReset);
}

// Starts a new series of INIT messages. The foot controller's timer repeats through sendInit()
// instead, because clearing the tick count on each repeat would keep it from ever reaching
// kStompelInitTotalMs.
void FirmwareComm::requestInit (int device)
{
    stompelInitTicks_ = 0;
    sendInit (device);
}

void FirmwareComm::sendInit (int device)
{
    log ("Firmware update: Sending update INIT. ");
    startTimer (kInitTimeoutMs);
    send (FirmwareSysEx::init (device, image_.getSize()), device, FirmwareSysEx::kAckCommandByte);
}

// Sends page 0 only; each later page is sent by dataAck() when the one before it is accepted. The
// caller sets the downloading step first, since receive() passes page acknowledgements on in that
// step alone.
void FirmwareComm::download()
{
    // A download owes nothing to the one before: its resends and repeats are its own.
    currentPage_ = 0;
    repeatCount_ = 0;
    resendCount_ = 0;
    pageCount_ = FirmwareSysEx::pageCount (image_.getSize(), pageSize_);
    log (juce::String::formatted ("Firmare update: Download. size: %d, numPages: %d", static_cast<int> (image_.getSize()), pageCount_));

    // No page size from the boot loader (or no image): nothing can be sent, and nothing divides by it.
    if (pageCount_ == 0)
    {
        stopTimer();
        timeout (getUpdateState());
        return;
    }

    sendData (downloadDevice(), currentPage_);
    startTimer (kPageTimeoutMs);
}

void FirmwareComm::sendData (int device, int page)
{
    if (page >= pageCount_)
        return;

    // Emptying the queue first keeps a resent page from lining up behind an earlier copy of
    // itself.
    resetQueue();
    send (FirmwareSysEx::dataPage (device, { static_cast<const std::uint8_t*> (image_.getData()), image_.getSize() },
                                   page, pageSize_),
          device, FirmwareSysEx::kAckCommandByte);
}

// Repeats the current page under the same number, and so with the same parity command as before.
// Only the timer calls this; a repeated acknowledgement is counted apart, in repeatCount_.
void FirmwareComm::reSendPage()
{
    log (juce::String::formatted ("Firmware update: Resending page: %d", currentPage_));
    sendData (downloadDevice(), currentPage_);
    startTimer (kPageTimeoutMs);
    ++resendCount_;
}

void FirmwareComm::requestEnd (int device)
{
    if (device == eSysExStompel)
    {
        requestStompelEnd();
        return;
    }

    log ("Firmare update: Download done. Requesting END.");
    send (FirmwareSysEx::command (device, SX_END), device, FirmwareSysEx::kAckCommandByte);

    // For this model two devices are told that the download is over: the one passed in first, then
    // the receiver.
    if (model_ == eModelLaterGenerationController)
        send (FirmwareSysEx::command (eSysExReceiver, SX_END), eSysExReceiver, FirmwareSysEx::kAckCommandByte);

    // The step has to be set before settling, because receive() passes the acknowledgement to
    // endAck() only in eUpdateEndSent.
    setStep (eUpdateEndSent, eClientDownloading, 0.9);

    // A later generation receiver gets a pause first, and finishSettle() starts its timer; the
    // others are timed from here.
    if (isLaterGenerationReceiver())
        settle (eSettleAfterEnd);
    else
        startTimer (kFirstGenerationEndTimeoutMs);
}

// Ends a wait in one of three ways: a controller task may be handed back for a retry, a foot
// controller task fails but lets the next task start, and any other failure ends the whole run.
// The step passed in is the one reported to the client.
void FirmwareComm::timeout (int step)
{
    // A step that timed out waits for nothing more, whatever its timer was doing.
    stopTimer();
    log (juce::String::formatted ("Firmware update: Timeout. State:  %d", step));

    // While retries are left the client gets eUpdateControllerRetry instead of an error. Nothing
    // is asked again here and the timer stays stopped. Once they are used up, the controller falls
    // through to the error below.
    if (device_ == eSysExController && controllerRetries_ < kMaxControllerRetries)
    {
        ++controllerRetries_;
        setStep (eUpdateControllerRetry, eClientImageIdentity, 0.98);

        if (client_ != nullptr)
            client_->handleFirmwareCommStateChange (eUpdateControllerRetry);

        return;
    }

    if (device_ == eSysExStompel)
    {
        stompelTimeout (step);
        return;
    }

    // The foot controller has returned above, so whatever is not the receiver is reported as a
    // controller.
    clientState_ = device_ == eSysExReceiver ? eClientReceiverTimedOut : eClientControllerTimedOut;

    if (client_ != nullptr)
        client_->updateState (clientState_, static_cast<UpdateState> (step));

    // The run ends here with the task's error: the tasks left would not start from idle.
    setStep (eUpdateIdle, eClientIdle, 0.0);
    endRun();
}

void FirmwareComm::startEncoderUpdate()
{
    setBootloaderClientOfChannels (true);

    // Without a command channel only the reboot command is left out; the timer and the step still
    // carry the task on to the boot loader command.
    if (commandChannel_ != nullptr)
    {
        commandChannel_->resetQueue();
        commandChannel_->sendHiLoMessage (SysControlParameterMap::TRIGGER_REBOOT, 85);
    }

    startTimer (isLaterGenerationReceiver() ? kLaterGenerationRebootMs : kFirstGenerationRebootMs);
    setStep (eUpdateRebootCommandSent, eClientRebootCommandSent, 0.08);
}

//==============================================================================
void FirmwareComm::receive (const juce::MidiMessage& message, Port port)
{
    if (! message.isSysEx())
    {
        receiveValueMessage (message);
        return;
    }

    // The current step alone gives a message its meaning, so a reply that arrives after its step
    // has passed falls to the default and changes nothing.
    switch (getUpdateState())
    {
        case eUpdateIdentityRequested:          identityWait (message); break;
        case eUpdateBootIdentityRequested:      bootLoaderIdentity (message); break;
        case eUpdateInitSent:                   initAck (message); break;
        case eUpdateDownloading:                dataAck (message); break;
        case eUpdateEndSent:                    endAck (message); break;
        case eUpdateFinalIdentityRepeated:      identityCheck (message); break;
        case eUpdateImageIdentityRequested:     imageIdentity (message); break;
        case eStompelIdentityRequested:         stompelIdentity (message); break;
        case eStompelInitSent:
        case eStompelWaitingForPort:            initAck (message); break;
        case eStompelDownloading:               dataAck (message); break;
        // The user replugs the foot controller: only what its own port says counts.
        case eStompelPrompted:
            if (port == Port::stompel)
                stompelIdentityCheck (message);
            break;

        default:                                break;
    }
}

// A value arrives as two controller messages: the high one names the control, the low one
// completes it. When the high one carried VRSNUMH, the next low one starts the update during
// eUpdateVersionQuery, whatever its value. The step has then changed, so a second low message has
// no effect.
void FirmwareComm::receiveValueMessage (const juce::MidiMessage& message)
{
    if (! message.isController() || message.getChannel() != SysControlMessage::kMidiChannel)
        return;

    const auto value = message.getControllerValue();

    if (message.getControllerNumber() == SysControlMessage::kHighController)
        lastControlNumber_ = value;
    else if (message.getControllerNumber() == SysControlMessage::kLowController
             && getUpdateState() == eUpdateVersionQuery && lastControlNumber_ == SysControlParameterMap::VRSNUMH)
        startEncoderUpdate();
}

void FirmwareComm::logIdentity (const IdentityReply& identity, bool lineEnd)
{
    log (juce::String::formatted ("Firmware update: Incoming info. ModelId: %02X swMsj:%d swMin:%d hwMaj:%d hwMin:%d",
                                  identity.modelId, identity.softwareMajor, identity.softwareMinor,
                                  identity.hardwareMajor, identity.hardwareMinor)
         + (lineEnd ? "\n" : ""));
}

void FirmwareComm::identityWait (const juce::MidiMessage& message)
{
    if (const auto identity = IdentityReply::parse (message))
    {
        // Another device saying who it is answers nothing here: the step's timer decides.
        if (identity->modelId != model_ && identity->modelId != bootModel_)
            return;

        identityAnswered (eSysExReceiver);
        stopTimer();
        logIdentity (*identity, false);
        updateVersion (identity->modelId, identity->softwareMajor, identity->softwareMinor,
                       identity->hardwareMajor, identity->hardwareMinor);

        // An application must first be reset into its boot loader. A device already in its boot
        // loader skips the reset and the reopening of the ports and goes straight to INIT.
        if (identity->modelId == model_)
        {
            setStep (eUpdateApplicationAnswered, eClientPreparing, 0.04);
            prepare (device_);
        }
        else
        {
            setStep (eUpdateInitSent, eClientPreparing, 0.14);
            requestInit (device_);
        }

        return;
    }

    // Some boot loaders answer with something else than their identity: the download starts.
    if (const auto* notice = bootLoaderNotice (bootModel_))
    {
        log (notice);
        setStep (eUpdateDownloading, eClientDownloading, 0.2);
        download();
    }
}

void FirmwareComm::bootLoaderIdentity (const juce::MidiMessage& message)
{
    log ("Firmware update: Incoming info. Received bootloader id reply. ");

    const auto bytes = FirmwareSysEx::bytesOf (message);
    const auto identity = IdentityReply::parse (message);
    const auto answering = model_ == eModelLaterGenerationController ? eSysExReceiver : device_;

    // The length is compared before bytes[2] is read. A reply that fails any of these tests is
    // ignored, and the timer keeps running.
    if (bytes.size() == IdentityReply::kMinimumSize && identity.has_value() && bytes[2] == answering
        && identity->modelId == bootModel_)
    {
        stopTimer();
        setStep (eUpdateInitSent, eClientPreparing, 0.14);
        requestInit (downloadDevice());
    }
}

void FirmwareComm::initAck (const juce::MidiMessage& message)
{
    log ("Firmware update: Got INIT ack. ");

    // An empty result means the message is not an INIT acknowledgement from this device; the wait
    // then goes on with its timer untouched.
    const auto code = FirmwareSysEx::initAckCode (FirmwareSysEx::bytesOf (message), downloadDevice());

    if (! code.has_value())
        return;

    pageSize_ = FirmwareSysEx::pageSizeFor (*code);
    stopTimer();

    // A code the table does not know leaves no page size: the task ends with its error.
    if (pageSize_ <= 0)
    {
        timeout (getUpdateState());
        return;
    }

    // The step must change before download() runs: page acknowledgements are accepted only in a
    // downloading step, and a failure in download() is reported under the current one.
    if (device_ == eSysExStompel)
        setStep (eStompelDownloading, eClientStompelDownloading, 0.8);
    else
        setStep (eUpdateDownloading, eClientDownloading, 0.2);

    download();
}

// The acknowledgement names a parity, not a page. With page 0 out, parity 1 differs from 0 & 1, so
// page 0 is accepted and page 1 follows; parity 0 means that page 0 is still wanted. An accepted
// page clears both counters.
void FirmwareComm::dataAck (const juce::MidiMessage& message)
{
    const auto bytes = FirmwareSysEx::bytesOf (message);
    const auto step = getUpdateState();

    if (bytes.size() == FirmwareSysEx::kDataAckSize && bytes[DeviceSysEx::kDeviceBytePosition] == downloadDevice())
        log (juce::String::formatted ("Firmare update: Download next block. Page: %d DATA_%d", currentPage_ + 1,
                                      bytes[DeviceSysEx::kCommandBytePosition] & 1));

    if (const auto parity = FirmwareSysEx::dataAckParity (bytes, downloadDevice()))
    {
        if (*parity != (currentPage_ & 1))
        {
            stopTimer();
            ++currentPage_;
            repeatCount_ = 0;
            resendCount_ = 0;

            if (currentPage_ < pageCount_)
            {
                startTimer (kPageTimeoutMs);
                sendData (downloadDevice(), currentPage_);
            }
            else
            {
                // Here currentPage_ equals pageCount_, which also keeps the progress report below
                // from running past the last page.
                requestEnd (downloadDevice());
            }
        }
        else if (++repeatCount_ >= kMaxPageRepeats)
        {
            timeout (step);
            return;
        }
    }

    // The last page's acceptance moved on to the end: its figure is the end's own.
    if (getUpdateState() == step && currentPage_ < pageCount_)
        reportProgress (0.2 + 0.7 * (currentPage_ + 1) / pageCount_);
}

void FirmwareComm::endAck (const juce::MidiMessage& message)
{
    log ("Firmare update: Got END ack. ");

    const auto bytes = FirmwareSysEx::bytesOf (message);

    // The long form is tried first and only for later generation receivers. It goes straight to
    // eUpdateRebooting, while the ordinary form settles before its ports are closed.
    if (isLaterGenerationReceiver() && FirmwareSysEx::isLongEndAck (bytes))
    {
        stopTimer();
        setStep (eUpdateRebooting, eClientRebooting, 0.92);
        log ("Firmware update: closing ports..");
        closeChannels();
        startTimer (wait_);
    }
    else if (FirmwareSysEx::isEndAck (bytes, downloadDevice()))
    {
        // The rest follows once the device has settled (finishSettle).
        stopTimer();
        settle (eSettleAfterEndAck);
        return;
    }

    // The long acknowledgement gets its ports back here. A message that is no acknowledgement also
    // comes this way, with step and timer left as they were.
    log ("Firmware update: open ports");
    openChannels();
}

void FirmwareComm::identityCheck (const juce::MidiMessage& message)
{
    log ("Firmare update: Identity check.");
    stopTimer();

    // Whatever the device says now ends the task; only its application's identity makes it a
    // success (a boot loader answering means the image did not take).
    const auto identity = IdentityReply::parse (message);
    const auto updated = identity.has_value() && identity->modelId == model_;

    if (identity.has_value())
    {
        identityAnswered (device_);
        updateVersion (identity->modelId, identity->softwareMajor, identity->softwareMinor,
                       identity->hardwareMajor, identity->hardwareMinor);
    }

    if (updated)
        ++tasksDone_;

    // Idle has to be set before the next task is started, or it would overwrite the step which
    // that task has just entered.
    setStep (eUpdateIdle, eClientIdle, 0.0);

    if (identity.has_value() && guitarStatus_ != nullptr)
        guitarStatus_->resetConnectionStatus();

    advanceToNextUpdate();
}

// Unlike identityCheck(), this ignores a boot loader's answer and keeps waiting, so a device that
// is still starting can answer again before the timer runs out.
void FirmwareComm::imageIdentity (const juce::MidiMessage& message)
{
    const auto identity = IdentityReply::parse (message);

    // Only the controller's application ends the wait; its timer decides otherwise.
    if (! identity.has_value() || identity->modelId != model_)
        return;

    stopTimer();
    identityAnswered (eSysExController);
    updateVersion (identity->modelId, identity->softwareMajor, identity->softwareMinor,
                   identity->hardwareMajor, identity->hardwareMinor);
    ++tasksDone_;
    setStep (eUpdateIdle, eClientIdle, 0.0);
    advanceToNextUpdate();
}
