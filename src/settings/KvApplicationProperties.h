#pragma once

#include <memory>

#include "settings/KvSettingsFile.h"

/** The user settings file, with a read-only all-users file behind it that answers for the keys the
    user file lacks.

    It plays the part of the framework's ApplicationProperties, which would pick both folders itself
    ("~/<folder>" and "/var/<folder>" on Linux); here the owner names both files so that they follow
    the desktop's base-directory convention. The all-users file is never written. Both files are
    read through KvXml (see KvSettingsFile).

    Keys may be read and written from any thread (the files lock themselves); the delayed save of the
    user file runs on the message thread, so build and close this object there.
*/
class KvApplicationProperties
{
public:
    /** Opens the user file (`userOptions.getDefaultFile()`) with those options and `commonFile`
        as its fallback. */
    KvApplicationProperties (const juce::PropertiesFile::Options& userOptions, const juce::File& commonFile);

    /** Takes the user file already open, with `commonFile` as its fallback. */
    KvApplicationProperties (std::unique_ptr<KvSettingsFile> userFile, const juce::File& commonFile);

    /** Closes the files; pending changes of the user file are written first. */
    ~KvApplicationProperties();

    /** The user settings; null after closeFiles(). */
    KvSettingsFile* getUserSettings() const noexcept { return userProps_.get(); }

    /** Hands the user file's unsaved changes to its writer (KvSettingsFile::saveIfNeeded). */
    bool saveIfNeeded (KvSettingsFile::WhenWritten whenWritten = {});

    /** Writes pending changes and closes both files (KvSettingsFile::close): how the user file's
        last writes went, for the caller to tell; ok when it was closed already. */
    juce::Result closeFiles();

private:
    std::unique_ptr<KvSettingsFile> commonProps_;
    std::unique_ptr<KvSettingsFile> userProps_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvApplicationProperties)
};
