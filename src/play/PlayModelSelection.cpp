/*
 * Makes a patch current, records that choice, and saves or lets go of patches.
 * loadPatchInCurrentList does the main work: it resolves an index to a name and the name to a
 * patch in the master list, releases the old patch, stores the choice, finds a cache slot and then
 * moves listeners and broadcasts to the new patch. Deleting a patch uses the same release step.
 * Patches are referred to by raw pointers into the library, so a patch must be released and leave
 * the cache before it goes away.
 */
#include "play/PlayModel.h"

#include "audio/HardwareSynthPlugin.h"
#include "audio/PatchSwitcher.h"
#include "audio/PluginSlotInterface.h"
#include "base/KvClock.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"

namespace
{
    constexpr int kFinalVolumeController = 80;
    constexpr int kCacheFillMs = 3000;
    constexpr int kSelectRetryMs = 250;
    constexpr int kStompelNameMs = 10;
    constexpr int kInitModeParameter = 4;
}

//==============================================================================
void PlayModel::setCurrentPatch (int index)
{
    midiPlayer_.stopMidi();

    // Reported under the index the selection settled on: a refused one leaves the current patch as
    // it was, so no patch stays bound to the controller while none is current.
    const auto settled = loadPatchInCurrentList (index);
    auto* patch = settled >= 0 ? currentPatch_.load() : nullptr;

    if (patch != nullptr)
        setStatusMessage ("Loading Patch " + juce::String (settled) + ": " + patch->getShownName() + "..done");
    else
        setStatusMessage ("Loading Patch " + juce::String (index) + ": failed");

    startTimer (eStompelNameTimer, kStompelNameMs);
}

// Returns the index the selection settled on, which may differ from the one asked for, or -1.
// Until the patch is found nothing of the current selection is altered, so -1 leaves the old patch
// in place.
int PlayModel::loadPatchInCurrentList (int index)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* lib = library();

    if (lib == nullptr)
        return -1;

    const auto listType = lib->getCurrentPatchListType (this);
    auto* list = lib->getCurrentPatchList (listType, this);

    if (list == nullptr)
        return -1;

    juce::String name;

    if (auto* slotted = dynamic_cast<SlottedRefPatchList*> (list))
    {
        // An empty slot is replaced by one that findValidSlot offers: if 7 is empty and it answers
        // 9, slot 9 is selected and returned.
        if (slotted->indexFromSlot (index) == -1)
            if (const auto valid = slotted->findValidSlot (index); valid != -1)
                index = valid;

        name = slotted->getSlotName (index);
    }
    else
    {
        name = list->getPatchName (index);
    }

    // Without a name the first factory patch is used, while the index stays as it is.
    if (name.isEmpty())
        name = lib->getFactoryList().getPatchName (0);

    auto* patch = name.isNotEmpty() ? lib->getMasterPatches().findPatch (name) : nullptr;

    if (patch == nullptr)
        return -1;

    // Sent synchronously, so listeners run while currentPatch_ still points at the old patch.
    beforePatchChangeBroadcaster.sendSynchronousChangeMessage();

    // Choosing the same patch again, case ignored, keeps its unsaved edits. A frozen binding
    // forces the release even then.
    if (auto* previous = currentPatch_.load();
        previous != nullptr && (! previous->getName().equalsIgnoreCase (name) || previous->isBindingFrozen()))
    {
        releaseCurrentPatch (*previous);

        // Unsaved edits are discarded on leaving. The cache slot has to be looked up and its
        // plugins unloaded before the patch is removed from the cache, since the slot could not be
        // found afterwards.
        if (previous->hasAnyUnsavedChanges())
        {
            if (const auto slot = cacheSlotOf (previous); slot >= 0)
            {
                unloadPlugins (slot);
                removeFromCache (previous);
            }

            previous->restoreState();
        }
    }

    currentPatch_ = patch;
    setStatusMessage ("Loading Patch " + juce::String (index) + ": " + patch->getShownName() + "..");

    recordSelection (listType, index, patch->getName());

    patch->setChangeBroadcaster (&currentPatchBroadcaster);
    patchNum_.setLocal (index);

    auto slot = cacheSlotOf (patch);

    // A patch that is not cached yet gets one attempt now, and the slot is then looked up again.
    if (slot < 0)
    {
        updateCache (1);
        slot = cacheSlotOf (patch);
    }

    // Still without a slot, the selection already stands, so the index is returned and a timer is
    // started. The plugin switch, the list broadcasts and the parameter listeners below are not
    // reached in this call.
    if (slot < 0)
    {
        startTimer (eSelectPatchTimer, kSelectRetryMs);

        // Loops over a copy, so a client may add or remove itself during the callback.
        for (auto* client : juce::Array<IPlayModelUpdates*> (patchClients_))
            client->patchUpdate();

        return index;
    }

    if (patchSwitcher_ != nullptr)
        patchSwitcher_->requestedSlot_ = slot;

    startTimer (eCacheFillTimer, kCacheFillMs);

    switch (listType)
    {
        case eFactoryList:      factoryListBroadcaster.sendChangeMessage(); break;
        case eMasterList:       masterListBroadcaster.sendChangeMessage(); break;
        case eFavoritesList:    favoriteListBroadcaster.sendChangeMessage(); break;
        case eStompelList:      stompelListBroadcaster.sendChangeMessage(); break;
        default:                break;
    }

    for (auto* client : juce::Array<IPlayModelUpdates*> (patchClients_))
        client->patchUpdate();

    currentPatchBroadcaster.sendChangeMessage();

    patch->setActive (commandChannel_.load());

    // Only the library's current client sends its patch to the controller, under the number for
    // the selected patch and not a slot number.
    if (lib->isActive() && lib->getCurrentClient() == this)
        sendPatch (PatchSysExNumber::kSelectedPatch, *patch, nullptr, {}, {}, {}, {});

    listenTo (polyForPatch_, patch->getParameter ("polyForPatch"));
    listenTo (bendRangeForPatch_, patch->getParameter ("bendRangeForPatch"));

    if (auto* status = guitarStatus_.load())
    {
        status->polyForPatch = patch->polyForPatch.getValue();
        status->bendRangeForPatch = patch->bendRangeForPatch.getValue();
    }

    listenTo (patchTempo_, patch->getParameter ("patchTempo"));
    listenTo (patchTempoEnabled_, patch->getParameter ("patchTempoEnabled"));

    // Read after listenTo above, so the value comes from the new patch.
    if (auto* enabled = patchTempoEnabled_.load(); enabled != nullptr && footSwitchChannel_ != nullptr)
        footSwitchChannel_->tapEnabled_ = enabled->getValue() != 0;

    patchTempoBroadcaster.sendChangeMessage();

    if (auto* patchSlot = patchSlotAt (slot))
    {
        for (const auto sound : { eHoldSound, eSound1, eSound2, eSound3, eSound4 })
        {
            auto* host = hostOf (*patchSlot, sound);

            // Hosts holding another kind of processor fail the cast and are skipped.
            if (auto* synth = host != nullptr ? dynamic_cast<HardwareSynthPlugin*> (host->getAudioProcessor()) : nullptr)
                synth->sendParameters (*patch->getSound (sound));
        }
    }

    if (footSwitchChannel_ != nullptr)
        listenTo (finalVolumeCc_, &footSwitchChannel_->ccModel_.values_[kFinalVolumeController]);

    startTimer (eStompelNameTimer, kStompelNameMs);
    return index;
}

// Undoes the bindings made by loadPatchInCurrentList. currentPatch_ itself is left alone, so the
// caller has to replace or clear it.
void PlayModel::releaseCurrentPatch (Patch& patch)
{
    patch.setChangeBroadcaster (nullptr);

    // The host-state mark has done its work once the patch is replaced; kept, it would keep the
    // patch bound (or unbound) for good and make every later selection revert it.
    patch.setBindingFrozen (false);
    patch.setActive (nullptr);

    for (auto* slot : { &polyForPatch_, &bendRangeForPatch_, &patchTempo_, &patchTempoEnabled_ })
        listenTo (*slot, nullptr);
}

// Stores the choice twice: in this client's own data, if it has any, and in the library and user
// settings as the last selection. The library must exist, as it is used without a test.
void PlayModel::recordSelection (int listType, int index, const juce::String& name)
{
    auto* lib = library();
    auto* data = lib->getClientData (this);

    if (data != nullptr)
    {
        // Counted before the fields change, because the count may depend on them. If it goes from
        // 2 to 1, for instance, the clients are told again which of them is active.
        const auto usersBefore = lib->numClientsUsingMyPatch (this);
        data->listType_ = listType;
        data->patchName_ = name;

        switch (listType)
        {
            case eFactoryList:          data->factoryIndex_ = index; break;
            case eMasterList:           data->masterIndex_ = index; break;
            case eFavoritesList:        data->favoriteIndex_ = index; break;
            case eSetList:
            case eLibraryList:          data->setIndex_ = index; break;
            case eFavoriteHardwareList: data->favoriteHardwareIndex_ = index; break;
            case eStompelList:          data->stompelIndex_ = index; break;
            default:                    break;
        }

        if (lib->numClientsUsingMyPatch (this) != usersBefore)
            lib->forEachClient ([lib] (IPatchPersistenceClient& client) { client.activeUpdate (&client == lib->getCurrentClient()); });
    }

    lib->currentListType_ = listType;
    auto* settings = PatchPersistence::userSettings();

    const auto remember = [settings] (const char* key, int value)
    {
        if (settings != nullptr)
            settings->setValue (key, value);
    };

    switch (listType)
    {
        case eFactoryList:          lib->lastFactory_ = index; remember ("LastSelectedFactory", index); break;
        case eMasterList:           lib->lastMaster_ = index; remember ("LastSelectedMaster", index); break;
        case eFavoritesList:        lib->lastFavorite_ = index; remember ("LastSelectedFavorite", index); break;
        case eFavoriteHardwareList: lib->lastFavoriteHardware_ = index; remember ("LastSelectedFavoriteHardware", index); break;
        case eStompelList:          lib->lastStompel_ = index; remember ("LastSelectedStompel", index); break;
        case eSetList:
        case eLibraryList:
            lib->lastSetIndex_ = index;
            // Without client data the set chosen last stays in force.
            lib->currentSet_ = data != nullptr ? data->setOrLibrary_ : lib->currentSet_;
            remember ("LastSelectedSet", lib->currentSet_);
            remember ("LastSelectedSetIndex", index);
            break;
        default:
            break;
    }

    remember ("LastSelectedList", listType);
    PatchPersistence::saveSettings();
}

//==============================================================================
void PlayModel::updateCurrentPatch (int, PatchListType)
{
    midiPlayer_.stopMidi();
    auto* lib = library();

    if (lib == nullptr || lib->getPatchAtIndex (kWorkingPatchSlot, eStompelList, this) == nullptr)
        return;

    // The list type has to be set first, since the selection looks up its index in whichever list
    // is current.
    lib->setListType (eStompelList, this);
    setCurrentPatch (kWorkingPatchSlot);
}

void PlayModel::deletePatchNotification (const juce::String& name)
{
    // The library deletes the patch after telling its clients: nothing may keep pointing at it.
    // Names are looked up exactly, so a patch named alike in another case stays cached.
    auto* doomed = library() != nullptr ? library()->getMasterPatches().findPatch (name) : nullptr;

    // The name is compared as well, because the current patch may be a separate object from the
    // library's entry.
    if (auto* current = currentPatch_.load(); current != nullptr && (current == doomed || current->getName() == name))
    {
        releaseCurrentPatch (*current);
        currentPatch_ = nullptr;
        removeFromCache (current);
    }

    removeFromCache (doomed);
}

//==============================================================================
void PlayModel::saveCurrentPatch()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* patch = currentPatch_.load();

    if (patch == nullptr)
        return;

    auto* lib = library();
    patch->setModTime (KvClock::nowMs());

    // The unsaved mark is cleared only if the master list knows the name. If its entry is a
    // separate object, the edits are copied into it first.
    if (auto* stored = patch->getName().isNotEmpty() && lib != nullptr ? lib->getMasterPatches().findPatch (patch->getName()) : nullptr)
    {
        if (stored != patch)
        {
            stored->setLoading (true);
            *stored = *patch;
            stored->setLoading (false);
        }

        patch->clearUnsavedChanges();
        patch->setSelectedSound (-1);
        patch->createXml (true, false);
    }

    if (lib != nullptr)
    {
        lib->saveMasterList (true);
        lib->forEachClient ([patch] (IPatchPersistenceClient& client) { client.updatePatch (patch); });
    }

    const juce::String slot (patch->getSlotNumber());
    // Has an effect only while this client shows eStompelList; sendListPatch returns at once for
    // other lists.
    sendListPatch (static_cast<PatchListType> (currentListTypeOfClient()), patch->getSlotNumber(), this,
                   "patchSent", slot, "patchSentFailed", slot);
}

void PlayModel::cleanupBeforeQuit()
{
    addToComLog ("setting INIT_MODE to simple in cleanupBeforeQuit()");

    if (auto* channel = commandChannel_.load())
    {
        channel->sendHiLoMessage (kInitModeParameter, 0, nullptr, {}, {}, 0);
        // Flushed because the message above is only queued, and the program is about to quit.
        channel->flushQueue();
    }
}

int PlayModel::currentListTypeOfClient() const
{
    auto* lib = library();
    // The cast is needed because the library takes a non-const client pointer. Without a library
    // the answer is eFactoryList, which sendListPatch ignores.
    return lib != nullptr ? lib->getCurrentPatchListType (const_cast<PlayModel*> (this)) : eFactoryList;
}
