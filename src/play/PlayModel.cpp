/*
 * Sets up and tears down the play model, presents the patch selection as the value "patchNum", and
 * feeds the change queue and the communication log. Reads of that value go to the patch library
 * under this client's own list, whereas writes are only queued and wait for a refresh pass.
 * Library notices are passed on as broadcasts, which carry no data, so listeners have to fetch the
 * new state themselves. The current patch, the cache and the switcher's slots are tied together by
 * pointer and index when a mixer is looked up.
 */
#include "play/PlayModel.h"

#include "audio/PatchMixer.h"
#include "audio/PatchSwitcher.h"
#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "link/StompelChannel.h"
#include "patch/Patch.h"
#include "patch/SlottedRefPatchList.h"
#include "play/AppInfoReport.h"

void PlayModel::Controller::endPatchLoadProgress()
{
    // Loaded once, so that the null test and the call use the same pointer even if another thread
    // replaces it in between.
    auto* model = playModel_.load();

    if (auto* context = model != nullptr ? model->getContext() : nullptr)
        context->closeAlert();
}

//==============================================================================
PlayModel::PlayModel (KvContext* context)
    : context_ (context),
      clipboard_ (&getSystemClipboard())
{
    patchNum_.setRange (0, 127);

    for (auto& half : patchesChecksum_)
        half = 0;

    patchPersistence_ = PatchPersistence::getInstance();
    patchPersistence_->addClient (this);
}

PlayModel::~PlayModel()
{
    // Covers the timers by their id range, so the ids must stay contiguous; one added after
    // eSelectCurrentPatchTimer is not stopped here unless this bound moves with it.
    for (int id = eCacheFillTimer; id <= eSelectCurrentPatchTimer; ++id)
        stopTimer (id);

    // Pending work and value listeners go first, since their callbacks would use the members
    // cleared below.
    cancelPendingUpdate();
    stopListeningToAll();
    patchClients_.clear();
    commandChannel_ = nullptr;
    footSwitchChannel_ = nullptr;

    // A test may have replaced the library meanwhile; only the one registered with is told.
    if (patchPersistence_ != nullptr && PatchPersistence::getInstanceWithoutCreating() == patchPersistence_)
        patchPersistence_->removeClient (this);

    patchPersistence_ = nullptr;
}

PatchPersistence* PlayModel::library() const
{
    return patchPersistence_;
}

void PlayModel::setStatusMessage (const juce::String& text)
{
    if (context_ != nullptr)
        context_->setStatusMessage (text);
}

//==============================================================================
ZIntWithValid* PlayModel::getParameter (const juce::String& name)
{
    return name.equalsIgnoreCase ("patchNum") ? &patchNum_ : nullptr;
}

ZIntWithValid* PlayModel::getArrayParameter (const juce::String&, int)
{
    return nullptr;
}

int PlayModel::getMinValue (const ZIntWithValid*)
{
    return 0;
}

int PlayModel::getMaxValue (const ZIntWithValid* value)
{
    if (value != &patchNum_ || library() == nullptr)
        return 0;

    const auto* list = library()->getCurrentPatchList (library()->getCurrentPatchListType (this), this);
    // The highest index, not the count: 100 patches give 99. An empty list gives 0 rather than -1,
    // so the range never turns negative.
    return list != nullptr ? juce::jmax (0, list->getNumPatches() - 1) : 0;
}

int PlayModel::getCurrentValue (const ZIntWithValid* value)
{
    if (value != &patchNum_ || library() == nullptr
        || library()->getCurrentPatchList (library()->getCurrentPatchListType (this), this) == nullptr)
        return 0;

    return library()->getCurrentPatchIndex (this);
}

void PlayModel::setCurrentValue (const ZIntWithValid* value, int newValue)
{
    // Applied by the message-thread pump, whichever thread asks.
    if (value == &patchNum_)
        addPatchChange ({ eSelectPatchIndex, 0, newValue });
}

bool PlayModel::isValid (const ZIntWithValid* value)
{
    if (value != &patchNum_ || library() == nullptr)
        return false;

    const auto* list = library()->getCurrentPatchList (library()->getCurrentPatchListType (this), this);

    if (list == nullptr)
        return false;

    // Stricter than the range above: in an empty list the current value may read 0, yet no index
    // is valid. A negative index, meaning no selection, fails as well.
    return juce::isPositiveAndBelow (library()->getCurrentPatchIndex (this), list->getNumPatches());
}

juce::String PlayModel::getFormatedValue (const ZIntWithValid* value) const
{
    if (value != &patchNum_ || library() == nullptr)
        return {};

    // The library identifies a client by a non-const pointer, which this const method has to
    // supply; the lookups serve only to read the name.
    auto* self = const_cast<PlayModel*> (this);
    const auto* list = library()->getCurrentPatchList (library()->getCurrentPatchListType (self), self);

    if (list == nullptr)
        return {};

    const auto index = value->getValue();

    if (const auto* slotted = dynamic_cast<const SlottedRefPatchList*> (list))
        return slotted->getSlotName (index);

    return list->getPatchName (index);
}

//==============================================================================
void PlayModel::activeUpdate (bool)
{
    activeClientBroadcaster.sendChangeMessage();

    // Walks a copy of the list, so a client may add or remove entries from its callback without
    // upsetting the loop. One removed meanwhile is still called in this round and must therefore
    // still exist.
    for (auto* client : juce::Array<IPlayModelUpdates*> (patchClients_))
        client->activePatchClientUpdate();
}

void PlayModel::addUserSets (const juce::String&)       { userSetsBroadcaster.sendChangeMessage(); }
void PlayModel::deleteUserSets (const juce::String&)    { userSetsBroadcaster.sendChangeMessage(); }
void PlayModel::updateUserSets()                        { userSetsBroadcaster.sendChangeMessage(); }
void PlayModel::updateCurrentList()                     { currentListBroadcaster.sendChangeMessage(); }
void PlayModel::updateMasterList()                      { masterListBroadcaster.sendChangeMessage(); }
void PlayModel::updateFavoriteList()                    { favoriteListBroadcaster.sendChangeMessage(); }
void PlayModel::updateStompelList()                     { stompelListBroadcaster.sendChangeMessage(); }

bool PlayModel::holdsPatch (const Patch& patch) const
{
    // The cache's patches have their plug-ins loaded in the mixer's slots.
    return currentPatch_.load() == &patch || patchCache_.contains (const_cast<Patch*> (&patch));
}

// The patch is not examined: these four broadcasts go out whichever patch changed, unlike
// sendUpdatesForPatch, which picks the lists by the patch's references.
void PlayModel::updatePatch (Patch*)
{
    currentPatchBroadcaster.sendChangeMessage();
    masterListBroadcaster.sendChangeMessage();
    favoriteListBroadcaster.sendChangeMessage();
    stompelListBroadcaster.sendChangeMessage();
}


//==============================================================================
void PlayModel::queuePatchChange (const PatchChangeQueueItem& item)
{
    // A change that finds the queue full is not retried, and the caller is not told; the counter
    // is its only trace. It is atomic because several threads may append at once.
    if (! patchChangeQueue_.push (item))
        ++patchChangesDropped_;
}

void PlayModel::addPatchChange (const PatchChangeQueueItem& item)
{
    // Queued before the pass is requested, so that the pass finds the change waiting.
    queuePatchChange (item);
    requestRefreshPass();
}

void PlayModel::addPatchChanges (std::initializer_list<PatchChangeQueueItem> items)
{
    // Since the queue takes all items or none, a refusal counts every one of them: a list and a
    // patch that do not fit add two. The pass is requested even then, as it is what reports the
    // loss.
    if (! patchChangeQueue_.pushAll (items.begin(), items.size()))
        patchChangesDropped_ += static_cast<int> (items.size());

    requestRefreshPass();
}

juce::Array<PatchChangeQueueItem> PlayModel::takePatchChanges()
{
    juce::Array<PatchChangeQueueItem> taken;

    // Pops until the queue reads empty, so changes that other threads append during the loop can
    // still join this batch.
    for (PatchChangeQueueItem item; patchChangeQueue_.pop (item);)
        taken.add (item);

    return taken;
}

void PlayModel::getMeasurementDurationString (juce::String& text) const
{
    // A clock set back during a measurement reads as no time at all.
    const auto elapsed = juce::jmax (juce::int64 (0), KvClock::nowMs() - measurementStartMs_);
    // 125000 ms gives 5 seconds and 2 minutes, written "2:05" with the seconds padded. Minutes
    // wrap at sixty and hours are not shown.
    const auto seconds = (elapsed / 1000) % 60;
    const auto minutes = (elapsed / 60000) % 60;
    text = juce::String (minutes) + ":" + juce::String (seconds).paddedLeft ('0', 2);
}

TransferState PlayModel::getTransferState() const
{
    const juce::ScopedLock sl (transferLock_);
    return transferState_;
}

void PlayModel::setTransferState (TransferState state)
{
    const juce::ScopedLock sl (transferLock_);
    transferState_ = state;
    // Must happen while the lock is still held, so that the flag read without the lock is
    // published in the same order as the states it is derived from.
    publishUploadRunning();
}

//==============================================================================
PatchMixer* PlayModel::getCurrentPatchMixer() const
{
    auto* current = currentPatch_.load();

    if (current == nullptr || patchSwitcher_ == nullptr)
        return nullptr;

    // Cache and switcher run in parallel: entry n of patchCache_ belongs to slot n of patchSlots_,
    // so reordering one without the other would return another patch's mixer.
    const auto entry = patchCache_.indexOf (current);
    auto* slot = entry >= 0 ? patchSwitcher_->patchSlots_[entry] : nullptr;
    return slot != nullptr ? slot->mixer : nullptr;
}

void PlayModel::captureMixerState()
{
    auto* mixer = getCurrentPatchMixer();

    if (mixer == nullptr)
        return;

    juce::MemoryBlock state;
    mixer->getStateInformation (state);

    // Cannot be null here: a mixer was found for the current patch, and only this thread replaces
    // that patch.
    auto* current = currentPatch_.load();

    if (current->setMixerState (&state))
        sendUpdatesForPatch (current);
}

void PlayModel::sendUpdatesForPatch (Patch* patch)
{
    if (patch == nullptr)
        return;

    // The references are list names, matched literally below; if a list's name changes, its
    // broadcaster stays silent until the text here follows. The master list and the current patch
    // are told regardless.
    const auto& lists = patch->getReferences();

    if (lists.contains ("Factory List"))
        factoryListBroadcaster.sendChangeMessage();

    if (lists.contains ("Favorites List"))
        favoriteListBroadcaster.sendChangeMessage();

    if (lists.contains ("Stompel Patches"))
        stompelListBroadcaster.sendChangeMessage();

    masterListBroadcaster.sendChangeMessage();
    currentPatchBroadcaster.sendChangeMessage();
}

//==============================================================================
void PlayModel::addToComLog (const juce::String& text)
{
    if (! comLogEnabled_)
        return;

    // Another thread, the block-processing thread above all, must not allocate: its lines wait in
    // the log's ring for the message thread.
    if (KvThreadCheck::isMessageThread())
        comLog_.add (text, comLogTimestamps_);
    else
        comLog_.addDeferred (text, comLogTimestamps_);
}

void PlayModel::addMidiToComLog (juce::MidiMessage* message, const juce::String& prefix)
{
    if (message != nullptr)
        addMidiToComLog (MidiBytes (*message), prefix);
}

void PlayModel::addMidiToComLog (MidiBytes message, const juce::String& prefix)
{
    if (! comLogEnabled_)
        return;

    // Elsewhere the raw bytes are handed over and turned into text later, because building the
    // string here would allocate.
    if (KvThreadCheck::isMessageThread())
        comLog_.add (CommunicationLog::midiText (message, prefix), comLogTimestamps_);
    else
        comLog_.addMidiDeferred (message, prefix, comLogTimestamps_);
}

void PlayModel::addKvMessageToComLog (KvMessage* message, const juce::String& prefix)
{
    if (message == nullptr)
        return;

    // The description is built on the message thread even while the log is off; elsewhere it
    // would only be an allocation to drop.
    if (! comLogEnabled_ && ! KvThreadCheck::isMessageThread())
        return;

    // addToComLog tests the switch again, so a text built on the message thread while the log is
    // off is dropped there.
    addToComLog (CommunicationLog::kvMessageText (*message, prefix));
}

void PlayModel::enableComLog (bool on)
{
    // Set before the report is added, because addToComLog discards whatever arrives while the log
    // is off.
    comLogEnabled_ = on;
    setStatusMessage (juce::String ("COM log ") + (on ? "ON" : "OFF"));

    if (on)
    {
        juce::String report;
        getAppInfo (report);
        addToComLog (report);
    }
}

void PlayModel::copyComLogToClipboard()
{
    clipboard_->copyText (comLog_.getText());
    setStatusMessage ("COM log copied to clipboard");
}

void PlayModel::getAppInfo (juce::String& out)
{
    // Starts from the system's facts and adds what each collaborator can supply; one that is
    // missing simply leaves its fields at their defaults, so the report can be made at any stage
    // of start-up.
    auto facts = AppInfoReport::systemFacts();
    facts.patchCaches = cacheSize_;

    if (auto* status = guitarStatus_.load())
    {
        status->getEncoderVersionString (facts.controllerVersion);
        status->getDongleVersionString (facts.receiverVersion);
    }

    if (globalSettings_ != nullptr)
    {
        // An empty optional keeps a serial number that has not been fetched apart from one whose
        // digits are all zero.
        const auto serialOf = [this] (int mode) -> std::optional<AppInfoReport::SerialDigits>
        {
            if (! globalSettings_->isSerialNumberFetched (mode))
                return std::nullopt;

            AppInfoReport::SerialDigits digits {};

            for (size_t i = 0; i < digits.size(); ++i)
                digits[i] = globalSettings_->getSerialNumberDigit (mode, static_cast<int> (i));

            return digits;
        };

        facts.serialMode1 = serialOf (eSerialModeLM);
        facts.serialMode2 = serialOf (eSerialModePT);

        // -1 marks a channel whose value is not valid yet, so that a stale number is not reported
        // as real.
        const auto channelOf = [] (const ZIntWithValid& value) { return value.isValid() ? value.getValue() : -1; };
        facts.controllerRadioChannel = channelOf (globalSettings_->controllerRadioChannel);
        facts.receiverRadioChannel = channelOf (globalSettings_->receiverRadioChannel);
    }

    if (auto* stompel = context_ != nullptr ? context_->getStompelChannel() : nullptr)
    {
        // A major version of 0 leaves the field unset. Application and bootloader are tested
        // separately, so either can appear without the other.
        if (stompel->applicationMajor_ > 0)
            facts.stompelVersion = stompel->getFirmwareVersionString();

        // The explicit loads put plain numbers into the pair, as atomics cannot be copied.
        if (stompel->bootloaderMajor_ > 0)
            facts.stompelBootloader = std::make_pair (stompel->bootloaderMajor_.load(), stompel->bootloaderMinor_.load());
    }

    out = AppInfoReport::text (facts);
}

void PlayModel::reinitAfterFirmwareUpdate()
{
    // The settings are reset before the controller's initialisation is requested, so values that
    // arrive in answer to it are not wiped by the reset. Either step is skipped when its
    // collaborator is absent.
    if (globalSettings_ != nullptr)
        globalSettings_->resetInitialPropertiesFromEncoder();

    if (context_ != nullptr)
        context_->enqueueKvCommand ("initController", {});
}
