/*
 * Finds which identifier a plugin description stands for and keeps the blacklists of the two
 * plugin lists in step with the user settings. Both functions work on pluginList and
 * pluginVGRList. Each changed list is written whole, as XML, under its own settings key, and one
 * saveIfNeeded call at the end covers both.
 */
#include "model/AppSettings.h"

#include "model/Plugin.h"

namespace
{
    constexpr const char* kInstrumentListKey = "pluginList64";
    constexpr const char* kOtherListKey = "pluginVGRList_64";

    bool knowsFile (const juce::KnownPluginList& list, const juce::String& fileOrIdentifier)
    {
        for (const auto& type : list.getTypes())
            if (type.fileOrIdentifier == fileOrIdentifier)
                return true;

        return false;
    }
}

juce::String AppSettings::resolvePluginFileOrIdentifier (const juce::PluginDescription& description) const
{
    if (description.fileOrIdentifier.isNotEmpty())
        return description.fileOrIdentifier;

    // The isInstrument flag picks the single list to search; a similar plugin in the other list is
    // not found.
    for (const auto& known : (description.isInstrument ? pluginList : pluginVGRList).getTypes())
        if (Plugin::descriptionsAreSimilar (&known, &description))
            return known.fileOrIdentifier;

    return {};
}

void AppSettings::addToOrRemoveFromBlacklist (bool add, const juce::String& fileOrIdentifier)
{
    if (fileOrIdentifier.isEmpty())
        return;

    auto& user = *appProperties->getUserSettings();

    const auto store = [&user] (juce::KnownPluginList& list, const char* key)
    {
        if (const auto xml = list.createXml())
            user.setValue (key, xml.get());
    };

    if (add)
    {
        const auto inInstruments = knowsFile (pluginList, fileOrIdentifier);
        const auto inOthers = ! inInstruments && knowsFile (pluginVGRList, fileOrIdentifier);

        // An identifier known to neither list goes into both blacklists: with both flags false,
        // this test and the next are true. One known to both lists goes into the instrument list
        // alone.
        if (inInstruments || ! inOthers)
        {
            pluginList.addToBlacklist (fileOrIdentifier);
            store (pluginList, kInstrumentListKey);
        }

        if (inOthers || ! inInstruments)
        {
            pluginVGRList.addToBlacklist (fileOrIdentifier);
            store (pluginVGRList, kOtherListKey);
        }
    }
    else
    {
        // Each list is checked on its own, since an unknown identifier may have been added to
        // both.
        if (pluginList.getBlacklistedFiles().contains (fileOrIdentifier))
        {
            pluginList.removeFromBlacklist (fileOrIdentifier);
            store (pluginList, kInstrumentListKey);
        }

        if (pluginVGRList.getBlacklistedFiles().contains (fileOrIdentifier))
        {
            pluginVGRList.removeFromBlacklist (fileOrIdentifier);
            store (pluginVGRList, kOtherListKey);
        }
    }

    appProperties->saveIfNeeded();
}
