/*
 * Turns a stored list's key into the words shown for it, trying the fixed table first, then the
 * two group keys, then quoting the key itself.
 */
#include "settings/StoredListName.h"

#include <utility>

juce::String shownStoredList (const juce::String& key)
{
    // The names the lists are shown by; the patch library names its lists alike.
    static constexpr std::pair<const char*, const char*> fixedLists[] {
        { "masterPatchList", "Master List" }, { "factoryPatchList", "Factory List" },
        { "favoriteList", "Favorites List" }, { "favoriteHardwareList", "Favorite Hardware List" },
        { "stompelList", "Stompel Patches" },
    };

    // The text must match exactly, case included: "userlists" would pass every test here and come
    // out as patch list "userlists".
    for (const auto& [stored, shown] : fixedLists)
        if (key == stored)
            return "patch list \"" + juce::String (shown) + "\"";

    if (key == "userLists")
        return "user lists";

    if (key == "LibraryLists")
        return "library lists";

    return "patch list \"" + key + "\"";
}
