#include "patch/PatchAuditionNotes.h"

#include <filesystem>
#include <system_error>

#include "base/KvFileName.h"
#include "settings/AppSettings.h"

PatchAuditionNotes::PatchAuditionNotes (bool listFolder)
{
    if (sKelvarinFactoryFolderPath.isEmpty())
        return;

    folder_ = fileInFolder (juce::File (sKelvarinFactoryFolderPath), "Audition");

    if (! listFolder)
        return;

    listed_ = true;

    // Every entry counts, hidden ones too: the listing only rules names out, and what it holds is
    // still checked as a file when asked for.
    std::error_code error;

    for (std::filesystem::directory_iterator it (folder_.getFullPathName().toStdString(), error), end; ! error && it != end;
         it.increment (error))
        fileNames_.insert (juce::String::fromUTF8 (it->path().filename().c_str()));
}

juce::String PatchAuditionNotes::textFor (const juce::String& patchName) const
{
    const auto fileName = patchName + ".info";

    if (folder_ == juce::File() || ! isPlainFileName (fileName) || (listed_ && fileNames_.count (fileName) == 0))
        return {};

    const auto file = fileInFolder (folder_, fileName);
    return file.existsAsFile() ? file.loadFileAsString() : juce::String();
}
