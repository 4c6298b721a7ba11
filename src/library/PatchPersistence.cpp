/*
 * Keeps the patch lists and, for each registered client, which list and which entry it has
 * selected. Lists are asked for patch names, and masterPatches_ turns a name into a Patch. A
 * client enters through addClient() with the last selection as its start; later changes are stored
 * in its entry in clients_ before it is called back, so it can query its new state from inside the
 * callback. getInstance() makes the single instance on demand, and removeClient() deletes it with
 * the last client. The work belongs to the message thread, as the assertions state, while saving
 * the master list proceeds in steps that may wait for a copy thread.
 */
#include "library/PatchPersistence.h"

#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"

// The `false` allows the instance to be created again after it was deleted, which is needed
// because removeClient() deletes it whenever no client is left.
juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false> PatchPersistence::singletonHolder;

//==============================================================================
int ClientData::rememberedIndex (int listType) const noexcept
{
    switch (listType)
    {
        case eFactoryList:           return factoryIndex_;
        case eMasterList:            return masterIndex_;
        case eFavoritesList:         return favoriteIndex_;
        case eSetList:
        case eLibraryList:           return setIndex_;
        case eFavoriteHardwareList:  return favoriteHardwareIndex_;
        case eStompelList:           return stompelIndex_;
        default:                     return 0;
    }
}

int PatchPersistentHash::generateHash (const IPatchPersistenceClient* client, int upperLimit) const noexcept
{
    // The address is taken as an unsigned number so that the remainder is never negative; the hash
    // map uses it as a slot number from 0 to upperLimit - 1. Address 4112 with 101 slots gives
    // slot 72.
    const auto value = reinterpret_cast<std::uintptr_t> (client);
    return static_cast<int> (value % static_cast<std::uintptr_t> (upperLimit));
}

//==============================================================================
PatchPersistence::PatchPersistence()
    : masterList_ (std::make_unique<RefPatchList> (kMasterListName, this)),
      factoryList_ (std::make_unique<RefPatchList> (kFactoryListName, this)),
      factoryHardwareList_ (std::make_unique<RefPatchList> (kFactoryHardwareListName, this)),
      favoritesList_ (std::make_unique<SlottedRefPatchList> (kFavoritesListName, this, kNumFavoriteSlots)),
      favoriteHardwareList_ (std::make_unique<SlottedRefPatchList> (kFavoriteHardwareListName, this, kNumHardwarePatches)),
      stompelList_ (std::make_unique<SlottedRefPatchList> (kStompelListName, this, kNumHardwarePatches))
{
    KV_ASSERT_MESSAGE_THREAD

    // Room for a copy under way and one given up: handing one over allocates nothing.
    listCopiesWaiting_.reserve (4);

    // The stored selection is read only now that the fixed lists exist, and it is corrected before
    // any client can take it over in addClient().
    readLastSelection();
    correctLastSelection();

    active_ = true;

    if (csvRowProperties_.isEmpty())
        Patch::initializeCSVRowPropertiesArray (&csvRowProperties_);
}

PatchPersistence::~PatchPersistence()
{
    // A master list save under way is stored whole: quitting loses nothing of it. The copies
    // given up meanwhile end before what the copy thread uses goes.
    finishMasterListSave();
    listCopier_.stop();
    // Weak references to this object turn null from here on, before the members they could lead to
    // are taken down.
    masterReference.clear();

    // The fixed lists release their references while the patches still exist.
    masterList_.reset();
    factoryList_.reset();
    factoryHardwareList_.reset();
    favoritesList_.reset();
    favoriteHardwareList_.reset();
    stompelList_.reset();

    // Empties the holder only if it still points to this object. deleteInstance() has already done
    // so by now; this covers an object deleted in another way.
    singletonHolder.clear (this);

    undoManager_.clearUndoHistory();
    clients_.clear();
    // Libraries and sets are RefPatchLists like the fixed ones above, so they too go before
    // masterPatches_, which is cleared last.
    libraries_.clear();
    userSets_.clear();
    factoryPatches_.clear();
    masterPatches_.clear();
}

// Creates the object when there is none. The constructor asserts the message thread, so a call
// that may be the first belongs there; getInstanceWithoutCreating() only looks and may return
// null.
PatchPersistence* PatchPersistence::getInstance()
{
    return singletonHolder.get();
}

PatchPersistence* PatchPersistence::getInstanceWithoutCreating() noexcept
{
    return singletonHolder.instance;
}

void PatchPersistence::deleteInstance()
{
    singletonHolder.deleteInstance();
}

// Null while the application settings or their properties do not exist; it does not create them.
// Callers must check, and then go without stored values.
KvSettingsFile* PatchPersistence::userSettings()
{
    auto* settings = AppSettings::getInstanceWithoutCreating();
    return settings != nullptr && settings->appProperties != nullptr ? settings->appProperties->getUserSettings()
                                                                     : nullptr;
}

void PatchPersistence::readLastSelection()
{
    auto* settings = userSettings();

    // Without settings the members keep their initial values. With them, a missing key gives 0,
    // the first entry.
    if (settings == nullptr)
        return;

    lastMaster_ = settings->getIntValue ("LastSelectedMaster", 0);
    lastFavorite_ = settings->getIntValue ("LastSelectedFavorite", 0);
    lastFavoriteHardware_ = settings->getIntValue ("LastSelectedFavoriteHardware", 0);
    lastSetIndex_ = settings->getIntValue ("LastSelectedSetIndex", 0);
    currentSet_ = settings->getIntValue ("LastSelectedSet", 0);
    lastStompel_ = settings->getIntValue ("LastSelectedStompel", 0);
    lastFactory_ = settings->getIntValue ("LastSelectedFactory", 0);
    currentListType_ = settings->getIntValue ("LastSelectedList", 0);
}

//==============================================================================
void PatchPersistence::addClient (IPatchPersistenceClient* client)
{
    KV_ASSERT_MESSAGE_THREAD

    if (client == nullptr || clients_.contains (client))
        return;

    ClientData data;
    data.listType_ = currentListType_;
    data.setOrLibrary_ = currentSet_;
    data.setIndex_ = lastSetIndex_;
    data.favoriteIndex_ = lastFavorite_;
    data.favoriteHardwareIndex_ = lastFavoriteHardware_;
    data.factoryIndex_ = lastFactory_;
    data.stompelIndex_ = lastStompel_;
    data.masterIndex_ = lastMaster_;
    clients_.set (client, data);

    // The first client becomes the current one; later ones leave currentClient_ alone.
    if (clients_.size() == 1)
        currentClient_ = client;
}

// The caller must not use this object after removing the last client, as it is deleted inside the
// call. The same happens when the map was already empty and the client unknown to it.
void PatchPersistence::removeClient (IPatchPersistenceClient* client)
{
    KV_ASSERT_MESSAGE_THREAD

    clients_.remove (client);

    if (clients_.size() == 0)
    {
        currentClient_ = nullptr;
        deleteInstance();   // this object is gone from here on
        return;
    }

    if (currentClient_ == client)
    {
        // The successor is whichever client the hash map yields first, not the one registered
        // longest.
        ClientMap::Iterator first (clients_);
        currentClient_ = first.next() ? first.getKey() : nullptr;
    }
}

// The pointer leads into the map's own entry, so changes through it take effect at once, and it
// must not be kept beyond the client's removal. The check comes first because getReference() would
// add an entry for an unknown client.
ClientData* PatchPersistence::getClientData (IPatchPersistenceClient* client)
{
    KV_ASSERT_MESSAGE_THREAD

    if (! clients_.contains (client))
        return nullptr;

    return &clients_.getReference (client);
}

bool PatchPersistence::isRegistered (IPatchPersistenceClient* client) const
{
    return client != nullptr && clients_.contains (client);
}

void PatchPersistence::forEachClient (const std::function<void (IPatchPersistenceClient&)>& f)
{
    // A callback may add or remove clients, which an iterator over the map would not survive. The
    // round therefore runs over a copy: a client removed meanwhile is skipped by the check below,
    // and one added meanwhile is not called.
    juce::Array<IPatchPersistenceClient*> snapshot;

    for (ClientMap::Iterator i (clients_); i.next();)
        snapshot.add (i.getKey());

    for (auto* client : snapshot)
        if (isRegistered (client))
            f (*client);
}

//==============================================================================
int PatchPersistence::getCurrentPatchListType (IPatchPersistenceClient* client) const
{
    KV_ASSERT_MESSAGE_THREAD
    return isRegistered (client) ? clients_[client].listType_ : eFactoryList;
}

RefPatchList* PatchPersistence::getCurrentPatchList (int listType, IPatchPersistenceClient* client) const
{
    KV_ASSERT_MESSAGE_THREAD

    switch (listType)
    {
        case eFactoryList:           return factoryList_.get();
        case eMasterList:            return masterList_.get();
        case eFavoritesList:         return favoritesList_.get();
        case eFactoryHardwareList:   return factoryHardwareList_.get();
        case eFavoriteHardwareList:  return favoriteHardwareList_.get();
        case eStompelList:           return stompelList_.get();
        case eSetList:
        case eLibraryList:
        {
            if (! isRegistered (client))
                return nullptr;

            // setOrLibrary_ counts in userSets_ or in libraries_, and only `listType` says which.
            // An index out of range gives null: with two libraries, 3 finds none.
            const auto& lists = listType == eSetList ? userSets_ : libraries_;
            return lists[clients_[client].setOrLibrary_];
        }
        default:                     return nullptr;
    }
}

int PatchPersistence::getCurrentPatchIndex (IPatchPersistenceClient* client) const
{
    return getCurrentPatchIndex (getCurrentPatchListType (client), client);
}

int PatchPersistence::getCurrentPatchIndex (int listType, IPatchPersistenceClient* client) const
{
    // The map's [] returns a copy, and an unregistered client is answered from a default
    // ClientData.
    KV_ASSERT_MESSAGE_THREAD
    return (isRegistered (client) ? clients_[client] : ClientData()).rememberedIndex (listType);
}

// Works in two steps: the list gives the name at `index`, then masterPatches_ gives the patch of
// that name, for the factory list as well. A slotted list is asked by slot number instead. Null
// when there is no such list.
Patch* PatchPersistence::getPatchAtIndex (int index, int listType, IPatchPersistenceClient* client) const
{
    const auto* list = getCurrentPatchList (listType, client);

    if (list == nullptr)
        return nullptr;

    if (const auto* slotted = dynamic_cast<const SlottedRefPatchList*> (list))
        return masterPatches_.findPatch (slotted->getSlotName (index));

    return masterPatches_.findPatch (list->getPatchName (index));
}

Patch* PatchPersistence::getHardwarePatchAtIndex (int n) const
{
    KV_ASSERT_MESSAGE_THREAD
    return masterPatches_.findPatch (stompelList_->getPatchName (n));
}

int PatchPersistence::numClientsUsingMyPatch (IPatchPersistenceClient* client) const
{
    KV_ASSERT_MESSAGE_THREAD

    if (client == nullptr)
        return 0;

    const auto myPatch = isRegistered (client) ? clients_[client].patchName_ : juce::String();
    int count = 0;

    // The client itself is left out, so 0 means that no other client has a patch of this name.
    for (ClientMap::Iterator i (clients_); i.next();)
        if (i.getKey() != client && i.getValue().patchName_ == myPatch)
            ++count;

    return count;
}

//==============================================================================
void PatchPersistence::setListType (int listType, IPatchPersistenceClient* client)
{
    KV_ASSERT_MESSAGE_THREAD

    if (client != nullptr)
    {
        auto data = isRegistered (client) ? clients_[client] : ClientData();
        data.listType_ = listType;
        clients_.set (client, data);
    }

    currentListType_ = listType;

    if (client != nullptr)
        client->updateCurrentList();

    if (auto* settings = userSettings())
    {
        settings->setValue ("CurrentList", listType);
        saveSettings();
    }
}

void PatchPersistence::setCurrentLibraryAndPatch (int library, int, IPatchPersistenceClient* client, bool notify)
{
    KV_ASSERT_MESSAGE_THREAD

    if (client == nullptr || ! juce::isPositiveAndBelow (library, libraries_.size()))
        return;

    const bool wasRegistered = isRegistered (client);
    const auto before = wasRegistered ? clients_[client] : ClientData();

    if (notify)
    {
        // Builds on the earlier entry, so the indices remembered for the other lists survive. A
        // client not registered before becomes so here, with default values for the rest.
        auto data = before;
        data.listType_ = eLibraryList;
        data.setOrLibrary_ = library;
        data.setIndex_ = 0;
        clients_.set (client, data);

        // An empty library has nothing to select, so the client is moved to the favorites, or to
        // the factory list if those are empty too. setOrLibrary_ keeps the library asked for in
        // each case.
        if (libraries_[library]->getNumPatches() > 0)
            setListType (eLibraryList, client);
        else if (favoritesList_->getNumPatches() > 0)
            setListType (eFavoritesList, client);
        else
            setListType (eFactoryList, client);

        // Read back from the map, since setListType() may have stored a fallback. For the library
        // the remembered index is the 0 set above; for the favorites it is the client's earlier
        // favoriteIndex_.
        const auto listType = clients_[client].listType_;
        client->updateUserSets();
        client->updateCurrentList();
        client->updateCurrentPatch (clients_[client].rememberedIndex (listType), static_cast<PatchListType> (listType));
        return;
    }

    // Only a look at the library's first patch: the client's selection stays as it was.
    auto data = before;
    // Stored for the length of the callback, so that a client asking for patch 0 of eLibraryList
    // is answered from this library.
    data.setOrLibrary_ = library;
    clients_.set (client, data);

    client->updateCurrentPatch (0, eLibraryList);

    // Puts the earlier entry back over whatever the callback changed in it. The entry of an
    // unregistered client is taken straight from the map: removeClient() would delete this object
    // if no other client were left.
    if (wasRegistered)
        clients_.set (client, before);
    else
        clients_.remove (client);
}

// Replaces the content of `refList` rather than adding to it, keeping the order of `patchList`.
void PatchPersistence::fillRefList (const PatchList& patchList, RefPatchList& refList, bool force)
{
    KV_ASSERT_MESSAGE_THREAD

    refList.clear();

    for (int i = 0; i < patchList.getNumPatches(); ++i)
        refList.addPatch (patchList.getPatchName (i), force);
}

int PatchPersistence::addPatchToFavorite (int listType, const juce::String& name, IPatchPersistenceClient*, bool)
{
    KV_ASSERT_MESSAGE_THREAD

    const auto slot = favoritesList_->addPatch (name);
    saveFavoriteList (listType);
    return slot;
}

// Null means that no list was made, because the name is reserved or taken. The new list belongs to
// libraries_, so the pointer is good only until the library is deleted.
RefPatchList* PatchPersistence::createNewLibraryList (const juce::String& name, IPatchPersistenceClient*)
{
    KV_ASSERT_MESSAGE_THREAD

    if (isReservedListName (name))
        return nullptr;

    for (const auto* library : libraries_)
    {
        // The comparison heeds case: "Bass" does not clash with "bass".
        if (library->getListName() == name)
        {
            saveLibraryList();
            return nullptr;
        }
    }

    // Whatever was known of the file of a library of that name is not of this one.
    auto* library = libraries_.add (std::make_unique<RefPatchList> (name, this));
    setLibraryFileStamp (name, {});
    saveLibraryList();
    return library;
}

// Removes each library of that name, should there be several. The stamp is cleared and the list
// saved even when none was found.
void PatchPersistence::deleteLibraryByName (const juce::String& listName)
{
    KV_ASSERT_MESSAGE_THREAD

    // A copy: the name handed in may be the library's own, which goes with it.
    const auto name = listName;

    // From the back, so that a library moving into a freed position is still examined.
    for (int i = libraries_.size(); --i >= 0;)
        if (libraries_.getUnchecked (i)->getListName() == name)
            libraries_.remove (i);

    setLibraryFileStamp (name, {});
    saveLibraryList();
}

//==============================================================================
bool PatchPersistence::addRef (const juce::String& patchName, const juce::String& listName)
{
    KV_ASSERT_MESSAGE_THREAD
    return masterPatches_.addReference (patchName, listName);
}

bool PatchPersistence::removeRef (const juce::String& patchName, const juce::String& listName)
{
    KV_ASSERT_MESSAGE_THREAD
    return masterPatches_.removeReference (patchName, listName);
}

bool PatchPersistence::isDownloadable (const juce::String& patchName)
{
    KV_ASSERT_MESSAGE_THREAD

    auto* patch = masterPatches_.findPatch (patchName);

    if (patch == nullptr)
        return false;

    // One slot with another kind of sound is enough to refuse the patch. The loop relies on the
    // slots from eHoldSound to eSound4 having consecutive values.
    for (int slot = eHoldSound; slot <= eSound4; ++slot)
        if (! patch->getSound (slot)->isHardSynthSound())
            return false;

    return true;
}

bool PatchPersistence::patchExists (const juce::String& patchName)
{
    KV_ASSERT_MESSAGE_THREAD
    return masterPatches_.contains (patchName);
}

void PatchPersistence::testPatchPlugins (const AppSettings& appSettings)
{
    KV_ASSERT_MESSAGE_THREAD

    for (int i = 0; i < masterPatches_.getNumPatches(); ++i)
        if (auto* patch = masterPatches_.getLivePatch (i))
            testPluginsOf (*patch, appSettings);

    // A patch still only stored is tested when it is made, against the settings of that day.
    masterPatches_.onPatchMade = [] (Patch& patch)
    {
        if (const auto* settings = AppSettings::getInstanceWithoutCreating())
            testPluginsOf (patch, *settings);
    };
}

void PatchPersistence::testPluginsOf (Patch& patch, const AppSettings& appSettings)
{
    for (auto* instrument : patch.getInstruments())
    {
        const auto& plugin = instrument->getPlugin();
        // An instrument that names no plug-in counts as usable, as nothing can be missing.
        // Otherwise the plug-in must both exist and not be blacklisted.
        instrument->updatePluginUsable (plugin.name.isEmpty()
                                        || (appSettings.doesPluginStillExist (plugin) && ! appSettings.isPluginFileBlacklisted (plugin)));
    }
}

//==============================================================================
void PatchPersistence::notifyWon()
{
    // The work is left to timerCallback(), so the caller returns before any client is told.
    // Repeated calls before the timer fires lead to one update.
    startTimer (eWonTimer, 0);
}

void PatchPersistence::notifyLost()
{
    startTimer (eLostTimer, 0);
}

// Does one time-limited part of a save under way and arranges what follows; without a save it does
// nothing.
void PatchPersistence::takeMasterListSaveStep()
{
    KV_ASSERT_MESSAGE_THREAD

    if (masterListSave_ == nullptr)
        return;

    ++masterListSaveSteps_;

    // Whoever called, the turn waits for nothing more: a step waiting for the list's copy asks
    // for none, and the copy's end asks for the next.
    if (masterListSaveTurn_.isPending())
        masterListSaveTurn_.cancel();

    const auto step = stepMasterListSave (kMasterListSaveStepMs);

    // Checked again because the step itself may have ended the save. The flag is set anew after
    // each step, so isCopyingMasterList() is true only from a step that has to wait until the next
    // one.
    if (masterListSave_ != nullptr)
        masterListSave_->waitsForCopyThread = step == SaveStep::waitForCopy;

    switch (step)
    {
        case SaveStep::whole:           finishMasterListSave(); break;
        case SaveStep::goOn:            masterListSaveTurn_.trigger(); break;
        case SaveStep::waitForCopy:     break;
    }
}

bool PatchPersistence::isCopyingMasterList() const noexcept
{
    return masterListSave_ != nullptr && masterListSave_->waitsForCopyThread;
}

void PatchPersistence::timerCallback (int timerId)
{
    // Timers repeat until stopped, so stopping first makes each notification a single event.
    stopTimer (timerId);

    if (timerId == eWonTimer)
    {
        active_ = true;
        // Every client is told, but only the current one receives true.
        forEachClient ([this] (IPatchPersistenceClient& client) { client.activeUpdate (&client == currentClient_.load()); });
    }
    else if (timerId == eLostTimer)
    {
        active_ = false;
        // Cleared before the round, so a client that looks from its callback already finds no
        // current client.
        currentClient_ = nullptr;
        forEachClient ([] (IPatchPersistenceClient& client) { client.activeUpdate (false); });
    }
}
