/*
 * Exports the user's favourites in two stages. collectFavorites() first turns the patches into one
 * XML tree on the message thread, then run() has a worker thread write that tree to the target
 * file. The library's clients are told of changed lists between the two, so they hear of it even
 * when the write then fails.
 */
#include "library/PatchExporter.h"

#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"

PatchExporter::PatchExporter() = default;

PatchExporter::~PatchExporter() = default;

KvProgressWindowStyle PatchExporter::windowStyle()
{
    KvProgressWindowStyle style;
    style.title = "Exporting Patches...";
    return style;
}

std::unique_ptr<juce::XmlElement> PatchExporter::collectFavorites (PatchPersistence& library)
{
    KV_ASSERT_MESSAGE_THREAD

    auto patchList = std::make_unique<juce::XmlElement> (PatchListXmlFormat::kPatchListTag);
    const auto& favorites = library.getFavoritesList();

    for (int slot = 0; slot < favorites.getNumSlots(); ++slot)
    {
        const auto index = favorites.indexFromSlot (slot);

        if (index < 0)
            continue;

        // Slots refer to patches by name, so a name the master list no longer has yields null and
        // its slot is skipped.
        auto* patch = library.getMasterPatches().findPatch (favorites.getPatchName (index));

        if (patch == nullptr || patch->isFactoryPatch())
            continue;

        // Must come before createXml() for the element to carry this slot: a patch in slots 2 and
        // 5 is written with 2, then with 5.
        patch->setSlotNumber (slot);
        // addChildElement() takes ownership of the raw pointer, hence the release().
        patchList->addChildElement (patch->createXml (true, true).release());
    }

    return patchList;
}

juce::Result PatchExporter::run()
{
    KV_ASSERT_MESSAGE_THREAD

    auto result = juce::Result::ok();

    if (targetFile_ == juce::File())
        result = juce::Result::fail ("no target file is set");

    auto* library = PatchPersistence::getInstanceWithoutCreating();

    if (result.wasOk() && library == nullptr)
        result = juce::Result::fail ("there is no patch library");

    if (result.failed())
    {
        KvLogger::writeToLog ("PatchExporter::run() nothing exported: " + result.getErrorMessage());
        return result;
    }

    const auto patchList = collectFavorites (*library);

    library->forEachClient ([] (IPatchPersistenceClient& client) { client.updateCurrentList(); });
    library->forEachClient ([] (IPatchPersistenceClient& client) { client.updateMasterList(); });
    library->forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });

    // Only the element, which nothing else holds, goes to the worker thread.
    KvProgressTask::run (windowStyle(), [&] (IKvProgress& progress)
    {
        progress.setProgress (-1.0);
        // result and patchList are borrowed by reference, so this relies on KvProgressTask::run()
        // returning only after the worker has finished.
        result = PatchLibraryFile::write (targetFile_, *patchList);
    });

    if (result.failed())
        KvLogger::writeToLog ("PatchExporter::run() the export failed: " + result.getErrorMessage());

    return result;
}
