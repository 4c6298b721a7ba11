#include "model/Plugin.h"

Plugin::Plugin (const juce::PluginDescription* description)
{
    if (description == nullptr)
        return;

    name = description->name;
    descriptiveName = description->descriptiveName;
    pluginFormatName = description->pluginFormatName;
    category = description->category;
    manufacturerName = description->manufacturerName;
    version = description->version;
    fileOrIdentifier = description->fileOrIdentifier;
    uniqueId = description->uniqueId;
    // The older form of the same uid; the hosts still match plug-ins saved with it.
    deprecatedUid = description->deprecatedUid;
    isInstrument = description->isInstrument;
    lastFileModTime = description->lastFileModTime;
    numInputChannels = description->numInputChannels;
    numOutputChannels = description->numOutputChannels;
}

bool Plugin::descriptionsAreSimilar (const juce::PluginDescription* a, const juce::PluginDescription* b)
{
    if (a == b)
        return true;

    if (a == nullptr || b == nullptr)
        return false;

    // The plug-in called "Play" is also known under this older name.
    const juce::String alias = b->name == "Play" ? "play_VST_x64" : "";

    const bool namesMatch = a->name == b->name
                            || a->name == alias
                            || (a->uniqueId != 0 && a->uniqueId == b->uniqueId);

    return namesMatch && a->pluginFormatName == b->pluginFormatName && a->category == b->category;
}
