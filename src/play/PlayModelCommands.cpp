/*
 * Carries out text commands, each a name with one string argument, on the play model.
 * processKvCommand reads the argument as a number and branches to handlers that update the
 * transfer state, the alert window, the status line and the broadcasters. The transfer branches
 * share controller_, patchBeingSent_ and failedPatchRequests_, and the handlers that end a
 * transfer call resetFetchingState. The three connection handlers instead pass a reported link
 * status on to the command channel, the guitar status and the Stompel processor. Context, library,
 * channel, guitar status and controller may each be null, which skips only the steps that need
 * them.
 */
#include "play/PlayModel.h"

#include <cstdlib>

#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/StompelChannel.h"
#include "patch/Patch.h"
#include "play/StompelProcessor.h"

namespace
{
    // Arguments are read as the controller's follow-ups write them: leading digits, else 0.
    int numberIn (const juce::String& argument)
    {
        // A leading sign counts too, so "-1" gives -1. An empty argument and "0" both give 0,
        // which callers cannot tell apart. The number must fit an int, as atoi defines no result
        // beyond that.
        return std::atoi (argument.toRawUTF8());
    }
}

//==============================================================================
void PlayModel::processKvCommand (juce::String command, juce::String argument)
{
    const auto n = numberIn (argument);

    if (command == "patchSent")
    {
        handleSentPatch (n);
    }
    else if (command == "patchSentFailed")
    {
        patchBeingSent_ = n;
        handleFailedText ("Patch send failed for: " + argument);

        // A failed patch advances the progress just as a sent one does in handleSentPatch, so
        // failures do not hold the count back.
        if (controller_ != nullptr)
            controller_->incPatchLoadProgress();
    }
    else if (command == "patchNameSent")
    {
        patchBeingSent_ = n;

        // The selection's edit-buffer record is no transfer; a stored patch's name record is the
        // last of its send.
        if (n == PatchSysExNumber::kSelectedPatch)
            startTimer (eUploadAckTimer, kShortMs);
        else
            finishSingleSend();
    }
    else if (command == "patchNameFailed")
    {
        patchBeingSent_ = n;
        handleFailedText ("Patch name send failed: " + argument);

        // The failure text is all the selected patch needs: there is no transfer to finish.
        if (n == PatchSysExNumber::kSelectedPatch)
            return;

        // The last slot's name ends a running upload of the whole list; late, after the upload
        // or a single send has ended, it changes nothing.
        if (const auto state = getTransferState();
            ! finishSingleSend() && n == kWorkingPatchSlot && (state == eUploading || state == eUploadFailed))
            endUpload (true);
    }
    else if (command == "doneSendingPatches")
    {
        endUpload (false);
    }
    else if (command == "cancelPatchDownload" || command == "cancelPatchUpload")
    {
        cancelTransfer();
    }
    else if (command == "downloadedPatch")
    {
        lastPatchNumber_ = n;

        if (context_ != nullptr)
            context_->setAlertProgress (n);
    }
    else if (command == "downloadedPatchName")
    {
        // An arriving name clears the count, so it tells failures in a row: two failures give 2, a
        // name brings it back to 0, the next failure gives 1. "downloadedPatch" alone does not
        // clear it.
        failedPatchRequests_ = 0;
    }
    else if (command == "patchDownloadFailed")
    {
        lastPatchNumber_ = n;
        setAlertMessage ("Checking Patch: " + argument);
        ++failedPatchRequests_;
    }
    else if (command == "doneReceivingPatches")
    {
        handleDownloadDone();
    }
    else if (command == "cancelTransfer")
    {
        // Unlike cancelTransfer(), this branch leaves the channel's queue alone and sends no
        // upload-finished message.
        resetFetchingState();
        startTimer (eCloseAlertTimer, kShortMs);
    }
    else if (command == "stompelHostConnection")
    {
        handleStompelHostConnection (n);
    }
    else if (command == "stompelReceiverConnection")
    {
        handleStompelReceiverConnection (n);
    }
    else if (command == "stompelControllerConnection")
    {
        handleStompelControllerConnection (n);
    }
    else if (command == "serialNumber")
    {
        setStatusMessage ("Initializing.. ");
    }
    else if (command == "refreshPatchesChecksum")
    {
        // Here a changed checksum is saved and the flag cleared; "checkPatchesChecksum" below only
        // raises the flag and leaves the saved checksum as it was.
        if (patchesChecksumHasChanged())
        {
            saveLastChecksum();
            patchesChecksumChanged_ = false;
            setStatusMessage ("Saved Patch checksum: " + juce::String (patchesChecksum_[1].load())
                              + " " + juce::String (patchesChecksum_[0].load()));
        }
    }
    else if (command == "checkPatchesChecksum")
    {
        if (patchesChecksumHasChanged())
        {
            patchesChecksumChanged_ = true;
            addToComLog ("Patch checksum has changed. Starting RequestAllPatchesTimer ");
        }

        // Started whether or not the checksum changed; patchesChecksumChanged_ is what records a
        // difference.
        startTimer (RequestAllPatchesTimer, kRequestAllPatchesMs);
    }
    else if (command == "deletePatch")
    {
        deletePatchByName (argument);
    }
    else if (command == "startFirmwareUpdater")
    {
        startFirmwareUpdater();
    }

    // "idRequestFailed" and anything unknown: nothing to do.
}

void PlayModel::setAlertMessage (const juce::String& text)
{
    if (context_ != nullptr)
        context_->setAlertWindowMessage (text);
}

// The status line gets the text even when there is no context to show an alert.
void PlayModel::handleFailedText (const juce::String& text)
{
    setStatusMessage (text);
    setAlertMessage (text);
}

//==============================================================================
void PlayModel::handleSentPatch (int number)
{
    patchBeingSent_ = number;

    // Null without a library. The null checks that follow let the send still be reported, with an
    // empty name, and still be counted.
    auto* patch = library() != nullptr ? library()->getHardwarePatchAtIndex (number) : nullptr;

    if (patch != nullptr)
        patch->initPropertyValues();

    if (number == PatchSysExNumber::kSelectedPatch)
    {
        setStatusMessage ("Selected patch sent to Controller");
    }
    else
    {
        const auto text = "Sent Patch: " + (patch != nullptr ? patch->getShownName() : juce::String());
        juce::String duration;
        // Filled through the reference argument, so it has to run before the status text is put
        // together.
        getMeasurementDurationString (duration);
        setStatusMessage (text + " - time: " + duration);

        if (context_ != nullptr)
            context_->setAlertProgress (number);

        setAlertMessage (text);

        if (controller_ != nullptr)
            controller_->incPatchLoadProgress();
    }

    // Requested after the selected patch as well as after a stored one.
    sendRefreshRequestForPatchChecksumToEncoder();
}

// Ends an upload in either outcome: progress, state and overlay are always wound up, while the
// checksum request and the two patch broadcasts follow only an upload without errors.
void PlayModel::endUpload (bool withErrors)
{
    setTransferListType (eFavoritesList);

    setStatusMessage (withErrors ? "Upload done with errors." : "Upload done.");

    // The member is emptied before the call, so a second endUpload, or code reached from
    // endPatchLoadProgress, finds no controller and cannot end the progress twice.
    if (auto* controller = std::exchange (controller_, nullptr))
        controller->endPatchLoadProgress();

    resetFetchingState();
    // The alert has its own delay after errors, separate from the short one used on success.
    startTimer (eCloseAlertTimer, withErrors ? kCloseAlertAfterErrorsMs : kShortMs);

    if (! withErrors)
    {
        sendRefreshRequestForPatchChecksumToEncoder();
        currentPatchBroadcaster.sendChangeMessage();
        hardwarePatchesSyncedBroadcaster.sendChangeMessage();
    }

    // An upload that ends with errors has ended too: the busy overlay must not stay up.
    uploadFinishedBroadcaster.sendChangeMessage();
    requestRefreshPass();
}

void PlayModel::cancelTransfer()
{
    // The queue is dropped before the state is reset.
    if (auto* channel = commandChannel_.load())
        channel->abandonQueue();

    // Read before resetFetchingState, because the test below needs the state the transfer was in
    // when it was cancelled.
    const auto state = getTransferState();
    resetFetchingState();

    // A cancelled upload has ended as well: the busy overlay goes with it.
    if (state == eUploading || state == eUploadFailed)
        uploadFinishedBroadcaster.sendChangeMessage();
}

// Finishes a download: compares the working patch with its snapshot, applies the values that
// differ, stores the list with its checksum, then tells listeners and closes the alert. The
// fetching state is reset last, so it stays in force during all of this.
void PlayModel::handleDownloadDone()
{
    setAlertMessage ("Got patches. Checking for changes..");

    auto* working = library() != nullptr ? library()->getHardwarePatchAtIndex (kWorkingPatchSlot) : nullptr;

    if (working != nullptr)
    {
        working->initPropertyValues();
        const auto differs = working->calculateAllSnapShotDiffs();
        currentPatchBroadcaster.sendChangeMessage();

        if (differs)
            setAlertMessage ("Differences found.");

        working->initPropertyValues();

        // Copied first: applying a row must not change the rows still to apply.
        juce::Array<PatchDiffProperty> rows;

        for (const auto* row : working->getSnapshotDiffs().getRows())
            if (row->differs)
                rows.add (*row);

        bool applied = false;

        // The call stands left of the ||, so it runs for each row even after one has succeeded.
        // Results of false, true, false try all three rows and leave applied true.
        for (const auto& row : rows)
            applied = working->setUndoablePropertyFromString (row.key, row.deviceValue, row.soundId) || applied;

        // True when at least one row was taken over, not necessarily all of them.
        working->getSnapshotDiffs().setDeviceValuesApplied (applied);
    }
    else
    {
        currentPatchBroadcaster.sendChangeMessage();
    }

    // The checksum describes the list just fetched: stored with it, never ahead of it, so that a
    // start after a crash meanwhile fetches the patches again.
    if (library() != nullptr)
        library()->saveMasterList (true, lastChecksumValues());
    else
        saveLastChecksum();

    stompelListBroadcaster.sendChangeMessage();

    if (context_ != nullptr)
        context_->closeAlert();

    resetFetchingState();
}

//==============================================================================
// The foot controller's reports on what it connects: the computer, the receiver behind it and
// the guitar's controller behind that.

void PlayModel::handleStompelHostConnection (int status)
{
    auto* channel = commandChannel_.load();

    if (channel != nullptr)
    {
        auto& stompelOutput = channel->getOutput (ePortStompel);

        if (status != 0)
        {
            // The input follows only if the output could be selected; when the port is already
            // current, neither is touched.
            if (channel->getCurrentControlPortIndex() != ePortStompel && channel->selectControlPort (ePortStompel))
                channel->getInputChannel().selectInput (ePortStompel);

            // Sent on each report with a non-zero status, even if the port was current already.
            if (channel->host_ != nullptr)
                channel->host_->handleMidiPortNotification (&stompelOutput, NotificationHost::eMidiOutputOpened);

            if (auto* guitar = guitarStatus_.load())
                guitar->updateConnectionStatus();
        }
        else
        {
            if (channel->getCurrentControlPortIndex() == ePortStompel)
            {
                // The first open port in this order takes over: with only ePortUsb and ePortDuro
                // open, ePortUsb is chosen. If none is open, the current port stays selected.
                for (auto port : { ePortOriginal, ePortZevir, ePortUsb, ePortDuro })
                {
                    if (channel->getOutput (port).isOpen())
                    {
                        channel->selectControlPort (port);
                        break;
                    }
                }
            }

            if (channel->host_ != nullptr)
                channel->host_->handleMidiPortNotification (&stompelOutput, NotificationHost::eMidiOutputClosed);
        }

        channel->setRequestedId (-1);
    }

    // Independent of the channel: the processor hears of the change even when there is none.
    if (auto* stompel = context_ != nullptr ? context_->getStompelProcessor() : nullptr)
    {
        if (status != 0)
            stompel->handleKvChannelDeviceAdded();
        else
            stompel->handleKvChannelDeviceRemoved();
    }
}

void PlayModel::handleStompelReceiverConnection (int status)
{
    auto* guitar = guitarStatus_.load();
    auto* channel = commandChannel_.load();

    if (guitar != nullptr)
    {
        // Connected means 1 or more here, so 0 and negative values clear both flags. The host and
        // controller handlers test for non-zero instead.
        guitar->setDongleInputConnected (status >= 1);
        guitar->setDongleOutputConnected (status >= 1);

        // The version belongs to the connected receiver, so it is dropped with the link.
        if (status < 1 && guitar->rxVersionNumber.isValid())
            guitar->rxVersionNumber.invalidate();
    }

    if (channel != nullptr)
    {
        // A repeated report with the same status causes no update here. The new value is stored
        // first, so it is in place when updateConnectionStatus runs.
        if (status != channel->stompelReceiverStatus_)
        {
            channel->stompelReceiverStatus_ = status;

            if (guitar != nullptr)
                guitar->updateConnectionStatus();
        }

        channel->setRequestedId (-1);
    }

    if (auto* stompel = context_ != nullptr ? context_->getStompelProcessor() : nullptr)
        stompel->statusCountdown_ = 0;
}

void PlayModel::handleStompelControllerConnection (int status)
{
    auto* guitar = guitarStatus_.load();
    auto* channel = commandChannel_.load();

    if (channel != nullptr)
    {
        // The output only: the foot controller's input became current with its host link.
        if (status != 0)
        {
            if (channel->getCurrentControlPortIndex() != ePortStompel)
                channel->selectControlPort (ePortStompel);

            // There is no closing counterpart here; handleStompelHostConnection reports the output
            // as closed when the host link goes.
            if (channel->host_ != nullptr)
                channel->host_->handleMidiPortNotification (&channel->getOutput (ePortStompel), NotificationHost::eMidiOutputOpened);
        }

        // Same pattern as for the receiver: store first, then update, and only on a change.
        if (status != channel->stompelControllerStatus_)
        {
            channel->stompelControllerStatus_ = status;

            if (guitar != nullptr)
                guitar->updateConnectionStatus();
        }

        channel->setRequestedId (-1);
    }

    // A lost controller has its version set to 0, not invalidated as the receiver's is. Version 12
    // becomes 0 and listeners are told; a second report of 0 finds 0 and does nothing.
    if (guitar != nullptr && status == 0 && guitar->txVersionNumber.isValid() && guitar->txVersionNumber.getValue() != 0)
    {
        guitar->txVersionNumber.setFromHardwareValue (0);
        guitar->connectionBroadcaster.sendChangeMessage();
        guitar->updateConnectionStatus();
    }

    // Zeroed on each report, with or without a channel, as in the receiver handler.
    if (auto* stompel = context_ != nullptr ? context_->getStompelProcessor() : nullptr)
        stompel->statusCountdown_ = 0;
}
