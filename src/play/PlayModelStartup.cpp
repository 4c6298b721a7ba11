// The play model's start-up: the patch library loaded from the user settings, the hardware list
// completed, the library files installed and the first selection scheduled.

#include "play/PlayModel.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/PatchMixer.h"
#include "audio/PatchSwitcher.h"
#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "device/GuitarStatus.h"
#include "firmware/FirmwareComm.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "play/FootSwitchChannel.h"
#include "settings/AppSettings.h"
#include "settings/PluginStateFileName.h"

namespace fmt = PatchListXmlFormat;

namespace
{
    constexpr int kNumDefaultFactoryPatches = 8;
    constexpr int kFirstMonoSlot = 128;
    constexpr int kFirstSavedFormatVersion = 4;
    constexpr const char* kFactoryLibraryName = "Factory Patches";
    constexpr const char* kRecoveredListName = "Recovered";

    /** The stored lists that name patches the master list holds; the master list and the factory
        list hold patches themselves. */
    constexpr const char* kNamingListKeys[] = { "favoriteList", "favoriteHardwareList", "stompelList", "userLists", "LibraryLists" };

    juce::String defaultHardwarePatchName (int slot)
    {
        const auto mono = slot >= kFirstMonoSlot;
        return "Program " + juce::String (mono ? slot - 127 : slot + 1).paddedLeft ('0', 3)
             + ", Bank " + juce::String (mono ? 1 : 0);
    }

    juce::String defaultHardwarePatchDisplayedName (int slot)
    {
        return slot >= kFirstMonoSlot ? "Mono Program " + juce::String (slot - 127)
                                      : "Poly Program " + juce::String (slot + 1);
    }

    void saveSettings()
    {
        auto* settings = AppSettings::getInstanceWithoutCreating();

        if (settings != nullptr && settings->appProperties != nullptr)
            settings->appProperties->saveIfNeeded();
    }

    void storeXml (const juce::String& key, std::unique_ptr<juce::XmlElement> xml)
    {
        if (auto* settings = PatchPersistence::userSettings())
            settings->setValue (key, std::move (xml));
    }

    /** The start's verdict, or null without settings. */
    StartVerdict* startVerdict()
    {
        auto* settings = AppSettings::getInstanceWithoutCreating();
        return settings != nullptr ? &settings->getStartVerdict() : nullptr;
    }

    bool isMasterListDamaged (const PatchPersistence& lib)
    {
        return lib.getDamagedListKeys().contains ("masterPatchList");
    }

    /** While the master list was not read whole, or a copy of its damaged text lies in the
        folder, a name it lacks says nothing: the patch may be in the part that could not be read,
        in the copy the user may put back, or cut away with a half of the list that no copy holds.
        A list naming one is then held as stored, to name it once the master list is back; only a
        master list read whole with no copy beside it tells a list that disagrees. */
    bool isMasterListAway (const PatchPersistence& lib)
    {
        const auto* settings = PatchPersistence::userSettings();
        return isMasterListDamaged (lib) || (settings != nullptr && settings->hasDamagedTextKept ("masterPatchList"));
    }

    /** The entries of one list that name a patch neither the master nor the factory patches
        hold: how many the list lost, and their names, each once. */
    struct MissingEntries
    {
        int dropped = 0;
        juce::StringArray names;

        bool isEmpty() const noexcept   { return dropped == 0; }
    };

    /** The stored entries the list lost for naming a patch the master list lacks, compared as
        the reader read the names. Counted only where the master list is there to judge by;
        otherwise a list that lost any is held as stored. */
    MissingEntries missingEntries (PatchPersistence& lib, const juce::XmlElement& stored, bool masterListAway)
    {
        MissingEntries missing;

        for (const auto* ref : fmt::childrenTagged (stored, fmt::kPatchRefTag))
        {
            const auto name = ref->getStringAttribute (fmt::kNameAttribute);

            // "No Sound" is taken out of the master list on purpose, as a start reads it.
            if (name.isEmpty() || name == "No Sound" || lib.patchExists (name) || lib.getFactoryPatches().contains (name))
                continue;

            if (masterListAway)
            {
                lib.holdNamingLists (true);
                return {};
            }

            ++missing.dropped;
            missing.names.addIfNotAlreadyThere (name);
        }

        return missing;
    }

    /** Why a list naming patches the master list does not hold is kept aside: how many entries
        it lost, and the names, so that the user can give a patch renamed by hand its name back. */
    juce::String namesMissing (const MissingEntries& missing)
    {
        constexpr int kNamesTold = 8;
        const auto& names = missing.names;
        juce::StringArray told;

        for (int i = 0; i < juce::jmin (kNamesTold, names.size()); ++i)
            told.add ("\"" + names[i] + "\"");

        if (names.size() > kNamesTold)
            told.add ("and " + juce::String (names.size() - kNamesTold) + " more");

        return juce::String (missing.dropped) + (missing.dropped == 1 ? " entry names " : " entries name ")
             + (names.size() == 1 ? "a patch" : "patches") + " the master list does not hold: " + told.joinIntoString (", ");
    }

    /** A list of a stored "RefListArray" as the user knows it. */
    juce::String shownListOf (const char* key, const juce::String& listName)
    {
        return juce::String (juce::String (key) == "LibraryLists" ? "library" : "user list") + " \"" + listName + "\"";
    }

    bool allSoundsPlayTheHardwareSynth (Patch& patch)
    {
        for (int slot = eHoldSound; slot <= eSound4; ++slot)
            if (auto* sound = patch.getSound (slot); sound == nullptr || ! sound->isHardSynthSound())
                return false;

        return true;
    }

    /** One list per "RefPatchList" child of a stored "RefListArray"; the attribute counts as 0
        when absent. A list read in part (children of another tag, or lists that left out entries
        naming patches) is damaged. */
    void restoreListArray (PatchPersistence& lib, const char* key, const char* currentAttribute,
                           juce::OwnedArray<RefPatchList>& lists, bool masterListAway)
    {
        const auto stored = lib.readStoredList (key, fmt::kRefListArrayTag);

        if (stored == nullptr)
            return;

        lib.currentSet_ = stored->getIntAttribute (currentAttribute, 0);
        juce::StringArray leftOut;
        auto anyMissing = false;
        int otherTag = 0;

        for (const auto* element : stored->getChildIterator())
        {
            if (! element->getTagName().equalsIgnoreCase (fmt::kRefPatchListTag))
            {
                otherTag += RefPatchList::namesExistingPatch (*element, lib) ? 1 : 0;
                continue;
            }

            auto list = std::make_unique<RefPatchList> (juce::String(), &lib);

            juce::StringArray why;

            if (const auto restored = list->restoreFromXml (*element); restored.failed())
                why.add (restored.getErrorMessage());

            if (const auto missing = missingEntries (lib, *element, masterListAway); ! missing.isEmpty())
            {
                why.add (namesMissing (missing));
                anyMissing = true;
            }

            if (! why.isEmpty())
                leftOut.add (shownListOf (key, list->getListName()) + ": " + why.joinIntoString (", "));

            lists.add (list.release());
        }

        if (otherTag > 0)
            leftOut.insert (0, juce::String (otherTag) + (otherTag == 1 ? " list" : " lists") + " naming patches of another tag than <"
                               + fmt::kRefPatchListTag + "> left out");

        if (! leftOut.isEmpty())
            lib.keepListReadInPart (key, leftOut.joinIntoString ("; "), anyMissing);
    }

    /** A slotted list from its stored value; one that left out entries naming patches is damaged. */
    void restoreSlottedList (PatchPersistence& lib, const char* key, SlottedRefPatchList& list, bool masterListAway)
    {
        const auto stored = lib.readStoredList (key, fmt::kRefPatchListTag);

        if (stored == nullptr)
            return;

        juce::StringArray leftOut;

        if (const auto restored = list.restoreFromXml (*stored); restored.failed())
            leftOut.add (restored.getErrorMessage());

        const auto missing = missingEntries (lib, *stored, masterListAway);

        if (! missing.isEmpty())
            leftOut.add (namesMissing (missing));

        if (! leftOut.isEmpty())
            lib.keepListReadInPart (key, leftOut.joinIntoString ("; "), ! missing.isEmpty());
    }

    /** A kept-aside text of a list, of this start or an earlier one, may hold patches no list
        read names. */
    void noteKeptListCopies (StartVerdict& verdict)
    {
        auto* settings = PatchPersistence::userSettings();

        if (settings == nullptr)
            return;

        if (settings->hasDamagedTextKept ("masterPatchList"))
            verdict.add (StartVerdict::Doubt::listCopyKept, "masterPatchList", fullPathsOf (settings->damagedTextsKept ("masterPatchList")));

        for (const auto* key : kNamingListKeys)
            if (settings->hasDamagedTextKept (key))
                verdict.add (StartVerdict::Doubt::listCopyKept, key, fullPathsOf (settings->damagedTextsKept (key)));
    }

    /** A list whose damaged text is kept aside takes its place as it was read: the damaged text
        would otherwise stay until the list is saved again, be told at every start, and have the
        patches it may name recovered again, also those the user took out of "Recovered" since.
        The libraries are stored at every start anyway. True when the master patches must be
        saved for it. */
    bool storeListsKeptAside (PatchPersistence& lib)
    {
        if (lib.isDamagedListKeptAside ("favoriteList"))
            lib.saveSlottedList (lib.getFavoritesList(), "favoriteList");

        if (lib.isDamagedListKeptAside ("favoriteHardwareList"))
            lib.saveSlottedList (lib.getFavoriteHardwareList(), "favoriteHardwareList");

        if (lib.isDamagedListKeptAside ("stompelList"))
            lib.saveSlottedList (lib.getStompelList(), "stompelList");

        if (lib.isDamagedListKeptAside ("userLists"))
            lib.saveSetsList();

        return lib.isDamagedListKeptAside ("masterPatchList");
    }

    /** A user patch that only the master list names. */
    bool isUnnamedUserPatch (const PatchList& master, int index)
    {
        return ! master.isFactoryPatch (index) && master.getNumReferringLists (index) <= 1;
    }

    /** The same, once the lists of that name give up `references` of their references to it. A
        user list may have a library's name: its references count under the same name. */
    bool isUnnamedUserPatchWithout (const PatchList& master, int index, const juce::String& listName, int references)
    {
        const auto others = master.getNumReferences (index, listName) > references ? 0 : 1;
        return ! master.isFactoryPatch (index) && master.getNumReferringLists (index) - others <= 1;
    }

    /** A library whose list names none of its patches is installed again from its file, under
        new names: the user patches no list names may be its patches as the user kept them (a
        master list put back after a start that emptied the list). Its list counts as read in
        part, so that they are recovered rather than deleted. */
    void noteEmptiedLibraries (PatchPersistence& lib)
    {
        if (lib.areNamingListsHeld())
            return;

        juce::StringArray emptied;

        for (const auto* list : lib.getLibraries())
            if (list->getListName() != kFactoryLibraryName && list->getNumPatches() == 0)
                emptied.add ("library \"" + list->getListName() + "\" names none of its patches");

        const auto& master = lib.getMasterPatches();
        auto anyUnnamed = false;

        for (int i = 0; i < master.getNumPatches() && ! anyUnnamed; ++i)
            anyUnnamed = isUnnamedUserPatch (master, i);

        if (! emptied.isEmpty() && anyUnnamed)
            lib.keepListReadInPart ("LibraryLists", emptied.joinIntoString ("; "));
    }

    /** After a start that could not read a list naming patches: the user patches no list it read
        names, which that list may have named, are put in the user list "Recovered" (made when
        there is none), so that they are not taken for patches nobody needs. */
    void keepPatchesOfDamagedLists (PatchPersistence& lib)
    {
        const auto& damaged = lib.getDamagedListKeys();

        // Without the master list the lists are held as stored: "Recovered" would not be.
        if (lib.areNamingListsHeld())
            return;

        if (std::none_of (std::begin (kNamingListKeys), std::end (kNamingListKeys),
                          [&damaged] (const char* key) { return damaged.contains (key); }))
            return;

        auto& master = lib.getMasterPatches();
        juce::StringArray unnamed;

        // A patch without a name is one no list can name.
        for (int i = 0; i < master.getNumPatches(); ++i)
            if (isUnnamedUserPatch (master, i) && master.getPatchName (i).isNotEmpty())
                unnamed.add (master.getPatchName (i));

        if (unnamed.isEmpty())
            return;

        // The list an earlier such start made takes them too: one list, however many starts.
        auto& sets = lib.getUserSets();
        const auto found = std::find_if (sets.begin(), sets.end(), [] (const RefPatchList* set)
        {
            return set->getListName() == kRecoveredListName;
        });
        auto* recovered = found != sets.end() ? *found
                                              : sets.add (std::make_unique<RefPatchList> (kRecoveredListName, &lib));

        for (const auto& name : unnamed)
            recovered->addPatch (name, false);

        lib.saveSetsList();

        const auto kept = unnamed.size();
        const auto patches = juce::String (kept) + (kept == 1 ? " patch" : " patches");
        KvLogger::writeToLog ("PlayModel::init2() " + damaged.joinIntoString (", ") + " could not be read whole: " + patches
                              + " no list read names kept in the user list \"" + kRecoveredListName + "\"");
        KvFindings::report (patches + " that no readable list names " + (kept == 1 ? "was" : "were")
                            + " put in the user list \"" + kRecoveredListName
                            + "\", so that none is lost with the lists that could not be read.");
    }

    /** The library file that installs a library of this name again once copied into the settings
        folder, under a name a file manager shows: a leading dot would hide it, and a library
        without a name would leave only the extension. A list's name may hold a "/". */
    juce::String asideFileName (const juce::String& libraryName)
    {
        auto stem = pluginStateFileStem (libraryName);

        while (stem.startsWithChar ('.'))
            stem = stem.substring (1);

        return (stem.isEmpty() ? juce::String ("Library without a name") : stem) + ".kvlib";
    }

    /** Takes the user patches at `indexes` of the master list out of it, once they are kept as
        a library file `fileName` of this start's folder of what was removed
        (AppSettings::keepRemovedFile), which installs them again when copied into the settings
        folder. Their plug-in states go into the file with them. `told` says what they are.
        True when they went; when they could not be kept they stay. */
    bool movePatchesAside (PatchPersistence& lib, const juce::Array<int>& indexes, const juce::String& fileName,
                           const juce::String& told)
    {
        auto* settings = AppSettings::getInstanceWithoutCreating();

        if (settings == nullptr || indexes.isEmpty())
            return false;

        auto& master = lib.getMasterPatches();
        juce::XmlElement patches (fmt::kPatchListTag);

        for (const auto index : indexes)
            if (auto* patch = master.getPatch (index))
                patches.addChildElement (patch->createXml (false, true).release());

        const auto bytes = std::make_shared<juce::MemoryBlock> (PatchLibraryFile::create (patches));
        const auto kept = settings->keepRemovedFile (fileName, [bytes] (juce::OutputStream& out)
        {
            return out.write (bytes->getData(), bytes->getSize());
        }, told);

        if (kept.failed())
        {
            KvLogger::writeToLog ("PlayModel::init2() " + juce::String (indexes.size()) + " user patches are kept in the master list: "
                                  + kept.getErrorMessage());
            return false;
        }

        // In one pass: one removal at a time would move the rest of the list each time.
        std::vector<bool> going (static_cast<size_t> (master.getNumPatches()), false);

        for (const auto index : indexes)
            going[static_cast<size_t> (index)] = true;

        master.removePatches ([&going] (int index) { return going[static_cast<size_t> (index)]; });

        // The master list would still name them.
        lib.fillRefList (master, lib.getMasterList(), false);
        return true;
    }

    /** Each property's text from the patch's current value, as the property's type writes it. */
    void refreshPropertyTexts (Patch& patch, const KvPatchProperties& table)
    {
        patch.initPropertyValues();
        auto& values = patch.getPropertyValues();

        for (int i = 0; i < table.getNumProperties() && i < values.size(); ++i)
        {
            const auto* property = table.getPropertyAt (i);
            auto& record = values.getReference (i);
            const auto text = patch.getPropertyValue (property->getPropertyName(), property->getSoundId());
            record.text = record.type != nullptr ? record.type->getStringValue (text) : text;
        }
    }
}

//==============================================================================
juce::File PlayModel::getSettingsBackupFile()
{
    const auto folder = AppSettings::getUserSettingsOptions().getDefaultFile().getParentDirectory();
    return fileInFolder (folder, "KelvarinStompelBackup.settings");
}

void PlayModel::init2()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* lib = library();

    if (lib == nullptr)
        return;

    // What the start-up changes is written once, after its first selection.
    if (auto* settings = PatchPersistence::userSettings())
        startUpSaveHold_ = settings->holdSaves();

    auto saveMasters = lib->getNumClients() <= 1 && loadStoredLists (*lib);

    if (auto* verdict = startVerdict())
        noteKeptListCopies (*verdict);

    // The lists rebuilt without the master list would name none of its patches once it is put back.
    if (isMasterListDamaged (*lib))
        lib->holdNamingLists (true);

    sizeCache();

    if (auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr)
        lib->testPatchPlugins (*settings);

    followDeviceValues();
    updateGlobalOptions();

    // The hardware list first: one started over is backed up while the settings still hold every
    // patch the start found, and a patch the list takes back is neither recovered nor removed.
    saveMasters = completeHardwareList (*lib) || saveMasters;

    if (lib->getNumClients() <= 1)
    {
        noteEmptiedLibraries (*lib);
        keepPatchesOfDamagedLists (*lib);
        saveMasters = storeListsKeptAside (*lib) || saveMasters;
        saveMasters = removeUnreferencedUserPatches (*lib) || saveMasters;

        if (saveMasters)
            lib->saveMasterList (false);
    }

    lib->getMasterPatches().fillDisplayedNames();

    installLibraryFiles (*lib);
    lib->holdNamingLists (false);

    setStatusMessage ("Initializing patch..");
    startTimer (eSelectCurrentPatchTimer, kSelectCurrentPatchMs);

    // Last: the lists are read, and the start's verdict holds all it could not take whole.
    if (auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr)
    {
        settings->removeUnownedPluginStates();
        settings->endStartCleanUp();
    }
}

/** The stored lists, in an order that lets each find the patches it names. True when the master
    patches must be saved. */
bool PlayModel::loadStoredLists (PatchPersistence& lib)
{
    juce::MemoryBlock defaultMixerState;

    if (auto* slot = patchSwitcher_ != nullptr ? patchSwitcher_->getPatchSlot (0) : nullptr; slot != nullptr && slot->mixer != nullptr)
        slot->mixer->getStateInformation (defaultMixerState);

    auto& factory = lib.getFactoryPatches();
    lib.holdNamingLists (false);

    // The patches share the element the settings keep for the list: it is neither read nor copied again.
    if (auto stored = lib.readStoredList ("factoryPatchList", fmt::kPatchListTag))
        factory.restoreFromXml (std::move (stored));

    if (factory.getNumPatches() == 0)
    {
        for (int i = 1; i <= kNumDefaultFactoryPatches; ++i)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName ("Factory" + juce::String (i));
            patch->setFactoryPatch (true);
            patch->setMixerState (&defaultMixerState);
            factory.addPatch (patch);
        }

        storeXml ("factoryPatchList", factory.createXml());
        saveSettings();
    }

    // Factory names are not master patches yet: forced into the lists that hold them.
    lib.fillRefList (factory, lib.getFactoryList(), true);
    lib.getFactoryHardwareList().clear();

    for (auto* patch : factory)
        if (allSoundsPlayTheHardwareSynth (*patch))
            lib.getFactoryHardwareList().addPatch (patch->getName(), true);

    auto& master = lib.getMasterPatches();

    if (auto stored = lib.readStoredList ("masterPatchList", fmt::kPatchListTag))
        if (const auto restored = master.restoreFromXml (std::move (stored)); restored.failed())
            lib.keepListReadInPart ("masterPatchList", restored.getErrorMessage());

    const auto masterListAway = isMasterListAway (lib);
    restoreListArray (lib, "LibraryLists", fmt::kCurrentLibraryListAttribute, lib.getLibraries(), masterListAway);

    auto saveMasters = false;

    if (const auto noSound = master.indexOfPatch ("No Sound"); noSound >= 0)
    {
        master.removePatch (noSound);
        saveMasters = true;
    }
    else
    {
        // A patch still only stored is of the present format (PatchList).
        for (int i = 0; i < master.getNumPatches() && ! saveMasters; ++i)
            if (const auto* patch = master.getLivePatch (i))
                saveMasters = patch->getFormatVersion() < kFirstSavedFormatVersion;
    }

    auto lastCopied = false;

    for (auto* patch : factory)
    {
        lastCopied = false;

        if (auto* existing = master.findPatch (patch->getName()))
        {
            existing->setFactoryPatch (true);
            continue;
        }

        auto copy = std::make_unique<Patch> (*patch);
        copy->setFactoryPatch (true);

        lastCopied = master.addPatch (copy) >= 0;
    }

    // One refill once the master patches are complete: nothing reads the list before, and a
    // refill is quadratic in the number of patches.
    lib.fillRefList (master, lib.getMasterList(), false);

    if (lastCopied)
        lib.forEachClient ([] (IPatchPersistenceClient& client) { client.updateMasterList(); });

    restoreSlottedList (lib, "favoriteList", lib.getFavoritesList(), masterListAway);
    restoreSlottedList (lib, "favoriteHardwareList", lib.getFavoriteHardwareList(), masterListAway);
    restoreListArray (lib, "userLists", fmt::kCurrentUserListAttribute, lib.getUserSets(), masterListAway);
    restoreSlottedList (lib, "stompelList", lib.getStompelList(), masterListAway);

    return saveMasters;
}

void PlayModel::sizeCache()
{
    auto* settings = PatchPersistence::userSettings();
    auto slots = settings != nullptr ? settings->getIntValue ("cacheSize64", 0) : 0;

    // Each slot is a whole patch graph, built here: a stored size beyond the most allowed would
    // stall the start for seconds.
    const auto clamped = [] (int requested)
    {
        if (requested <= kMaxCacheSize)
            return requested;

        KvLogger::writeToLog ("PlayModel::init2() the patch cache size " + juce::String (requested)
                              + " is above the most allowed, " + juce::String (kMaxCacheSize) + "; "
                              + juce::String (kMaxCacheSize) + " slots are used");
        return kMaxCacheSize;
    };

    if (slots == 0)
    {
        const auto older = settings != nullptr ? settings->getIntValue ("cacheSize", 0) : 0;
        slots = clamped (older != 0 ? older : kDefaultCacheSize);

        if (settings != nullptr)
            settings->setValue ("cacheSize64", slots);
    }

    slots = clamped (slots);

    saveSettings();

    cacheSize_ = slots;

    if (patchSwitcher_ != nullptr)
        patchSwitcher_->setNumberOfPatches (slots);

    patchCache_.clearQuick();
    patchCache_.insertMultiple (0, nullptr, juce::jmax (0, slots));
}

void PlayModel::followDeviceValues()
{
    if (auto* status = guitarStatus_.load())
    {
        auto* volume = status->getParameter ("volumeValue");
        listenTo (volumeValue_, volume);

        const auto* battery = status->getParameter ("battery");
        const auto level = volume != nullptr && battery != nullptr && battery->isValid() ? volume->getValue() : 0;
        auto* comm = context_ != nullptr ? context_->getFirmwareComm() : nullptr;
        auto* slot = patchSwitcher_ != nullptr ? patchSwitcher_->getPatchSlot (0) : nullptr;

        if (slot != nullptr && slot->mixer != nullptr && (comm == nullptr || ! comm->isBusy()))
        {
            slot->mixer->setParameter (eDimLevel, volumeToGain (level));
            captureMixerState();
        }

        listenTo (showTuner_, status->getParameter ("showTuner"));
        listenTo (txVersionNumber_, status->getParameter ("txVersionNumber"));
        listenTo (rxVersionNumber_, status->getParameter ("rxVersionNumber"));
    }

    footSwitchChannel_ = context_ != nullptr ? context_->getFootSwitchChannel() : footSwitchChannel_;

    if (footSwitchChannel_ != nullptr)
        listenTo (tapTempo_, footSwitchChannel_->findValue ("tapTempo"));
}

/** The user patches only the master list names go aside, as a library; true when any went. */
bool PlayModel::removeUnreferencedUserPatches (PatchPersistence& lib)
{
    auto& master = lib.getMasterPatches();

    // What the start could not see whole may name them.
    if (const auto* verdict = startVerdict(); verdict != nullptr && ! verdict->isClean())
    {
        int kept = 0;

        for (int i = 0; i < master.getNumPatches(); ++i)
            kept += isUnnamedUserPatch (master, i) ? 1 : 0;

        if (kept > 0)
            KvLogger::writeToLog ("PlayModel::init2() " + juce::String (kept) + " user patches no list names are kept, as "
                                  + verdict->describe().joinIntoString ("; "));

        return false;
    }

    juce::Array<int> unnamed;
    int secondOfAName = 0;

    // Hashed: the lists name the first patch of a name, and a later one is a copy pasted in by hand.
    std::unordered_set<juce::String> seen;

    for (int i = 0; i < master.getNumPatches(); ++i)
    {
        const auto name = master.getPatchName (i);
        const auto second = name.isNotEmpty() && ! seen.insert (name).second;

        if (! isUnnamedUserPatch (master, i))
            continue;

        unnamed.add (i);
        secondOfAName += second ? 1 : 0;
    }

    if (unnamed.isEmpty())
        return false;

    const auto count = unnamed.size();
    auto told = juce::String (count) + (count == 1 ? " user patch that no list names" : " user patches that no list names");

    if (secondOfAName > 0)
        told += " (" + juce::String (secondOfAName) + " of them a second patch of a name another patch has)";

    return movePatchesAside (lib, unnamed, asideFileName ("Patches no list named"), told);
}

/** True when the master patches must be saved. */
bool PlayModel::completeHardwareList (PatchPersistence& lib)
{
    if (auto* working = lib.getHardwarePatchAtIndex (kWorkingPatchSlot))
        refreshPropertyTexts (*working, lib.getPatchProperties());

    auto& hardware = lib.getStompelList();
    auto& master = lib.getMasterPatches();
    auto changed = false;

    for (int slot = 0; slot < hardware.getMaxSlots(); ++slot)
    {
        const auto name = defaultHardwarePatchName (slot);
        auto* held = lib.getPatchAtIndex (slot, eStompelList, this);
        auto* patch = master.findPatch (name);

        if (patch == nullptr)
            patch = held;

        if (patch != nullptr)
        {
            patch->initPropertyValues();
            patch->setSlotNumber (slot);

            // A default patch the list lost would leave its slot without a patch for good.
            if (held == nullptr && hardware.setPatchInSlot (name, slot, true))
                changed = true;

            continue;
        }

        // A hardware list without its first patch was never filled: it starts over. The settings
        // are backed up first, as they stand now: the file itself may not hold them all yet, as
        // a start writes it once, after its changes.
        if (slot == 0)
        {
            const auto backup = getSettingsBackupFile();

            // The store tells of a copy that failed, in one line.
            if (auto* settings = PatchPersistence::userSettings(); settings != nullptr && ! backup.exists())
                settings->saveCopyTo (backup);

            hardware.clear();
        }

        auto fresh = std::make_unique<Patch>();
        fresh->initPropertyValues();
        fresh->setSlotNumber (slot);
        fresh->setName (name);
        fresh->initializeForMidiProgramChange (slot);
        fresh->setDisplayedName (defaultHardwarePatchDisplayedName (slot));
        fresh->initPropertyValues();

        if (master.addPatch (fresh) < 0)
            continue;

        changed = true;

        if (! hardware.setPatchInSlot (name, slot, true))
            hardware.addPatch (name);
    }

    if (! changed)
        return false;

    hardware.updateBaseArray();
    lib.saveSlottedList (hardware, "stompelList");
    lib.forEachClient ([] (IPatchPersistenceClient& client) { client.updateStompelList(); });
    lib.fillRefList (master, lib.getMasterList(), false);
    return true;
}

void PlayModel::installLibraryFiles (PatchPersistence& lib)
{
    auto& libraries = lib.getLibraries();
    RefPatchList* factoryLibrary = nullptr;

    for (auto* list : libraries)
    {
        if (list->getListName() == kFactoryLibraryName)
        {
            factoryLibrary = list;
            break;
        }
    }

    if (factoryLibrary != nullptr)
        factoryLibrary->clear();
    else
        factoryLibrary = lib.createNewLibraryList (kFactoryLibraryName, this);

    if (factoryLibrary != nullptr)
        for (const auto& name : lib.getFactoryList().getPatchList())
            factoryLibrary->addPatch (name, false);

    lib.saveLibraryList();

    // A copy without the single-instance lock shows only its notice: the folders' library files
    // are the first copy's to install, which may be installing them now.
    if (const auto* settings = AppSettings::getInstanceWithoutCreating(); settings != nullptr && settings->isOnlyReading())
        return;

    // A library whose list names none of its patches (emptied by a start without the master
    // list) is installed again from its file; one without a file goes below anyway.
    if (! lib.areNamingListsHeld())
        for (int i = libraries.size(); --i >= 0;)
            if (const auto* list = libraries[i]; list != nullptr && list != factoryLibrary && list->getNumPatches() == 0)
                lib.deleteLibraryByName (juce::String (list->getListName()));

    const auto judged = installLibraries ({ AppSettings::getFactorySettingsFolderPath(), AppSettings::getUserSettingsFolderPath() },
                                          { kFactoryLibraryName }, patchImporter_);

    for (const auto& name : judged.filesTakenOut)
        removeLibraryWithoutFile (lib, name);
}

/** A library whose file was taken out goes; its patches that no other list names go aside as a
    library file of its name, which installs it again once put back. While the start's verdict
    is not clean, or while its patches cannot be kept aside, it stays as stored, list and
    patches: a later start moves it aside. */
void PlayModel::removeLibraryWithoutFile (PatchPersistence& lib, const juce::String& name)
{
    if (const auto* verdict = startVerdict(); verdict != nullptr && ! verdict->isClean())
    {
        KvLogger::writeToLog ("PlayModel::init2() the library \"" + name + "\", whose file was taken out, is kept as stored, as "
                              + verdict->describe().joinIntoString ("; "));
        return;
    }

    juce::StringArray named;

    for (const auto* list : lib.getLibraries())
        if (list->getListName() == name)
            named.addArray (list->getPatchList());

    auto& master = lib.getMasterPatches();
    juce::Array<int> unnamed;

    // In one pass, hashed: a library may hold thousands of patches. The list named the first
    // patch of each name.
    std::unordered_map<juce::String, int> names;
    std::unordered_set<juce::String> seen;

    for (const auto& patchName : named)
        ++names[patchName];

    for (int i = 0; i < master.getNumPatches(); ++i)
        if (const auto patchName = master.getPatchName (i); seen.insert (patchName).second)
            if (const auto found = names.find (patchName); found != names.end() && isUnnamedUserPatchWithout (master, i, name, found->second))
                unnamed.add (i);

    // The list goes only once its patches are kept aside: without it, a later start would take
    // them for patches no list names.
    if (unnamed.isEmpty())
    {
        lib.deleteLibraryByName (name);
        return;
    }

    const auto count = unnamed.size();
    const auto fileName = asideFileName (name);
    const auto told = (name.isEmpty() ? juce::String ("a library without a name") : "the library \"" + name + "\"")
                    + ", whose file was taken out of the settings folder (" + juce::String (count) + (count == 1 ? " patch" : " patches") + ")"
                    + (fileName != name + ".kvlib" ? ", as \"" + fileName + "\"" : juce::String());

    if (lib.getNumClients() > 1 || ! movePatchesAside (lib, unnamed, fileName, told))
    {
        KvLogger::writeToLog ("PlayModel::init2() the library \"" + name + "\", whose file was taken out, is kept as stored until its "
                              "patches can be kept aside");
        return;
    }

    lib.deleteLibraryByName (name);
    lib.saveMasterList (false);
}
