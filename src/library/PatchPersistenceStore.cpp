#include "library/PatchPersistence.h"

#include "base/KvDamagedCopy.h"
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

bool PatchPersistence::saveSettings (const char* caller)
{
    auto* settings = AppSettings::getInstanceWithoutCreating();

    if (settings == nullptr || settings->appProperties == nullptr)
        return false;

    if (settings->appProperties->saveIfNeeded())
        return true;

    KvLogger::writeToLog ("PatchPersistence::" + juce::String (caller) + "() could not write the settings file");
    return false;
}

bool PatchPersistence::storeList (const juce::String& key, std::shared_ptr<juce::XmlElement> element, const char* caller)
{
    auto* settings = userSettings();

    if (settings == nullptr)
        return false;

    settings->setValue (key, std::move (element));
    return saveSettings (caller);
}

void PatchPersistence::saveMasterList (bool revertFactory)
{
    KV_ASSERT_MESSAGE_THREAD

    // The patches' saved copies are their elements in the stored list itself.
    const auto list = std::make_shared<juce::XmlElement> (fmt::kPatchListTag);

    // Built from the back: appending would walk the whole list for every patch.
    for (int i = masterPatches_.getNumPatches(); --i >= 0;)
    {
        auto* patch = masterPatches_.getPatch (i);

        // Factory patches are stored with the factory list, not here.
        if (patch->isFactoryPatch())
        {
            if (revertFactory)
                patch->restoreState();

            continue;
        }

        auto* element = patch->createXml (false, false).release();
        list->prependChildElement (element);
        patch->markSavedAs ({ list, element });
    }

    // Patches whose list did not reach the disk still show their changes as unsaved.
    if (storeList ("masterPatchList", list, "saveMasterList"))
        for (auto* patch : masterPatches_)
            patch->clearUnsavedChanges();

    forEachClient ([] (IPatchPersistenceClient& client) { client.updateCurrentList(); });
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateMasterList(); });
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
}

void PatchPersistence::saveSetsList()
{
    KV_ASSERT_MESSAGE_THREAD
    storeList ("userLists", createRefListArray (userSets_, fmt::kCurrentUserListAttribute, currentSet_), "saveSetsList");
}

void PatchPersistence::saveLibraryList()
{
    KV_ASSERT_MESSAGE_THREAD
    storeList ("LibraryLists", createRefListArray (libraries_, fmt::kCurrentLibraryListAttribute, currentLibraryList_),
               "saveLibraryList");
}

void PatchPersistence::saveSlottedList (const RefPatchList& list, const juce::String& key)
{
    KV_ASSERT_MESSAGE_THREAD
    storeList (key, list.createXml(), "saveSlottedList");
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

    const auto text = settings->getValue (key);

    if (text.isEmpty())
        return {};

    auto element = settings->getXmlElement (key);
    auto result = juce::Result::ok();

    // Read again only for the reason it cannot be read.
    if (element == nullptr)
    {
        auto parsed = KvXml::parse (text, KvSettingsFile::kLimits);
        element = std::move (parsed.element);
        result = parsed.result;
    }

    if (result.wasOk() && ! element->getTagName().equalsIgnoreCase (rootTag))
        result = juce::Result::fail ("its root is <" + element->getTagName() + ">, not <" + juce::String (rootTag) + ">");

    if (result.wasOk())
        return element;

    // Emptying the list would lose what the value held once the list is saved again.
    juce::File copy;
    const auto kept = KvDamagedCopy::keepText (settings->getFile().getParentDirectory(), key, text, copy);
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
