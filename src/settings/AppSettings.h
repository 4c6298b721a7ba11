#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "settings/KvApplicationProperties.h"
#include "settings/StartRemovals.h"
#include "settings/StartVerdict.h"

/** The factory settings folder's path, set by the AppSettings constructor (empty before); the patch
    model finds its audition notes there. Written on the thread that builds AppSettings.
*/
extern juce::String sKelvarinFactoryFolderPath;

class KvContext;

/** The process-wide settings: the user settings file, where every persistent setting of the
    program is a key, and the factory settings folder installed beside the program.

    Made on the first getInstance(); its constructor brings the settings folders up to date (merge
    of factory keys, files of earlier releases, version stamp, factory patch list, known plug-ins
    and their blacklists, plug-in state files) before anything else reads a setting. Reference-counted: the one holder of a reference is the processor core,
    and releasing the last reference deletes the object (a later getInstance() builds a new one).

    Folders follow the desktop base-directory convention:
    - user settings:    $XDG_CONFIG_HOME (default ~/.config) / "KelvarinUtility_64"
    - all-users file:   first of $XDG_CONFIG_DIRS (default /etc/xdg) / "KelvarinUtility_64",
                        read for keys the user file lacks and never written
    - factory settings: first of $XDG_DATA_DIRS (default /usr/local/share:/usr/share)
                        / "KelvarinUtilityFactory_64"; only read
    Of several configured folders, the first that holds the folder wins; when none does, the first.

    Build and release it on the message thread (the settings file saves itself from a timer there).
*/
class AppSettings : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AppSettings>;

    /** The base folders the three settings folders live in. */
    struct Roots
    {
        juce::File userConfig;   // holds the user settings folder
        juce::File sharedConfig; // holds the folder of the all-users settings file
        juce::File sharedData;   // holds the factory settings folder

        /** Resolves the roots from the process environment. */
        static Roots fromEnvironment();

        /** Resolves the roots from the given variable values (empty = unset) and home folder. */
        static Roots fromEnvironment (const juce::String& xdgConfigHome,
                                      const juce::String& xdgConfigDirs,
                                      const juce::String& xdgDataDirs,
                                      const juce::File& home);
    };

    /** Makes the plug-in format of the processors built into the program ("Internal"), which the
        audio graph provides (InternalPluginFormat::install). */
    using BuiltInFormatMaker = std::unique_ptr<juce::AudioPluginFormat> (*)();

    /** Installs the maker every later AppSettings asks for its built-in format, the last of its
        formats. Call it once, before the first AppSettings is built; without one the store has
        no built-in format and says so on the log. */
    static void setBuiltInFormatMaker (BuiltInFormatMaker maker) noexcept  { builtInFormatMaker_ = maker; }

    /** Puts the settings folders under other roots (tests use temporary folders). Call it while
        no AppSettings exists; it holds until clearRootsOverride(). */
    static void overrideRoots (const Roots& roots);
    static void clearRootsOverride();

    /** The one instance, built on the first call under the holder's lock. Takes no reference. */
    static AppSettings* getInstance();
    static AppSettings* getInstanceWithoutCreating() noexcept;

    /** Writes pending changes and closes the settings files (closeFiles). */
    ~AppSettings() override;

    /** Closes the settings files now, as this object does when it goes: the user file's final
        save (KvSettingsFile::close), after which its writer's thread has ended and nothing more
        is written; `appProperties` then holds no user settings. Returns how that save went, kept
        for lastClose(); once closed, the same again. Message thread. */
    juce::Result closeFiles();

    /** How the final save of the last AppSettings closed went (closeFiles), until the next one is
        built; nothing before. Message thread. */
    static std::optional<juce::Result> lastClose()         { return lastClose_; }

    /** Why each write or change of the settings folder that was given up as its disk did not
        answer failed, for those no later write of the same file made good, as the last
        AppSettings found them as it closed (KvSettingsFile::writesGivenUp): what the program's
        end tells besides the final save. Message thread. */
    static const juce::StringArray& lastWritesGivenUp()    { return lastWritesGivenUp_; }

    /** A start-up's hold on the saves of the user settings file: while one lives, changes are
        not written, and when the last one ends what changed is written once
        (KvSettingsFile::SaveHold). Made before the AppSettings exists, it holds the one that is
        built meanwhile from its construction on, so that the settings' own start-up steps
        wait too. Message thread. */
    class StartUpHold
    {
    public:
        StartUpHold();
        ~StartUpHold();

    private:
        friend class AppSettings;
        static inline int startUpHolds_ = 0;

        JUCE_DECLARE_NON_COPYABLE (StartUpHold)
    };

    /** Made by a process that does not hold the program's single-instance lock, for as long as it
        runs: the settings folders are the other process's, which may be writing them. The store
        that exists then, and any built while one lives, only read them for as long as they live
        (isOnlyReading); made before the store, it keeps the store's own start from writing too.
        Message thread. */
    class OnlyReading
    {
    public:
        OnlyReading();
        ~OnlyReading();

    private:
        friend class AppSettings;
        static inline int readers_ = 0;

        JUCE_DECLARE_NON_COPYABLE (OnlyReading)
    };

    /** Whether this store only reads the settings folders: it writes no settings file and no copy
        of it (KvSettingsFile::onlyRead), no plug-in loads file, no plug-in state file and no
        damaged copy, and makes, moves or deletes nothing there; its close saves nothing. What
        changes is kept in memory. So does a store whose settings file could not be opened or
        read, which leaves it for a later start. Any thread. */
    bool isOnlyReading() const noexcept                     { return onlyReading_.load(); }

    /** The options of the user settings file. On this platform `folderName` holds the folder's full
        path, so `getDefaultFile()` names the file itself; other files derived from these options
        (a changed name or folder name) land beside it. */
    static juce::PropertiesFile::Options getUserSettingsOptions();

    /** Full paths of the user and the factory settings folders, without a trailing separator. */
    static juce::String getUserSettingsFolderPath();
    static juce::String getFactorySettingsFolderPath();

    /** The user settings of the store a context gives; null when the context, the store or its
        settings file is missing. */
    static KvSettingsFile* userSettingsOf (KvContext* context);

    /** Records now as the time of the last software-update check and saves at once (nothing once
        the files are closed). */
    void checkedForUpdate();

    /** True only when the key's text is exactly "True"; a missing key, or closed files, read as
        "False". The second argument has no effect. */
    bool getUserBoolProperty (const juce::String& key, bool unused = false) const;

    //==============================================================================
    /** Whether the plug-in can still be found: the format of its name (of `formatManager`) answers,
        after a description without file or identifier has taken that of the first similar entry
        of its routed list. False for a format this platform lacks, and for a description without
        file or identifier that matches no entry. "Internal" plug-ins always exist.
        Message thread, or the patch importer's worker thread. */
    bool doesPluginStillExist (const juce::PluginDescription& description) const;

    /** The file or identifier the description stands for: its own, or else that of the first entry
        of its routed list similar to it (Plugin::descriptionsAreSimilar (entry, description)), or
        the empty text. Message thread, or the patch importer's worker thread. */
    juce::String resolvePluginFileOrIdentifier (const juce::PluginDescription& description) const;

    /** Whether the routed list's blacklist holds exactly the description's resolved file or
        identifier; one that resolves to the empty text is not blacklisted.
        Message thread, or the patch importer's worker thread. */
    bool isPluginFileBlacklisted (const juce::PluginDescription& description) const;

    /** Puts a plug-in file or identifier on the blacklist (of the list that knows it, or of both
        when neither does) or takes it off both: a host adds the plug-in before it loads it or
        restores its state and removes it afterwards, so that a load that kills the process leaves
        it blacklisted for the next start. An empty text changes nothing.

        An entry added here is on the disk before this returns, in the small file
        kLoadingPluginsFileName, which the next start reads as it reads the crashed entries; the
        settings file is not written for it. The stored lists keep the blacklist without the
        entries only added here (they come and go with every load); taking off an entry they hold
        stores them, and the settings file's writer writes them as any other change. Loads of one
        plug-in may overlap: its entry stays until the last of them has taken it off. A store that
        only reads writes no such file: the file in the folder is the other process's.

        Returns false when that file could not be written: the load that follows has no guard
        against a crash. The first such failure is logged and reported (KvFindings), the next
        ones only once a write of that file has succeeded again. Message thread. */
    bool addToOrRemoveFromBlacklist (bool add, const juce::String& fileOrIdentifier);

    /** The file beside the user settings that holds the blacklist entries of the loads under way,
        one per line (and those a start found there, until they are taken off). */
    static constexpr const char* kLoadingPluginsFileName = "PluginsBeingLoaded";

    /** What a start takes of that file: its first kMaxLoadingFileBytes, and in them the first
        kMaxLoadingEntries lines that name a plug-in of the stored lists. A load is always of a
        known plug-in, and only a few are under way at once; anything else is damage, which must
        not reach the stored blacklists. */
    static constexpr int kMaxLoadingFileBytes = 256 * 1024;
    static constexpr int kMaxLoadingEntries = 64;

    /** The known-plug-in list a description belongs to: `pluginList` for an instrument, else
        `pluginVGRList`. */
    juce::KnownPluginList& getRoutedPluginList (const juce::PluginDescription& description) noexcept;
    const juce::KnownPluginList& getRoutedPluginList (const juce::PluginDescription& description) const noexcept;

    /** The key's XML value, read through the program's safe reader. A value that is there but is no
        XML with the root element `rootTag` is reported on the log and kept aside whole in the file
        "<key>.damaged" beside the settings file (KvDamagedCopy: earlier copies stay, a text kept
        already is not copied again); the key is then removed
        from the user settings so that the next start does not report it again, and the result is
        null, as for a missing key. A store that only reads keeps no copy and leaves the key as it
        is. Message thread. */
    std::unique_ptr<juce::XmlElement> readStoredXml (const juce::String& key, const juce::String& rootTag);

    //==============================================================================
    /** The file that holds the plug-in state of that name (a name made by
        Instrument::getViStateName): the file of that name in the folder the name is mapped to; for a
        name not mapped yet, the file in "PluginState" of the user settings folder, where folder and
        empty file are created (on the user settings' writer, within its bound) and the name is
        mapped. Reports no failure.

        Works on the existing instance. A name that is not one plain file name (see isPlainFileName),
        or no instance, gives `juce::File()` and creates nothing: such a name must not reach outside
        the state folders; so does a name not mapped yet in a store that only reads. Message
        thread, or the patch importer's worker thread.
    */
    static juce::File getPluginStateFile (const juce::String& name);

    /** Writes the plug-in state file of that name (the file getPluginStateFile gives) whole,
        through the user settings' writer, so that a disk that does not answer holds the caller no
        longer than the close (KvSettingsFile::writeBeside); its folder is made by the write, and
        nothing comes before it, so that a write given up on leaves no file. A name not mapped yet
        is mapped once its file is written. Fails, writing nothing, without an instance, for a name
        that is not one plain file name, in a store that only reads, or once its files are
        closed. Message thread, or the patch importer's worker thread. */
    static juce::Result writePluginStateFile (const juce::String& name, const juce::MemoryBlock& state);

    /** Deletes the temporary files that writes into the user settings folder left when their
        process ended in the middle of one (a crash, a kill, a write given up as its disk did not
        answer): those of the settings file and of its `copies` (saveCopyTo), of the damaged copies
        kept beside it, of the plug-ins being loaded, of the plug-in states, and of files kept
        there whose names end in one of `extensions` (the library files, written with temporary
        names after their extension, KvSafeFileWriter::TemporaryName). Logs how many. Only in
        the process that holds the program's instance lock; nothing in a store that only reads.
        Returns how many were deleted. Message thread. */
    int removeLeftoverWrites (const juce::Array<juce::File>& copies, const juce::StringArray& extensions);

    /** The end of a start's clean-up of the plug-in state files: moves aside (keepRemovedFile's
        folder) the user's state files that no patch of the master list owned as the start
        began, and those a factory state file of the same name shadows, as the start's verdict
        allows. While the verdict is not clean none is moved: they are kept, and told once (a
        later start that keeps the same files tells nothing more). A file written since the start
        began, or whose patch the stored master list holds by now, stays. Moved on the user
        settings' writer, within its bound; nothing in a store that only reads. Call it once,
        after the start has read the lists (and added their doubts to the verdict), and before
        endStartCleanUp. Message thread. */
    void removeUnownedPluginStates();

    /** Writes a file whole into this start's folder of what its clean-ups removed
        ("Removed/<date and time>" of the user settings folder, StartRemovals), under `name` or,
        when a file of that name is there, a numbered name; on the user settings' writer, within
        its bound, with the settings file's permissions. `told` says in words the user
        understands what it holds; endStartCleanUp tells it, or, when it could not be written,
        that it stays in the settings file, and why. Fails, writing nothing, in a store that only
        reads or once its files are closed. Message thread. */
    juce::Result keepRemovedFile (const juce::String& name, std::function<bool (juce::OutputStream&)> content,
                                  const juce::String& told);

    /** The end of a start's clean-ups: deletes the folders of "Removed" the program made that are
        older than StartRemovals::kDaysKept days while StartRemovals::kNewerKept newer ones remain,
        and tells the user once what this start moved aside, and where, and once what it could not
        move, from where, and why. Once per store; nothing in a store that only reads. Message
        thread. */
    void endStartCleanUp();

    /** The settings key that holds the names of the state files a start kept and told, so that the
        starts after it do not tell them again. */
    static constexpr const char* kKeptPluginStatesKey = "keptPluginStatesTold";

    /** Deletes the mapped plug-in state file of that name when it exists, and then forgets the name.
        Nothing happens for an unmapped or unsafe name, when the file is missing, or in a store
        that only reads. */
    static void deletePluginStateFile (const juce::String& name);

    /** Whether the name is mapped to a state folder (a state file of that name is known). */
    static bool isPluginStateFileListed (const juce::String& name);

    /** What this start could not take whole or may not see whole: the settings file's doubts,
        found as it was opened, and those of the lists, added as the library reads them. Every
        deletion of the start asks it. Message thread. */
    StartVerdict& getStartVerdict() noexcept                { return startVerdict_; }
    const StartVerdict& getStartVerdict() const noexcept    { return startVerdict_; }

    /** The user settings. Read and write keys through `appProperties->getUserSettings()`; a change
        is written 3000 ms after the last one, or at once through `appProperties->saveIfNeeded()`. */
    std::unique_ptr<KvApplicationProperties> appProperties;

    /** The plug-in formats, asked in this order: VST3, LV2, LADSPA, then the built-in "Internal".
        Built by the constructor and not changed afterwards. */
    juce::AudioPluginFormatManager formatManager;

    /** The known instrument plug-ins and their blacklist (key "pluginList64"), and those of every
        other plug-in (key "pluginVGRList_64"). Read their descriptions from any thread (the lists
        lock them); their blacklists only through the operations above. */
    juce::KnownPluginList pluginList;
    juce::KnownPluginList pluginVGRList;

    /** The text of each line of "RecentlyCrashedPluginsList" that is not empty or white space
        only, as it stands. Pure. */
    static juce::StringArray parseCrashedPluginEntries (const juce::String& text);

private:
    AppSettings();

    /** Constructor step 1: the formats in the order they answer. */
    void addPluginFormats();

    /** Start-up: loads both known-plug-in lists, blacklists the crashed plug-ins and those whose
        load was under way when the program ended, drops the blacklisted descriptions, stores
        what changed and saves. */
    void loadPluginLists (const juce::File& userFolder);

    /** Start-up: the entries of kLoadingPluginsFileName within its bounds that name one of the
        `known` plug-in files or identifiers, each once; the file is made to hold just those. Any
        other entry is logged as damage, unless the stored blacklists hold it (`held`). */
    juce::StringArray readLoadingPlugins (const std::unordered_set<juce::String>& known,
                                          const std::unordered_set<juce::String>& held);

    /** The XML of a list (0 `pluginList`, 1 `pluginVGRList`) as the settings keep it: without the
        entries only a load under way put on its blacklist. Under pluginRegistryLock_. */
    std::unique_ptr<juce::XmlElement> storedFormOf (size_t listIndex) const;

    /** Stores a list's XML under its key unless the key holds an equal list already. */
    void storePluginList (const char* key, std::unique_ptr<juce::XmlElement> xml);

    /** Writes kLoadingPluginsFileName when what it must hold changed (never when only reading);
        false when that failed. */
    bool writeLoadingPlugins (const juce::StringArray& entries);

    /** Writes a file of the user settings folder through the user settings' writer
        (KvSettingsFile::writeBeside); fails once the files are closed. */
    juce::Result writeInUserFolder (const juce::File& target, std::function<bool (juce::OutputStream&)> content) const;

    /** Deletes files of the user settings folder on the user settings' writer
        (KvSettingsFile::changeBeside), those that are there; fails once the files are closed, or
        when one could not be deleted. `existed`, when given, is set when the deletion ran to its
        end and found one of them there. */
    juce::Result deleteInUserFolder (const juce::Array<juce::File>& files, bool* existed = nullptr) const;

    /** Where the state of that name is, or goes once written: its mapped file (`mapped` set), else
        its file in the user's "PluginState" folder; none in a store that only reads. */
    std::optional<juce::File> pluginStateFileOf (const juce::String& name, bool& mapped) const;

    /** Maps the state file's name to its folder. */
    void mapPluginStateFile (const juce::File& file);

    /** The first entry of the description's routed list that is similar to it, if any. */
    std::optional<juce::PluginDescription> findSimilarEntry (const juce::PluginDescription& description) const;

    /** Start-up: maps every state file name to its folder, and gathers the state files of
        patches the master list does not hold and those a factory state file shadows, for
        removeUnownedPluginStates. Adds to the verdict a stored master list that is not whole (no
        XML, another root, an empty value, an entry of another tag) and a damaged text of it kept
        beside the settings file; with no whole master list no state file counts as unowned. */
    void buildPluginStateFolders (const juce::File& userFolder, const juce::File& factoryFolder);

    /** A state file as the start found it, with its number in its file system then: a write
        replaces a file, so a state written since has another. */
    struct FoundStateFile
    {
        juce::File file;
        juce::uint64 inode = 0;
    };

    /** The end of a start that was not whole: logs the unowned state files it keeps, tells those
        no start told before, and remembers them under kKeptPluginStatesKey. */
    void keepUnownedPluginStates (const std::vector<FoundStateFile>& kept);

    // State file name -> full path of the folder holding it; case-sensitive names. Read by patch
    // copies on the importer's worker thread while the message thread may add names, hence the lock.
    juce::HashMap<juce::String, juce::String> pluginStateFolders_ { 101 };
    juce::CriticalSection pluginStateLock_;   // KvLockOrder.h: holds only the roots lock

    // The framework lists lock their descriptions but not their blacklists, and the LV2 format's
    // look-up is not safe on two threads at once; the importer's worker asks both while the
    // message thread may too, or may change a blacklist.
    juce::CriticalSection pluginRegistryLock_;   // KvLockOrder.h: a leaf

    // Blacklist entries a load under way added, per list (instruments first), which the stored
    // lists leave out, with the number of loads of each under way; and the entries a start found
    // in kLoadingPluginsFileName, which stay in it until they are taken off. Under
    // pluginRegistryLock_.
    std::array<std::map<juce::String, int>, 2> loadingEntries_;
    juce::StringArray carriedEntries_;

    // The file, what it holds (none: not known), and whether its last write failed. Message thread.
    juce::File loadingPluginsFile_;
    std::optional<juce::String> loadingPluginsWritten_;
    bool loadingPluginsFailed_ = false;

    static inline std::atomic<BuiltInFormatMaker> builtInFormatMaker_ { nullptr };
    static inline std::optional<juce::Result> lastClose_;   // message thread
    static inline juce::StringArray lastWritesGivenUp_;     // message thread

    KvSettingsFile::SaveHold startUpHold_;   // while StartUpHold objects live
    StartVerdict startVerdict_;               // message thread

    // The user's state files the start found unowned or shadowed, until the start's end decides
    // on them. Message thread.
    std::vector<FoundStateFile> unownedStates_, shadowedStates_;
    bool unownedStatesDecided_ = false;

    // This start's folder of what its clean-ups removed, shared with the writer's jobs that move
    // there; what went there, for the one telling at the start's end. Message thread.
    std::shared_ptr<StartRemovals> removals_;
    juce::StringArray removedTold_;
    bool removedPatches_ = false;   // a library file of patches is among what this start moved aside
    bool startCleanUpEnded_ = false;
    std::atomic<bool> onlyReading_ { false };  // set once, for good

    static juce::SingletonHolder<AppSettings, juce::CriticalSection, false> singletonHolder;   // KvLockOrder.h: singleton lock
    friend juce::SingletonHolder<AppSettings, juce::CriticalSection, false>;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppSettings)
};
