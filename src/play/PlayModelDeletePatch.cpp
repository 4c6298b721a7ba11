/*
 * Deletes a patch by name, from the lists that mention it through to the master patches.
 * deletePatchByName first checks the reasons to refuse, then copies the lists, removes the name
 * and saves what changed. Clients are told, and their remembered indexes are shifted by comparing
 * with the copies. Only then is the patch itself removed, unless it is the current one, in which
 * case the selection moves to the first factory entry.
 */
#include "play/PlayModel.h"

#include "library/PatchPersistence.h"
#include "patch/Instrument.h"
#include "patch/Patch.h"
#include "patch/SlottedRefPatchList.h"
#include "settings/AppSettings.h"

namespace
{
    /** A remembered index moves back by one when the removed name stood before it. */
    void keepPointingAtTheSamePatch (int& index, const juce::StringArray& oldNames, const juce::String& removed)
    {
        // oldNames must be the list from before the removal. With A, B, C, D and index 3, removing
        // B (at 1) gives 2, which is still D. A name not in the list gives -1 and leaves the index
        // alone.
        if (const auto at = oldNames.indexOf (removed); at >= 0 && at < index)
            index = juce::jmax (0, index - 1);
    }
}

void PlayModel::deletePatchByName (const juce::String& name)
{
    auto* lib = library();

    // The client count takes no name, so use of the named patch by others is checked separately
    // below.
    if (lib == nullptr || name.isEmpty() || lib->numClientsUsingMyPatch (this) > 0)
        return;

    auto& master = lib->getMasterPatches();
    const auto masterIndex = master.indexOfPatch (name);

    if (masterIndex < 0)
        return;

    // The pointer and masterIndex are used again at the very end, so the master patches must keep
    // their order until then.
    auto* patch = master.getPatch (masterIndex);
    const auto listType = lib->getCurrentPatchListType (this);

    if (lib->getCurrentPatchList (listType, this) == nullptr)
        return;

    // Looked up before the lists change, since the same index could mean another patch afterwards.
    auto* current = lib->getPatchAtIndex (lib->getCurrentPatchIndex (this), listType, this);
    bool usedElsewhere = false;

    lib->forEachClient ([&] (IPatchPersistenceClient& client)
    {
        if (&client != this)
            if (const auto* data = lib->getClientData (&client); data != nullptr && data->patchName_ == name)
                usedElsewhere = true;
    });

    // The last refusal: from here on, lists are changed and saved.
    if (usedElsewhere)
        return;

    // The lists as they were, for moving every client's remembered indexes afterwards.
    const auto oldFactory = lib->getFactoryList().getPatchList();
    const auto oldFavourites = lib->getFavoritesList().getPatchList();
    const auto oldFavouriteHardware = lib->getFavoriteHardwareList().getPatchList();
    const auto oldHardware = lib->getStompelList().getPatchList();
    const auto oldMaster = lib->getMasterList().getPatchList();
    juce::Array<juce::StringArray> oldSets;

    bool setsChanged = false;

    for (auto* set : lib->getUserSets())
    {
        // Copied in the order of getUserSets, so a set's position also finds its old names in
        // oldSets.
        oldSets.add (set->getPatchList());
        // The removal comes before the ||, so it runs on each set even once one has changed.
        setsChanged = set->removePatchByName (name) || setsChanged;
    }

    const auto tellClients = [lib] (void (IPatchPersistenceClient::*update)())
    {
        lib->forEachClient ([update] (IPatchPersistenceClient& client) { (client.*update)(); });
    };

    if (lib->getFavoritesList().removePatchByName (name))
        lib->saveFavoriteList (eFavoritesList);

    // Saved before the clients are told to update, and only if the name was in the list.
    if (lib->getFavoriteHardwareList().removePatchByName (name))
    {
        lib->saveSlottedList (lib->getFavoriteHardwareList(), "favoriteHardwareList");
        tellClients (&IPatchPersistenceClient::updateFavoriteList);
    }

    if (lib->getStompelList().removePatchByName (name))
    {
        lib->saveSlottedList (lib->getStompelList(), "stompelList");
        tellClients (&IPatchPersistenceClient::updateStompelList);
    }

    lib->forEachClient ([&name] (IPatchPersistenceClient& client) { client.deletePatchNotification (name); });

    if (setsChanged)
        lib->saveSetsList();

    // A library's list naming a patch the master list no longer holds would be taken, at the
    // next start, for a patch renamed by hand.
    auto librariesChanged = false;

    for (auto* library : lib->getLibraries())
        librariesChanged = library->removePatchByName (name) || librariesChanged;

    if (librariesChanged)
        lib->saveLibraryList();

    lib->forEachClient ([&] (IPatchPersistenceClient& client)
    {
        auto* data = lib->getClientData (&client);

        if (data == nullptr)
            return;

        keepPointingAtTheSamePatch (data->factoryIndex_, oldFactory, name);
        keepPointingAtTheSamePatch (data->favoriteIndex_, oldFavourites, name);
        keepPointingAtTheSamePatch (data->favoriteHardwareIndex_, oldFavouriteHardware, name);
        keepPointingAtTheSamePatch (data->stompelIndex_, oldHardware, name);
        keepPointingAtTheSamePatch (data->masterIndex_, oldMaster, name);

        // With three sets, 0 to 2 select a copy, while -1 or 3 leaves setIndex_ unchanged.
        if (juce::isPositiveAndBelow (data->setOrLibrary_, oldSets.size()))
            keepPointingAtTheSamePatch (data->setIndex_, oldSets.getReference (data->setOrLibrary_), name);
    });

    // Set only while the selection may move; both ways out below clear it again.
    lib->loadPatchDirectly_ = true;

    // The current patch is not deleted: the selection moves on and the patch stays.
    if (current == patch)
    {
        updateCurrentPatch (0, eFactoryList);
        lib->loadPatchDirectly_ = false;
        return;
    }

    lib->loadPatchDirectly_ = false;

    // Done while the patch still exists, as its instruments supply the file names. A factory
    // patch's state files are kept.
    if (! patch->isFactoryPatch())
        for (auto* instrument : patch->getInstruments())
            AppSettings::deletePluginStateFile (instrument->getViStateName());

    master.removePatch (masterIndex);
    // The reference list is refilled from the shortened master before saving, so the two agree on
    // disk.
    lib->fillRefList (master, lib->getMasterList(), true);
    lib->saveMasterList (true);
}
