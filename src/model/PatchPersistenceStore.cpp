/*
 * Stores the patch library's lists as XML values in the user settings. Each save method builds its
 * element, storeList() puts it under its key, and saveSettings() then has the settings file
 * written at once. When the settings do not exist the call ends quietly, and a failed write is
 * only logged, under the name of the method that asked for it.
 */
#include "model/PatchPersistence.h"

#include "link/KvLogger.h"
#include "model/AppSettings.h"
#include "model/PatchListXmlFormat.h"

namespace fmt = PatchListXmlFormat;

namespace
{
    std::unique_ptr<juce::XmlElement> createRefListArray (const juce::OwnedArray<RefPatchList>& lists,
                                                          const char* currentAttribute, int current)
    {
        auto element = std::make_unique<juce::XmlElement> (fmt::kRefListArrayTag);
        element->setAttribute (currentAttribute, current);

        // The new array element takes ownership of each child, hence the release().
        for (const auto* list : lists)
            element->addChildElement (list->createXml().release());

        return element;
    }
}

void PatchPersistence::saveSettings (const char* caller)
{
    auto* settings = AppSettings::getInstanceWithoutCreating();

    if (settings == nullptr || settings->appProperties == nullptr)
        return;

    if (! settings->appProperties->saveIfNeeded())
        KvLogger::writeToLog ("PatchPersistence::" + juce::String (caller) + "() could not write the settings file");
}

void PatchPersistence::storeList (const juce::String& key, const juce::XmlElement& element, const char* caller)
{
    // The callers pass temporaries, which live until this call returns.
    if (auto* settings = userSettings())
    {
        settings->setValue (key, &element);
        saveSettings (caller);
    }
}

void PatchPersistence::saveSetsList()
{
    JUCE_ASSERT_MESSAGE_THREAD
    storeList ("userLists", *createRefListArray (userSets_, fmt::kCurrentUserListAttribute, currentSet_), "saveSetsList");
}

void PatchPersistence::saveLibraryList()
{
    JUCE_ASSERT_MESSAGE_THREAD
    storeList ("LibraryLists", *createRefListArray (libraries_, fmt::kCurrentLibraryListAttribute, currentLibraryList_),
               "saveLibraryList");
}

void PatchPersistence::saveSlottedList (const RefPatchList& list, const juce::String& key)
{
    JUCE_ASSERT_MESSAGE_THREAD
    storeList (key, *list.createXml(), "saveSlottedList");
}

void PatchPersistence::saveFavoriteList (int)
{
    JUCE_ASSERT_MESSAGE_THREAD

    saveSlottedList (*favoritesList_, "favoriteList");
    // Clients are told last, so one that reads the list or its settings value during the call
    // finds the new contents.
    forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
}
