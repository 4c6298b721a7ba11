// What the patch library offers the import and export of patch-library files.

#include "model/PatchPersistence.h"

#include "model/AppSettings.h"
#include "model/Patch.h"

// Cuts the name at its first " copy " before adding a new suffix, so copying a copy does not pile
// up suffixes: "Lead copy 1a2b" becomes "Lead copy " and fresh hexadecimal digits. What sets two
// copies apart is the 32-bit random number.
juce::String PatchPersistence::uniquePatchName (const juce::String& name, const RefPatchList*)
{
    // A name that begins with " copy " (index 0) is kept whole, as cutting it there would leave an
    // empty base.
    const auto copyAt = name.indexOf (" copy ");
    const auto base = copyAt > 0 ? name.substring (0, copyAt) : name;

    juce::Random random;
    random.setSeedRandomly();
    return base + " copy " + juce::String::toHexString (static_cast<juce::uint32> (random.nextInt()));
}

bool PatchPersistence::isReservedListName (const juce::String& name)
{
    for (const auto* reserved : { kMasterListName, kFactoryListName, kFavoritesListName,
                                  kFavoriteHardwareListName, kStompelListName })
        if (name.equalsIgnoreCase (reserved))
            return true;

    return false;
}

void PatchPersistence::testPatchPlugins (AppSettings& settings)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (auto* patch : masterPatches_)
    {
        for (auto* instrument : patch->getInstruments())
        {
            const auto& plugin = instrument->getPlugin();
            // A slot without a plug-in counts as usable, there being nothing to look for.
            instrument->updatePluginUsable (plugin.name.isEmpty()
                                            || (settings.doesPluginStillExist (plugin) && ! settings.isPluginFileBlacklisted (plugin)));
        }
    }
}
