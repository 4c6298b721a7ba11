#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "base/KvLoopTurn.h"
#include "base/KvWorkThread.h"
#include "library/Arbitrator.h"
#include "library/IPatchPersistenceClient.h"
#include "patch/IPatchReferenceClient.h"
#include "patch/KvPatchCSVRowProperty.h"
#include "patch/KvPatchProperties.h"
#include "patch/KvPropertyTypes.h"
#include "patch/KvUndoManager.h"
#include "patch/PatchList.h"
#include "patch/PatchListType.h"
#include "patch/RefPatchList.h"
#include "patch/SlottedRefPatchList.h"
#include "settings/KvApplicationProperties.h"

class AppSettings;

/** One client's selection in the patch library. */
struct ClientData
{
    int listType_ = eFactoryList;
    int setOrLibrary_ = -1;          ///< the user set (type 3) or library (type 7)
    int setIndex_ = -1;              ///< remembered index in that set or library
    int favoriteIndex_ = 0;
    int favoriteHardwareIndex_ = 0;
    int factoryIndex_ = 0;
    int stompelIndex_ = 0;
    int masterIndex_ = 0;
    juce::String patchName_;         ///< the patch the client has loaded; written by the client

    /** The remembered index for a list type (0 for the factory hardware list and unknown types). */
    int rememberedIndex (int listType) const noexcept;
};

/** The hash of the client map: the pointer's value modulo the slot count. */
struct PatchPersistentHash
{
    int generateHash (const IPatchPersistenceClient* client, int upperLimit) const noexcept;
};

//==============================================================================
/** The process-wide owner of the patch library: every patch (the master and the factory list),
    the six fixed reference lists, the user sets and the libraries, each patch's reference count
    per list, each client's selection, and the lists' stored form in the user settings. It also
    owns the patch property types and table, the columns of the factory hardware patch table and
    the undo history of patch changes.

    Threads: the property types and table do not change after construction and may be read from
    any thread. Everything else - lists, patches, clients, selection, saving - belongs to the
    message thread (KV_ASSERT_MESSAGE_THREAD, which fails the tests). Work found elsewhere reaches it there: the block-processing thread
    hands received patch records over through the play model's asynchronous update, and the patch
    importer's worker thread only reads files and builds patches of its own, which the importer
    merges in on the message thread once the pass has ended. A master list being saved is copied
    on the library's own thread, from elements that no longer change (saveMasterList). isActive()
    and getCurrentClient() may be read from any thread.

    Lifetime: made by the first getInstance() under the holder's lock; deleted by removeClient()
    of the last client (or deleteInstance()). Build and delete it on the message thread. The user
    settings are those of the AppSettings instance of the moment: with none, the stored keys read
    as missing and nothing is stored.
*/
class PatchPersistence : public IPatchReferenceClient,
                         public Arbitrator,
                         public juce::MultiTimer
{
public:
    /** The one instance, built on the first call. */
    static PatchPersistence* getInstance();
    static PatchPersistence* getInstanceWithoutCreating() noexcept;

    /** Deletes the instance; a later getInstance() builds a new one. */
    static void deleteInstance();

    ~PatchPersistence() override;

    //==============================================================================
    /** Registers a client with the last selection; the only client becomes the current one. */
    void addClient (IPatchPersistenceClient* client);

    /** Forgets the client; the current one is replaced by the first remaining client. Removing
        the last client deletes this object. */
    void removeClient (IPatchPersistenceClient* client);

    /** The client's selection; null for an unregistered client. The client writes its patch name
        and remembered indices here. */
    ClientData* getClientData (IPatchPersistenceClient* client);

    bool isActive() const noexcept                                  { return active_.load(); }
    IPatchPersistenceClient* getCurrentClient() const noexcept      { return currentClient_.load(); }

    //==============================================================================
    /** The client's list type; 0 for an unregistered client. */
    int getCurrentPatchListType (IPatchPersistenceClient* client) const;

    /** The list of a type: a fixed list, or the client's user set (3) or library (7); null for
        other types and for a set or library the client has not got. */
    RefPatchList* getCurrentPatchList (int listType, IPatchPersistenceClient* client) const;

    /** The client's remembered index for its current list type, or for the given one. */
    int getCurrentPatchIndex (IPatchPersistenceClient* client) const;
    int getCurrentPatchIndex (int listType, IPatchPersistenceClient* client) const;

    /** The master patch named at an index of a list (a slot of a list with slots), or null. */
    Patch* getPatchAtIndex (int index, int listType, IPatchPersistenceClient* client) const;

    /** The master patch named by the n-th occupied slot of the hardware list, or null. */
    Patch* getHardwarePatchAtIndex (int n) const;

    /** How many other registered clients have loaded a patch of the same name as this one. */
    int numClientsUsingMyPatch (IPatchPersistenceClient* client) const;

    //==============================================================================
    /** Makes the type the client's list (registering an unknown client), tells it, and stores the
        type as "CurrentList". */
    void setListType (int listType, IPatchPersistenceClient* client);

    /** Selects a library for the client. With `notify`, the client moves to it (or, for an empty
        library, to the favourites when they hold a name, else to the factory list) and is told;
        without, it is only asked for the library's first patch. `patch` is not used. */
    void setCurrentLibraryAndPatch (int library, int patch, IPatchPersistenceClient* client, bool notify);

    /** Refills the reference list with the names of the patch list, in order. */
    void fillRefList (const PatchList& patchList, RefPatchList& refList, bool force);

    /** Puts the name into "Favorites List" and saves it; the slot used, or -1 when full. Only the
        name is used. */
    int addPatchToFavorite (int listType, const juce::String& name, IPatchPersistenceClient* client, bool flag);

    /** A new empty library, saved with the others; null (nothing created) for the name of a fixed
        list (any case) or of an existing library. `client` is not used. */
    RefPatchList* createNewLibraryList (const juce::String& name, IPatchPersistenceClient* client);

    /** Deletes every library of exactly that name and saves the libraries. */
    void deleteLibraryByName (const juce::String& name);

    /** Marks every instrument of the master patches usable or not: one without a plug-in is, one
        with a plug-in is while the settings store still finds it and has not blacklisted it.
        While an instrument has no unsaved change this is also its saved usability. Patches not
        made yet are tested when they are made (PatchList::onPatchMade), against the program's
        settings store as it is then. */
    void testPatchPlugins (const AppSettings& appSettings);

    //==============================================================================
    /** Stores the user patches as "masterPatchList", marks every master patch saved and tells the
        clients; the settings file is written on its writer thread, and when that fails the
        patches whose changes it held are marked unsaved again. Factory patches are left out of
        the list: with `revertFactory` those with unsaved changes are taken back to their saved
        state, without it their changes count as saved, both before this returns.

        A list of up to kPatchesSavedAtOnce patches is stored before this returns. A larger one is
        saved in steps of the message thread, one per turn of its loop (each of about
        kMasterListSaveStepMs, with all else the loop serves run between two of them): each user
        patch's element is taken in its step (a patch in use writes itself then, and an edit made
        after its step stays unsaved; one only stored is its stored element, and the step
        allocates nothing for it, nor for one made that no client holds once a save has written
        it, as it is then only stored again); the list is copied from them on the library's own thread, its
        copies become the patches' saved copies in steps again, and it is stored when the last
        step is done (finishMasterListSave() does the rest at once). A save asked for meanwhile,
        or a patch added or taken out, starts it again. Meanwhile the settings' saves wait.

        `storeWithList` are user settings that describe the list (the hardware patches'
        checksum): they are stored with it, in the same step, and never before it. */
    void saveMasterList (bool revertFactory, const juce::StringPairArray& storeWithList = {});

    static constexpr int kPatchesSavedAtOnce = 128;
    static constexpr double kMasterListSaveStepMs = 2.0;

    /** Whether a master list save is under way in steps. */
    bool isSavingMasterList() const noexcept                        { return masterListSave_ != nullptr; }

    /** How many steps of the message loop master list saves have taken since the library was made. */
    int getMasterListSaveSteps() const noexcept                     { return masterListSaveSteps_; }

    /** One step of the save under way, as the loop's turn takes it; it asks for the next turn while
        there is work for the message thread (the end of the list's copy asks for it then), and
        finishes the save in the step that makes the list whole. Message thread. */
    void takeMasterListSaveStep();

    /** Whether the last step of the save under way left the library's copy thread to ask for
        the next (sizing the save's storage, or copying the list). */
    bool isCopyingMasterList() const noexcept;

    /** Whether a step waits for the loop's next turn. */
    bool isMasterListSaveStepPending() const noexcept               { return masterListSaveTurn_.isPending(); }

    /** Finishes a master list save under way at once: quitting does, and whoever needs the list
        stored now. */
    void finishMasterListSave();

    /** Stores the user sets as "userLists" and the libraries as "LibraryLists". */
    void saveSetsList();
    void saveLibraryList();

    /** Stores the list under the key. */
    void saveSlottedList (const RefPatchList& list, const juce::String& key);

    /** Stores "Favorites List" as "favoriteList" and tells the clients. The type is not used. */
    void saveFavoriteList (int listType);

    /** A stored list, read through the safe XML reader: null when the key is missing. A value
        that is empty, no XML, or whose root is not `rootTag` (any case), is damaged: it is
        reported, its text is copied to "<key>.damaged" beside the settings file (KvDamagedCopy:
        a text kept already is not copied again, earlier copies stay), and null is returned. The
        stored text itself stays until the list is saved again.

        The element is the one the settings keep for the value (KvSettingsFile::getXmlElement),
        shared rather than read again: it must not be changed. */
    std::shared_ptr<const juce::XmlElement> readStoredList (const juce::String& key, juce::StringRef rootTag);

    /** The list stored under the key was read, but had to leave out entries that name patches
        (`reason` says which): it counts as damaged, and is reported and kept aside as
        readStoredList does with one it cannot read; the list keeps what it took. Each adds its
        doubt to the start's verdict (AppSettings::getStartVerdict): the list read in part, or,
        with `namesMissingPatches`, a list naming patches the master list does not hold; and its
        copy kept. */
    void keepListReadInPart (const juce::String& key, const juce::String& reason, bool namesMissingPatches = false);

    /** While held, the lists naming master patches (all but "masterPatchList" and
        "factoryPatchList") keep the text they have in the settings: a start that could not read
        the master list would otherwise store them as they were rebuilt from its absence, and a
        master list put back would find none of its patches named. A list whose own damaged text
        was kept aside is still stored as read. */
    void holdNamingLists (bool held) noexcept                       { namingListsHeld_ = held; }
    bool areNamingListsHeld() const noexcept                        { return namingListsHeld_; }

    /** The keys found damaged since this object was made, each once, in the order found. */
    const juce::StringArray& getDamagedListKeys() const noexcept    { return damagedListKeys_; }

    /** Whether the damaged text of the key was kept aside (or was already): the list as read may
        then take its place in the settings. */
    bool isDamagedListKeptAside (const juce::String& key) const     { return keptAsideListKeys_.contains (key); }

    //==============================================================================
    // IPatchReferenceClient: the master patches, looked up by exact name
    bool addRef (const juce::String& patchName, const juce::String& listName) override;
    bool removeRef (const juce::String& patchName, const juce::String& listName) override;
    bool isDownloadable (const juce::String& patchName) override;
    bool patchExists (const juce::String& patchName) override;

    // Arbitrator: the clients hear of the outcome from the message loop
    void notifyWon() override;
    void notifyLost() override;

    //==============================================================================
    // Patch-library files

    /** A new name for an imported patch: the name up to its first " copy " (when that is not at
        its start), " copy " and a random 32-bit number in lowercase hexadecimal. The list is not
        used. Any thread. */
    static juce::String uniquePatchName (const juce::String& name, const RefPatchList* list = nullptr);

    /** Whether a library may not take the name: that of a fixed list, in any case (the factory
        hardware list's name is not reserved). */
    static bool isReservedListName (const juce::String& name);

    /** What is known of the file a library was last installed from (PatchLibraryFile::stampOf),
        so that a start can tell the file changed since; empty when unknown (a library installed
        before this was kept, or made without a file). Stored with the library's list, and gone
        with it. Message thread. */
    juce::String getLibraryFileStamp (const juce::String& libraryName);
    void setLibraryFileStamp (const juce::String& libraryName, const juce::String& stamp);

    int getNumClients() const noexcept                              { return clients_.size(); }

    //==============================================================================
    PatchList& getMasterPatches() noexcept                          { return masterPatches_; }
    PatchList& getFactoryPatches() noexcept                         { return factoryPatches_; }
    RefPatchList& getMasterList() noexcept                          { return *masterList_; }
    RefPatchList& getFactoryList() noexcept                         { return *factoryList_; }
    RefPatchList& getFactoryHardwareList() noexcept                 { return *factoryHardwareList_; }
    SlottedRefPatchList& getFavoritesList() noexcept                { return *favoritesList_; }
    SlottedRefPatchList& getFavoriteHardwareList() noexcept         { return *favoriteHardwareList_; }
    SlottedRefPatchList& getStompelList() noexcept                  { return *stompelList_; }
    juce::OwnedArray<RefPatchList>& getUserSets() noexcept          { return userSets_; }
    juce::OwnedArray<RefPatchList>& getLibraries() noexcept         { return libraries_; }

    /** The patches' property table and its types (KvPatchProperties::standard). */
    const KvPropertyTypes& getPropertyTypes() const noexcept        { return getPatchProperties().getPropertyTypes(); }
    const KvPatchProperties& getPatchProperties() const noexcept    { return KvPatchProperties::standard(); }
    const juce::Array<KvPatchCSVRowProperty>& getCsvRowProperties() const noexcept { return csvRowProperties_; }
    KvUndoManager& getUndoManager() noexcept                        { return undoManager_; }

    //==============================================================================
    /** The last selection: read from the user settings at construction, copied into every client
        that registers, and kept up to date by the play model. Message thread. */
    int currentListType_ = 0;       ///< "LastSelectedList"
    int currentSet_ = 0;            ///< "LastSelectedSet"
    int currentLibraryList_ = 0;
    int lastSetIndex_ = 0;          ///< "LastSelectedSetIndex"
    int lastFavorite_ = 0;          ///< "LastSelectedFavorite"
    int lastFavoriteHardware_ = 0;  ///< "LastSelectedFavoriteHardware"
    int lastFactory_ = 0;           ///< "LastSelectedFactory"
    int lastMaster_ = 0;            ///< "LastSelectedMaster"
    int lastStompel_ = 0;           ///< "LastSelectedStompel"

    /** Set by the play model while it applies a patch change itself; steers the undo action. */
    bool loadPatchDirectly_ = false;

    /** Set by the play model while it hands a new patch change to the undo history. */
    bool recordingPatchChange_ = false;

    /** The user settings of the AppSettings instance, or null when there is none. */
    static KvSettingsFile* userSettings();

    /** Hands the user settings' unsaved changes to the file's writer; a failed write is reported
        by the file, and `whenWritten` told how it went (on the message thread). */
    static void saveSettings (KvSettingsFile::WhenWritten whenWritten = {});

    /** Calls `f` for every registered client, in the map's order; a client removed meanwhile is
        skipped. */
    void forEachClient (const std::function<void (IPatchPersistenceClient&)>& f);

private:
    PatchPersistence();

    /** A reference list's element stored as storeList does, unless the key holds an equal one. */
    void storeRefList (const juce::String& key, std::unique_ptr<juce::XmlElement> element);

    /** Reports a damaged stored list and why (`reason`), and keeps its text aside. */
    void keepDamagedList (KvSettingsFile& settings, const juce::String& key, const juce::String& reason,
                          const juce::String& text, bool readInPart, bool namesMissingPatches);

    /** Stores the element under the key and saves if needed (saveSettings). */
    void storeList (const juce::String& key, std::shared_ptr<juce::XmlElement> element,
                    KvSettingsFile::WhenWritten whenWritten = {});

    /** The new master list, copied on the library's list-copy thread from each patch's element
        as it is to be stored (PatchList::elementToStore), with texts of its own but for those
        shared widely (KvXml::takeOwnTexts), so that the list it replaces can be let go of whole.
        The copy thread sizes `sources` and `copies` when they are too small (`sizing`), the
        message thread fills `sources` (`collecting`), the copy thread makes `list` and `copies`
        (`making`); `state` tells whose they are. Kept from save to save, with its storage. */
    struct MasterListCopy
    {
        enum State { sizing, collecting, making, made, givenUp };

        size_t size = 0;                                                // the patches of the list
        std::vector<std::shared_ptr<const juce::XmlElement>> sources;   // by index; null: not in the list
        std::vector<juce::XmlElement*> copies;                          // by index, in `list`
        std::shared_ptr<juce::XmlElement> list;
        std::atomic<int> state { collecting };  // given up by the message thread, moved on by the copy thread
        std::atomic<int> withCopyThread { 0 };  // hand-overs the copy thread has not finished
        juce::WaitableEvent workedOn;           // each time it finishes one
    };

    /** A save of the master list in steps, while the settings' saves wait for it, so that the
        file gets the list with everything else that changed meanwhile: each step takes the next
        patches' elements (from the last to the first) for a few milliseconds of the message
        thread; then the list is copied on the library's thread; then each step makes the next
        copies the patches' saved copies, until all are and the list is stored. */
    struct MasterListSave
    {
        std::shared_ptr<MasterListCopy> copy;
        int next = 0;                           // the next patch whose element is taken, counting down
        int adopted = 0;                        // the patches whose copies were taken as saved
        bool waitsForCopyThread = false;        // the last step left the copy thread to ask for the next
        juce::uint32 listVersion = 0;
        juce::StringArray tookChanges;          // patches whose unsaved changes this save took
        juce::StringPairArray storeWithList;    // settings stored with the list
        KvSettingsFile::SaveHold hold;
    };

    /** What a step of the save leaves: more for the message thread, the list's copy to wait for
        (its end asks for the next step), or the list whole. */
    enum class SaveStep { goOn, waitForCopy, whole };

    /** A new master list save, taking over the one under way. */
    void startMasterListSave();

    /** Works on the save for about `budgetMs`. The list is copied on the library's thread, or,
        with `copyHere`, here and now. */
    SaveStep stepMasterListSave (double budgetMs, bool copyHere = false);

    /** Done with a copy the save no longer needs: let go of what it made, or has the copy thread
        drop it; its storage serves the next save once the thread is done with it. */
    void giveUp (std::shared_ptr<MasterListCopy> copy);

    /** A copy for a list of `numPatches` patches, on the storage of an earlier one when it is
        free; storage too small is made on the copy thread. */
    std::shared_ptr<MasterListCopy> newListCopy (int numPatches);

    /** Hands the copy to the copy thread, to work on from `state`. */
    void handOver (const std::shared_ptr<MasterListCopy>& copy, MasterListCopy::State state);

    /** The copy thread's work: sizes or makes the copies handed over, in turn. */
    void workOnListCopies();
    static void makeListCopy (MasterListCopy& copy);

    bool isRegistered (IPatchPersistenceClient* client) const;

    /** Whether a registered client holds on to the patch (IPatchPersistenceClient::holdsPatch). */
    bool isHeldByAClient (const Patch& patch) const;
    void readLastSelection();

    /** testPatchPlugins for one patch. */
    static void testPluginsOf (Patch& patch, const AppSettings& appSettings);

    /** Moves a last selection of a factory patch that plays nothing to a playable one. */
    void correctLastSelection();
public:
    /** The arbitration timers (message thread). */
    void timerCallback (int timerId) override;

private:

public:
    enum { eWonTimer = 0, eLostTimer = 1 };

private:

    PersistentPatchList masterPatches_;
    PersistentPatchList factoryPatches_;
    std::unique_ptr<RefPatchList> masterList_;
    std::unique_ptr<RefPatchList> factoryList_;
    std::unique_ptr<RefPatchList> factoryHardwareList_;
    std::unique_ptr<SlottedRefPatchList> favoritesList_;
    std::unique_ptr<SlottedRefPatchList> favoriteHardwareList_;
    std::unique_ptr<SlottedRefPatchList> stompelList_;
    juce::OwnedArray<RefPatchList> userSets_;
    juce::OwnedArray<RefPatchList> libraries_;
    using ClientMap = juce::HashMap<IPatchPersistenceClient*, ClientData, PatchPersistentHash>;
    ClientMap clients_ { 101 };
    std::atomic<IPatchPersistenceClient*> currentClient_ { nullptr };
    std::atomic<bool> active_ { false };

    juce::Array<KvPatchCSVRowProperty> csvRowProperties_;
    KvUndoManager undoManager_;
    std::unique_ptr<MasterListSave> masterListSave_;
    juce::StringArray damagedListKeys_, keptAsideListKeys_;
    bool namingListsHeld_ = false;

    // By library name; taken from the stored libraries when first needed (message thread).
    juce::StringPairArray libraryFileStamps_ { false };
    bool libraryFileStampsRead_ = false;
    void readLibraryFileStamps();
    int masterListSaveSteps_ = 0;
    KvLoopTurn masterListSaveTurn_ { [this] { takeMasterListSaveStep(); } };

    // The copies of master lists on their way to the copy thread, and a copy whose storage the next
    // save takes (message thread). The thread starts with the library, so that no save waits for
    // the system to start one.
    std::mutex listCopyLock_;   // KvLockOrder.h: a leaf
    std::vector<std::shared_ptr<MasterListCopy>> listCopiesWaiting_;
    std::shared_ptr<MasterListCopy> spareListCopy_;
    KvWorkThread listCopier_ { "kv list copy", [this] { workOnListCopies(); } };

    static juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false> singletonHolder;   // KvLockOrder.h: singleton lock
    friend juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false>;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PatchPersistence)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchPersistence)
};
