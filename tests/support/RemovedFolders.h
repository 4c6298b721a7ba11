#pragma once

#include <algorithm>

#include <juce_core/juce_core.h>

#include "settings/StartRemovals.h"

namespace kvtest
{
    /** The folders the starts moved things aside into ("Removed" of the user settings folder), in
        the order of their names. */
    inline juce::Array<juce::File> removedFolders (const juce::File& userFolder)
    {
        auto found = juce::File (userFolder.getFullPathName() + "/" + StartRemovals::kFolderName)
                         .findChildFiles (juce::File::findDirectories, false);
        std::sort (found.begin(), found.end(), [] (const juce::File& a, const juce::File& b)
        {
            return a.getFileName() < b.getFileName();
        });
        return found;
    }

    /** A file of a folder by its name as written. */
    inline juce::File fileIn (const juce::File& folder, const juce::String& relative)
    {
        return juce::File (folder.getFullPathName() + "/" + relative);
    }
}
