#include "library/PatchPersistence.h"

#include <limits>

#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "base/KvXml.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"

namespace fmt = PatchListXmlFormat;

namespace
{
    /** The factory patches that play nothing of their own. */
    bool playsNothing (const juce::String& patchName)
    {
        return patchName == "Hardware Synth" || patchName == "Notation" || patchName == "No Sound";
    }

    std::unique_ptr<juce::XmlElement> createRefListArray (const juce::OwnedArray<RefPatchList>& lists,
                                                          const char* currentAttribute, int current)
    {
        auto element = std::make_unique<juce::XmlElement> (fmt::kRefListArrayTag);
        element->setAttribute (currentAttribute, current);

        for (const auto* list : lists)
            element->addChildElement (list->createXml().release());

        return element;
    }
}

void PatchPersistence::saveSettings (KvSettingsFile::WhenWritten whenWritten)
{
    auto* settings = AppSettings::getInstanceWithoutCreating();

    if (settings == nullptr || settings->appProperties == nullptr)
        return;

    // A failed write is reported once, by the settings file; its callers do not repeat it.
    settings->appProperties->saveIfNeeded (std::move (whenWritten));
}

void PatchPersistence::storeList (const juce::String& key, std::shared_ptr<juce::XmlElement> element,
                                  KvSettingsFile::WhenWritten whenWritten)
{
    auto* settings = userSettings();

    if (settings == nullptr)
        return;

    settings->setValue (key, std::move (element));
    saveSettings (std::move (whenWritten));
}

void PatchPersistence::storeRefList (const juce::String& key, std::unique_ptr<juce::XmlElement> element)
{
    // Compared whole, which costs less than making the element did however long the list: a
    // large library's list stored again unchanged, as every start does, is no change to write.
    if (auto* settings = userSettings())
        if (const auto stored = settings->getXmlElement (key); stored != nullptr && stored->isEquivalentTo (element.get(), false))
            return saveSettings();

    storeList (key, std::move (element));
}

//==============================================================================
void PatchPersistence::saveMasterList (bool revertFactory, const juce::StringPairArray& storeWithList)
{
    KV_ASSERT_MESSAGE_THREAD

    // What the factory patches lose is decided now, not when a step of the save reaches them: an
    // edit made meanwhile is the user's, and stays, unsaved. They are stored with the factory
    // list, so here their changes are only dropped, or taken as saved. (The master list holds
    // the few factory patches the user has taken into it.)
    for (int i = 0; i < masterPatches_.getNumPatches(); ++i)
    {
        if (auto* patch = masterPatches_.getLivePatch (i); patch != nullptr && masterPatches_.isFactoryPatch (i))
        {
            if (revertFactory)
                patch->restoreState();
            else
                patch->clearUnsavedChanges();
        }
    }

    startMasterListSave();
    masterListSave_->storeWithList.addArray (storeWithList);

    // A list of a few patches is written at once; a larger one in steps, so that no step keeps
    // the message thread for longer than a frame.
    if (masterPatches_.getNumPatches() <= kPatchesSavedAtOnce)
        finishMasterListSave();
    else
        masterListSaveTurn_.trigger();
}

void PatchPersistence::startMasterListSave()
{
    auto job = std::make_unique<MasterListSave>();
    job->list = std::make_shared<juce::XmlElement> (fmt::kPatchListTag);
    job->next = masterPatches_.getNumPatches() - 1;
    job->listVersion = masterPatches_.getModificationCount();

    // A save started again takes over what the one before had done: changes it had taken are
    // still to be written.
    if (masterListSave_ != nullptr)
    {
        job->tookChanges = std::move (masterListSave_->tookChanges);
        job->storeWithList = std::move (masterListSave_->storeWithList);
        job->hold = std::move (masterListSave_->hold);

        // The list given up may be nearly whole: freed at once, it would hold the message thread
        // for as long as a large one takes. The patches it has reached still hold it until this
        // save reaches them again.
        if (auto* settings = userSettings())
            settings->letGoOf (std::move (masterListSave_->list));
    }

    if (! job->hold.isHolding())
        if (auto* settings = userSettings())
            job->hold = settings->holdSaves();

    masterListSave_ = std::move (job);
}

bool PatchPersistence::stepMasterListSave (double budgetMs)
{
    if (masterListSave_ == nullptr)
        return true;

    // A patch added or taken out meanwhile: the list is made again, whole.
    if (masterPatches_.getModificationCount() != masterListSave_->listVersion)
        startMasterListSave();

    auto& job = *masterListSave_;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    while (job.next >= 0)
    {
        const auto index = job.next--;

        // Factory patches are stored with the factory list, and were dealt with when the save
        // was asked for.
        if (masterPatches_.isFactoryPatch (index))
            continue;

        // Null while the patch is only its stored element, which has nothing unsaved.
        auto* patch = masterPatches_.getLivePatch (index);

        if (patch != nullptr && patch->hasAnyUnsavedChanges())
            job.tookChanges.add (patch->getName());

        // The patch's saved copy is its element in the stored list itself.
        auto* element = masterPatches_.createPatchXml (index).release();

        // A copy of the stored element shares its texts with the list being replaced, which would
        // keep that list's pages in use, a few blocks in each, once it is let go of.
        KvXml::takeOwnTexts (*element);
        job.list->prependChildElement (element);
        masterPatches_.markSavedAs (index, { job.list, element });

        if (patch != nullptr)
            patch->clearUnsavedChanges();

        if (juce::Time::getMillisecondCounterHiRes() - start >= budgetMs)
            break;
    }

    return job.next < 0;
}

void PatchPersistence::finishMasterListSave()
{
    if (masterListSave_ == nullptr)
        return;

    masterListSaveTurn_.cancel();

    while (! stepMasterListSave (std::numeric_limits<double>::infinity()))
    {
    }

    const auto job = std::move (masterListSave_);

    // In the same step as the list, under the save's hold: no snapshot has one without the other.
    if (auto* settings = userSettings())
        for (const auto& key : job->storeWithList.getAllKeys())
            settings->setValue (key, job->storeWithList[key]);

    // Patches whose list did not reach the disk show their changes as unsaved again.
    storeList ("masterPatchList", job->list,
               [library = juce::WeakReference<PatchPersistence> (this), names = job->tookChanges] (const juce::Result& result)
    {
        if (auto* lib = library.get(); lib != nullptr && result.failed())
            for (const auto& name : names)
                if (auto* patch = lib->masterPatches_.findPatch (name))
                    patch->setUnsavedChanges (true);
    });

    // The list's store waits for nothing more of this save.
    job->hold.release();

    forEachClient ([] (IPatchPersistenceClient& client) { client.updateCurrentList(); });
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateMasterList(); });
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
}

void PatchPersistence::saveSetsList()
{
    KV_ASSERT_MESSAGE_THREAD
    storeRefList ("userLists", createRefListArray (userSets_, fmt::kCurrentUserListAttribute, currentSet_));
}

void PatchPersistence::saveLibraryList()
{
    KV_ASSERT_MESSAGE_THREAD
    storeRefList ("LibraryLists", createRefListArray (libraries_, fmt::kCurrentLibraryListAttribute, currentLibraryList_));
}

void PatchPersistence::saveSlottedList (const RefPatchList& list, const juce::String& key)
{
    KV_ASSERT_MESSAGE_THREAD
    storeRefList (key, list.createXml());
}

void PatchPersistence::saveFavoriteList (int)
{
    KV_ASSERT_MESSAGE_THREAD

    saveSlottedList (*favoritesList_, "favoriteList");
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
}

//==============================================================================
std::shared_ptr<const juce::XmlElement> PatchPersistence::readStoredList (const juce::String& key, juce::StringRef rootTag)
{
    auto* settings = userSettings();

    if (settings == nullptr)
        return {};

    // The element the settings keep, when there is one: its text is not made.
    auto element = settings->getXmlElement (key);
    auto result = juce::Result::ok();
    juce::String text;

    // Read again only for the reason it cannot be read.
    if (element == nullptr)
    {
        text = settings->getValue (key);

        if (text.isEmpty())
            return {};

        auto parsed = KvXml::parse (text, KvSettingsFile::kLimits);
        element = std::move (parsed.element);
        result = parsed.result;
    }

    if (result.wasOk() && ! element->getTagName().equalsIgnoreCase (rootTag))
        result = juce::Result::fail ("its root is <" + element->getTagName() + ">, not <" + juce::String (rootTag) + ">");

    if (result.wasOk())
        return element;

    damagedListKeys_.addIfNotAlreadyThere (key);

    // Emptying the list would lose what the value held once the list is saved again.
    if (text.isEmpty())
        text = settings->getValue (key);

    juce::File copy;
    const auto kept = settings->keepDamagedText (key, text, copy);
    KvLogger::writeToLog ("PatchPersistence::readStoredList() the stored \"" + key + "\" is damaged ("
                          + result.getErrorMessage() + "); "
                          + (kept.wasOk() ? "its text is kept in " + copy.getFullPathName()
                                          : "it could not be kept aside: " + kept.getErrorMessage())
                          + "; the list starts empty");
    KvFindings::report ("The stored patch list \"" + key + "\" could not be read (" + result.getErrorMessage() + "). "
                        + (kept.wasOk() ? "Its text was kept in " + copy.getFullPathName()
                                        : "It could not be kept aside (" + kept.getErrorMessage() + ")")
                        + ", and the list starts empty.");
    return {};
}

void PatchPersistence::correctLastSelection()
{
    if (! (currentListType_ == eFactoryList || (currentListType_ == eLibraryList && currentSet_ == 0)))
        return;

    const auto factoryList = readStoredList ("factoryPatchList", fmt::kPatchListTag);

    if (factoryList == nullptr)
        return;

    const auto factoryPatches = fmt::childrenTagged (*factoryList, fmt::kPatchTag);
    auto& rememberedIndex = currentListType_ == eFactoryList ? lastFactory_ : lastSetIndex_;
    const auto* selected = factoryPatches[rememberedIndex];

    if (selected == nullptr || ! playsNothing (selected->getStringAttribute (fmt::kNameAttribute)))
        return;

    if (const auto libraries = readStoredList ("LibraryLists", fmt::kRefListArrayTag))
    {
        const auto lists = fmt::childrenTagged (*libraries, fmt::kRefPatchListTag);

        for (int i = 0; i < lists.size(); ++i)
        {
            if (lists.getUnchecked (i)->getStringAttribute (fmt::kListNameAttribute) == "VizuzIdozirAze Combis")
            {
                currentListType_ = eLibraryList;
                currentSet_ = i;
                lastSetIndex_ = 0;
                return;
            }
        }
    }

    for (int i = 0; i < factoryPatches.size(); ++i)
    {
        if (! playsNothing (factoryPatches.getUnchecked (i)->getStringAttribute (fmt::kNameAttribute)))
        {
            rememberedIndex = i;
            return;
        }
    }
}
