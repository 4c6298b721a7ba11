// The plug-in side of AppSettings: the formats, the known-plug-in lists with their blacklists and
// the plug-in state files.

#include "settings/AppSettings.h"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/KvLogger.h"
#include "base/KvSafeFileWriter.h"
#include "settings/Plugin.h"
#include "settings/PluginStateFileName.h"

namespace
{
    constexpr const char* kPluginStateFolderName = "PluginState";
    constexpr const char* kCrashedPluginsFileName = "RecentlyCrashedPluginsList";
    constexpr const char* kInstrumentListKey = "pluginList64";
    constexpr const char* kOtherListKey = "pluginVGRList_64";
    constexpr const char* kKnownPluginsTag = "KNOWNPLUGINS";

    /** What the file of the loads under way holds for its entries: one per line. */
    juce::String loadingPluginsText (const juce::StringArray& entries)
    {
        return entries.isEmpty() ? juce::String() : entries.joinIntoString ("\n") + "\n";
    }

    /** The characters 9 to 13 and the space. */
    bool isBlankLine (const juce::String& line)
    {
        for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
            if (const auto c = *p; c != ' ' && (c < 9 || c > 13))
                return false;

        return true;
    }

    /** A path a file-based format can look up: absolute. Anything else would be looked for relative
        to the process's working folder (and trips the framework's path check). */
    bool isUsableFilePath (const juce::String& path)
    {
        return path.startsWithChar ('/');
    }

    /** Plug-in formats that name a plug-in by its file; LV2 names it by a URI. */
    bool isFileBasedFormat (const juce::String& formatName)
    {
        return formatName == juce::VST3PluginFormat::getFormatName()
               || formatName == juce::LADSPAPluginFormat::getFormatName();
    }

    /** Both known-plug-in lists with their keys, the instruments first. */
    std::array<std::pair<juce::KnownPluginList*, const char*>, 2> knownListsOf (AppSettings& settings)
    {
        return { std::pair { &settings.pluginList, kInstrumentListKey }, std::pair { &settings.pluginVGRList, kOtherListKey } };
    }

    /** The file `name` directly inside the folder. Unlike getChildFile this never reads the name as
        a path of its own (a leading "~" would otherwise mean a home folder). */
    juce::File fileInFolder (const juce::String& folderPath, const juce::String& name)
    {
        return juce::File (juce::File::addTrailingSeparator (folderPath) + name);
    }

    /** The patch a state file belongs to: its name up to the last underscore, or all of it. */
    juce::String patchStemOfStateFile (const juce::String& fileName)
    {
        return fileName.containsChar ('_') ? fileName.upToLastOccurrenceOf ("_", false, false) : fileName;
    }
}

//==============================================================================
void AppSettings::addPluginFormats()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
    formatManager.addFormat (new juce::LV2PluginFormat());
    formatManager.addFormat (new juce::LADSPAPluginFormat());

    if (auto maker = builtInFormatMaker_.load())
        formatManager.addFormat (maker().release());
    else
        KvLogger::writeToLog ("AppSettings: no built-in plug-in format is installed; the graphs cannot make their own nodes.");
}

juce::StringArray AppSettings::parseCrashedPluginEntries (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);

    juce::StringArray entries;

    for (const auto& line : lines)
        if (! isBlankLine (line))
            entries.add (line);

    return entries;
}

void AppSettings::loadPluginLists (const juce::File& userFolder)
{
    const auto crashedFile = userFolder.getChildFile (kCrashedPluginsFileName);
    auto crashed = crashedFile.existsAsFile() ? parseCrashedPluginEntries (crashedFile.loadFileAsString())
                                              : juce::StringArray();

    // Loads under way when the program ended, which may have ended it: crashed entries too. They
    // stay in their file until they are taken off, so that none is lost before the settings
    // file holds it.
    loadingPluginsFile_ = userFolder.getChildFile (kLoadingPluginsFileName);

    if (loadingPluginsFile_.existsAsFile())
    {
        carriedEntries_ = parseCrashedPluginEntries (loadingPluginsFile_.loadFileAsString());
        carriedEntries_.removeDuplicates (false);
        loadingPluginsWritten_ = loadingPluginsText (carriedEntries_);
        crashed.addArray (carriedEntries_);
    }

    auto& user = *appProperties->getUserSettings();

    for (auto [list, key] : knownListsOf (*this))
    {
        if (const auto xml = readStoredXml (key, kKnownPluginsTag))
        {
            list->recreateFromXml (*xml);
            list->sort (juce::KnownPluginList::sortAlphabetically, true);
        }

        bool changed = ! crashed.isEmpty();

        for (const auto& entry : crashed)
            list->addToBlacklist (entry);

        for (const auto& description : list->getTypes())
        {
            if (list->getBlacklistedFiles().contains (description.fileOrIdentifier))
            {
                list->removeType (description);
                changed = true;
            }
        }

        if (changed)
            user.setValue (key, list->createXml().get());
    }

    appProperties->saveIfNeeded();
}

//==============================================================================
juce::KnownPluginList& AppSettings::getRoutedPluginList (const juce::PluginDescription& description) noexcept
{
    return description.isInstrument ? pluginList : pluginVGRList;
}

const juce::KnownPluginList& AppSettings::getRoutedPluginList (const juce::PluginDescription& description) const noexcept
{
    return description.isInstrument ? pluginList : pluginVGRList;
}

std::optional<juce::PluginDescription> AppSettings::findSimilarEntry (const juce::PluginDescription& description) const
{
    for (const auto& entry : getRoutedPluginList (description).getTypes())
        if (Plugin::descriptionsAreSimilar (&entry, &description))
            return entry;

    return std::nullopt;
}

juce::String AppSettings::resolvePluginFileOrIdentifier (const juce::PluginDescription& description) const
{
    if (description.fileOrIdentifier.isNotEmpty())
        return description.fileOrIdentifier;

    if (const auto entry = findSimilarEntry (description))
        return entry->fileOrIdentifier;

    return {};
}

bool AppSettings::doesPluginStillExist (const juce::PluginDescription& description) const
{
    auto copy = description;

    if (copy.fileOrIdentifier.isEmpty() && copy.pluginFormatName != Plugin::kBuiltInFormatName)
    {
        const auto entry = findSimilarEntry (copy);

        if (! entry.has_value())
            return false;

        copy.fileOrIdentifier = entry->fileOrIdentifier;
    }

    // A stored description of a format this platform lacks finds no format: a missing plug-in.
    for (auto* format : formatManager.getFormats())
    {
        if (format->getName() != copy.pluginFormatName)
            continue;

        if (isFileBasedFormat (copy.pluginFormatName) && ! isUsableFilePath (copy.fileOrIdentifier))
            return false;

        const juce::ScopedLock sl (pluginRegistryLock_);
        return format->doesPluginStillExist (copy);
    }

    return false;
}

bool AppSettings::isPluginFileBlacklisted (const juce::PluginDescription& description) const
{
    const auto file = resolvePluginFileOrIdentifier (description);

    if (file.isEmpty())
        return false;

    const juce::ScopedLock sl (pluginRegistryLock_);
    return getRoutedPluginList (description).getBlacklistedFiles().contains (file);
}

bool AppSettings::addToOrRemoveFromBlacklist (bool add, const juce::String& fileOrIdentifier)
{
    if (fileOrIdentifier.isEmpty())
        return true;

    // Decided and written out under the lock; stored, and the loads' file written, after it.
    std::vector<std::pair<const char*, std::unique_ptr<juce::XmlElement>>> changedLists;
    juce::StringArray loading;

    {
        const juce::ScopedLock sl (pluginRegistryLock_);
        const auto lists = knownListsOf (*this);

        if (add)
        {
            const bool instrumentKnown = pluginList.getTypeForFile (fileOrIdentifier) != nullptr;
            const bool otherKnown = ! instrumentKnown && pluginVGRList.getTypeForFile (fileOrIdentifier) != nullptr;

            for (size_t i = 0; i < lists.size(); ++i)
            {
                if (i == 0 ? otherKnown : instrumentKnown)
                    continue;

                auto& [list, key] = lists[i];

                // Put there for this load only: the stored list stays as it is.
                if (! list->getBlacklistedFiles().contains (fileOrIdentifier))
                {
                    list->addToBlacklist (fileOrIdentifier);
                    loadingEntries_[i].add (fileOrIdentifier);
                }
                else if (! loadingEntries_[i].contains (fileOrIdentifier))
                {
                    changedLists.emplace_back (key, storedFormOf (i));
                }
            }
        }
        else
        {
            for (size_t i = 0; i < lists.size(); ++i)
            {
                auto& [list, key] = lists[i];

                if (! list->getBlacklistedFiles().contains (fileOrIdentifier))
                    continue;

                list->removeFromBlacklist (fileOrIdentifier);

                // Only a load put it there: the stored list never held it.
                if (loadingEntries_[i].contains (fileOrIdentifier))
                    loadingEntries_[i].removeString (fileOrIdentifier);
                else
                    changedLists.emplace_back (key, storedFormOf (i));
            }

            carriedEntries_.removeString (fileOrIdentifier);
        }

        loading = carriedEntries_;

        for (const auto& entries : loadingEntries_)
            loading.addArray (entries);

        loading.removeDuplicates (false);
    }

    // A stored form equal to the one stored changes nothing. A load alone stores nothing, and
    // hands no other change to the writer ahead of its time.
    if (! changedLists.empty())
    {
        for (const auto& [key, xml] : changedLists)
            appProperties->getUserSettings()->setValue (key, xml.get());

        appProperties->saveIfNeeded();
    }

    // On the disk before the load that follows.
    if (writeLoadingPlugins (loading))
        return true;

    KvLogger::writeToLog ("AppSettings::addToOrRemoveFromBlacklist() the blacklist of " + fileOrIdentifier
                          + " could not be saved");
    return false;
}

std::unique_ptr<juce::XmlElement> AppSettings::storedFormOf (size_t listIndex) const
{
    const auto& list = listIndex == 0 ? pluginList : pluginVGRList;
    auto xml = list.createXml();

    for (auto* entry = xml->getFirstChildElement(); entry != nullptr;)
    {
        auto* next = entry->getNextElement();

        if (entry->hasTagName ("BLACKLISTED") && loadingEntries_[listIndex].contains (entry->getStringAttribute ("id")))
            xml->removeChildElement (entry, true);

        entry = next;
    }

    return xml;
}

bool AppSettings::writeLoadingPlugins (const juce::StringArray& entries)
{
    const auto text = loadingPluginsText (entries);

    if (text == loadingPluginsWritten_)
        return true;

    const auto written = text.isEmpty() ? (loadingPluginsFile_.deleteFile() ? juce::Result::ok()
                                                                            : juce::Result::fail ("could not delete " + loadingPluginsFile_.getFullPathName()))
                                        : KvSafeFileWriter::writeText (loadingPluginsFile_, text);

    if (written.failed())
    {
        KvLogger::writeToLog ("AppSettings: " + written.getErrorMessage());
        return false;
    }

    loadingPluginsWritten_ = text;
    return true;
}

//==============================================================================
void AppSettings::buildPluginStateFolders (const juce::File& userFolder, const juce::File& factoryFolder)
{
    const auto userStateFolder = userFolder.getChildFile (kPluginStateFolderName);
    const auto factoryStateFolder = factoryFolder.getChildFile (kPluginStateFolderName);

    if (userStateFolder.isDirectory())
    {
        if (const auto masterList = appProperties->getUserSettings()->getXmlElement ("masterPatchList"))
        {
            // Hashed: a large library has a state file or more for each of its patches.
            std::unordered_set<std::string> patchStems;

            for (const auto* patch : masterList->getChildIterator())
                if (patch->getTagName().equalsIgnoreCase ("patch"))
                    patchStems.insert (pluginStateFileStem (patch->getStringAttribute ("name")).toStdString());

            for (const auto& file : userStateFolder.findChildFiles (juce::File::findFiles, false))
            {
                const auto fileName = file.getFileName();

                if ((fileName.endsWith (".kvi") || fileName.endsWith (".kvv"))
                    && patchStems.count (patchStemOfStateFile (fileName).toStdString()) == 0)
                    file.deleteFile();
            }
        }
    }

    const juce::ScopedLock sl (pluginStateLock_);

    for (const auto& file : factoryStateFolder.findChildFiles (juce::File::findFiles, false))
        pluginStateFolders_.set (file.getFileName(), factoryStateFolder.getFullPathName());

    for (const auto& file : userStateFolder.findChildFiles (juce::File::findFiles, false))
    {
        if (pluginStateFolders_.contains (file.getFileName()))
            file.deleteFile();
        else
            pluginStateFolders_.set (file.getFileName(), userStateFolder.getFullPathName());
    }
}

juce::File AppSettings::getPluginStateFile (const juce::String& name)
{
    auto* settings = getInstanceWithoutCreating();

    if (settings == nullptr || ! isPlainFileName (name))
        return {};

    const juce::ScopedLock sl (settings->pluginStateLock_);

    if (const auto folder = settings->pluginStateFolders_[name]; folder.isNotEmpty())
        return fileInFolder (folder, name);

    const auto folder = juce::File (getUserSettingsFolderPath()).getChildFile (kPluginStateFolderName);
    KvSafeFileWriter::makeFolder (folder);

    const auto file = fileInFolder (folder.getFullPathName(), name);

    if (! file.exists())
        file.create();

    settings->pluginStateFolders_.set (name, folder.getFullPathName());
    return file;
}

void AppSettings::deletePluginStateFile (const juce::String& name)
{
    auto* settings = getInstanceWithoutCreating();

    if (settings == nullptr || ! isPlainFileName (name))
        return;

    const juce::ScopedLock sl (settings->pluginStateLock_);
    const auto folder = settings->pluginStateFolders_[name];

    if (folder.isEmpty())
        return;

    // The mapping goes even when the file cannot be deleted (a read-only factory folder).
    if (const auto file = fileInFolder (folder, name); file.exists())
    {
        file.deleteFile();
        settings->pluginStateFolders_.remove (name);
    }
}

bool AppSettings::isPluginStateFileListed (const juce::String& name)
{
    auto* settings = getInstanceWithoutCreating();

    if (settings == nullptr)
        return false;

    const juce::ScopedLock sl (settings->pluginStateLock_);
    return settings->pluginStateFolders_[name].isNotEmpty();
}
