#pragma once

#include <memory>

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "model/KvApplicationProperties.h"

/** The factory settings folder's path, set by the AppSettings constructor (empty before); the patch
    model finds its audition notes there. Written on the thread that builds AppSettings.
*/
extern juce::String sKelvarinFactoryFolderPath;

/** The process-wide settings: the user settings file, where every persistent setting of the
    program is a key, and the factory settings folder installed beside the program.

    Made on the first getInstance(); its constructor brings the settings folders up to date (merge
    of factory keys, files of earlier releases, version stamp, factory patch list) before anything
    else reads a setting. Reference-counted: the one holder of a reference is the processor core,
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

    /** Puts the settings folders under other roots (tests use temporary folders). Call it while
        no AppSettings exists; it holds until clearRootsOverride(). */
    static void overrideRoots (const Roots& roots);
    static void clearRootsOverride();

    /** The one instance, built on the first call under the holder's lock. Takes no reference. */
    static AppSettings* getInstance();
    static AppSettings* getInstanceWithoutCreating() noexcept;

    /** Writes pending changes and closes the settings files. */
    ~AppSettings() override;

    /** The options of the user settings file. On this platform `folderName` holds the folder's full
        path, so `getDefaultFile()` names the file itself; other files derived from these options
        (a changed name or folder name) land beside it. */
    static juce::PropertiesFile::Options getUserSettingsOptions();

    /** Full paths of the user and the factory settings folders, without a trailing separator. */
    static juce::String getUserSettingsFolderPath();
    static juce::String getFactorySettingsFolderPath();

    /** Records now as the time of the last software-update check and saves at once. */
    void checkedForUpdate();

    /** True only when the key's text is exactly "True"; a missing key reads as "False". The second
        argument has no effect. */
    bool getUserBoolProperty (const juce::String& key, bool unused = false) const;

    /** The file that holds the plug-in state of that name (a name made by
        Instrument::getViStateName): the file of that name in the folder the name is mapped to; for a
        name not mapped yet, the file in "PluginState" of the user settings folder, where folder and
        empty file are created and the name is mapped. Reports no failure.

        Works on the existing instance. A name that is not one plain file name (see isPlainFileName),
        or no instance, gives `juce::File()` and creates nothing: such a name must not reach outside
        the state folders. Message thread, or the patch importer's worker thread.
    */
    static juce::File getPluginStateFile (const juce::String& name);

    /** Deletes the mapped plug-in state file of that name when it exists, and then forgets the name.
        Nothing happens for an unmapped or unsafe name, or when the file is missing. */
    static void deletePluginStateFile (const juce::String& name);

    /** Whether the name is mapped to a state folder (a state file of that name is known). */
    static bool isPluginStateFileListed (const juce::String& name);

    /** The user settings. Read and write keys through `appProperties->getUserSettings()`; a change
        is written 3000 ms after the last one, or at once through `appProperties->saveIfNeeded()`. */
    std::unique_ptr<KvApplicationProperties> appProperties;

private:
    AppSettings();

    /** Start-up: deletes state files of patches the master list no longer holds and those that a
        factory state file shadows, and maps every state file name to its folder. */
    void buildPluginStateFolders (const juce::File& userFolder, const juce::File& factoryFolder);

    // State file name -> full path of the folder holding it; case-sensitive names. Read by patch
    // copies on the importer's worker thread while the message thread may add names, hence the lock.
    juce::HashMap<juce::String, juce::String> pluginStateFolders_ { 101 };
    juce::CriticalSection pluginStateLock_;   // KvLockOrder.h: holds only the roots lock

    static juce::SingletonHolder<AppSettings, juce::CriticalSection, false> singletonHolder;   // KvLockOrder.h: singleton lock
    friend juce::SingletonHolder<AppSettings, juce::CriticalSection, false>;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppSettings)
};
