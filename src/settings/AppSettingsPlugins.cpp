// The plug-in side of AppSettings: the formats, the known-plug-in lists with their blacklists and
// the plug-in state files.

#include "settings/AppSettings.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvProcessTempFolder.h"
#include "base/KvSafeFileWriter.h"
#include "settings/Plugin.h"
#include "settings/PluginStateFileName.h"

namespace
{
    constexpr const char* kPluginStateFolderName = "PluginState";
    constexpr const char* kOnlyReadingReason = "another copy of the program uses the settings";
    constexpr const char* kCrashedPluginsFileName = "RecentlyCrashedPluginsList";
    constexpr const char* kInstrumentListKey = "pluginList64";
    constexpr const char* kOtherListKey = "pluginVGRList_64";
    constexpr const char* kKnownPluginsTag = "KNOWNPLUGINS";

    constexpr const char* kBlacklistedTag = "BLACKLISTED";
    constexpr const char* kBlacklistedIdAttribute = "id";

    /** What the file of the loads under way holds for its entries: one per line. */
    juce::String loadingPluginsText (const juce::StringArray& entries)
    {
        return entries.isEmpty() ? juce::String() : entries.joinIntoString ("\n") + "\n";
    }

    juce::XmlElement* blacklistElement (const juce::String& entry)
    {
        auto* element = new juce::XmlElement (kBlacklistedTag);
        element->setAttribute (kBlacklistedIdAttribute, entry);
        return element;
    }

    /** The stored list with `entries` put on its blacklist after those it holds, each unless it is
        there already. Built through a hashed set and from the back: the framework's own adding
        looks through the whole blacklist for each entry, and appending an element walks all the
        elements before it. */
    std::unique_ptr<juce::XmlElement> withBlacklisted (std::unique_ptr<juce::XmlElement> stored,
                                                       const juce::StringArray& entries, const char* tag)
    {
        auto xml = std::make_unique<juce::XmlElement> (tag);
        std::vector<juce::XmlElement*> children;
        std::unordered_set<juce::String> blacklisted;

        // Taken from the front, which costs nothing: any other child is looked for from the first.
        while (stored != nullptr && stored->getFirstChildElement() != nullptr)
        {
            auto* child = stored->getFirstChildElement();
            stored->removeChildElement (child, false);
            children.push_back (child);

            if (child->hasTagName (kBlacklistedTag))
                blacklisted.insert (child->getStringAttribute (kBlacklistedIdAttribute));
        }

        for (const auto& entry : entries)
            if (blacklisted.insert (entry).second)
                children.push_back (blacklistElement (entry));

        for (auto child = children.rbegin(); child != children.rend(); ++child)
            xml->prependChildElement (*child);

        return xml;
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

    /** The patch a state file belongs to: its name up to the last underscore, or all of it. */
    juce::String patchStemOfStateFile (const juce::String& fileName)
    {
        return fileName.containsChar ('_') ? fileName.upToLastOccurrenceOf ("_", false, false) : fileName;
    }

    /** The file's number in its file system, which a file written anew does not keep; 0 when there
        is none. */
    juce::uint64 inodeOf (const juce::File& file)
    {
        struct stat status {};
        return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 ? static_cast<juce::uint64> (status.st_ino) : 0;
    }

    /** Whether the file name is that of a plug-in state, an instrument's or a guitar sound's. */
    bool isStateFileName (const juce::String& fileName)
    {
        return fileName.endsWith (".kvi") || fileName.endsWith (".kvv");
    }

    /** Whether the start takes the stored master list whole: it leaves out an entry of another
        tag, which may be a patch. */
    bool isWholePatchList (const juce::XmlElement& list)
    {
        if (! list.getTagName().equalsIgnoreCase ("patchlist"))
            return false;

        for (const auto* child : list.getChildIterator())
            if (! child->isTextElement() && ! child->getTagName().equalsIgnoreCase ("patch"))
                return false;

        return true;
    }
}

//==============================================================================
void AppSettings::addPluginFormats()
{
    formatManager.addFormat (new juce::VST3PluginFormat());

    // Its resource bundles go in the temp folder, which only its destructor empties: in the
    // process's own, they also go on the ends that run no destructor.
    KvProcessTempFolder::within ([this] { formatManager.addFormat (new juce::LV2PluginFormat()); });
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
    const auto crashedFile = fileInFolder (userFolder, kCrashedPluginsFileName);
    const auto crashed = crashedFile.existsAsFile() ? parseCrashedPluginEntries (crashedFile.loadFileAsString())
                                                    : juce::StringArray();

    const auto lists = knownListsOf (*this);
    std::array<std::unique_ptr<juce::XmlElement>, 2> stored;
    std::unordered_set<juce::String> known, held;

    for (size_t i = 0; i < lists.size(); ++i)
    {
        stored[i] = readStoredXml (lists[i].second, kKnownPluginsTag);

        if (stored[i] != nullptr)
        {
            for (const auto* child : stored[i]->getChildIterator())
            {
                if (child->hasTagName (kBlacklistedTag))
                    held.insert (child->getStringAttribute (kBlacklistedIdAttribute));
                else if (juce::PluginDescription description; description.loadFromXml (*child))
                    known.insert (description.fileOrIdentifier);
            }
        }
    }

    // Loads under way when the program ended, which may have ended it: crashed entries too. A
    // load is always of a plug-in the lists know; a crash that a start has stored already has
    // taken it out of them. The entries stay in their file until they are taken off, so that
    // none is lost before the settings file holds it.
    loadingPluginsFile_ = fileInFolder (userFolder, kLoadingPluginsFileName);
    carriedEntries_ = readLoadingPlugins (known, held);

    auto blacklisted = crashed;
    blacklisted.addArray (carriedEntries_);

    for (size_t i = 0; i < lists.size(); ++i)
    {
        auto& [list, key] = lists[i];
        bool changed = ! blacklisted.isEmpty();

        if (stored[i] != nullptr || changed)
        {
            list->recreateFromXml (*withBlacklisted (std::move (stored[i]), blacklisted, kKnownPluginsTag));
            list->sort (juce::KnownPluginList::sortAlphabetically, true);
        }

        const auto& entries = list->getBlacklistedFiles();
        const std::unordered_set<juce::String> entrySet (entries.begin(), entries.end());

        for (const auto& description : list->getTypes())
        {
            if (entrySet.count (description.fileOrIdentifier) != 0)
            {
                list->removeType (description);
                changed = true;
            }
        }

        if (changed)
        {
            std::unique_ptr<juce::XmlElement> xml;

            {
                const juce::ScopedLock sl (pluginRegistryLock_);
                xml = storedFormOf (i);
            }

            storePluginList (key, std::move (xml));
        }
    }

    appProperties->saveIfNeeded();
}

juce::StringArray AppSettings::readLoadingPlugins (const std::unordered_set<juce::String>& known,
                                                  const std::unordered_set<juce::String>& held)
{
    loadingPluginsWritten_ = juce::String();

    if (! loadingPluginsFile_.existsAsFile())
        return {};

    juce::FileInputStream in (loadingPluginsFile_);

    if (in.failedToOpen())
    {
        // Not known what it holds: the next write replaces it.
        KvLogger::writeToLog ("AppSettings: " + loadingPluginsFile_.getFullPathName() + " could not be read: "
                              + in.getStatus().getErrorMessage());
        loadingPluginsWritten_.reset();
        return {};
    }

    // Only the head of a file of any size is read, and a line it cuts short names nothing.
    juce::MemoryBlock head;
    in.readIntoMemoryBlock (head, kMaxLoadingFileBytes);
    const bool whole = in.isExhausted();

    // Decoded as a whole file is: another editor may have saved it with a byte-order mark.
    auto text = juce::String::createStringFromData (head.getData(), static_cast<int> (head.getSize()));

    if (! whole)
        text = text.upToLastOccurrenceOf ("\n", true, false);

    const auto lines = parseCrashedPluginEntries (text);
    juce::StringArray entries;
    std::unordered_set<juce::String> taken;
    int leftOut = 0;

    for (const auto& line : lines)
    {
        if (entries.size() < kMaxLoadingEntries && known.count (line) != 0 && taken.insert (line).second)
            entries.add (line);
        else if (held.count (line) == 0)
            ++leftOut;
    }

    if (whole && text == loadingPluginsText (entries))
    {
        loadingPluginsWritten_ = text;
        return entries;
    }

    // Entries the stored blacklists hold go quietly: the settings file has them now.
    if (leftOut > 0 || ! whole)
        KvLogger::writeToLog ("AppSettings: " + loadingPluginsFile_.getFullPathName() + " is damaged: " + juce::String (leftOut)
                              + " of its entries name no known plug-in, or more than are ever loaded at once, and are left out"
                              + (whole ? juce::String() : ", and only its first " + juce::String (kMaxLoadingFileBytes) + " bytes are read"));

    // What is taken is what the file holds from now on; the rest never reaches a blacklist.
    loadingPluginsWritten_.reset();
    writeLoadingPlugins (entries);
    return entries;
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
                auto& loads = loadingEntries_[i];

                // Put there for the loads under way only: the stored list stays as it is.
                if (const auto found = loads.find (fileOrIdentifier); found != loads.end())
                {
                    ++found->second;
                }
                else if (! list->getBlacklistedFiles().contains (fileOrIdentifier))
                {
                    list->addToBlacklist (fileOrIdentifier);
                    loads.emplace (fileOrIdentifier, 1);
                }
                else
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
                auto& loads = loadingEntries_[i];

                // Only loads put it there, and it goes with the last of them: the stored list
                // never held it.
                if (const auto found = loads.find (fileOrIdentifier); found != loads.end())
                {
                    if (--found->second == 0)
                    {
                        loads.erase (found);
                        list->removeFromBlacklist (fileOrIdentifier);
                    }
                }
                else if (list->getBlacklistedFiles().contains (fileOrIdentifier))
                {
                    list->removeFromBlacklist (fileOrIdentifier);
                    changedLists.emplace_back (key, storedFormOf (i));
                }
            }

            carriedEntries_.removeString (fileOrIdentifier);
        }

        // The loads under way first: at the next start they are the likeliest to have ended it.
        for (const auto& loads : loadingEntries_)
            for (const auto& entry : loads)
                loading.addIfNotAlreadyThere (entry.first);

        for (const auto& entry : carriedEntries_)
            loading.addIfNotAlreadyThere (entry);
    }

    // A load alone stores nothing, and hands no other change to the writer ahead of its time.
    if (! changedLists.empty())
    {
        for (auto& [key, xml] : changedLists)
            storePluginList (key, std::move (xml));

        appProperties->saveIfNeeded();
    }

    // On the disk before the load that follows.
    return writeLoadingPlugins (loading);
}

std::unique_ptr<juce::XmlElement> AppSettings::storedFormOf (size_t listIndex) const
{
    const auto& list = listIndex == 0 ? pluginList : pluginVGRList;
    const auto& loads = loadingEntries_[listIndex];
    auto xml = std::make_unique<juce::XmlElement> (kKnownPluginsTag);

    // The framework's own form, built from the back: it appends each element by walking all those
    // before it.
    const auto& entries = list.getBlacklistedFiles();

    for (int i = entries.size(); --i >= 0;)
        if (loads.count (entries[i]) == 0)
            xml->prependChildElement (blacklistElement (entries[i]));

    const auto types = list.getTypes();

    for (int i = types.size(); --i >= 0;)
        xml->prependChildElement (types.getReference (i).createXml().release());

    return xml;
}

void AppSettings::storePluginList (const char* key, std::unique_ptr<juce::XmlElement> xml)
{
    auto& user = *appProperties->getUserSettings();

    // Compared whole, however many plug-ins: a list stored again unchanged, as every start with a
    // crashed entry does, is no change to write.
    if (const auto current = user.getXmlElement (key); current != nullptr && current->isEquivalentTo (xml.get(), false))
        return;

    user.setValue (key, std::shared_ptr<juce::XmlElement> (std::move (xml)));
}

bool AppSettings::writeLoadingPlugins (const juce::StringArray& entries)
{
    const auto text = loadingPluginsText (entries);

    // Only read, the file is the process's that writes the settings: what it holds are its loads.
    if (text == loadingPluginsWritten_ || isOnlyReading())
        return true;

    const auto written = text.isEmpty() ? deleteInUserFolder ({ loadingPluginsFile_ })
                                        : writeInUserFolder (loadingPluginsFile_, [text] (juce::OutputStream& out)
                                          {
                                              return out.writeText (text, false, false, nullptr);
                                          });

    if (written.failed())
    {
        // Not known what it holds now.
        loadingPluginsWritten_.reset();

        // Told once, until a write succeeds again: every load tries it anew.
        if (! std::exchange (loadingPluginsFailed_, true))
        {
            KvLogger::writeToLog ("AppSettings: the plug-ins being loaded were not saved, so a crash as one loads goes"
                                  " unnoticed at the next start: " + written.getErrorMessage());
            KvFindings::reportSaveFailed (loadingPluginsFile_, "The plug-ins being loaded were not saved: " + written.getErrorMessage()
                                                               + ". Should one end the program as it loads, the next start will not"
                                                                 " know it and loads it again.");
        }

        return false;
    }

    if (std::exchange (loadingPluginsFailed_, false))
        KvFindings::reportSaveSucceeded (loadingPluginsFile_);

    loadingPluginsWritten_ = text;
    return true;
}

//==============================================================================
void AppSettings::buildPluginStateFolders (const juce::File& userFolder, const juce::File& factoryFolder)
{
    const auto userStateFolder = fileInFolder (userFolder, kPluginStateFolderName);
    const auto factoryStateFolder = fileInFolder (factoryFolder, kPluginStateFolderName);
    auto* user = appProperties->getUserSettings();
    const auto masterList = user->getXmlElement ("masterPatchList");
    const auto masterListStored = masterList != nullptr || user->containsKey ("masterPatchList");
    const auto masterListWhole = masterList != nullptr && isWholePatchList (*masterList);

    // A master list this start cannot take whole (an entry of another tag is left out), or one
    // whose damaged text is kept aside to be put back, may hold patches whose states these are.
    if (masterListStored && ! masterListWhole)
        startVerdict_.add (StartVerdict::Doubt::listReadInPart, "masterPatchList");

    if (user->hasDamagedTextKept ("masterPatchList"))
        startVerdict_.add (StartVerdict::Doubt::listCopyKept, "masterPatchList", fullPathsOf (user->damagedTextsKept ("masterPatchList")));

    auto userFiles = userStateFolder.findChildFiles (juce::File::findFiles, false);

    // A write under way, or one given up on whose disk has not answered since, has its
    // temporary file there: no state, neither to look up nor to move aside.
    userFiles.removeIf ([] (const juce::File& file)
    {
        const auto name = file.getFileName();
        return KvSafeFileWriter::isTemporaryName (name, ".kvi") || KvSafeFileWriter::isTemporaryName (name, ".kvv");
    });

    if (masterListWhole)
    {
        // Hashed: a large library has a state file or more for each of its patches.
        std::unordered_set<std::string> patchStems;

        for (const auto* patch : masterList->getChildIterator())
            if (patch->getTagName().equalsIgnoreCase ("patch"))
                patchStems.insert (pluginStateFileStem (patch->getStringAttribute ("name")).toStdString());

        for (const auto& file : userFiles)
            if (isStateFileName (file.getFileName())
                && patchStems.count (patchStemOfStateFile (file.getFileName()).toStdString()) == 0)
                unownedStates_.push_back ({ file, inodeOf (file) });
    }

    const juce::ScopedLock sl (pluginStateLock_);

    for (const auto& file : factoryStateFolder.findChildFiles (juce::File::findFiles, false))
        pluginStateFolders_.set (file.getFileName(), factoryStateFolder.getFullPathName());

    for (const auto& file : userFiles)
    {
        if (pluginStateFolders_.contains (file.getFileName()))
            shadowedStates_.push_back ({ file, inodeOf (file) });
        else
            pluginStateFolders_.set (file.getFileName(), userStateFolder.getFullPathName());
    }
}

void AppSettings::removeUnownedPluginStates()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr || isOnlyReading() || std::exchange (unownedStatesDecided_, true))
        return;

    // The patches the master list holds by now, which the start may have put back.
    std::unordered_set<std::string> patchStems;

    if (const auto masterList = user->getXmlElement ("masterPatchList"))
        for (const auto* patch : masterList->getChildIterator())
            if (patch->getTagName().equalsIgnoreCase ("patch"))
                patchStems.insert (pluginStateFileStem (patch->getStringAttribute ("name")).toStdString());

    auto unowned = std::exchange (shadowedStates_, {});

    for (auto& found : std::exchange (unownedStates_, {}))
        if (patchStems.count (patchStemOfStateFile (found.file.getFileName()).toStdString()) == 0)
            unowned.push_back (std::move (found));

    if (! startVerdict_.isClean())
    {
        keepUnownedPluginStates (unowned);
        return;
    }

    user->removeValue (kKeptPluginStatesKey);

    if (unowned.empty())
        return;

    // A file written since the start began belongs to a patch of this start, whatever the list
    // said as it began; looked at on the writer, after the writes handed to it before, and as a
    // look at a disk that does not answer may not return either.
    // Read under its lock: a move given up on may still be under way.
    struct Moved
    {
        std::mutex lock;
        juce::StringArray names;
    };

    const auto moved = std::make_shared<Moved>();
    const auto done = user->changeBeside (unowned.front().file, "could not move aside",
                                          [unowned, moved, removals = removals_] (KvSafeFileWriter::Progress& progress)
    {
        juce::StringArray failed;

        for (const auto& [file, inode] : unowned)
        {
            if (inodeOf (file) == inode && inode != 0)
            {
                if (const auto aside = removals->moveAside (file, file.getParentDirectory().getFileName()); aside.wasOk())
                {
                    const std::lock_guard<std::mutex> locked (moved->lock);
                    moved->names.add (file.getFileName());
                }
                else
                    failed.add (aside.getErrorMessage());
            }

            progress.step();
        }

        return failed.isEmpty() ? juce::Result::ok() : juce::Result::fail (failed.joinIntoString ("; "));
    });

    // Told as far as it got; a name left mapped to a file that is gone reads as no state.
    if (done.failed())
        KvLogger::writeToLog ("AppSettings: " + done.getErrorMessage());

    juce::StringArray names;

    {
        const std::lock_guard<std::mutex> locked (moved->lock);
        names = moved->names;
    }

    if (names.isEmpty())
        return;

    removedTold_.add (juce::String (names.size()) + " plug-in state file(s) of " + unowned.front().file.getParentDirectory().getFileName()
                      + " that no patch owns, or that a factory state file of the same name shadows");

    // A name whose file is gone no longer stands for a state; one a factory file shadows still does.
    const auto userStateFolder = unowned.front().file.getParentDirectory().getFullPathName();
    const juce::ScopedLock sl (pluginStateLock_);

    for (const auto& name : names)
        if (pluginStateFolders_[name] == userStateFolder)
            pluginStateFolders_.remove (name);
}

void AppSettings::keepUnownedPluginStates (const std::vector<FoundStateFile>& kept)
{
    auto& user = *appProperties->getUserSettings();
    juce::StringArray names;

    for (const auto& found : kept)
        names.add (found.file.getFileName());

    names.sort (false);

    if (names.isEmpty())
    {
        user.removeValue (kKeptPluginStatesKey);
        return;
    }

    // Hashed: after a settings file set aside, every state of a large library may be kept.
    std::unordered_set<juce::String> told;

    for (const auto& name : juce::StringArray::fromLines (user.getValue (kKeptPluginStatesKey)))
        told.insert (name);

    int untold = 0;

    for (const auto& name : names)
        untold += told.count (name) > 0 ? 0 : 1;

    const auto folder = kept.front().file.getParentDirectory().getFullPathName();
    const auto why = startVerdict_.describe().joinIntoString ("; ");
    KvLogger::writeToLog ("AppSettings: kept " + juce::String (names.size()) + " plug-in state file(s) in " + folder
                          + " that no patch owns or that a factory state file shadows, as the start was not whole: " + why);

    if (untold > 0)
        KvFindings::report (juce::String (untold) + " plug-in state file(s) in " + folder + " that no patch of the master list"
                            " owns, or that a factory state file of the same name shadows, stay where they are, because"
                            " this start could not see every patch whole (" + why + "). Once the lists are whole again, the"
                            " next start moves them into the folder " + StartRemovals::kFolderName + " of the settings folder.");

    user.setValue (kKeptPluginStatesKey, names.joinIntoString ("\n"));
}

std::optional<juce::File> AppSettings::pluginStateFileOf (const juce::String& name, bool& mapped) const
{
    const juce::ScopedLock sl (pluginStateLock_);
    mapped = pluginStateFolders_[name].isNotEmpty();

    if (mapped)
        return fileInFolder (juce::File (pluginStateFolders_[name]), name);

    if (isOnlyReading())
        return std::nullopt;

    return fileInFolder (fileInFolder (juce::File (getUserSettingsFolderPath()), kPluginStateFolderName), name);
}

void AppSettings::mapPluginStateFile (const juce::File& file)
{
    const juce::ScopedLock sl (pluginStateLock_);
    pluginStateFolders_.set (file.getFileName(), file.getParentDirectory().getFullPathName());
}

juce::File AppSettings::getPluginStateFile (const juce::String& name)
{
    auto* settings = getInstanceWithoutCreating();
    bool mapped = false;
    const auto file = settings != nullptr && isPlainFileName (name) ? settings->pluginStateFileOf (name, mapped) : std::nullopt;

    if (! file.has_value() || mapped)
        return file.value_or (juce::File());

    // Made on the settings' writer, folder and all: as an empty file written whole, so that one
    // given up on leaves nothing behind.
    if (! file->exists())
        settings->writeInUserFolder (*file, [] (juce::OutputStream&) { return true; });

    settings->mapPluginStateFile (*file);
    return *file;
}

juce::Result AppSettings::writePluginStateFile (const juce::String& name, const juce::MemoryBlock& state)
{
    auto* settings = getInstanceWithoutCreating();

    if (settings == nullptr)
        return juce::Result::fail ("could not save the plug-in state " + name + ": the settings are not open");

    if (! isPlainFileName (name))
        return juce::Result::fail ("could not save the plug-in state " + name + ": its name is no plain file name");

    bool mapped = false;
    const auto file = settings->pluginStateFileOf (name, mapped);

    if (! file.has_value())
        return juce::Result::fail ("could not save the plug-in state " + name + ": " + kOnlyReadingReason);

    // A copy: the write may outlive the caller's block, given up on as its disk does not answer.
    const auto bytes = std::make_shared<const juce::MemoryBlock> (state);

    // Its folder is made by the write, and no empty file comes before it: a write given up on
    // leaves nothing in the folder.
    const auto written = settings->writeInUserFolder (*file, [bytes] (juce::OutputStream& out)
    {
        return out.write (bytes->getData(), bytes->getSize());
    });

    if (written.wasOk() && ! mapped)
        settings->mapPluginStateFile (*file);

    return written;
}

juce::Result AppSettings::writeInUserFolder (const juce::File& target, std::function<bool (juce::OutputStream&)> content) const
{
    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr)
        return juce::Result::fail ("could not save " + target.getFullPathName() + ": the settings are closed");

    return user->writeBeside (target, std::move (content));
}

juce::Result AppSettings::deleteInUserFolder (const juce::Array<juce::File>& files, bool* existed) const
{
    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (files.isEmpty())
        return juce::Result::ok();

    if (user == nullptr)
        return juce::Result::fail ("could not delete " + files.getFirst().getFullPathName() + ": the settings are closed");

    // Looked at on the writer too, as a look at a file of a disk that does not answer may not
    // return either.
    const auto found = std::make_shared<std::atomic<bool>> (false);
    const auto deleted = user->changeBeside (files.getFirst(), "could not delete", [files, found] (KvSafeFileWriter::Progress& progress)
    {
        juce::StringArray failed;
        bool any = false;

        for (const auto& file : files)
        {
            any = file.exists() || any;

            if (! file.deleteFile())
                failed.add (file.getFullPathName());

            progress.step();
        }

        *found = any;
        return failed.isEmpty() ? juce::Result::ok() : juce::Result::fail ("could not delete " + failed.joinIntoString (", "));
    });

    // Said only by a deletion that ran to its end; one given up on says nothing.
    if (existed != nullptr)
        *existed = found->load();

    return deleted;
}

void AppSettings::deletePluginStateFile (const juce::String& name)
{
    auto* settings = getInstanceWithoutCreating();

    if (settings == nullptr || ! isPlainFileName (name) || settings->isOnlyReading())
        return;

    juce::String folder;

    {
        const juce::ScopedLock sl (settings->pluginStateLock_);
        folder = settings->pluginStateFolders_[name];
    }

    if (folder.isEmpty())
        return;

    // The mapping goes even when the file cannot be deleted (a read-only factory folder), but
    // stays with a file that is missing, or that the disk did not say whether it was there.
    bool existed = false;
    const auto deleted = settings->deleteInUserFolder ({ fileInFolder (juce::File (folder), name) }, &existed);

    if (existed)
    {
        const juce::ScopedLock sl (settings->pluginStateLock_);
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
