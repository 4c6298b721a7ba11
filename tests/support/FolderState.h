#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** Everything under `root`, a line each, sorted: its path, and for a file its inode, size and a
        hash of its bytes. A file written anew, as the program writes its files (a temporary file
        that replaces it), has another inode even with the same bytes. */
    inline std::vector<std::string> folderState (const juce::File& root)
    {
        std::vector<std::string> lines;

        for (const auto& entry : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        {
            auto line = entry.getRelativePathFrom (root).toStdString();
            struct stat info {};

            if (entry.existsAsFile() && ::lstat (entry.getFullPathName().toRawUTF8(), &info) == 0)
            {
                juce::MemoryBlock bytes;
                entry.loadFileAsData (bytes);
                line += " inode " + std::to_string (info.st_ino) + ", " + std::to_string (bytes.getSize()) + " bytes, hash "
                      + std::to_string (std::hash<std::string> {} (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize())));
            }

            lines.push_back (std::move (line));
        }

        std::sort (lines.begin(), lines.end());
        return lines;
    }
}
