#include "settings/AppSettings.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "base/KvClock.h"
#include "base/KvDamagedCopy.h"
#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "base/VersionCompare.h"
#include "link/KvContext.h"

juce::String sKelvarinFactoryFolderPath;

decltype (AppSettings::singletonHolder) AppSettings::singletonHolder;

namespace
{
    constexpr const char* kUserFolderName = "KelvarinUtility_64";
    constexpr const char* kFactoryFolderName = "KelvarinUtilityFactory_64";
    constexpr const char* kPluginStateFolderName = "PluginState";

    juce::CriticalSection rootsLock;   // KvLockOrder.h: AppSettings' roots lock, a leaf
    std::optional<AppSettings::Roots> rootsOverride;

    AppSettings::Roots currentRoots()
    {
        const juce::ScopedLock sl (rootsLock);
        return rootsOverride.has_value() ? *rootsOverride : AppSettings::Roots::fromEnvironment();
    }

    juce::String environmentValue (const char* name)
    {
        return juce::SystemStats::getEnvironmentVariable (name, {});
    }

    /** The first absolute entry of a colon-separated folder list that holds `child`, else its first
        absolute entry; relative entries are invalid by the convention and skipped. */
    juce::File pickSearchFolder (const juce::String& list, const char* defaultList, const char* child)
    {
        juce::Array<juce::File> folders;

        for (const auto& entry : juce::StringArray::fromTokens (list.isNotEmpty() ? list : defaultList, ":", {}))
            if (juce::File::isAbsolutePath (entry))
                folders.add (juce::File (entry));

        if (folders.isEmpty())
            for (const auto& entry : juce::StringArray::fromTokens (defaultList, ":", {}))
                folders.add (juce::File (entry));

        for (const auto& folder : folders)
            if (fileInFolder (folder, child).isDirectory())
                return folder;

        return folders.getFirst();
    }

    juce::PropertiesFile::Options factorySettingsOptions()
    {
        auto options = AppSettings::getUserSettingsOptions();
        options.folderName = fileInFolder (currentRoots().sharedData, kFactoryFolderName).getFullPathName();
        options.commonToAllUsers = true;
        return options;
    }

    juce::File allUsersSettingsFile()
    {
        const auto userFile = AppSettings::getUserSettingsOptions().getDefaultFile();
        return fileInFolder (fileInFolder (currentRoots().sharedConfig, kUserFolderName), userFile.getFileName());
    }

    /** Options for a settings file that is only read: nothing can write it back by accident. */
    juce::PropertiesFile::Options readOnly (juce::PropertiesFile::Options options)
    {
        options.doNotSave = true;
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    /** Whether the settings file is what a first start left that was given up or killed before
        its first save, as a start made the file empty at first: a file of no bytes in a folder
        that holds no other file, only folders with none in them. A file of no bytes beside
        anything else (a plug-in state, a copy kept aside, a library) may be settings a disk lost,
        whose lists named what lies there: damage. */
    bool isUnfinishedFirstStart (const juce::File& file)
    {
        if (file.isSymbolicLink() || ! file.existsAsFile() || file.getSize() != 0)
            return false;

        for (const auto& entry : juce::RangedDirectoryIterator (file.getParentDirectory(), true, "*", juce::File::findFilesAndDirectories,
                                                                juce::File::FollowSymlinks::no))
            if (const auto& found = entry.getFile(); found != file && (found.isSymbolicLink() || ! entry.isDirectory()))
                return false;

        return true;
    }

    /** The user settings file, read once for the whole start. One that cannot be read as settings
        (not a file, empty, damaged; absent counts as fresh) is set aside and reported, and the
        settings start empty: otherwise the first save would replace it. One that cannot be opened
        or read at all (a permission, a failing disk) is no damaged file: it stays where it is, is
        reported with the system's reason, and the settings start empty and are never saved (onlyRead),
        so that the first start that can read it finds it as it was. A store that only reads leaves
        any file where it is, as it writes nothing. What it found goes into the start's verdict.
        A file a first start left before its first save (isUnfinishedFirstStart) is none of these:
        `unfinishedFirstStart` is set, and the start begins again as a first one. */
    std::unique_ptr<KvSettingsFile> openUserSettings (const juce::PropertiesFile::Options& options, bool onlyRead,
                                                      StartVerdict& verdict, bool& unfinishedFirstStart)
    {
        auto user = std::make_unique<KvSettingsFile> (options);
        const auto file = options.getDefaultFile();

        if (onlyRead)
            user->onlyRead();

        // Also a link whose file is gone or lies where this user may not go. A folder in its
        // place is set aside as damage is: no start could ever read it.
        if (user->couldNotBeRead() && ! file.isDirectory())
        {
            const auto why = user->getLoadResult().getErrorMessage();
            user->onlyRead();
            verdict.add (StartVerdict::Doubt::settingsFileUnreadable, file.getFullPathName());
            KvLogger::writeToLog ("AppSettings::AppSettings() unreadable settings file, left as it is: " + why);
            KvFindings::report ("The settings file could not be read: " + why + ". It was left as it is, and the program"
                                " started with fresh settings, which it does not save; the next start that can read"
                                " the file takes it.");
            return user;
        }

        // A file of no bytes holds no settings: a save cut short, or a disk that lost it, unless a
        // first start left it.
        const auto empty = file.existsAsFile() && file.getSize() == 0;
        unfinishedFirstStart = empty && isUnfinishedFirstStart (file);

        // Another copy's first start may not have written the file it made yet.
        if (empty ? onlyRead || unfinishedFirstStart : user->isValidFile())
            return user;

        const auto why = ! file.existsAsFile() ? file.getFullPathName() + " is not a file"
                       : empty                 ? file.getFullPathName() + " is empty"
                                               : user->getLoadResult().getErrorMessage();

        verdict.add (StartVerdict::Doubt::settingsFileSetAside, file.getFullPathName());

        if (onlyRead)
        {
            KvLogger::writeToLog ("AppSettings::AppSettings() damaged settings file, left as it is: " + why);
            KvFindings::report ("The settings file could not be read: " + why + ". Another copy of the program uses it, so it"
                                " was left as it is, and this one started with fresh settings, which it does not save.");
            return user;
        }

        // Set aside by these settings' writer, whose bound then holds for the whole start: a link
        // stays, and its file's bytes are copied aside; anything else is renamed. They took
        // nothing from the damaged file, and start empty.
        juce::File copy;
        const auto linked = file.isSymbolicLink();
        const auto kept = user->moveDamagedFileAside (file, copy, KvDamagedCopy::Link::keepInPlace);
        KvLogger::writeToLog ("AppSettings::AppSettings() damaged settings file, starting afresh: " + why
                              + (kept.wasOk() ? juce::String() : "; " + kept.getErrorMessage()));
        KvFindings::report ("The settings file could not be read: " + why + ". "
                            + (kept.wasOk() ? "It was kept as " + copy.getFullPathName() + ", and the program"
                                            : "It could not be kept aside (" + kept.getErrorMessage() + "); the program")
                            + " started with fresh settings.");

        // A file renamed is gone: new settings read nothing there, and keep its permissions, so
        // that a file kept private stays so. Any other stays with the writer that may still be
        // moving it, so that no save reaches it first (through a link, the saves replace the
        // link's file, whose permissions they keep anyway).
        if (! kept.wasOk() || linked)
            return user;

        auto fresh = std::make_unique<KvSettingsFile> (options);
        fresh->takePermissionsOf (copy);
        return fresh;
    }

    /** Copies the files directly inside `source` (hidden ones too, no subfolders) into `target`,
        replacing files of the same name, each file and each range of it on the disk a step of
        `progress`; a new one takes `permissions`. Once `progress` is given up, the copies are
        still made, unwatched, when the disk answers again. Fails when any copy failed; the others
        are still made. */
    juce::Result copyFilesDirectlyInside (const juce::File& source, const juce::File& target, KvSafeFileWriter::Progress& progress,
                                          const KvSafeFileWriter::Permissions& permissions)
    {
        if (! KvSafeFileWriter::makeFolder (target).wasOk())
            return juce::Result::fail ("could not create " + target.getFullPathName());

        juce::StringArray failed;

        // Many states, or a large one, on a slow disk take longer than the writer's bound; a range
        // of one does not.
        for (const auto& file : source.findChildFiles (juce::File::findFiles, false))
        {
            const auto to = fileInFolder (target, file.getFileName());
            const auto content = [&file] (juce::OutputStream& out)
            {
                juce::FileInputStream in (file);
                return in.openedOk() && out.writeFromInputStream (in, -1) == in.getTotalLength();
            };

            auto copied = KvSafeFileWriter::write (to, content, progress, KvSafeFileWriter::TemporaryName::beforeExtension, permissions);

            // Given up on, a copy is still due: the settings that name these states are saved
            // once the disk answers again, and no later start takes the folder over. Nothing else
            // writes here meanwhile, as the writer answers every other write as failed until
            // this job returns.
            if (copied.failed() && progress.isGivenUp())
                copied = KvSafeFileWriter::write (to, content, KvSafeFileWriter::unwatched,
                                                  KvSafeFileWriter::TemporaryName::beforeExtension, permissions);

            if (copied.failed())
                failed.add (file.getFileName());

            progress.step();
        }

        return failed.isEmpty() ? juce::Result::ok()
                                : juce::Result::fail ("could not copy " + failed.joinIntoString (", ")
                                                      + " from " + source.getFullPathName());
    }

    /** Copies the files of `source` into `target` as copyFilesDirectlyInside does, on the user
        settings' writer (KvSettingsFile::changeBeside). */
    juce::Result copyIntoPlace (const KvSettingsFile& user, const juce::File& source, const juce::File& target)
    {
        return user.changeBeside (target, "could not copy into", [source, target, permissions = user.permissionsBeside()]
                                                                (KvSafeFileWriter::Progress& progress)
        {
            return copyFilesDirectlyInside (source, target, progress, permissions);
        });
    }

    /** What a move of an earlier layout's state folder did, told back by the writer; under its
        lock, as a move given up on may still be under way. */
    struct EarlierStatesMoved
    {
        std::mutex lock;
        int replacedAside = 0;
        juce::File folderAside;
    };

    /** Moves the plug-in states of an earlier layout's folder into the state folder, on the user
        settings' writer: each file directly inside it is written there whole, with the settings
        file's permissions, unless the state file of that name in place is newer, which stays.
        One in place that a newer one replaces goes aside first (`removals`). Once every copy is
        made, the files copied go, and the folder, with what was not copied (the older states,
        its subfolders), goes aside whole; one left empty goes. When a copy fails, the folder
        stays as it was, for the next start. */
    juce::Result moveEarlierStates (const KvSettingsFile& user, const juce::File& oldFolder, const juce::File& stateFolder,
                                    std::shared_ptr<StartRemovals> removals, std::shared_ptr<EarlierStatesMoved> moved)
    {
        return user.changeBeside (oldFolder, "could not move the plug-in states of",
                                  [oldFolder, stateFolder, removals, moved, permissions = user.permissionsBeside()] (KvSafeFileWriter::Progress& progress)
        {
            if (const auto made = KvSafeFileWriter::makeFolder (stateFolder); made.failed())
                return made;

            juce::StringArray failed;
            juce::Array<juce::File> copied;

            for (const auto& file : oldFolder.findChildFiles (juce::File::findFiles, false))
            {
                progress.step();
                const auto target = fileInFolder (stateFolder, file.getFileName());

                if (target.existsAsFile() && target.getLastModificationTime() > file.getLastModificationTime())
                    continue;

                juce::File aside;

                if (target.existsAsFile())
                {
                    if (removals->moveAside (target, stateFolder.getFileName(), &aside).failed())
                    {
                        failed.add (file.getFileName());
                        continue;
                    }
                }

                const auto written = KvSafeFileWriter::write (target, [file] (juce::OutputStream& out)
                {
                    juce::FileInputStream in (file);
                    return in.openedOk() && out.writeFromInputStream (in, -1) == in.getTotalLength();
                }, progress, KvSafeFileWriter::TemporaryName::beforeExtension, permissions);

                if (written.wasOk())
                {
                    copied.add (file);
                    const std::lock_guard<std::mutex> locked (moved->lock);
                    moved->replacedAside += aside != juce::File() ? 1 : 0;
                    continue;
                }

                // The state in place comes back: nothing took its place.
                if (aside != juce::File() && std::rename (aside.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
                    removals->movedBack (aside);

                failed.add (file.getFileName());
            }

            if (! failed.isEmpty())
                return juce::Result::fail ("could not copy " + failed.joinIntoString (", ") + " from " + oldFolder.getFullPathName());

            for (const auto& file : copied)
            {
                file.deleteFile();
                progress.step();
            }

            if (oldFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0)
                return oldFolder.deleteFile() ? juce::Result::ok() : juce::Result::fail ("could not delete " + oldFolder.getFullPathName());

            juce::File folderAside;
            const auto aside = removals->moveAside (oldFolder, {}, &folderAside);
            const std::lock_guard<std::mutex> locked (moved->lock);
            moved->folderAside = folderAside;
            return aside;
        });
    }

    /** Fills the user file's missing or empty keys from the factory file, drops keys of an earlier
        release and moves plug-in states of an earlier layout into place (not when the file is
        only read); what of them it moved aside goes into `told`. */
    void mergeFactorySettings (const juce::File& factoryFile, const juce::File& userFolder, KvSettingsFile& user,
                               const std::shared_ptr<StartRemovals>& removals, juce::StringArray& told)
    {
        KvSettingsFile factory (factoryFile, readOnly (factorySettingsOptions()));

        // The values as texts: the set holds a marker for an XML value, which only its file knows.
        const auto factoryKeys = factory.getAllProperties().getAllKeys();

        for (const auto& key : factoryKeys)
            if (user.getValue (key).isEmpty())
                user.setValue (key, factory.getValue (key));

        for (const auto* oldKey : { "pluginList", "pluginVGRList", "lastPluginScanPath_VST" })
            user.removeValue (oldKey);

        // Written only when something changed: a start writes the file once at most.
        user.saveIfNeeded();

        if (user.isOnlyRead())
            return;

        const auto pluginStateFolder = fileInFolder (userFolder, kPluginStateFolderName);

        for (const auto* oldFolderName : { "ViSettings", "VgrSettings" })
        {
            const auto oldFolder = fileInFolder (userFolder, oldFolderName);

            if (! oldFolder.isDirectory())
                continue;

            const auto moved = std::make_shared<EarlierStatesMoved>();
            const auto done = moveEarlierStates (user, oldFolder, pluginStateFolder, removals, moved);

            if (done.failed())
                KvLogger::writeToLog ("AppSettings::AppSettings() " + done.getErrorMessage() + "; the folder stays for the next start");

            const std::lock_guard<std::mutex> locked (moved->lock);

            if (moved->replacedAside > 0)
                told.add (juce::String (moved->replacedAside) + " older plug-in state file(s) of " + pluginStateFolder.getFileName()
                          + " that newer ones from the folder " + oldFolderName + " of an earlier release replaced");

            if (moved->folderAside != juce::File())
                told.add ("what the folder " + juce::String (oldFolderName) + " of an earlier release held that was not copied into "
                          + pluginStateFolder.getFileName() + " (older plug-in states, subfolders)");
        }
    }

    /** The new "factoryPatchList": the factory list's patches named by the template lines, in
        line order. Returns null when no line names a factory patch. */
    std::unique_ptr<juce::XmlElement> buildFactoryPatchList (const juce::File& factoryFolder,
                                                             const juce::File& factoryFile)
    {
        juce::StringArray templateNames;
        fileInFolder (fileInFolder (factoryFolder, "PatchNames"), "templates").readLines (templateNames);

        if (! factoryFile.existsAsFile())
            return nullptr;

        const auto factoryList = KvSettingsFile (factoryFile, readOnly (factorySettingsOptions()))
                                     .getXmlValue ("factoryPatchList");

        if (factoryList == nullptr)
            return nullptr;

        auto result = std::make_unique<juce::XmlElement> ("patchlist");

        for (const auto& name : templateNames)
        {
            if (name.isEmpty())
                continue;

            for (const auto* patch : factoryList->getChildIterator())
            {
                if (patch->getTagName().equalsIgnoreCase ("patch") && patch->getStringAttribute ("name") == name)
                {
                    result->addChildElement (new juce::XmlElement (*patch));
                    break;
                }
            }
        }

        if (result->getNumChildElements() == 0)
            return nullptr;

        return result;
    }

    /** Takes plug-in states and patch lists from the settings folder of an earlier release, which
        stays as it is. */
    void migrateFromEarlierFolder (const juce::File& oldFolder, const juce::File& oldSettingsFile,
                                   const juce::File& userFolder, KvSettingsFile& user)
    {
        const auto pluginStateFolder = fileInFolder (userFolder, kPluginStateFolderName);
        const auto oldPluginStateFolder = fileInFolder (oldFolder, kPluginStateFolderName);

        // The folder is made whether or not there is anything to copy into it.
        if (oldPluginStateFolder.isDirectory())
            copyIntoPlace (user, oldPluginStateFolder, pluginStateFolder);
        else
            user.changeBeside (pluginStateFolder, "could not make", [pluginStateFolder] (KvSafeFileWriter::Progress&)
            {
                return KvSafeFileWriter::makeFolder (pluginStateFolder);
            });

        const KvSettingsFile old (oldSettingsFile, readOnly (AppSettings::getUserSettingsOptions()));

        for (const auto* key : { "masterPatchList", "favoriteList", "userLists" })
            if (const auto xml = old.getXmlValue (key))
                user.setValue (key, xml.get());
    }
}

//==============================================================================
AppSettings::Roots AppSettings::Roots::fromEnvironment()
{
    return fromEnvironment (environmentValue ("XDG_CONFIG_HOME"),
                            environmentValue ("XDG_CONFIG_DIRS"),
                            environmentValue ("XDG_DATA_DIRS"),
                            juce::File::getSpecialLocation (juce::File::userHomeDirectory));
}

AppSettings::Roots AppSettings::Roots::fromEnvironment (const juce::String& xdgConfigHome,
                                                        const juce::String& xdgConfigDirs,
                                                        const juce::String& xdgDataDirs,
                                                        const juce::File& home)
{
    Roots roots;
    roots.userConfig = juce::File::isAbsolutePath (xdgConfigHome) ? juce::File (xdgConfigHome)
                                                                   : fileInFolder (home, ".config");
    roots.sharedConfig = pickSearchFolder (xdgConfigDirs, "/etc/xdg", kUserFolderName);
    roots.sharedData = pickSearchFolder (xdgDataDirs, "/usr/local/share:/usr/share", kFactoryFolderName);
    return roots;
}

void AppSettings::overrideRoots (const Roots& roots)
{
    jassert (getInstanceWithoutCreating() == nullptr);
    const juce::ScopedLock sl (rootsLock);
    rootsOverride = roots;
}

void AppSettings::clearRootsOverride()
{
    const juce::ScopedLock sl (rootsLock);
    rootsOverride.reset();
}

AppSettings* AppSettings::getInstance()
{
    return singletonHolder.get();
}

AppSettings* AppSettings::getInstanceWithoutCreating() noexcept
{
    return singletonHolder.instance;
}

//==============================================================================
juce::PropertiesFile::Options AppSettings::getUserSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = KV_APPLICATION_NAME;
    options.filenameSuffix = "settings";
    options.folderName = fileInFolder (currentRoots().userConfig, kUserFolderName).getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::String AppSettings::getUserSettingsFolderPath()
{
    return getUserSettingsOptions().getDefaultFile().getParentDirectory().getFullPathName();
}

juce::String AppSettings::getFactorySettingsFolderPath()
{
    return factorySettingsOptions().getDefaultFile().getParentDirectory().getFullPathName();
}

//==============================================================================
AppSettings::AppSettings()
{
    onlyReading_ = OnlyReading::readers_ > 0;
    lastClose_.reset();
    lastWritesGivenUp_.clear();
    addPluginFormats();

    const auto userOptions = getUserSettingsOptions();
    const auto userFile = userOptions.getDefaultFile();
    const auto factoryFile = factorySettingsOptions().getDefaultFile();
    const auto userFolder = userFile.getParentDirectory();
    const auto factoryFolder = factoryFile.getParentDirectory();

    sKelvarinFactoryFolderPath = factoryFolder.getFullPathName();

    bool unfinishedFirstStart = false;
    auto userSettings = openUserSettings (userOptions, isOnlyReading(), startVerdict_, unfinishedFirstStart);
    const auto firstStart = ! userFile.exists() || unfinishedFirstStart;

    // Settings that could not be read are saved over by nothing, and the folder they lie in is
    // left as a second copy leaves it.
    if (startVerdict_.has (StartVerdict::Doubt::settingsFileUnreadable))
        onlyReading_ = true;

    // A settings file kept aside, by this start or an earlier one, holds lists and patches the
    // user may put back: told by where they lie.
    if (const auto copies = KvDamagedCopy::copiesKept (userFolder, userFile.getFileName()); ! copies.isEmpty())
        startVerdict_.add (StartVerdict::Doubt::settingsCopyKept, fullPathsOf (copies));

    // A start that began before this object holds its saves from the first change on.
    if (StartUpHold::startUpHolds_ > 0)
        startUpHold_ = userSettings->holdSaves();

    removals_ = std::make_shared<StartRemovals> (fileInFolder (userFolder, StartRemovals::kFolderName),
                                                 juce::Time (KvClock::nowMs()));

    if (! firstStart && factoryFile.exists())
        mergeFactorySettings (factoryFile, userFolder, *userSettings, removals_, removedTold_);

    juce::File oldFolder, oldSettingsFile;
    bool migrationPending = false;

    // The first start's files are made by the process that may write them: the folder now, the
    // settings file whole by the start's save. An empty file in its place until then would be
    // all a start given up or killed meanwhile leaves, and no settings file.
    if (! isOnlyReading() && firstStart && factoryFile.exists())
    {
        userSettings->changeBeside (userFolder, "could not make", [userFolder] (KvSafeFileWriter::Progress&)
        {
            return KvSafeFileWriter::makeFolder (userFolder);
        });

        const auto userFolderPath = userFolder.getFullPathName();

        if (userFolderPath.endsWith ("_64"))
        {
            oldFolder = juce::File (userFolderPath.dropLastCharacters (3));

            if (oldFolder.isDirectory())
            {
                oldSettingsFile = fileInFolder (oldFolder, userFile.getFileName());
                migrationPending = oldSettingsFile.existsAsFile();
            }
        }

        // The new settings file holds that folder's patches and lists, and its copies its states:
        // they stay as private as they were there. A damaged file set aside is the closer model.
        if (migrationPending && ! userSettings->takesPermissionsOfAnother())
            userSettings->takePermissionsOf (oldSettingsFile);
    }

    appProperties = std::make_unique<KvApplicationProperties> (std::move (userSettings), allUsersSettingsFile());
    auto& user = *appProperties->getUserSettings();

    const auto previousVersion = user.getValue ("KelvarinVersion", "1.1.1");
    user.setValue ("KelvarinVersion", KV_APPLICATION_VERSION);

    if (versionCompareStrings ("1.5.0", previousVersion) == 1)
        user.setValue ("pluginScanComplete64", juce::String());

    if (const auto factoryPatchList = buildFactoryPatchList (factoryFolder, factoryFile))
        user.setValue ("factoryPatchList", factoryPatchList.get());

    appProperties->saveIfNeeded();

    loadPluginLists (userFolder);

    if (migrationPending)
    {
        migrateFromEarlierFolder (oldFolder, oldSettingsFile, userFolder, user);
        appProperties->saveIfNeeded();
    }

    buildPluginStateFolders (userFolder, factoryFolder);
}

AppSettings::StartUpHold::StartUpHold()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (++startUpHolds_ == 1)
        if (auto* settings = getInstanceWithoutCreating(); settings != nullptr && settings->appProperties != nullptr)
            if (auto* user = settings->appProperties->getUserSettings())
                settings->startUpHold_ = user->holdSaves();
}

AppSettings::StartUpHold::~StartUpHold()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (--startUpHolds_ == 0)
        if (auto* settings = getInstanceWithoutCreating())
            settings->startUpHold_.release();
}

AppSettings::OnlyReading::OnlyReading()
{
    JUCE_ASSERT_MESSAGE_THREAD

    ++readers_;

    if (auto* settings = getInstanceWithoutCreating())
    {
        settings->onlyReading_ = true;

        if (settings->appProperties != nullptr)
            if (auto* user = settings->appProperties->getUserSettings())
                user->onlyRead();
    }
}

AppSettings::OnlyReading::~OnlyReading()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // A store that only read stays so: what it holds was never the settings to write.
    --readers_;
}

AppSettings::~AppSettings()
{
    closeFiles();
    appProperties.reset();
    singletonHolder.clear (this);
}

juce::Result AppSettings::closeFiles()
{
    startUpHold_.release();

    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr)
        return lastClose_.value_or (juce::Result::ok());

    // What was given up is known once the last writes are done, and before the file goes.
    const auto closed = user->close();
    lastWritesGivenUp_ = user->writesGivenUp();
    appProperties->closeFiles();
    lastClose_ = closed;
    return closed;
}

int AppSettings::removeLeftoverWrites (const juce::Array<juce::File>& copies, const juce::StringArray& extensions)
{
    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr || isOnlyReading())
        return 0;

    auto removed = user->removeLeftoverWrites (copies);
    const auto folder = user->getFile().getParentDirectory();
    const auto stateFolder = fileInFolder (folder, kPluginStateFolderName);

    // Deleted on the settings' writer and told here: none is told of a removal given up on.
    const auto counts = std::make_shared<std::pair<int, int>>();
    const auto deleted = user->changeBeside (folder, "could not remove the temporary files writes cut short left in",
                                             [folder, stateFolder, extensions, counts] (KvSafeFileWriter::Progress&)
    {
        counts->first = KvSafeFileWriter::removeLeftovers (fileInFolder (folder, kLoadingPluginsFileName));

        for (const auto& extension : extensions)
            counts->first += KvSafeFileWriter::removeLeftoversOfAny (folder, extension, KvSafeFileWriter::TemporaryName::afterExtension);

        // Their names stay mapped, but no state is ever asked for by such a name.
        for (const auto* extension : { ".kvi", ".kvv" })
            counts->second += KvSafeFileWriter::removeLeftoversOfAny (stateFolder, extension);

        return juce::Result::ok();
    });

    if (deleted.failed())
    {
        KvLogger::writeToLog ("AppSettings: " + deleted.getErrorMessage());
        return removed;
    }

    for (const auto& [count, where] : { std::pair { counts->first, folder }, std::pair { counts->second, stateFolder } })
        if (count > 0)
            KvLogger::writeToLog ("AppSettings: deleted " + juce::String (count) + " temporary file(s) that writes cut short left in "
                                  + where.getFullPathName());

    return removed + counts->first + counts->second;
}

juce::Result AppSettings::keepRemovedFile (const juce::String& name, std::function<bool (juce::OutputStream&)> content,
                                          const juce::String& told)
{
    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr)
        return juce::Result::fail ("could not keep " + name + ": the settings are closed");

    const auto folder = fileInFolder (user->getFile().getParentDirectory(), StartRemovals::kFolderName);
    const auto kept = user->changeBeside (folder, "could not keep " + name + " in",
                                          [name, told, from = "the settings file " + user->getFile().getFullPathName(),
                                           content = std::move (content), removals = removals_, permissions = user->permissionsBeside()]
                                          (KvSafeFileWriter::Progress& progress)
    {
        juce::File place;
        auto written = removals->placeFor ({}, name, place);

        if (written.wasOk())
            written = KvSafeFileWriter::write (place, content, progress, KvSafeFileWriter::TemporaryName::beforeExtension, permissions);
        else
            place = juce::File();

        if (written.failed())
            removals->couldNotKeep (place, told, from, written.getErrorMessage());

        return written;
    });

    if (kept.wasOk())
    {
        removedTold_.add (told);
        removedPatches_ = true;
    }

    return kept;
}

void AppSettings::endStartCleanUp()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* user = appProperties != nullptr ? appProperties->getUserSettings() : nullptr;

    if (user == nullptr || isOnlyReading() || std::exchange (startCleanUpEnded_, true))
        return;

    const auto root = fileInFolder (user->getFile().getParentDirectory(), StartRemovals::kFolderName);
    const auto now = juce::Time (KvClock::nowMs());
    const auto pruned = std::make_shared<juce::StringArray>();
    const auto done = user->changeBeside (root, "could not delete old folders of", [root, now, pruned] (KvSafeFileWriter::Progress& progress)
    {
        if (root.isDirectory())
            *pruned = StartRemovals::prune (root, now, &progress);

        return juce::Result::ok();
    });

    if (done.failed())
        KvLogger::writeToLog ("AppSettings: " + done.getErrorMessage());
    else if (! pruned->isEmpty())
        KvLogger::writeToLog ("AppSettings: deleted " + juce::String (pruned->size()) + " folder(s) of " + root.getFullPathName()
                              + " older than " + juce::String (StartRemovals::kDaysKept) + " days: " + pruned->joinIntoString (", "));

    // Told every start that meets it: what stays in place is tried again by the next.
    if (const auto notPutAside = removals_->takeNotPutAside(); ! notPutAside.empty())
    {
        const auto left = StartRemovals::describe (notPutAside);
        KvLogger::writeToLog ("AppSettings: could not move aside, left in place: " + left);
        KvFindings::report ("This start could not move aside into the folder " + root.getFullPathName() + ", and left where "
                            + (notPutAside.size() == 1 ? "it was: " : "they were: ") + left + ". Nothing was deleted;"
                            " the next start tries again.");
    }

    const auto folder = removals_->madeFolder();

    if (removedTold_.isEmpty() || folder == juce::File())
        return;

    const auto settingsFolder = user->getFile().getParentDirectory().getFullPathName();
    KvLogger::writeToLog ("AppSettings: moved aside into " + folder.getFullPathName() + ": " + removedTold_.joinIntoString ("; "));
    const auto patchesBack = removedPatches_ ? " To get patches back, copy their library file (ending in \".kvlib\") from there"
                                               " into the settings folder " + settingsFolder + ": the next start installs it."
                                             : juce::String();
    KvFindings::report ("This start did not delete, but moved into the folder " + folder.getFullPathName() + ": "
                        + removedTold_.joinIntoString ("; ") + "." + patchesBack + " Any other file can be moved back to"
                        " where it was. Such folders are deleted once they are older than "
                        + juce::String (StartRemovals::kDaysKept) + " days and " + juce::String (StartRemovals::kNewerKept)
                        + " newer ones are beside them.");
    removedTold_.clear();
}

//==============================================================================
KvSettingsFile* AppSettings::userSettingsOf (KvContext* context)
{
    auto* settings = context != nullptr ? context->getAppSettings() : nullptr;
    return settings != nullptr && settings->appProperties != nullptr ? settings->appProperties->getUserSettings()
                                                                     : nullptr;
}

void AppSettings::checkedForUpdate()
{
    // Closed (closeFiles): the program ends, and nothing more is stored.
    if (auto* user = appProperties->getUserSettings())
    {
        user->setValue ("lastCheckForUpdateTime", juce::String::toHexString (KvClock::nowMs()));
        appProperties->saveIfNeeded();
    }
}

bool AppSettings::getUserBoolProperty (const juce::String& key, bool) const
{
    const auto* user = appProperties->getUserSettings();
    return user != nullptr && user->getValue (key, "False") == "True";
}

//==============================================================================
std::unique_ptr<juce::XmlElement> AppSettings::readStoredXml (const juce::String& key, const juce::String& rootTag)
{
    auto& user = *appProperties->getUserSettings();
    const auto text = user.getValue (key);

    if (text.isEmpty())
        return nullptr;

    auto parsed = KvXml::parse (text, KvSettingsFile::kLimits);

    if (parsed.element != nullptr && parsed.element->getTagName() == rootTag)
        return std::move (parsed.element);

    const auto reason = parsed.element == nullptr ? parsed.result.getErrorMessage()
                                                  : "its root is <" + parsed.element->getTagName() + ">, not <" + rootTag + ">";
    const juce::String trace ("AppSettings::readStoredXml() " + key + " is damaged (" + reason + ")");

    // The read-only all-users file is not ours to change; what it holds is not lost.
    if (! user.containsKey (key))
    {
        KvLogger::writeToLog (trace + " in the all-users settings and is ignored");
        return nullptr;
    }

    juce::File copy;
    const auto kept = user.keepDamagedText (key, text, copy);

    if (kept.failed())
    {
        KvLogger::writeToLog (trace + " and stays unread where it is: " + kept.getErrorMessage());
        KvFindings::report ("The stored list \"" + key + "\" could not be read (" + reason + ") and is left unread in the settings.");
        return nullptr;
    }

    KvLogger::writeToLog (trace + " and is kept in " + copy.getFullPathName());
    KvFindings::report ("The stored list \"" + key + "\" could not be read (" + reason + "). Its text was kept in "
                        + copy.getFullPathName() + ", and the list starts empty.");
    user.removeValue (key);
    return nullptr;
}
