#include "library/PatchPersistence.h"

#include <limits>
#include <utility>

#include "base/KvAllocator.h"
#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "base/KvXml.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"
#include "settings/StoredListName.h"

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
    if (namingListsHeld_ && ! keptAsideListKeys_.contains (key))
        return;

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
    const auto numPatches = masterPatches_.getNumPatches();
    job->copy = newListCopy (numPatches);
    job->next = numPatches - 1;
    job->listVersion = masterPatches_.getModificationCount();

    // A save started again takes over what the one before had done: changes it had taken are
    // still to be written.
    if (masterListSave_ != nullptr)
    {
        job->tookChanges = std::move (masterListSave_->tookChanges);
        job->storeWithList = std::move (masterListSave_->storeWithList);
        job->hold = std::move (masterListSave_->hold);
        giveUp (std::move (masterListSave_->copy));
    }

    if (! job->hold.isHolding())
        if (auto* settings = userSettings())
            job->hold = settings->holdSaves();

    masterListSave_ = std::move (job);
}

std::shared_ptr<PatchPersistence::MasterListCopy> PatchPersistence::newListCopy (int numPatches)
{
    auto copy = std::move (spareListCopy_);

    if (copy == nullptr || copy->withCopyThread.load() > 0)
        copy = std::make_shared<MasterListCopy>();

    copy->size = static_cast<size_t> (numPatches);
    copy->list.reset();

    // Storage kept from save to save: a list no longer than before allocates nothing. Larger
    // storage is made, and its pages touched, on the copy thread, which took the message thread
    // milliseconds on a loaded machine; a list saved at once is quicker sized here.
    if (copy->sources.capacity() < copy->size && numPatches > kPatchesSavedAtOnce)
    {
        handOver (copy, MasterListCopy::sizing);
        return copy;
    }

    copy->sources.assign (copy->size, nullptr);
    copy->copies.assign (copy->size, nullptr);
    copy->state = MasterListCopy::collecting;
    return copy;
}

void PatchPersistence::handOver (const std::shared_ptr<MasterListCopy>& copy, MasterListCopy::State state)
{
    copy->state = state;
    ++copy->withCopyThread;

    {
        const std::lock_guard<std::mutex> locked (listCopyLock_);
        listCopiesWaiting_.push_back (copy);
    }

    listCopier_.wake();
}

void PatchPersistence::giveUp (std::shared_ptr<MasterListCopy> copy)
{
    if (copy == nullptr)
        return;

    // On the copy thread: it drops what it made, and lets go of the elements it was given.
    for (const auto busy : { MasterListCopy::sizing, MasterListCopy::making })
    {
        if (auto expected = static_cast<int> (busy); copy->state.compare_exchange_strong (expected, MasterListCopy::givenUp))
        {
            spareListCopy_ = std::move (copy);
            return;
        }
    }

    // The list may be nearly whole: freed at once, it would hold the message thread for as long as
    // a large one takes. The patches that took their copies in it as saved still hold it until
    // the next save reaches them.
    if (copy->list != nullptr)
        if (auto* settings = userSettings())
            settings->letGoOf (std::move (copy->list));

    copy->list.reset();

    // The elements still held would keep the lists they belong to from being let go of.
    for (auto& source : copy->sources)
        source.reset();

    spareListCopy_ = std::move (copy);
}

PatchPersistence::SaveStep PatchPersistence::stepMasterListSave (double budgetMs, bool copyHere)
{
    if (masterListSave_ == nullptr)
        return SaveStep::whole;

    // A patch added or taken out meanwhile: the list is made again, whole.
    if (masterPatches_.getModificationCount() != masterListSave_->listVersion)
        startMasterListSave();

    auto& job = *masterListSave_;
    auto& copy = *job.copy;

    // The copy thread's end of its part asks for the next step.
    if (const auto state = copy.state.load(); state == MasterListCopy::sizing || state == MasterListCopy::making)
        return SaveStep::waitForCopy;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto budgetLeft = [start, budgetMs] { return juce::Time::getMillisecondCounterHiRes() - start < budgetMs; };

    // Each patch's element as it is to be stored: an edit made after this stays unsaved.
    while (job.next >= 0)
    {
        const auto index = job.next--;

        // Factory patches are stored with the factory list, and were dealt with when the save
        // was asked for.
        if (! masterPatches_.isFactoryPatch (index))
        {
            // Null while the patch is only its stored element, which has nothing unsaved.
            auto* patch = masterPatches_.getLivePatch (index);

            if (patch != nullptr && patch->hasAnyUnsavedChanges())
                job.tookChanges.add (patch->getName());

            copy.sources[static_cast<size_t> (index)] = masterPatches_.elementToStore (index);

            // Once written, a patch no one holds is its element again: later saves take that,
            // as they do for a patch never made, rather than write it again and again.
            if (patch != nullptr)
            {
                patch->clearUnsavedChanges();

                if (! isHeldByAClient (*patch))
                    masterPatches_.letGoOf (index);
            }
        }

        if (! budgetLeft())
            return SaveStep::goOn;
    }

    if (copy.state.load() == MasterListCopy::collecting)
    {
        if (! copyHere)
        {
            handOver (job.copy, MasterListCopy::making);
            return SaveStep::waitForCopy;
        }

        copy.state = MasterListCopy::making;
        makeListCopy (copy);
    }

    // The copies become the patches' saved copies, in place of the elements they were made of,
    // which lets go of the list those belong to; a patch whose saved copy changed meanwhile keeps
    // the newer one.
    const auto numPatches = static_cast<int> (copy.size);

    while (job.adopted < numPatches)
    {
        const auto index = job.adopted++;
        const auto i = static_cast<size_t> (index);

        if (const auto source = std::move (copy.sources[i]))
            masterPatches_.markSavedAs (index, { copy.list, copy.copies[i] }, source.get());

        if (job.adopted < numPatches && ! budgetLeft())
            return SaveStep::goOn;
    }

    return SaveStep::whole;
}

bool PatchPersistence::isHeldByAClient (const Patch& patch) const
{
    for (ClientMap::Iterator client (clients_); client.next();)
        if (client.getKey()->holdsPatch (patch))
            return true;

    return false;
}

void PatchPersistence::workOnListCopies()
{
    for (;;)
    {
        std::shared_ptr<MasterListCopy> copy;

        {
            const std::lock_guard<std::mutex> locked (listCopyLock_);

            if (listCopiesWaiting_.empty())
                return;

            copy = std::move (listCopiesWaiting_.front());
            listCopiesWaiting_.erase (listCopiesWaiting_.begin());
        }

        auto next = static_cast<int> (MasterListCopy::collecting);

        if (copy->state.load() == MasterListCopy::sizing)
        {
            copy->sources.assign (copy->size, nullptr);
            copy->copies.assign (copy->size, nullptr);

            // Given up meanwhile, the storage serves a later save.
            auto sizing = static_cast<int> (MasterListCopy::sizing);
            next = copy->state.compare_exchange_strong (sizing, MasterListCopy::collecting) ? MasterListCopy::collecting
                                                                                            : MasterListCopy::givenUp;
        }
        else
        {
            // The copy lives until a later save replaces it, and is freed on the message thread:
            // in an arena of this thread's, the top of its heap would stay with the process after
            // every other save, and a free would wait for this thread making the next. (A copy
            // made on the message thread stays in its own arena: a region there would take the
            // lock the save's other threads take for their chunks.)
            const KvAllocator::ScopedRegion region;
            makeListCopy (*copy);
            next = copy->state.load();
        }

        // The save's next step takes it from here.
        if (next != MasterListCopy::givenUp)
            masterListSaveTurn_.trigger();

        --copy->withCopyThread;
        copy->workedOn.signal();
    }
}

void PatchPersistence::makeListCopy (MasterListCopy& copy)
{
    auto list = std::make_shared<juce::XmlElement> (fmt::kPatchListTag);

    // From the back: appending would walk the whole list for every patch.
    for (auto i = copy.sources.size(); i-- > 0;)
    {
        if (copy.state.load (std::memory_order_relaxed) == MasterListCopy::givenUp)
            break;

        if (const auto& source = copy.sources[i])
        {
            auto* element = new juce::XmlElement (*source);

            // A copy shares its texts with the list it was made from, which would keep that list's
            // pages in use, a few blocks in each, once it is let go of.
            KvXml::takeOwnTexts (*element);
            list->prependChildElement (element);
            copy.copies[i] = element;
        }
    }

    copy.list = std::move (list);

    if (auto making = static_cast<int> (MasterListCopy::making); copy.state.compare_exchange_strong (making, MasterListCopy::made))
        return;

    // Given up: nothing of it is wanted, and the elements it was made from may belong to a list
    // that is being let go of.
    copy.list.reset();

    for (auto& source : copy.sources)
        source.reset();
}

void PatchPersistence::finishMasterListSave()
{
    if (masterListSave_ == nullptr)
        return;

    masterListSaveTurn_.cancel();

    // The copy thread's work under way is waited for; a copy not handed over yet is made here.
    for (auto step = stepMasterListSave (std::numeric_limits<double>::infinity(), true); step != SaveStep::whole;
         step = stepMasterListSave (std::numeric_limits<double>::infinity(), true))
    {
        if (step == SaveStep::waitForCopy)
            masterListSave_->copy->workedOn.wait();
    }

    const auto job = std::move (masterListSave_);
    auto list = std::move (job->copy->list);

    // Its storage serves the next save.
    spareListCopy_ = std::move (job->copy);

    // In the same step as the list, under the save's hold: no snapshot has one without the other.
    if (auto* settings = userSettings())
        for (const auto& key : job->storeWithList.getAllKeys())
            settings->setValue (key, job->storeWithList[key]);

    // Patches whose list did not reach the disk show their changes as unsaved again.
    storeList ("masterPatchList", std::move (list),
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

    // Read before the stored lists are replaced, or they would be lost with them.
    readLibraryFileStamps();
    auto element = createRefListArray (libraries_, fmt::kCurrentLibraryListAttribute, currentLibraryList_);

    for (auto* list : element->getChildIterator())
        if (const auto stamp = libraryFileStamps_[list->getStringAttribute (fmt::kListNameAttribute)]; stamp.isNotEmpty())
            list->setAttribute (fmt::kFileStampAttribute, stamp);

    storeRefList ("LibraryLists", std::move (element));
}

void PatchPersistence::readLibraryFileStamps()
{
    if (std::exchange (libraryFileStampsRead_, true))
        return;

    // Without side effects: a stored value that cannot be read is the start's to report.
    const auto* settings = userSettings();
    const auto stored = settings != nullptr ? settings->getXmlElement ("LibraryLists") : nullptr;

    if (stored == nullptr)
        return;

    for (const auto* list : stored->getChildWithTagNameIterator (fmt::kRefPatchListTag))
        if (const auto stamp = list->getStringAttribute (fmt::kFileStampAttribute); stamp.isNotEmpty())
            libraryFileStamps_.set (list->getStringAttribute (fmt::kListNameAttribute), stamp);
}

juce::String PatchPersistence::getLibraryFileStamp (const juce::String& libraryName)
{
    KV_ASSERT_MESSAGE_THREAD
    readLibraryFileStamps();
    return libraryFileStamps_[libraryName];
}

void PatchPersistence::setLibraryFileStamp (const juce::String& libraryName, const juce::String& stamp)
{
    KV_ASSERT_MESSAGE_THREAD
    readLibraryFileStamps();

    if (stamp.isEmpty())
        libraryFileStamps_.remove (juce::StringRef (libraryName));
    else
        libraryFileStamps_.set (libraryName, stamp);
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

        // The program never stores a list as an empty value: something cut it.
        if (text.isEmpty())
        {
            if (! settings->containsKey (key))
                return {};

            result = juce::Result::fail ("it is empty");
        }
        else
        {
            auto parsed = KvXml::parse (text, KvSettingsFile::kLimits);
            element = std::move (parsed.element);
            result = parsed.result;
        }
    }

    if (result.wasOk() && ! element->getTagName().equalsIgnoreCase (rootTag))
        result = juce::Result::fail ("its root is <" + element->getTagName() + ">, not <" + juce::String (rootTag) + ">");

    if (result.wasOk())
        return element;

    // Emptying the list would lose what the value held once the list is saved again.
    if (text.isEmpty())
        text = settings->getValue (key);

    keepDamagedList (*settings, key, result.getErrorMessage(), text, false, false);
    return {};
}

void PatchPersistence::keepListReadInPart (const juce::String& key, const juce::String& reason, bool namesMissingPatches)
{
    if (auto* settings = userSettings())
        keepDamagedList (*settings, key, reason, settings->getValue (key), true, namesMissingPatches);
}

void PatchPersistence::keepDamagedList (KvSettingsFile& settings, const juce::String& key, const juce::String& reason,
                                        const juce::String& text, bool readInPart, bool namesMissingPatches)
{
    const auto several = key == "userLists" || key == "LibraryLists";
    const juce::String whatIsLeft (readInPart ? (several ? "the lists keep what could be read" : "the list keeps what could be read")
                                              : (several ? "the lists start empty" : "the list starts empty"));
    damagedListKeys_.addIfNotAlreadyThere (key);

    juce::File copy;
    const auto kept = settings.keepDamagedText (key, text, copy);

    if (kept.wasOk())
        keptAsideListKeys_.addIfNotAlreadyThere (key);

    if (auto* appSettings = AppSettings::getInstanceWithoutCreating())
    {
        auto& verdict = appSettings->getStartVerdict();
        verdict.add (namesMissingPatches ? StartVerdict::Doubt::listsDisagree : StartVerdict::Doubt::listReadInPart, key);

        if (kept.wasOk())
            verdict.add (StartVerdict::Doubt::listCopyKept, key, fullPathsOf (settings.damagedTextsKept (key)));
    }

    KvLogger::writeToLog (juce::String (readInPart ? "PatchPersistence::keepListReadInPart()" : "PatchPersistence::readStoredList()")
                          + " the stored \"" + key + "\" is damaged ("
                          + reason + "); "
                          + (kept.wasOk() ? "its text is kept in " + copy.getFullPathName()
                                          : "it could not be kept aside: " + kept.getErrorMessage())
                          + "; " + whatIsLeft);
    KvFindings::report ("The stored " + shownStoredList (key) + " could not be read" + (readInPart ? " whole (" : " (") + reason + "). "
                        + (kept.wasOk() ? "Its text was kept in " + copy.getFullPathName()
                                        : "It could not be kept aside (" + kept.getErrorMessage() + ")")
                        + ", and " + whatIsLeft + ".");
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
