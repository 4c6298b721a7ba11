/*
 * Gathers a start's doubts in the order they come and turns them into text. Entries are only ever
 * added, so one doubt leaves the verdict unclean for the object's life. The text joins explain's
 * words with the source, which shownStoredList names for lists.
 */
#include "settings/StartVerdict.h"

#include "settings/StoredListName.h"

void StartVerdict::add (Doubt doubt, const juce::String& what, const juce::String& where)
{
    // The same doubt about the same source counts once, and the first entry keeps its `where`.
    for (const auto& entry : entries_)
        if (entry.doubt == doubt && entry.what == what)
            return;

    entries_.add ({ doubt, what, where });
}

bool StartVerdict::has (Doubt doubt) const noexcept
{
    for (const auto& entry : entries_)
        if (entry.doubt == doubt)
            return true;

    return false;
}

juce::StringArray StartVerdict::describe() const
{
    juce::StringArray lines;

    for (const auto& entry : entries_)
    {
        // A list's doubt is told of the list as the user knows it.
        const auto ofList = entry.doubt == Doubt::listReadInPart || entry.doubt == Doubt::listCopyKept || entry.doubt == Doubt::listsDisagree;
        // A listCopyKept for "favoriteList" with where "/a/b" reads: patch list "Favorites List":
        // a copy of the list is kept aside as /a/b.
        lines.add ((ofList ? shownStoredList (entry.what) : entry.what) + ": " + explain (entry.doubt)
                   + (entry.where.isNotEmpty() ? " as " + entry.where : juce::String()));
    }

    return lines;
}

juce::String StartVerdict::explain (Doubt doubt)
{
    // No default, so a compiler that warns of unhandled enumerators can point out a Doubt without
    // words.
    switch (doubt)
    {
        case Doubt::settingsFileSetAside:   return "the settings file could not be read as settings and was kept aside";
        case Doubt::settingsFileUnreadable: return "the settings file could not be read";
        case Doubt::settingsCopyKept:       return "a copy of the settings file is kept aside";
        case Doubt::listReadInPart:         return "the list could not be read whole";
        case Doubt::listCopyKept:           return "a copy of the list is kept aside";
        case Doubt::listsDisagree:          return "a list names a patch the master list does not hold";
    }

    return {};
}
