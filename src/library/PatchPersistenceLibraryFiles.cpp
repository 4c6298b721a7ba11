// What the patch library offers the import and export of patch-library files.

#include "library/PatchPersistence.h"


juce::String PatchPersistence::uniquePatchName (const juce::String& name, const RefPatchList*)
{
    // A copy of a copy gets one suffix: "Lead copy 1f" is cut to "Lead" first. A match at 0 would
    // leave no base, so that name stays whole.
    const auto copyAt = name.indexOf (" copy ");
    const auto base = copyAt > 0 ? name.substring (0, copyAt) : name;

    juce::Random random;
    random.setSeedRandomly();
    return base + " copy " + juce::String::toHexString (static_cast<juce::uint32> (random.nextInt()));
}

// A name that differs only in case counts as reserved too.
bool PatchPersistence::isReservedListName (const juce::String& name)
{
    for (const auto* reserved : { kMasterListName, kFactoryListName, kFavoritesListName,
                                  kFavoriteHardwareListName, kStompelListName })
        if (name.equalsIgnoreCase (reserved))
            return true;

    return false;
}
