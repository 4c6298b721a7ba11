/*
 * Turns deferred events into patch selections and transfer steps. A refresh pass works in a fixed
 * order: it drains the log, then received records, then queued commands, then patch changes, and
 * last looks at the ports and at failed transfers. Patch changes wait in a queue that
 * addPatchToQueue fills and applyQueuedChanges folds into one target. Timers start the slower
 * steps, among them the fetch, the upload and the selection at start-up. The transfer state, its
 * list type and the pending sends are changed under transferLock_.
 */
#include "play/PlayModel.h"

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "device/GuitarStatus.h"
#include "firmware/FirmwareComm.h"
#include "library/KvPatchChangeUndoableAction.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/StompelChannel.h"
#include "patch/Patch.h"
#include "patch/SlottedRefPatchList.h"
#include "play/PatchChangeFold.h"
#include "play/StompelProcessor.h"

namespace
{
    // These two kinds of list exist in several numbered instances, so the type alone does not tell
    // which list is current.
    bool isSetOrLibrary (int listType) noexcept
    {
        return listType == eSetList || listType == eLibraryList;
    }
}

//==============================================================================
void PlayModel::handleAsyncUpdate()
{
    handleTimedRefresh();
}

// Off the message thread the request is ignored, and the work waits for whatever starts the next
// pass. Requests that come before the pass has run merge into one.
void PlayModel::requestRefreshPass()
{
    if (KvThreadCheck::isMessageThread())
        triggerAsyncUpdate();
}

void PlayModel::handleTimedRefresh()
{
    // What other threads logged becomes entries, so that the log does not wait for its next read.
    comLog_.takePending();

    // The exchange reads and clears the count in one step, so a drop counted meanwhile by another
    // thread is reported by the next pass and not lost.
    if (const auto dropped = patchChangesDropped_.exchange (0); dropped > 0)
        addToComLog (juce::String (dropped) + " patch changes dropped: too many came between two refresh passes");

    // Records first: a command that follows a download ("doneReceivingPatches") reads them.
    handleReceivedSysex();
    checkForIncomingKvCommands();

    // A pass entered while processPatchChanges is still at work leaves the queue to that loop,
    // which looks at it again after each batch.
    if (! processingPatchChanges_ && ! patchChangeQueue_.isEmpty())
        processPatchChanges();

    checkPorts();
    // Runs last, so a failure noted earlier in this pass ends the transfer now and not one pass
    // later.
    endLostTransfer();
}

void PlayModel::checkPorts()
{
    // Works as a divider: from a countdown of 3, two passes return here and the third goes on. A
    // countdown of 0 or below turns the check off, as nothing in this method would start it again.
    if (portCheckCountdown_ <= 0 || --portCheckCountdown_ > 0)
        return;

    // Reloaded before the firmware test, so a busy updater puts the check off by a whole round
    // instead of having it tried on the next pass.
    portCheckCountdown_ = kPortCheckPasses;

    auto* firmware = context_ != nullptr ? context_->getFirmwareComm() : nullptr;

    if (firmware != nullptr && firmware->isBusy())
        return;

    if (auto* channel = commandChannel_.load())
        channel->checkForPortChanges();

    if (auto* stompel = context_ != nullptr ? context_->getStompelChannel() : nullptr)
        stompel->checkForPortChanges();
}

// Acts on two marks, failed requests and a needed factory initialisation. Both are cleared before
// the outcome is chosen, so one failure is handled once.
void PlayModel::endLostTransfer()
{
    // The marks stay set during an upload or a pending factory reset, so a later pass can still
    // act on them.
    if (const auto state = getTransferState(); state == eFactoryResetPending || state == eUploading)
        return;

    if (failedPatchRequests_ <= 0 && ! needsFactoryInit_)
        return;

    // Lifts the suspension that fetchPatches set. It is done here because the factory reset branch
    // below does not call resetFetchingState.
    if (auto* guitar = guitarStatus_.load())
        guitar->dawSuspendActiveSense (false);

    failedPatchRequests_ = 0;
    // The old value is kept for the decision below, where the member itself already reads false.
    const auto uninitialised = std::exchange (needsFactoryInit_, false);

    // Requests left over from the failed transfer go before either branch starts, so they cannot
    // mix with what follows.
    if (auto* channel = commandChannel_.load())
        channel->abandonQueue();

    if (context_ != nullptr)
        context_->closeAlert();

    // A request given up while the link was down says nothing about the controller's patches.
    if (uninitialised || (lastPatchNumber_ == kWorkingPatchSlot && fetchKeptItsLink()))
    {
        // Without the explicit mark, this needs a failure with the working patch as the last patch
        // number and a link that held throughout. A failure at another number only clears the
        // fetching state.
        resetHardwarePatchesToFactoryDefaults();
    }
    else
    {
        addToComLog ("lost connection state, so calling resetFetchingState()");
        resetFetchingState();
    }
}

// Brings both directions of transfer to rest, whichever was running. Callers that also want the
// alert closed or the queue emptied do that themselves.
void PlayModel::resetFetchingState()
{
    fetchingPatches_ = false;
    patchFetchIdle_ = true;

    {
        const juce::ScopedLock sl (transferLock_);
        transferState_ = eTransferDone;
        bulkUpload_ = false;
        sendsPending_ = 0;
        // Must follow the three assignments and stay inside the lock, because the flag is worked
        // out from them. Here it comes out false.
        publishUploadRunning();
    }

    if (auto* guitar = guitarStatus_.load())
        guitar->dawSuspendActiveSense (false);
}

// Reads under the lock, since an upload that loses its link resets the type together with the
// transfer state.
PatchListType PlayModel::getTransferListType() const
{
    const juce::ScopedLock sl (transferLock_);
    return transferListType_;
}

void PlayModel::setTransferListType (PatchListType listType)
{
    const juce::ScopedLock sl (transferLock_);
    transferListType_ = listType;
}

//==============================================================================
void PlayModel::processPatchChanges()
{
    processingPatchChanges_ = true;

    // A patch with unsaved changes would wait here for the user-interface handler's answer. None
    // is installed, and nothing else would ever answer: the change goes on, and the selection
    // reverts the patch it leaves.
    while (applyQueuedChanges())
    {
    }

    processingPatchChanges_ = false;
    // One message covers all the batches the loop has applied.
    currentPatchBroadcaster.sendChangeMessage();
}

// Takes the waiting items as one batch and selects only where they lead, so several quick steps
// load one patch and not each patch on the way. A result of true means that more items came in
// meanwhile, and the caller's loop goes round again.
bool PlayModel::applyQueuedChanges()
{
    auto* lib = library();
    auto items = takePatchChanges();

    // Items of an unknown kind are skipped: a queue of nothing else selects nothing.
    items.removeIf ([] (const PatchChangeQueueItem& item) { return item.kind_ < eStepPatch || item.kind_ > eSelectLibrary; });

    // A null library ends the loop at once. With a library, a batch of unknown kinds only still
    // goes round again if newer items have arrived.
    if (items.isEmpty() || lib == nullptr)
        return lib != nullptr && ! patchChangeQueue_.isEmpty();

    measurementStartMs_ = KvClock::nowMs();

    PatchChangeFold::Target start;
    start.listType = lib->getCurrentPatchListType (this);
    start.index = lib->getCurrentPatchIndex (this);

    if (isSetOrLibrary (start.listType))
        if (const auto* data = lib->getClientData (this))
            start.setOrLibrary = data->setOrLibrary_;

    // Gives -1 for a number outside the list, which stays distinct from the 0 of an empty set.
    // With 3 sets, number 2 gives that set's patch count and number 3 gives -1. Any type but a set
    // is looked up in the libraries.
    const auto sizeOf = [lib, type = start.listType] (int n)
    {
        const auto& lists = type == eSetList ? lib->getUserSets() : lib->getLibraries();
        return juce::isPositiveAndBelow (n, lists.size()) ? lists[n]->getNumPatches() : -1;
    };

    auto target = PatchChangeFold::fold (start, items, &lib->getFavoritesList());
    target = PatchChangeFold::crossIntoNeighbour (target, start, sizeOf);

    if (target.setOrLibrary != start.setOrLibrary)
    {
        if (target.listType == eLibraryList)
        {
            lib->setCurrentLibraryAndPatch (target.setOrLibrary, target.index, this, true);
        }
        else if (target.listType == eSetList && juce::isPositiveAndBelow (target.setOrLibrary, lib->getUserSets().size()))
        {
            if (auto* data = lib->getClientData (this))
                data->setOrLibrary_ = target.setOrLibrary;

            // An empty set has nothing to select, so the favorites take its place, or the factory
            // list if they are empty too.
            if (lib->getUserSets()[target.setOrLibrary]->getNumPatches() > 0)
                lib->setListType (eSetList, this);
            else
                lib->setListType (lib->getFavoritesList().getNumPatches() > 0 ? eFavoritesList : eFactoryList, this);

            // Read back and not taken from the target, because the lines above may have settled on
            // the favorites or the factory list.
            const auto type = lib->getCurrentPatchListType (this);
            updateUserSets();
            updateCurrentList();
            updateCurrentPatch (lib->getCurrentPatchIndex (type, this), static_cast<PatchListType> (type));
        }
    }

    // A target in another type of list loads the working patch, whatever index was asked for. If
    // there is no working patch, nothing is selected here.
    if (target.listType != start.listType)
    {
        // The utility works on the working patch only: another list is never made current.
        if (lib->getPatchAtIndex (kWorkingPatchSlot, eStompelList, this) != nullptr)
        {
            lib->setListType (eStompelList, this);
            setCurrentPatch (kWorkingPatchSlot);
        }
    }
    else
    {
        auto index = target.index;

        if (auto* list = lib->getCurrentPatchList (target.listType, this))
        {
            if (const auto* slotted = dynamic_cast<const SlottedRefPatchList*> (list))
            {
                // In a slotted list the index names a slot, which may be empty. The slot then
                // comes from findValidSlot, and if that gives -1 too, the index goes on unchanged.
                if (slotted->indexFromSlot (index) == -1)
                    if (const auto valid = slotted->findValidSlot (index); valid != -1)
                        index = valid;
            }
            else
            {
                // With 8 patches, index 9 becomes 7 and -1 becomes 0. The inner jmax keeps the
                // upper bound at 0 for an empty list, where it would otherwise be -1 and lie below
                // the lower one.
                index = juce::jlimit (0, juce::jmax (0, list->getNumPatches() - 1), index);
            }
        }

        setCurrentPatch (index);
    }

    // Names the patch that is current now, which need not be the one asked for.
    if (auto* current = currentPatch_.load())
    {
        juce::String duration;
        getMeasurementDurationString (duration);
        setStatusMessage ("Loaded " + current->getShownName() + " in " + duration + " MM:SS");
    }

    return ! patchChangeQueue_.isEmpty();
}

// Only queues the selection, after recording it for undo if asked. The current patch and list stay
// as they are until a refresh pass takes the queue.
void PlayModel::addPatchToQueue (int index, PatchListType listType, bool undoable)
{
    auto* lib = library();
    const auto code = PatchChangeFold::codeForListType (listType);

    // The index is carried over by patch name, because the same position in the two lists need not
    // hold the same patch.
    if (listType == eFactoryHardwareList && lib != nullptr)
        index = lib->getFactoryList().getIndexForPatch (lib->getFactoryHardwareList().getPatchName (index));

    if (undoable && lib != nullptr)
    {
        auto& history = lib->getUndoManager();

        if (auto* next = lib->getPatchAtIndex (index, listType, this))
        {
            auto* current = currentPatch_.load();
            // Going from "Lead" to "Pad" names the transaction "Pad from Lead"; with no current
            // patch it is "Pad from empty".
            history.beginNewTransaction (next->getShownName() + " from " + (current != nullptr ? current->getShownName() : juce::String ("empty")));
        }

        // Recorded only: the items below make the change.
        const auto oldType = static_cast<PatchListType> (lib->getCurrentPatchListType (this));
        // The undo manager calls the action's perform at once, so the flag is up for just that
        // call. It has to be down again before a redo runs the same action.
        lib->recordingPatchChange_ = true;
        // The undo manager takes ownership of the action. The old index and type are read now,
        // while they still describe the patch being left.
        history.perform (new KvPatchChangeUndoableAction (index, listType, lib->getCurrentPatchIndex (this), oldType, *this));
        lib->recordingPatchChange_ = false;
    }

    // The list and the patch in it go in together: half of them would select in the wrong list.
    const PatchChangeQueueItem patch { eSelectPatchIndex, 0, index };

    // With a code of 0 the index goes in alone, and counts in whichever list is current when the
    // batch is applied.
    if (code != 0)
        addPatchChanges ({ { eSelectListType, code, 0 }, patch });
    else
        addPatchChange (patch);
}

//==============================================================================
void PlayModel::timerCallback (int timerId)
{
    // A timer repeats until it is stopped, so the one-shot cases stop theirs before they do their
    // work. Cases that wait for a condition stop it only once that holds.
    switch (timerId)
    {
        case eCacheFillTimer:
            stopTimer (timerId);

            // The cache is filled ahead only for a set list and a size of at least 2; the change
            // message goes out in either case.
            if (library() != nullptr && library()->getCurrentPatchListType (this) == eSetList && cacheSize_ >= 2)
                updateCache (cacheSize_);

            currentPatchBroadcaster.sendChangeMessage();
            stopTimer (timerId);
            break;

        case eSelectPatchTimer:
            stopTimer (timerId);
            // The number is read when the timer fires, so its latest value is loaded and not the
            // one that started the timer.
            setCurrentPatch (patchNum_.getValue());
            // Ends the timer even if the selection has started it again.
            stopTimer (timerId);
            break;

        case eUploadTimer:
            sendHardwarePatches();
            break;

        case eExtendedNameInitTimer:
            startTimer (eVersionPollTimer, kShortMs);
            break;

        case ePolyChangedTimer:
            stopTimer (timerId);

            if (auto* current = currentPatch_.load())
            {
                if (auto* guitar = guitarStatus_.load())
                    guitar->polyForPatch = current->polyForPatch.getValue();

                // The position in the cache is also the slot for the mixer and the synths. A
                // current patch outside the cache gives a negative position and is skipped.
                if (const auto slot = patchCache_.indexOf (current); slot >= 0)
                {
                    loadSplitsIntoMixer (current, slot);
                    loadSplitsIntoSynths (current, slot);
                }
            }
            break;

        case eBendRangeChangedTimer:
            stopTimer (timerId);

            if (auto* current = currentPatch_.load())
                if (auto* guitar = guitarStatus_.load())
                    guitar->bendRangeForPatch = current->bendRangeForPatch.getValue();
            break;

        case eRequestSelectedPatchTimer:
            stopTimer (timerId);
            requestPatch (PatchSysExNumber::kSelectedName, nullptr, {}, {}, {}, {});
            break;

        case eCloseAlertTimer:
            stopTimer (timerId);

            if (context_ != nullptr)
                context_->closeAlert();
            break;

        case eNextUploadStepTimerId:
            addToComLog ("PlayModel::timerCallback(eNextUploadStepTimerId) next step of upload");
            stopTimer (timerId);
            break;

        case eUploadAckTimer:
            stopTimer (timerId);
            handleUploadAckMsg();
            break;

        case eStompelNameTimer:
            sendPatchNameToStompel();
            break;

        case eVersionPollTimer:
            if (auto* guitar = guitarStatus_.load())
            {
                // A version of 0 counts as unknown, just like an invalid one. With versions 226
                // and 0 the polling goes on, as it does without a guitar status.
                const auto known = [] (const ZIntWithValid& version) { return version.isValid() && version.getValue() > 0; };

                if (known (guitar->txVersionNumber) && known (guitar->rxVersionNumber))
                    stopTimer (timerId);
            }
            break;

        case RequestAllPatchesTimer:
        {
            const auto state = getTransferState();

            // The timer keeps firing until the link is ready and no transfer is running, and is
            // then stopped before the one fetch.
            if (context_ != nullptr && context_->receiverAndControllerBothValidAndReady()
                && state != eFactoryResetPending && state != eUploading && ! fetchingPatches_)
            {
                stopTimer (timerId);
                fetchPatches();
            }
            break;
        }

        case eSelectCurrentPatchTimer:
            stopTimer (timerId);
            selectAtStartUp();

            // The start-up's changes of the settings are all made: they may be written.
            startUpSaveHold_.release();
            break;

        // These have no work here. Stopping them keeps an id without a case of its own from firing
        // for ever.
        case eNoPatchResponseTimer:
        case eChecksumFailedTimer:
        case eStopOnlyTimer6:
        case eStopOnlyTimer12:
        default:
            stopTimer (timerId);
            break;
    }
}

void PlayModel::selectAtStartUp()
{
    auto* lib = library();

    if (lib == nullptr)
        return;

    const auto* list = lib->getCurrentPatchList (lib->getCurrentPatchListType (this), this);

    // The current list can be missing or empty at start-up. The favorites then take over, or the
    // factory list if they are empty.
    if (list == nullptr || list->getNumPatches() == 0)
        lib->setListType (lib->getFavoritesList().getNumPatches() > 0 ? eFavoritesList : eFactoryList, this);

    // Type and index are read afresh, as the list may just have been switched.
    updateCurrentPatch (lib->getCurrentPatchIndex (this), static_cast<PatchListType> (lib->getCurrentPatchListType (this)));
}

void PlayModel::handleUploadAckMsg()
{
    requestRefreshPass();
    // Starting a running timer sets it back to the full delay, so acknowledgements close together
    // lead to one name, sent after the last of them.
    startTimer (eStompelNameTimer, kStompelNameAfterUploadMs);
}

void PlayModel::sendPatchNameToStompel()
{
    // Needed here because the timer's case does not stop it, and a direct call also cancels a name
    // that is still due.
    stopTimer (eStompelNameTimer);

    auto* guitar = guitarStatus_.load();
    auto* current = currentPatch_.load();
    auto* stompel = context_ != nullptr ? context_->getStompelProcessor() : nullptr;

    if (guitar != nullptr && guitar->isActiveInstance() && current != nullptr && stompel != nullptr)
        stompel->sendStompelDisplayText (current->getShownName());
}

//==============================================================================
void PlayModel::sendHardwarePatches()
{
    addToComLog ("PlayModel::timerCallback(eUploadTimer) started upload");
    stopTimer (eUploadTimer);

    const auto listType = getTransferListType();
    auto* list = library() != nullptr ? library()->getCurrentPatchList (listType, this) : nullptr;

    // Returns before any state is set or alert shown, so a missing list leaves nothing to undo.
    if (list == nullptr)
        return;

    // A selection still due would otherwise fire in the middle of the upload.
    stopTimer (eSelectPatchTimer);
    uploadStartedBroadcaster.sendChangeMessage();

    const auto count = list->getNumPatches();

    // The alert reaches the user interface: shown before the transfer lock is taken.
    if (context_ != nullptr)
        context_->showAlertWithProgress ("Stand by..", "Sending Hardware Patches to Controller...", "Cancel",
                                         "cancelPatchUpload", juce::Colours::green, count);

    auto* channel = commandChannel_.load();
    bool anyQueued = false;

    {
        // Held over the whole loop, so code that counts sends off under this lock waits until the
        // count is complete. The lock is re-entrant, which lets the calls in the loop take it
        // again on this thread.
        const juce::ScopedLock sl (transferLock_);
        transferState_ = eUploading;
        bulkUpload_ = true;
        sendsPending_ = 0;
        publishUploadRunning();
        measurementStartMs_ = KvClock::nowMs();

        // Nothing leaves until the whole upload is queued, so no acknowledgement can arrive for a
        // half-built one.
        if (channel != nullptr)
            channel->holdSending (true);

        for (int k = 0; k < count; ++k)
        {
            const juce::String number (k);
            // The last patch carries the command that ends the upload. With 3 patches, 0 and 1
            // report "patchSent" and 2 reports "doneSendingPatches"; a single patch reports only
            // the latter.
            sendListPatch (listType, k, this, k == count - 1 ? "doneSendingPatches" : "patchSent", number,
                           "patchSentFailed", number);
        }

        if (channel != nullptr)
            channel->holdSending (false);

        // Read while still locked, as the count may fall as soon as the lock is free.
        anyQueued = sendsPending_ > 0;
    }

    // Nothing queued means no acknowledgement and no failure: nothing else would ever end it.
    if (! anyQueued)
    {
        if (controllerLinked())
            endUpload (true);
        else
            endUploadWithoutLink();

        return;
    }

    // The watch begins only when something is queued that a lost link could leave unfinished.
    transferLinkWatch_.watch (guitarStatus_.load());
}
