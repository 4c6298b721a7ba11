/*
 * Keeps names built from patch names inside one folder, by escaping separators or by testing the
 * finished name.
 */
#include "model/PluginStateFileName.h"

juce::String pluginStateFileStem (const juce::String& patchName)
{
    if (! patchName.containsAnyOf ("/\\"))
        return patchName;

    return patchName.replace ("/", "%2F").replace ("\\", "%5C");
}

bool isPlainFileName (const juce::String& name)
{
    return name.isNotEmpty() && name != "." && name != ".." && ! name.containsAnyOf ("/\\");
}
