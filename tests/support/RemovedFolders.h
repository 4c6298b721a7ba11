#pragma once

#include <algorithm>

#include <sys/stat.h>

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

    /** What "Removed" of the user settings folder is, its links not followed: "none", a file and
        its text, a link and where to, or a folder; and how many entries it shows. */
    inline juce::String removedEntry (const juce::File& userFolder)
    {
        const auto removed = fileIn (userFolder, StartRemovals::kFolderName);
        struct stat status {};

        if (::lstat (removed.getFullPathName().toRawUTF8(), &status) != 0)
            return "none";

        if (S_ISREG (status.st_mode))
            return "a file: " + removed.loadFileAsString();

        const auto entries = juce::String (removed.getNumberOfChildFiles (juce::File::findFilesAndDirectories))
                           + " entries";
        return S_ISLNK (status.st_mode) ? "a link to " + removed.getLinkedTarget().getFullPathName() + " holding " + entries
                                        : "a folder holding " + entries;
    }
}
