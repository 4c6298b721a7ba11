#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "audio/PatchSwitcher.h"
#include "base/KvDamagedCopy.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "play/FootSwitchChannel.h"
#include "play/PlayModel.h"
#include "play/PlayModelRig.h"
#include "settings/LibraryFileJudgement.h"
#include "settings/PluginStateFileName.h"
#include "sim/SimPeer.h"
#include "support/LargeLibrary.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/PermissionsApply.h"
#include "support/RemovedFolders.h"
#include "support/ReceiverLinkRig.h"
#include "support/SequenceLength.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"

namespace
{
    namespace fmt = PatchListXmlFormat;

    /** One start of the program's play model over the settings folders of the test: the settings
        store, a fresh patch library, a command channel to a connected simulated receiver and
        controller, a guitar status, a foot-switch input and a patch switcher with the one slot it
        has before the start-up sizes it. */
    struct Engine
    {
        explicit Engine (kvtest::TemporarySettings& folders)
            : appSettings (folders.start())
        {
            rig.context.appSettings = &appSettings;
            rig.context.footSwitchChannel = &footSwitch;
            rig.context.guitarStatus = &rig.status;
            rig.context.commandChannel = &rig.channel;

            switcher.setNumberOfPatches (1);
            model().patchSwitcher_ = &switcher;
            model().guitarStatus_ = &rig.status;
            model().commandChannel_ = &rig.channel;
            model().comLogEnabled_ = true;

            peer = kvsim::readyPeer (rig.devices);
            EXPECT_TRUE (rig.open());
            peer->sendActiveSense();
            rig.pump();
            EXPECT_TRUE (rig.status.isEncoderConnected());
            peer->clearReceived();
        }

        ~Engine()
        {
            for (int id = PlayModel::eCacheFillTimer; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
                model().stopTimer (id);

            model().patchSwitcher_ = nullptr;
        }

        PlayModel& model()                      { return rig.context.playModel; }
        PatchPersistence& library()             { return *PatchPersistence::getInstance(); }
        KvSettingsFile& userSettings()          { return *appSettings.appProperties->getUserSettings(); }

        void store (const juce::String& key, const juce::String& xmlText)
        {
            userSettings().setValue (key, xmlText);
        }

        /** The names of the stored list, in order. */
        juce::StringArray storedNames (const juce::String& key, const char* rootTag, const char* childTag)
        {
            juce::StringArray names;

            if (const auto stored = library().readStoredList (key, rootTag))
                for (const auto* child : fmt::childrenTagged (*stored, childTag))
                    names.add (child->getStringAttribute (fmt::kNameAttribute));

            return names;
        }

        juce::StringArray masterNames()
        {
            juce::StringArray names;

            for (const auto* patch : library().getMasterPatches())
                names.add (patch->getName());

            return names;
        }

        juce::StringArray libraryNames()
        {
            juce::StringArray names;

            for (const auto* list : library().getLibraries())
                names.add (list->getListName());

            return names;
        }

        /** The patches the library of that name lists; none without one. */
        juce::StringArray patchesOfLibrary (const juce::String& name)
        {
            for (const auto* list : library().getLibraries())
                if (list->getListName() == name)
                    return list->getPatchList();

            return {};
        }

        juce::StringArray statusTexts()     { return kvtest::statusTextsOf (model()); }

        AppSettings& appSettings;
        struct Fresh { Fresh() { PatchPersistence::deleteInstance(); } } fresh;
        kvtest::ManualClock clock;
        FootSwitchChannel footSwitch { nullptr };
        kvtest::ReceiverLinkRig rig;
        PatchSwitcher switcher { &rig.context };
        std::unique_ptr<kvsim::SimPeer> peer;
    };

    std::unique_ptr<juce::XmlElement> userPatchXml (const juce::String& name)
    {
        Patch patch;
        patch.setName (name);
        return patch.createXml (true, false);
    }

    /** A "patchlist" of user patches with these names. */
    juce::String patchListText (const juce::StringArray& names)
    {
        juce::XmlElement list (fmt::kPatchListTag);

        for (const auto& name : names)
            list.addChildElement (userPatchXml (name).release());

        return list.toString();
    }

    /** A slotted list of these names from slot 0 on. */
    juce::String slottedListText (const juce::String& listName, const juce::StringArray& names)
    {
        juce::XmlElement list (fmt::kRefPatchListTag);
        list.setAttribute (fmt::kListNameAttribute, listName);

        for (int slot = 0; slot < names.size(); ++slot)
        {
            auto* ref = list.createNewChildElement (fmt::kPatchRefTag);
            ref->setAttribute (fmt::kNameAttribute, names[slot]);
            ref->setAttribute (fmt::kSlotAttribute, slot);
        }

        return list.toString();
    }

    /** A "RefListArray" of one list of these names. */
    juce::String refListArrayText (const char* currentAttribute, const juce::String& listName, const juce::StringArray& names)
    {
        juce::XmlElement lists (fmt::kRefListArrayTag);
        lists.setAttribute (currentAttribute, 0);
        auto* list = lists.createNewChildElement (fmt::kRefPatchListTag);
        list->setAttribute (fmt::kListNameAttribute, listName);

        for (const auto& name : names)
            list->createNewChildElement (fmt::kPatchRefTag)->setAttribute (fmt::kNameAttribute, name);

        return lists.toString();
    }

    juce::String sortedText (juce::StringArray names)
    {
        names.sort (false);
        return names.joinIntoString (", ");
    }

    /** The names of each user list of that name, sorted, one text per list. */
    juce::StringArray userListsNamed (const juce::OwnedArray<RefPatchList>& sets, const juce::String& name)
    {
        juce::StringArray lists;

        for (const auto* set : sets)
            if (set->getListName() == name)
                lists.add (sortedText (set->getPatchList()));

        return lists;
    }

    /** The same, of a stored "RefListArray". */
    juce::StringArray userListsNamed (const juce::XmlElement* sets, const juce::String& name)
    {
        juce::StringArray lists;

        if (sets == nullptr)
            return lists;

        for (const auto* set : fmt::childrenTagged (*sets, fmt::kRefPatchListTag))
        {
            if (set->getStringAttribute (fmt::kListNameAttribute) != name)
                continue;

            juce::StringArray names;

            for (const auto* ref : fmt::childrenTagged (*set, fmt::kPatchRefTag))
                names.add (ref->getStringAttribute (fmt::kNameAttribute));

            lists.add (sortedText (names));
        }

        return lists;
    }

    /** The names of the patches of a stored "patchlist". */
    juce::StringArray patchNames (const juce::XmlElement* list)
    {
        juce::StringArray names;

        if (list != nullptr)
            for (const auto* patch : fmt::childrenTagged (*list, fmt::kPatchTag))
                names.add (patch->getStringAttribute (fmt::kNameAttribute));

        return names;
    }

    juce::XmlElement libraryPatches (const juce::String& prefix, int count, int firstSlot = 0, int slotStep = 1)
    {
        juce::XmlElement list (fmt::kPatchListTag);

        for (int i = 0; i < count; ++i)
        {
            Patch patch;
            patch.setName (prefix + juce::String (i));
            patch.setSlotNumber (firstSlot + i * slotStep);
            list.addChildElement (patch.createXml (true, false).release());
        }

        return list;
    }

    juce::StringArray factoryNames()
    {
        juce::StringArray names;

        for (int i = 1; i <= 8; ++i)
            names.add ("Factory" + juce::String (i));

        return names;
    }

    /** How the start's findings name the list stored under the key: as the user knows it. */
    juce::String shownList (const juce::String& key)
    {
        const std::map<juce::String, juce::String> shown {
            { "masterPatchList", "patch list \"Master List\"" }, { "favoriteList", "patch list \"Favorites List\"" },
            { "favoriteHardwareList", "patch list \"Favorite Hardware List\"" }, { "stompelList", "patch list \"Stompel Patches\"" },
            { "userLists", "user lists" }, { "LibraryLists", "library lists" },
        };
        return "The stored " + shown.at (key);
    }

    /** A folder copied as a backup tool restores it: times kept, links as links. */
    bool copyKeepingTimes (const juce::File& from, const juce::File& to)
    {
        if (! to.createDirectory())
            return false;

        for (const auto& entry : from.findChildFiles (juce::File::findFilesAndDirectories, false))
        {
            const auto target = kvtest::fileIn (to, entry.getFileName());
            const auto copied = entry.isSymbolicLink() ? juce::File::createSymbolicLink (target, entry.getNativeLinkedTarget(), false)
                              : entry.isDirectory()    ? copyKeepingTimes (entry, target)
                                                       : entry.copyFileTo (target) && target.setLastModificationTime (entry.getLastModificationTime());

            if (! copied)
                return false;
        }

        return true;
    }

    /** While it lives, every start lists the library files of a folder in an order of the seed's. */
    struct ShuffledLibraryListings
    {
        explicit ShuffledLibraryListings (juce::int64 seed)
        {
            shuffle().setSeed (seed);
            setLibraryListingOrderForTesting ([] (juce::Array<juce::File>& listed)
            {
                for (int i = listed.size(); --i > 0;)
                    listed.swap (i, shuffle().nextInt (i + 1));
            });
        }

        ~ShuffledLibraryListings()  { setLibraryListingOrderForTesting (nullptr); }

        static juce::Random& shuffle()
        {
            static juce::Random random;
            return random;
        }

        JUCE_DECLARE_NON_COPYABLE (ShuffledLibraryListings)
    };

    struct PlayModelStartupTest : ::testing::Test
    {
        /** One start over the folders, to the end of the engine (`whileUp` looks at it before),
            its lines on the standard error stream kept out of the output. What it told. */
        juce::String startOnce (const std::function<void (Engine&)>& whileUp = {})
        {
            KvFindings findings ({});

            {
                Engine engine { folders };
                testing::internal::CaptureStderr();
                engine.model().init2();
                testing::internal::GetCapturedStderr();

                if (whileUp != nullptr)
                    whileUp (engine);
            }

            folders.stop();
            return findings.takeNew().joinIntoString ("\n");
        }

        /** A start that installs a library file of `count` patches: the names they were given. */
        juce::StringArray startInstalling (const juce::File& file, int count)
        {
            EXPECT_TRUE (KvSafeFileWriter::makeFolder (file.getParentDirectory()).wasOk());
            EXPECT_TRUE (PatchLibraryFile::write (file, libraryPatches ("L", count)).wasOk());

            juce::StringArray installed;
            startOnce ([&] (Engine& engine)
            {
                installed = engine.patchesOfLibrary (PatchLibraryFile::libraryNameOf (file));
                ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
            });

            return installed;
        }

        /** A start that moves the library "Lib", whose file was taken out, aside whole as
            "Lib.kvlib", its patches `installed`: what it told. */
        juce::String startMovingLibAside (const juce::StringArray& installed)
        {
            const auto told = startOnce ([&installed] (Engine& engine)
            {
                EXPECT_TRUE (engine.appSettings.getStartVerdict().isClean());
                EXPECT_FALSE (engine.libraryNames().contains ("Lib"));

                for (const auto& patch : installed)
                    EXPECT_FALSE (engine.masterNames().contains (patch)) << patch;

                ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
            });

            const auto removed = kvtest::removedFolders (folders.userFolder());
            EXPECT_EQ (removed.size(), 1);

            if (! removed.isEmpty())
            {
                EXPECT_EQ (sortedText (patchNames (PatchLibraryFile::read (kvtest::fileIn (removed[0], "Lib.kvlib")).patchList.get())), sortedText (installed));
                EXPECT_FALSE (kvtest::fileIn (removed[0], "Patches no list named.kvlib").exists());
            }

            return told;
        }

        /** Changes the user settings between two starts, as the user may by hand. */
        void changeSettings (const std::function<void (KvSettingsFile&)>& change)
        {
            auto& settings = folders.start();
            change (*settings.appProperties->getUserSettings());
            EXPECT_TRUE (settings.appProperties->saveIfNeeded());
            folders.stop();
        }

        std::unique_ptr<juce::XmlElement> storedXml (const char* key)
        {
            std::unique_ptr<juce::XmlElement> xml;
            changeSettings ([&] (KvSettingsFile& settings) { xml = KvXml::parse (settings.getValue (key)).element; });
            return xml;
        }

        kvtest::TemporarySettings folders;
    };
}

//==============================================================================
TEST_F (PlayModelStartupTest, EmptySettingsGiveTheDefaultLibraryWithoutTalkingToTheDevices)
{
    Engine engine { folders };
    auto& lib = engine.library();

    engine.model().init2();

    EXPECT_EQ (engine.storedNames ("factoryPatchList", fmt::kPatchListTag, fmt::kPatchTag), factoryNames());

    for (const auto& name : factoryNames())
    {
        SCOPED_TRACE (name);
        ASSERT_NE (lib.getMasterPatches().findPatch (name), nullptr);
        EXPECT_TRUE (lib.getMasterPatches().findPatch (name)->isFactoryPatch());
    }

    EXPECT_EQ (lib.getFactoryList().getPatchList(), factoryNames());

    struct Slot { int slot; const char* name; const char* shown; };

    for (const auto& c : { Slot { 0, "Program 001, Bank 0", "Poly Program 1" },
                           Slot { 127, "Program 128, Bank 0", "Poly Program 128" },
                           Slot { 128, "Program 001, Bank 1", "Mono Program 1" },
                           Slot { 239, "Program 112, Bank 1", "Mono Program 112" } })
    {
        SCOPED_TRACE (c.slot);
        auto* patch = lib.getPatchAtIndex (c.slot, eStompelList, &engine.model());
        ASSERT_NE (patch, nullptr);
        EXPECT_EQ (patch->getName(), c.name);
        EXPECT_EQ (patch->getDisplayedName(), c.shown);
        EXPECT_EQ (patch->getSlotNumber(), c.slot);
        EXPECT_FALSE (patch->isFactoryPatch());
    }

    EXPECT_EQ (lib.getStompelList().getNumPatches(), kNumHardwarePatches);
    EXPECT_EQ (engine.storedNames ("stompelList", fmt::kRefPatchListTag, fmt::kPatchRefTag).size(), kNumHardwarePatches);
    lib.finishMasterListSave();
    EXPECT_EQ (engine.storedNames ("masterPatchList", fmt::kPatchListTag, fmt::kPatchTag).size(), kNumHardwarePatches);
    EXPECT_EQ (lib.getMasterList().getNumPatches(), kNumHardwarePatches + 8);

    EXPECT_EQ (engine.userSettings().getIntValue ("cacheSize64"), 10);
    EXPECT_EQ (engine.switcher.getNumberOfPatches(), 10);
    EXPECT_EQ (engine.model().patchCache_.size(), 10);

    // The backup is the settings as they stood before the hardware list was filled.
    engine.userSettings().waitForWrites();
    const auto backup = PlayModel::getSettingsBackupFile();
    EXPECT_EQ (backup.getFileName(), "KelvarinStompelBackup.settings");
    EXPECT_EQ (backup.getParentDirectory(), engine.userSettings().getFile().getParentDirectory());
    ASSERT_TRUE (backup.existsAsFile());
    EXPECT_TRUE (backup.loadFileAsString().contains ("cacheSize64"));
    EXPECT_FALSE (backup.loadFileAsString().contains ("stompelList"));

    ASSERT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches" }));
    EXPECT_EQ (lib.getLibraries()[0]->getPatchList(), factoryNames());

    EXPECT_EQ (engine.statusTexts(), juce::StringArray ({ "Initializing patch.." }));
    EXPECT_EQ (engine.model().currentPatch_.load(), nullptr) << "the selection waits for its timer";

    // The selection talks to the controller; the start-up itself does not.
    engine.model().stopTimer (PlayModel::eSelectCurrentPatchTimer);
    EXPECT_EQ (engine.rig.channel.getQueueSize(), 0);
    engine.rig.pumpFor (50);
    EXPECT_TRUE (engine.peer->received().empty());
    EXPECT_TRUE (engine.peer->unexpected().empty());
}

TEST_F (PlayModelStartupTest, WhatStandsAtTheBackupPathIsNeverReplaced)
{
    for (const auto asFolder : { false, true })
    {
        SCOPED_TRACE (asFolder ? "a folder" : "a file");
        folders.stop();
        Engine engine { folders };
        engine.userSettings().removeValue ("stompelList");
        const auto backup = PlayModel::getSettingsBackupFile();
        backup.deleteRecursively();
        // The settings may not be written yet; their writer thread may be making the folder too,
        // and a plain createDirectory() gives up where it finds a level the writer just made.
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (backup.getParentDirectory()).wasOk());
        ASSERT_TRUE (asFolder ? backup.createDirectory().wasOk() : backup.replaceWithText ("earlier backup"));

        engine.model().init2();

        EXPECT_EQ (backup.isDirectory(), asFolder);

        if (! asFolder)
        {
            EXPECT_EQ (backup.loadFileAsString(), "earlier backup");
        }

        EXPECT_EQ (engine.library().getStompelList().getNumPatches(), kNumHardwarePatches) << "rebuilt all the same";
    }
}

TEST_F (PlayModelStartupTest, TheCacheSizeComesFromItsKeys)
{
    struct Case
    {
        std::optional<int> older, cacheSize64;
        int slots;
        int stored;
    };

    const Case cases[] {
        { std::nullopt, std::nullopt, 10, 10 },
        { 4, std::nullopt, 4, 4 },
        { 4, 6, 6, 6 },         // once seeded, the older key no longer counts
        { 0, 0, 10, 10 },
        { std::nullopt, -1, 0, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.older.value_or (-99)) + " " + juce::String (c.cacheSize64.value_or (-99)));
        folders.stop();
        Engine engine { folders };
        engine.userSettings().removeValue ("cacheSize");
        engine.userSettings().removeValue ("cacheSize64");

        if (c.older)        engine.userSettings().setValue ("cacheSize", *c.older);
        if (c.cacheSize64)  engine.userSettings().setValue ("cacheSize64", *c.cacheSize64);

        engine.model().init2();

        EXPECT_EQ (engine.switcher.getNumberOfPatches(), c.slots);
        EXPECT_EQ (engine.model().patchCache_.size(), c.slots);
        EXPECT_EQ (engine.userSettings().getIntValue ("cacheSize64"), c.stored);
    }
}

TEST_F (PlayModelStartupTest, ACacheSizeAboveTheMostAllowedIsClampedAndSaidSo)
{
    struct Case
    {
        std::optional<int> older, cacheSize64;
        int stored;
    };

    const Case cases[] {
        { std::nullopt, PlayModel::kMaxCacheSize + 1, PlayModel::kMaxCacheSize + 1 },   // the user's own key stays
        { PlayModel::kMaxCacheSize * 2, std::nullopt, PlayModel::kMaxCacheSize },       // seeded with what is used
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.older.value_or (-99)) + " " + juce::String (c.cacheSize64.value_or (-99)));
        folders.stop();
        Engine engine { folders };
        engine.userSettings().removeValue ("cacheSize");
        engine.userSettings().removeValue ("cacheSize64");

        if (c.older)        engine.userSettings().setValue ("cacheSize", *c.older);
        if (c.cacheSize64)  engine.userSettings().setValue ("cacheSize64", *c.cacheSize64);

        ::testing::internal::CaptureStderr();
        engine.model().init2();
        const juce::String errors (::testing::internal::GetCapturedStderr());

        EXPECT_EQ (engine.switcher.getNumberOfPatches(), PlayModel::kMaxCacheSize);
        EXPECT_EQ (engine.model().patchCache_.size(), PlayModel::kMaxCacheSize);
        EXPECT_EQ (engine.model().cacheSize_, PlayModel::kMaxCacheSize);
        EXPECT_EQ (engine.userSettings().getIntValue ("cacheSize64"), c.stored);
        EXPECT_TRUE (errors.contains ("patch cache size " + juce::String (c.older.value_or (c.cacheSize64.value_or (0)))
                                      + " is above the most allowed, " + juce::String (PlayModel::kMaxCacheSize))) << errors;
    }
}

TEST_F (PlayModelStartupTest, UserPatchesNoListNamesAndNoSoundAreRemoved)
{
    Engine engine { folders };
    engine.store ("masterPatchList", patchListText ({ "Lonely", "Kept", "No Sound" }));
    engine.store ("favoriteList", slottedListText ("Favorites List", { "Kept", "No Sound" }));

    engine.model().init2();

    const auto master = engine.masterNames();
    EXPECT_TRUE (master.contains ("Kept"));
    EXPECT_FALSE (master.contains ("Lonely"));
    EXPECT_FALSE (master.contains ("No Sound"));
    EXPECT_FALSE (engine.library().getMasterList().getPatchList().contains ("Lonely")) << "the master list names only patches there are";

    // With the hardware patches the list is saved in steps.
    ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    const auto stored = engine.storedNames ("masterPatchList", fmt::kPatchListTag, fmt::kPatchTag);
    EXPECT_TRUE (stored.contains ("Kept"));
    EXPECT_FALSE (stored.contains ("Lonely"));
    EXPECT_FALSE (stored.contains ("No Sound"));
    EXPECT_EQ (engine.library().getFavoritesList().getPatchList(), juce::StringArray ({ "Kept" }));
}

TEST_F (PlayModelStartupTest, UserPatchesNoListNamesGoAsideAsALibraryThatInstallsThemBack)
{
    // A second patch of a name another patch has, pasted into the list by hand, with its own content.
    auto pasted = userPatchXml ("Kept");
    pasted->setAttribute ("displayedName", "Pasted");
    juce::XmlElement master (fmt::kPatchListTag);

    for (const auto* name : { "Lonely", "Kept" })
        master.addChildElement (userPatchXml (name).release());

    master.addChildElement (pasted.release());

    changeSettings ([&] (KvSettingsFile& settings)
    {
        settings.setValue ("masterPatchList", master.toString());
        settings.setValue ("favoriteList", slottedListText ("Favorites List", { "Kept" }));
    });

    const auto told = startOnce ([] (Engine& engine)
    {
        const auto names = engine.masterNames();
        EXPECT_EQ (std::count (names.begin(), names.end(), juce::String ("Kept")), 1);
        EXPECT_FALSE (names.contains ("Lonely"));
        ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    });

    const auto removed = kvtest::removedFolders (folders.userFolder());
    ASSERT_EQ (removed.size(), 1);
    const auto file = kvtest::fileIn (removed[0], "Patches no list named.kvlib");
    const auto contents = PatchLibraryFile::read (file);
    ASSERT_NE (contents.patchList, nullptr) << contents.verdict;
    EXPECT_EQ (patchNames (contents.patchList.get()), juce::StringArray ({ "Lonely", "Kept" }));
    EXPECT_EQ (contents.patchList->getChildElement (1)->getStringAttribute ("displayedName"), "Pasted");
    EXPECT_TRUE (told.contains (removed[0].getFullPathName())) << told;
    EXPECT_TRUE (told.contains ("2 user patches that no list names (1 of them a second patch")) << told;
    EXPECT_FALSE (patchNames (storedXml ("masterPatchList").get()).contains ("Lonely"));

    // Put back, it is a library of its own again.
    ASSERT_TRUE (file.copyFileTo (folders.userFolder().getChildFile (file.getFileName())));
    startOnce ([] (Engine& engine)
    {
        const auto libraries = engine.libraryNames();
        ASSERT_TRUE (libraries.contains ("Patches no list named")) << libraries.joinIntoString (", ");
        const auto names = engine.library().getLibraries()[libraries.indexOf ("Patches no list named")]->getPatchList();
        ASSERT_EQ (names.size(), 2);
        EXPECT_TRUE (sortedText (names).startsWith ("Kept copy ")) << sortedText (names);
        EXPECT_TRUE (names.joinIntoString (",").contains ("Lonely copy ")) << sortedText (names);
    });
    EXPECT_EQ (kvtest::removedFolders (folders.userFolder()).size(), 1) << "the patches put back stay";
}

TEST_F (PlayModelStartupTest, ALibrarysPatchesGoAsideAsItsFileWhenItsFileWasTakenOut)
{
    const auto file = folders.userFolder().getChildFile ("Beta.kvlib");
    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());

    // The first patch plays a plug-in with a state of its own, which must go aside with it.
    auto patches = libraryPatches ("B", 3);
    const juce::MemoryBlock state ("the plug-in's state \0 with a zero byte", 38);
    {
        Patch withState;
        withState.setName ("B0");
        const auto plugin = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 5);
        withState.setPlugin (eSound1, &plugin);
        withState.sound1.setViState (&state);
        patches.replaceChildElement (patches.getFirstChildElement(), withState.createXml (false, true).release());
    }

    ASSERT_TRUE (PatchLibraryFile::write (file, patches).wasOk());
    juce::StringArray installed;

    startOnce ([&] (Engine& engine)
    {
        ASSERT_TRUE (engine.libraryNames().contains ("Beta"));
        installed = engine.library().getLibraries()[engine.libraryNames().indexOf ("Beta")]->getPatchList();
        ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    });
    ASSERT_EQ (installed.size(), 3);
    ASSERT_TRUE (file.deleteFile());

    // Two starts: the library goes at the first, and nothing of it may go untold at the second.
    juce::String told;

    for (int start = 0; start < 2; ++start)
        told += startOnce ([&] (Engine& engine)
        {
            EXPECT_FALSE (engine.libraryNames().contains ("Beta"));

            for (const auto& name : installed)
                EXPECT_FALSE (engine.masterNames().contains (name)) << name;

            ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
        });

    // The state file the library file holds a copy of follows at the second start, in a folder of its own.
    const auto removed = kvtest::removedFolders (folders.userFolder());
    ASSERT_EQ (removed.size(), 2) << told;
    EXPECT_TRUE (told.contains (removed[1].getFullPathName() + ": 1 plug-in state file")) << told;
    const auto aside = kvtest::fileIn (removed[0], "Beta.kvlib");
    const auto asideContents = PatchLibraryFile::read (aside);
    ASSERT_NE (asideContents.patchList, nullptr) << asideContents.verdict;
    EXPECT_EQ (sortedText (patchNames (asideContents.patchList.get())), sortedText (installed));

    // The file holds the state itself: the state file goes with the patch.
    auto stateKept = false;

    for (const auto* element : fmt::childrenTagged (*asideContents.patchList, fmt::kPatchTag))
    {
        Patch read;

        if (element->getStringAttribute ("displayedName") == "B0" && read.loadFromXml (*element, false))
            stateKept = read.sound1.getViState() == state;
    }

    EXPECT_TRUE (stateKept) << "the plug-in state of B0 in " << aside.getFullPathName();
    EXPECT_TRUE (told.contains ("the library \"Beta\", whose file was taken out of the settings folder (3 patches)")) << told;
    EXPECT_TRUE (told.contains (removed[0].getFullPathName())) << told;

    ASSERT_TRUE (aside.copyFileTo (file));
    startOnce ([&state] (Engine& engine)
    {
        ASSERT_TRUE (engine.libraryNames().contains ("Beta"));
        EXPECT_EQ (engine.library().getLibraries()[engine.libraryNames().indexOf ("Beta")]->getNumPatches(), 3);
        auto stateBack = false;

        for (const auto& name : engine.patchesOfLibrary ("Beta"))
            if (auto* patch = engine.library().getMasterPatches().findPatch (name); patch != nullptr && patch->getDisplayedName() == "B0")
                stateBack = patch->sound1.getViState() == state;

        EXPECT_TRUE (stateBack) << "B0 installed back with its plug-in state";
    });
}

TEST_F (PlayModelStartupTest, NothingUnderRemovedIsReadAsALibraryAListOrAKeptCopy)
{
    const auto aside = kvtest::fileIn (folders.userFolder(), "Removed/2026-01-01_00-00-00");

    for (const auto* name : { "Kelvarin Utility.settings.damaged", "masterPatchList.damaged", "favoriteList.damaged",
                              "Aside_temp1a2b.kvlib" })
    {
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (aside).wasOk());
        ASSERT_TRUE (kvtest::fileIn (aside, name).replaceWithText ("<patchlist"));
    }

    ASSERT_TRUE (PatchLibraryFile::write (kvtest::fileIn (aside, "Aside.kvlib"), libraryPatches ("A", 2)).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (kvtest::fileIn (aside, "PluginState/Gone_1.kvi"), libraryPatches ("G", 1)).wasOk());
    changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", patchListText ({ "Lonely" })); });

    startOnce ([] (Engine& engine)
    {
        EXPECT_TRUE (engine.appSettings.getStartVerdict().isClean()) << engine.appSettings.getStartVerdict().describe().joinIntoString ("; ");
        EXPECT_FALSE (engine.libraryNames().contains ("Aside"));
        EXPECT_FALSE (engine.masterNames().contains ("Lonely")) << "a clean start moves it aside";
        EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Gone_1.kvi"));
    });

    for (const auto* name : { "Kelvarin Utility.settings.damaged", "Aside_temp1a2b.kvlib", "Aside.kvlib" })
        EXPECT_TRUE (kvtest::fileIn (aside, name).existsAsFile()) << name;
}

TEST_F (PlayModelStartupTest, WhileTheStartIsNotCleanNoPatchIsMovedAside)
{
    // A kept-aside copy of a list lies in the folder: a patch it may name is not the start's to judge.
    changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", patchListText ({ "Lonely" })); });
    ASSERT_TRUE (folders.userFolder().getChildFile ("favoriteList.damaged").replaceWithText ("<RefPatchList"));

    startOnce ([] (Engine& engine)
    {
        EXPECT_FALSE (engine.appSettings.getStartVerdict().isClean());
        EXPECT_TRUE (engine.masterNames().contains ("Lonely"));
    });

    EXPECT_TRUE (kvtest::removedFolders (folders.userFolder()).isEmpty());
}

TEST_F (PlayModelStartupTest, PatchesOnlyAListThatCannotBeReadWholeNamedAreKeptInTheUserListRecovered)
{
    const juce::StringArray userPatches { "In Set", "In Favs", "In Fav Hw", "My Lead", "In Library", "Orphan" };

    // Each list names a patch of its own; "My Lead" is the first hardware patch, renamed, and
    // "Orphan" is named by none. The library has its file, so that a whole start keeps it.
    const std::map<juce::String, juce::String> wholeLists {
        { "userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Mine", { "In Set" }) },
        { "favoriteList", slottedListText (kFavoritesListName, { "In Favs" }) },
        { "favoriteHardwareList", slottedListText (kFavoriteHardwareListName, { "In Fav Hw" }) },
        { "stompelList", slottedListText (kStompelListName, { "My Lead" }) },
        { "LibraryLists", refListArrayText (fmt::kCurrentLibraryListAttribute, "Lib", { "In Library" }) },
        { "masterPatchList", patchListText (userPatches) },
    };

    const auto cut = [&wholeLists] (const char* key) { return wholeLists.at (key).trimEnd().dropLastCharacters (1); };
    const auto favorites = [] (const char* refs)
    {
        return juce::String ("<RefPatchList listname=\"") + kFavoritesListName + "\">" + refs + "</RefPatchList>";
    };
    const auto retagged = [&wholeLists] (const char* patch)
    {
        auto list = KvXml::parse (wholeLists.at ("masterPatchList")).element;
        list->getChildByAttribute (fmt::kNameAttribute, patch)->setTagName ("preset");
        return list->toString();
    };

    struct Case
    {
        const char* key;
        std::optional<juce::String> stored;     // none: the key is absent
        bool damaged;
        juce::StringArray recovered, removed;
        bool startsOver;                        // the hardware list, backed up first
    };

    const Case cases[] {
        { "userLists",            cut ("userLists"),            true, { "In Set", "Orphan" },     {}, false },
        { "favoriteList",         cut ("favoriteList"),         true, { "In Favs", "Orphan" },    {}, false },
        { "favoriteHardwareList", cut ("favoriteHardwareList"), true, { "In Fav Hw", "Orphan" },  {}, false },
        { "stompelList",          cut ("stompelList"),          true, { "My Lead", "Orphan" },    {}, true },
        { "LibraryLists",         cut ("LibraryLists"),         true, { "In Library", "Orphan" }, {}, false },
        // Nothing damaged: the patches no list names go, but the backup holds them.
        { "stompelList",          std::nullopt,                 false, {}, { "My Lead", "Orphan" }, true },
        // Nothing to recover from: the patches are the list's text, kept aside and in the backup.
        { "masterPatchList",      cut ("masterPatchList"),      true, {}, userPatches, true },

        // Read without a complaint once, but not whole: an empty value ...
        { "stompelList",          juce::String(),               true, { "My Lead", "Orphan" },    {}, true },
        { "userLists",            juce::String(),               true, { "In Set", "Orphan" },     {}, false },
        // ... lists, or their entries, of another tag ...
        { "userLists",            R"(<RefListArray currentUserList="0"><UserList listname="Mine"><patchRef name="In Set"/></UserList></RefListArray>)",
                                                                true, { "In Set", "Orphan" },     {}, false },
        { "userLists",            R"(<RefListArray currentUserList="0"><RefPatchList listname="Mine"><ref name="In Set"/></RefPatchList></RefListArray>)",
                                                                true, { "In Set", "Orphan" },     {}, false },
        { "favoriteHardwareList", juce::String ("<RefPatchList listname=\"") + kFavoriteHardwareListName + "\"><patchRef name=\"In Fav Hw\" slot=\"0\"/>"
                                  "<PatchReference name=\"Orphan\" slot=\"1\"/></RefPatchList>",
                                                                true, { "Orphan" },               {}, false },
        // ... a slot outside the list, or two in one slot: the entry left out is recovered.
        { "favoriteList",         favorites (R"(<patchRef name="In Favs" slot="0"/><patchRef name="Orphan" slot="2048"/>)"),
                                                                true, { "Orphan" },               {}, false },
        { "favoriteList",         favorites (R"(<patchRef name="Orphan" slot="1"/><patchRef name="In Favs" slot="1"/>)"),
                                                                true, { "Orphan" },               {}, false },
        // A master list entry of another tag may be a patch: its text is kept, the rest stays.
        // No patch goes in that start, also none that no list names.
        { "masterPatchList",      retagged ("In Set"),          true, {},                          { "In Set" }, false },
        // References without a slot take the free slots: nothing is left out.
        { "favoriteList",         favorites (R"(<patchRef name="Orphan"/><patchRef name="In Favs"/>)"),
                                                                false, {}, {},                                     false },
    };

    auto readOnly = AppSettings::getUserSettingsOptions();
    readOnly.doNotSave = true;
    const auto recoveredTold = [] (const juce::StringArray& told, int count)
    {
        return told.joinIntoString ("\n").contains (juce::String (count) + (count == 1 ? " patch that no readable list names was"
                                                                                       : " patches that no readable list names were")
                                                    + " put in the user list \"Recovered\"");
    };

    /** One start of the program over the folders, from `prepare` on the settings it found to
        `check` after its start-up, with what it told. */
    const auto start = [this] (const std::function<void (Engine&)>& prepare,
                               const std::function<void (Engine&, const juce::StringArray&)>& check)
    {
        {
            KvFindings findings ({});
            Engine engine { folders };
            prepare (engine);
            testing::internal::CaptureStderr();
            engine.model().init2();
            engine.library().finishMasterListSave();
            testing::internal::GetCapturedStderr();
            check (engine, findings.takeNew());
        }

        folders.stop();
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.key) + (! c.stored.has_value() ? " absent" : c.damaged ? " damaged: " : ": ") + c.stored.value_or (""));
        folders.stop();
        folders.userFolder().deleteRecursively();
        ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Lib.kvlib"), libraryPatches ("L", 1)).wasOk());
        const auto storeLists = [&] (Engine& engine)
        {
            for (const auto& [key, text] : wholeLists)
                if (key != c.key)
                    engine.store (key, text);

            if (c.stored.has_value())
                engine.store (c.key, *c.stored);
        };

        start (storeLists, [&] (Engine& engine, const juce::StringArray& told)
        {
            const auto master = engine.masterNames();

            for (const auto& name : userPatches)
                EXPECT_EQ (master.contains (name), ! c.removed.contains (name)) << name;

            EXPECT_EQ (userListsNamed (engine.library().getUserSets(), "Recovered"),
                       c.recovered.isEmpty() ? juce::StringArray() : juce::StringArray (sortedText (c.recovered)));
            EXPECT_EQ (recoveredTold (told, c.recovered.size()), ! c.recovered.isEmpty()) << told.joinIntoString ("\n");

            // Told, and its text kept as it was stored.
            const auto copy = folders.userFolder().getChildFile (juce::String (c.key) + ".damaged");
            EXPECT_EQ (told.joinIntoString ("\n").contains (shownList (c.key) + " could not be read"), c.damaged)
                << told.joinIntoString ("\n");
            ASSERT_EQ (copy.existsAsFile(), c.damaged);

            if (c.damaged)
            {
                EXPECT_EQ (copy.loadFileAsString(), *c.stored);
            }
        });

        // What the next start finds: the settings file, and the backup taken as the start began.
        {
            const KvSettingsFile saved (readOnly.getDefaultFile(), readOnly);
            const auto master = patchNames (saved.getXmlElement ("masterPatchList").get());

            for (const auto& name : userPatches)
                EXPECT_EQ (master.contains (name), ! c.removed.contains (name)) << name;

            EXPECT_EQ (userListsNamed (saved.getXmlElement ("userLists").get(), "Recovered").size(), c.recovered.isEmpty() ? 0 : 1);

            const auto backupFile = PlayModel::getSettingsBackupFile();
            ASSERT_EQ (backupFile.existsAsFile(), c.startsOver);

            if (c.startsOver)
            {
                const KvSettingsFile backup (backupFile, readOnly);

                if (juce::String (c.key) == "masterPatchList")
                    EXPECT_EQ (backup.getValue ("masterPatchList"), *c.stored);
                else
                    EXPECT_EQ (sortedText (patchNames (backup.getXmlElement ("masterPatchList").get())), sortedText (userPatches));
            }
        }

        if (c.recovered.isEmpty())
            continue;

        // The same list damaged again: still one list of them, none lost (a list made afresh
        // when the user lists themselves could not be read).
        start ([&] (Engine& engine) { engine.store (c.key, *c.stored); }, [&] (Engine& engine, const juce::StringArray&)
        {
            const auto lists = userListsNamed (engine.library().getUserSets(), "Recovered");
            ASSERT_EQ (lists.size(), 1) << lists.joinIntoString ("\n");

            for (const auto& name : c.recovered)
                EXPECT_TRUE (lists[0].contains (name)) << name;
        });

        // The list was stored as it was read once its text was kept: the next start reads every
        // list whole and tells nothing. The patches stay while "Recovered" names them; one the
        // user took out of it stays out, and stays while the kept text may name it.
        start ([&] (Engine& engine)
        {
            for (const auto& [key, text] : wholeLists)
                EXPECT_TRUE (engine.library().readStoredList (key, key == "userLists" || key == "LibraryLists" ? fmt::kRefListArrayTag
                                                                   : key == "masterPatchList" ? fmt::kPatchListTag : fmt::kRefPatchListTag)
                             != nullptr) << key;

            auto sets = KvXml::parse (engine.userSettings().getValue ("userLists")).element;
            auto* recovered = sets != nullptr ? sets->getChildByAttribute (fmt::kListNameAttribute, "Recovered") : nullptr;
            ASSERT_NE (recovered, nullptr);
            recovered->removeChildElement (recovered->getChildByAttribute (fmt::kNameAttribute, "Orphan"), true);
            engine.userSettings().setValue ("userLists", sets.get());
        },
        [&] (Engine& engine, const juce::StringArray& told)
        {
            EXPECT_TRUE (told.isEmpty()) << told.joinIntoString ("\n");

            for (const auto& name : c.recovered)
                EXPECT_TRUE (engine.masterNames().contains (name)) << name;

            const auto lists = userListsNamed (engine.library().getUserSets(), "Recovered");
            ASSERT_EQ (lists.size(), 1);

            for (const auto& name : c.recovered)
                EXPECT_EQ (lists[0].contains (name), name != "Orphan") << name;
        });

        // Once the kept text is gone, it goes aside, and that is told.
        ASSERT_TRUE (folders.userFolder().getChildFile (juce::String (c.key) + ".damaged").deleteFile());
        start ([] (Engine&) {}, [&] (Engine& engine, const juce::StringArray& told)
        {
            if (c.recovered.contains ("Orphan"))
            {
                ASSERT_EQ (told.size(), 1) << told.joinIntoString ("\n");
                EXPECT_TRUE (told[0].contains ("moved into the folder") && told[0].contains ("1 user patch that no list names")) << told[0];
            }
            else
            {
                EXPECT_TRUE (told.isEmpty()) << told.joinIntoString ("\n");
            }

            for (const auto& name : c.recovered)
                EXPECT_EQ (engine.masterNames().contains (name), name != "Orphan") << name;
        });
    }
}

TEST_F (PlayModelStartupTest, PluginStatesStayWhileTheMasterListIsNotReadWholeOrKeptAside)
{
    const juce::StringArray stateFiles { "Lead_1.kvi", "Lead_5.kvv", "Pad_2.kvi", "Shadowed_1.kvi" };
    const auto padOfAnotherTag = []
    {
        auto list = KvXml::parse (patchListText ({ "Lead", "Pad" })).element;
        list->getChildByAttribute (fmt::kNameAttribute, "Pad")->setTagName ("preset");
        return list->toString();
    };
    const juce::String shapes[] {
        patchListText ({ "Lead", "Pad" }).dropLastCharacters (3),
        refListArrayText (fmt::kCurrentUserListAttribute, "Lead", { "Pad" }),     // another root
        juce::String(),
        padOfAnotherTag(),                                                          // read in part
    };

    for (const auto& damaged : shapes)
    {
        SCOPED_TRACE ("\"" + damaged + "\"");
        folders.stop();
        folders.userFolder().deleteRecursively();
        folders.factoryFolder().deleteRecursively();

        {
            auto& settings = folders.start();
            settings.appProperties->getUserSettings()->setValue ("masterPatchList", damaged);
            ASSERT_TRUE (settings.appProperties->saveIfNeeded());
            folders.stop();
        }

        ASSERT_TRUE (folders.userStateFolder().createDirectory());

        for (const auto& name : stateFiles)
            ASSERT_TRUE (folders.userStateFolder().getChildFile (name).replaceWithText ("state of " + name));

        // A factory state file of the same name would take the user's place.
        ASSERT_TRUE (folders.factoryStateFolder().createDirectory());
        ASSERT_TRUE (folders.factoryStateFolder().getChildFile ("Shadowed_1.kvi").replaceWithText ("factory state"));

        // The start that finds the list damaged and saves the list it starts over with, and one
        // after it while the damaged text is kept aside.
        const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
        EXPECT_TRUE (startOnce (saved).contains (shownList ("masterPatchList") + " could not be read"));

        // What the kept copy holds keeps the states, told once; a patch the list read in part
        // still holds stays with its states.
        const auto unowned = damaged.contains ("<preset") ? 1 : 3;
        const auto told = startOnce (saved);
        EXPECT_TRUE (told.startsWith (juce::String (unowned) + " plug-in state file(s)")) << told;
        EXPECT_TRUE (told.contains ("patch list \"Master List\": a copy of the list is kept aside")) << "as the user knows it: " << told;
        EXPECT_EQ (startOnce (saved), "");

        for (const auto& name : stateFiles)
            EXPECT_EQ (folders.userStateFolder().getChildFile (name).loadFileAsString(), "state of " + name) << name;

        // Once the kept text is gone, the patches no list names go, and their states with them.
        ASSERT_TRUE (folders.userFolder().getChildFile ("masterPatchList.damaged").deleteFile());
        startOnce (saved);
        startOnce (saved);

        for (const auto& name : stateFiles)
            EXPECT_FALSE (folders.userStateFolder().getChildFile (name).exists()) << name;
    }
}

TEST_F (PlayModelStartupTest, PluginStatesStayWhileASettingsFileCouldNotBeReadOrIsKeptAside)
{
    // Settings cut in half, emptied, or made unreadable until the next start: every state file
    // is still there once the user has the settings whole again, and their patches with them.
    enum class Damage { cut, emptied, unreadable };
    const juce::StringArray stateFiles { "Lead_1.kvi", "Lead_5.kvv", "Pad_2.kvi" };
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    const auto settingsFile = [this] { return folders.userFolder().getChildFile ("Kelvarin Utility.settings"); };
    const auto keptCopy = [this] { return folders.userFolder().getChildFile ("Kelvarin Utility.settings.damaged"); };

    for (const auto damage : { Damage::cut, Damage::emptied, Damage::unreadable })
    {
        SCOPED_TRACE (static_cast<int> (damage));
        folders.stop();
        folders.userFolder().deleteRecursively();

        {
            auto& settings = folders.start();
            settings.appProperties->getUserSettings()->setValue ("masterPatchList", patchListText ({ "Lead", "Pad" }));
            settings.appProperties->getUserSettings()->setValue ("userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Mine", { "Lead", "Pad" }));
            ASSERT_TRUE (settings.appProperties->saveIfNeeded());
            folders.stop();
        }

        startOnce (saved);
        ASSERT_TRUE (folders.userStateFolder().createDirectory());

        for (const auto& name : stateFiles)
            ASSERT_TRUE (folders.userStateFolder().getChildFile (name).replaceWithText ("state of " + name));

        juce::MemoryBlock whole;
        ASSERT_TRUE (settingsFile().loadFileAsData (whole));

        {
            std::optional<kvtest::PermissionsApply> permissions;

            if (damage == Damage::unreadable)
            {
                permissions.emplace();

                if (! permissions->applies())
                    GTEST_SKIP() << "this process reads a file of mode 000 whatever its permissions";

                ASSERT_EQ (::chmod (settingsFile().getFullPathName().toRawUTF8(), 0), 0);
            }
            else
            {
                juce::FileOutputStream out (settingsFile());
                ASSERT_TRUE (out.openedOk() && out.setPosition (damage == Damage::cut ? static_cast<juce::int64> (whole.getSize() / 2) : 0)
                             && out.truncate().wasOk());
            }

            EXPECT_TRUE (startOnce (saved).contains ("The settings file could not be read"));
        }

        if (damage == Damage::unreadable)
        {
            ASSERT_EQ (::chmod (settingsFile().getFullPathName().toRawUTF8(), 0600), 0);
            EXPECT_FALSE (keptCopy().exists());
        }
        else
        {
            // The copy kept aside holds the master list of these states: they stay while it is
            // there, told once.
            EXPECT_TRUE (keptCopy().existsAsFile());
            EXPECT_TRUE (startOnce (saved).contains ("3 plug-in state file(s)"));
            EXPECT_EQ (startOnce (saved), "");

            // The user puts the settings back from a backup.
            ASSERT_TRUE (keptCopy().deleteFile());
            ASSERT_TRUE (settingsFile().replaceWithData (whole.getData(), whole.getSize()));
        }

        for (const auto& name : stateFiles)
            EXPECT_EQ (folders.userStateFolder().getChildFile (name).loadFileAsString(), "state of " + name) << name;

        startOnce ([&] (Engine& engine)
        {
            saved (engine);
            EXPECT_TRUE (engine.masterNames().contains ("Lead") && engine.masterNames().contains ("Pad"))
                << engine.masterNames().joinIntoString (", ");
        });

        for (const auto& name : stateFiles)
            EXPECT_EQ (folders.userStateFolder().getChildFile (name).loadFileAsString(), "state of " + name) << name;
    }
}

TEST_F (PlayModelStartupTest, AListReadInPartIsToldAtOneStartAlsoWhenItLeavesNoPatchToRecover)
{
    // Each leaves out an entry naming a factory patch, or in the master list one of another tag:
    // no user patch to recover, and no other work of the start stores the list again.
    const std::pair<const char*, juce::String> shapes[] {
        { "masterPatchList",      R"(<patchlist><preset name="Lost"/></patchlist>)" },
        { "favoriteList",         juce::String ("<RefPatchList listname=\"") + kFavoritesListName + R"("><patchRef name="Factory1" slot="2048"/></RefPatchList>)" },
        { "favoriteHardwareList", juce::String ("<RefPatchList listname=\"") + kFavoriteHardwareListName + R"("><patchRef name="Factory1" slot="240"/></RefPatchList>)" },
        { "stompelList",          juce::String ("<RefPatchList listname=\"") + kStompelListName + R"("><patchRef name="Factory1" slot="240"/></RefPatchList>)" },
        { "userLists",            R"(<RefListArray currentUserList="0"><UserList listname="Mine"><patchRef name="Factory1"/></UserList></RefListArray>)" },
    };
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };

    // The factory and hardware patches of a first start.
    EXPECT_EQ (startOnce (saved), "");

    for (const auto& [key, text] : shapes)
    {
        SCOPED_TRACE (key);

        {
            auto& settings = folders.start();
            auto stored = KvXml::parse (text).element;

            // These keep what the first start stored: patches lost would start the hardware list
            // over, which stores both anyway.
            if (const auto first = KvXml::parse (settings.appProperties->getUserSettings()->getValue (key)).element;
                juce::String (key) == "stompelList" || juce::String (key) == "masterPatchList")
            {
                ASSERT_NE (first, nullptr);

                for (const auto* entry : first->getChildIterator())
                    stored->addChildElement (new juce::XmlElement (*entry));
            }

            settings.appProperties->getUserSettings()->setValue (key, stored.get());
            ASSERT_TRUE (settings.appProperties->saveIfNeeded());
            folders.stop();
        }

        const auto told = startOnce (saved);
        EXPECT_TRUE (told.contains (shownList (key) + " could not be read whole")) << told;
        EXPECT_FALSE (told.contains ("Recovered")) << told;
        EXPECT_EQ (startOnce (saved), "");
    }
}

TEST_F (PlayModelStartupTest, SeededStartsWithListsDamagedLoseNoPatchAListNamed)
{
    // The lists that name user patches; the tag of a stored one's root.
    const std::pair<const char*, const char*> lists[] {
        { "favoriteList", fmt::kRefPatchListTag }, { "favoriteHardwareList", fmt::kRefPatchListTag },
        { "stompelList", fmt::kRefPatchListTag }, { "userLists", fmt::kRefListArrayTag }, { "LibraryLists", fmt::kRefListArrayTag },
    };
    constexpr int numLists = static_cast<int> (std::size (lists));
    struct Slotted { const char* listName; int slotsUsed, capacity; };
    const std::map<juce::String, Slotted> slotted {
        { "favoriteList", { kFavoritesListName, 16, kNumFavoriteSlots } },
        { "favoriteHardwareList", { kFavoriteHardwareListName, 16, kNumHardwarePatches } },
        { "stompelList", { kStompelListName, kNumHardwarePatches, kNumHardwarePatches } },
    };

    auto readOnly = AppSettings::getUserSettingsOptions();
    readOnly.doNotSave = true;

    /** The list stored under the key, when it can be read. */
    const auto readable = [&lists] (const KvSettingsFile& settings, int list) -> std::unique_ptr<juce::XmlElement>
    {
        auto parsed = KvXml::parse (settings.getValue (lists[list].first), KvSettingsFile::kLimits);
        return parsed.element != nullptr && parsed.element->hasTagName (lists[list].second) ? std::move (parsed.element) : nullptr;
    };

    /** The names each readable list of the settings holds, but those of the lists skipped. */
    const auto namedIn = [&] (const KvSettingsFile& settings, const juce::StringArray& skipped = {})
    {
        juce::StringArray names;

        for (int list = 0; list < numLists; ++list)
        {
            if (skipped.contains (lists[list].first))
                continue;

            if (const auto element = readable (settings, list))
            {
                const auto children = slotted.count (lists[list].first) != 0 ? juce::Array<const juce::XmlElement*> { element.get() }
                                                                            : fmt::childrenTagged (*element, fmt::kRefPatchListTag);
                for (const auto* child : children)
                    for (const auto* ref : fmt::childrenTagged (*child, fmt::kPatchRefTag))
                        names.add (ref->getStringAttribute (fmt::kNameAttribute));
            }
        }

        return names;
    };

    const auto userPatchesIn = [] (const KvSettingsFile& settings)
    {
        juce::StringArray names;

        if (const auto master = settings.getXmlElement ("masterPatchList"))
            for (const auto* patch : fmt::childrenTagged (*master, fmt::kPatchTag))
                if (! Patch::isStoredFactoryPatch (*patch))
                    names.add (patch->getStringAttribute (fmt::kNameAttribute));

        return names;
    };

    /** What a start found damaged, told, and whether its verdict was clean. */
    struct Outcome
    {
        juce::StringArray damaged;
        juce::String told;
        bool clean = false;
        juce::StringArray master;   // the patches of the master list after the start
    };

    /** One start, `prepare` changing the settings it found first. */
    const auto start = [this] (const std::function<void (KvSettingsFile&)>& prepare)
    {
        Outcome outcome;

        {
            KvFindings findings ({});
            Engine engine { folders };
            prepare (engine.userSettings());
            testing::internal::CaptureStderr();
            engine.model().init2();
            engine.library().finishMasterListSave();
            testing::internal::GetCapturedStderr();
            outcome.damaged = engine.library().getDamagedListKeys();
            outcome.clean = engine.appSettings.getStartVerdict().isClean();
            outcome.master = engine.masterNames();
            outcome.told = findings.takeNew().joinIntoString ("\n");
        }

        folders.stop();
        outcome.damaged.sort (false);
        return outcome;
    };

    /** The user patches a text holds (a master list, or a settings file), also one cut short;
        each name as the reader reads it. */
    const auto patchesOfText = [] (const juce::String& text)
    {
        juce::StringArray names;

        for (auto rest = text; rest.contains ("<patch name=\"");)
        {
            rest = rest.fromFirstOccurrenceOf ("<patch name=\"", false, false);
            const auto tag = rest.upToFirstOccurrenceOf (">", false, false);

            if (rest.contains ("\"") && ! tag.contains ("factoryPatch=\"1\""))
            {
                const auto written = rest.upToFirstOccurrenceOf ("\"", false, false);
                const auto read = KvXml::parse ("<patch name=\"" + written + "\"/>").element;
                names.add (read != nullptr ? read->getStringAttribute (fmt::kNameAttribute) : written);
            }
        }

        return names;
    };

    /** The copies kept aside in the settings folder, each with the key of its list, or "settings"
        for a settings file kept aside; a folder of such a name counts as one. */
    const auto keptCopies = [this, &lists]
    {
        std::vector<std::pair<juce::String, juce::File>> copies;

        for (const auto& file : folders.userFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*.damaged"))
        {
            auto key = juce::String (file.getFileName().startsWith ("Kelvarin Utility.settings") ? "settings" : "masterPatchList");

            for (const auto& [listKey, tag] : lists)
                if (file.getFileName().startsWith (listKey))
                    key = listKey;

            if (key == "settings" || file.getFileName().startsWith (key))
                copies.emplace_back (key, file);
        }

        return copies;
    };

    /** The text of a file, or of each file a folder holds. */
    const auto textOf = [] (const juce::File& file)
    {
        if (! file.isDirectory())
            return file.loadFileAsString();

        juce::String text;

        for (const auto& inside : file.findChildFiles (juce::File::findFiles, true))
            text += inside.loadFileAsString();

        return text;
    };

    /** The user patches the master list holds, and the kept copies of it and of settings files. */
    const auto heldBy = [&] (const juce::String& masterList)
    {
        auto held = patchesOfText (masterList);

        for (const auto& [key, file] : keptCopies())
            if (key == "masterPatchList" || key == "settings")
                held.addArray (patchesOfText (textOf (file)));

        held.removeDuplicates (false);
        return held;
    };

    /** The patches of the library files the starts moved aside. */
    const auto movedAside = [this]
    {
        juce::StringArray names;

        for (const auto& folder : kvtest::removedFolders (folders.userFolder()))
            for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, "*.kvlib"))
                names.addArray (patchNames (PatchLibraryFile::read (file).patchList.get()));

        return names;
    };

    /** The bytes of every file the settings folder holds but those the program writes over at
        every start (the settings file and its backup), by their paths. */
    const auto filesHeld = [this, &readOnly]
    {
        std::map<juce::String, juce::MemoryBlock> files;
        const auto settings = readOnly.getDefaultFile();

        for (const auto& file : folders.userFolder().findChildFiles (juce::File::findFiles, true))
        {
            if (file == settings || file == PlayModel::getSettingsBackupFile())
                continue;

            juce::MemoryBlock bytes;
            EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
            files[file.getRelativePathFrom (folders.userFolder())] = std::move (bytes);
        }

        return files;
    };

    /** The plug-in state files of the user folder. */
    const auto stateFiles = [this]
    {
        juce::StringArray names;

        for (const auto& file : folders.userStateFolder().findChildFiles (juce::File::findFiles, false))
            names.add (file.getFileName());

        return names;
    };

    juce::StringArray damageDone;

    /** Damages the readable list in one of the ways a start cannot take whole; true when that
        leaves out an entry naming one of the `existing` patches. */
    const auto damage = [&] (KvSettingsFile& settings, int list, const juce::StringArray& existing, juce::Random& random)
    {
        const juce::String key = lists[list].first;
        const auto found = slotted.find (key);
        const auto isSlotted = found != slotted.end();
        auto element = readable (settings, list);
        auto refs = fmt::childrenTagged (*element, isSlotted ? fmt::kPatchRefTag : fmt::kRefPatchListTag);
        const auto names = [&existing] (const juce::XmlElement& entry)
        {
            auto any = existing.contains (entry.getStringAttribute (fmt::kNameAttribute));

            for (const auto* ref : entry.getChildIterator())
                any = any || existing.contains (ref->getStringAttribute (fmt::kNameAttribute));

            return any;
        };

        auto leftOut = false;
        auto* ref = refs.isEmpty() ? nullptr : const_cast<juce::XmlElement*> (refs[random.nextInt (refs.size())]);

        // References without a slot only where they find free slots: not in the full hardware list.
        const auto how = random.nextInt (! isSlotted ? 3 : key == "stompelList" ? 5 : 6);
        damageDone.add (key + " damaged (" + juce::String (how) + ")");

        switch (how)
        {
            case 0:
                settings.setValue (key, settings.getValue (key).dropLastCharacters (2));
                return readable (settings, list) == nullptr;

            case 1:
                settings.setValue (key, juce::String());
                return true;

            case 2:     // entries, or lists, of another tag
                for (const auto* entry : refs)
                {
                    leftOut = leftOut || names (*entry);
                    const_cast<juce::XmlElement*> (entry)->setTagName (isSlotted ? "ref" : "UserList");
                }
                break;

            case 3:     // a slot outside the list
                if (ref != nullptr)
                {
                    leftOut = names (*ref);
                    ref->setAttribute (fmt::kSlotAttribute, random.nextBool() ? -1 : found->second.capacity);
                }
                break;

            case 4:     // two in one slot: the later one takes it (two without a slot take two)
                if (ref != nullptr)
                {
                    leftOut = names (*ref) && ref->hasAttribute (fmt::kSlotAttribute);
                    element->addChildElement (new juce::XmlElement (*ref));
                }
                break;

            default:    // references without a slot
                for (auto* entry : refs)
                    const_cast<juce::XmlElement*> (entry)->removeAttribute (fmt::kSlotAttribute);
                break;
        }

        settings.setValue (key, element->toString());
        return leftOut;
    };

    const auto settingsFile = readOnly.getDefaultFile();
    const auto libraryFile = folders.userFolder().getChildFile ("Lib.kvlib");
    const auto libraryFileOut = folders.root().getChildFile ("Lib.kvlib");
    // Under the thread sanitizer a start takes ten times as long: one seed's starts meet the
    // threads as often, and the plain suite runs the others.
   #if defined (__SANITIZE_THREAD__)
    constexpr int kSeedsByDefault = 1;
   #else
    constexpr int kSeedsByDefault = 3;
   #endif
    const auto seeds = kvtest::sequenceLength ("KV_START_SEQUENCE_SEEDS", kSeedsByDefault);
    const auto steps = kvtest::sequenceLength ("KV_START_SEQUENCE_STEPS", 8);

    const auto firstSeed = kvtest::sequenceLength ("KV_START_SEQUENCE_FIRST_SEED", 1);

    // A factory settings file beside the program: a start that finds one brings the settings
    // folder of an earlier layout up to date.
    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.factoryFolder()).wasOk());
    ASSERT_TRUE (kvtest::fileIn (folders.factoryFolder(), "Kelvarin Utility.settings")
                     .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"holdPedal\" val=\"66\"/>\n</PROPERTIES>\n"));

    /** The master list lost (cut or emptied) for a few starts, and what each list named of its
        patches then. */
    struct Away
    {
        juce::String text;
        int startsLeft = 0;     // starts after the one that lost it, before it is put back
        std::map<juce::String, juce::StringArray> named;
    };

    /** The keys of the lists but this one. */
    const auto allListsBut = [&lists] (const juce::String& key)
    {
        juce::StringArray others;

        for (const auto& [other, tag] : lists)
            if (key != other)
                others.add (other);

        return others;
    };

    const auto touchedBy = [] (const juce::StringArray& done, const juce::String& key)
    {
        return std::any_of (done.begin(), done.end(), [&key] (const juce::String& line) { return line.startsWith (key + " "); });
    };

    for (int seed = firstSeed; seed < firstSeed + seeds && ! testing::Test::HasFailure(); ++seed)
    {
        SCOPED_TRACE ("seed " + juce::String (seed));
        juce::Random random (seed);
        folders.stop();
        folders.userFolder().deleteRecursively();
        libraryFileOut.deleteFile();
        ASSERT_TRUE (PatchLibraryFile::write (libraryFile, libraryPatches ("L", 1)).wasOk());
        start ([] (KvSettingsFile&) {});
        int made = 0;
        juce::String ownCopy;
        std::optional<Away> away;

        for (int step = 0; step < steps && ! testing::Test::HasFailure(); ++step)
        {
            SCOPED_TRACE ("start " + juce::String (step));
            juce::StringArray before, namedUntouched, damagedKeys, events;
            damageDone.clear();
            std::optional<juce::String> putBack;
            juce::String putBackKey;

            // While the master list is away, the user leaves the settings, the kept copies and
            // the library file as they are, and changes no list by hand, until it is put back.
            const auto masterAway = away.has_value();
            const auto masterBack = masterAway && away->startsLeft == 0;

            if (masterAway)
            {
                events.add (masterBack ? "masterPatchList put back" : "masterPatchList still away");

                if (! masterBack)
                    --away->startsLeft;
            }

            // Between two starts, what the user may do to the folder by hand: a kept copy
            // deleted, or put back in place of its list; the library file taken out or put back.
            // A folder of a copy's name is the user's own.
            auto copies = keptCopies();
            copies.erase (std::remove_if (copies.begin(), copies.end(), [] (const auto& copy) { return copy.second.isDirectory(); }),
                          copies.end());

            if (! masterAway && ! copies.empty() && random.nextInt (4) == 0)
            {
                const auto& [key, file] = copies[static_cast<size_t> (random.nextInt (static_cast<int> (copies.size())))];

                if (random.nextBool() && key == "settings")
                {
                    ASSERT_TRUE (file.moveFileTo (settingsFile));
                    events.add ("settings put back from " + file.getFileName());
                }
                else if (random.nextBool())
                {
                    putBack = file.loadFileAsString();
                    putBackKey = key;
                    events.add (key + " put back from " + file.getFileName());
                }
                else
                {
                    events.add (file.getFileName() + " deleted");
                }

                if (file.existsAsFile())
                {
                    ASSERT_TRUE (file.deleteFile());
                }
            }

            // Or the user clears the folder of every kept copy, and damages nothing for this start,
            // which may then be a clean one.
            const auto clearing = ! masterAway && random.nextInt (5) == 0;

            // A folder of a kept copy's name: one that holds the copy, or one made where the next
            // copy of a list would go.
            if (! clearing && random.nextInt (8) == 0)
            {
                juce::Array<juce::File> files;

                for (const auto& copy : keptCopies())
                    if (copy.second.existsAsFile())
                        files.add (copy.second);

                if (! files.isEmpty() && random.nextBool())
                {
                    const auto file = files[random.nextInt (files.size())];
                    const auto moving = kvtest::fileIn (folders.userFolder(), "moving");
                    ASSERT_TRUE (file.moveFileTo (moving));
                    ASSERT_TRUE (file.createDirectory());
                    ASSERT_TRUE (moving.moveFileTo (kvtest::fileIn (file, file.getFileName())));
                    events.add ("a folder in place of " + file.getFileName() + ", holding it");
                }
                else
                {
                    const auto list = random.nextInt (numLists + 1);
                    const auto folder = KvDamagedCopy::target (folders.userFolder(), list < numLists ? lists[list].first : "masterPatchList");
                    ASSERT_TRUE (folder.createDirectory());
                    ASSERT_TRUE (kvtest::fileIn (folder, "note").replaceWithText ("the user's note of start " + juce::String (step)));
                    events.add ("a folder made as " + folder.getFileName());
                }
            }

            // An earlier layout's folder of plug-in states: one of a state in place (newer, or
            // older than it), one of its own, and a subfolder.
            if (random.nextInt (8) == 0)
            {
                const auto old = kvtest::fileIn (folders.userFolder(), random.nextBool() ? "ViSettings" : "VgrSettings");
                ASSERT_TRUE (kvtest::fileIn (old, "Sub").createDirectory());
                ASSERT_TRUE (kvtest::fileIn (old, "Sub/Inner_1.kvi").replaceWithText ("inner state of start " + juce::String (step)));
                ASSERT_TRUE (kvtest::fileIn (old, "Old" + juce::String (step) + "_1.kvi").replaceWithText ("old state " + juce::String (step)));

                if (const auto states = stateFiles(); ! states.isEmpty())
                {
                    const auto name = states[random.nextInt (states.size())];
                    const auto file = kvtest::fileIn (old, name);
                    ASSERT_TRUE (file.replaceWithText ("earlier state of " + name + " at start " + juce::String (step)));

                    if (random.nextBool())
                    {
                        ASSERT_TRUE (file.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0)));
                    }
                }

                events.add ("an earlier layout's folder " + old.getFileName());
            }

            // The settings file cut, emptied, unreadable for this start, or a folder in its place
            // that holds it: what it holds then.
            juce::StringArray settingsHeld;
            std::optional<kvtest::PermissionsApply> permissions;
            auto unreadable = false;
            juce::String unreadableText;

            if (clearing)
            {
                for (const auto& copy : keptCopies())
                    ASSERT_TRUE (copy.second.deleteRecursively()) << copy.second.getFullPathName();

                events.add ("every kept copy deleted");
            }

            if (! masterAway && ! clearing && random.nextInt (8) == 0 && settingsFile.existsAsFile())
            {
                const auto how = random.nextInt (4);
                const auto whole = settingsFile.loadFileAsString();

                if (how == 2)
                {
                    permissions.emplace();
                    unreadable = permissions->applies();
                }

                if (how == 3)
                {
                    settingsHeld = patchesOfText (whole);
                    const auto moving = kvtest::fileIn (folders.userFolder(), "moving");
                    ASSERT_TRUE (settingsFile.moveFileTo (moving));
                    ASSERT_TRUE (settingsFile.createDirectory());
                    ASSERT_TRUE (moving.moveFileTo (kvtest::fileIn (settingsFile, settingsFile.getFileName())));
                    events.add ("a folder in place of the settings file, holding it");
                }
                else if (unreadable)
                {
                    settingsHeld = patchesOfText (whole);
                    unreadableText = whole;
                    ASSERT_EQ (::chmod (settingsFile.getFullPathName().toRawUTF8(), 0), 0);
                    events.add ("settings file unreadable");
                }
                else
                {
                    const auto kept = how == 0 ? whole.substring (0, whole.length() / 2) : juce::String();
                    ASSERT_TRUE (settingsFile.replaceWithText (kept, false, false, nullptr));
                    settingsHeld = patchesOfText (kept);
                    events.add (how == 0 ? "settings file cut" : "settings file emptied");
                }
            }

            if (! masterAway && random.nextInt (6) == 0)
            {
                const auto out = libraryFile.existsAsFile();

                if (out && random.nextBool())
                {
                    ASSERT_TRUE (PatchLibraryFile::write (libraryFile, libraryPatches (random.nextBool() ? "L" : "M", 1 + random.nextInt (3))).wasOk());
                    events.add ("library file replaced");
                }
                else
                {
                    ASSERT_TRUE (out ? libraryFile.moveFileTo (libraryFileOut) : libraryFileOut.moveFileTo (libraryFile));
                    events.add (out ? "library file taken out" : "library file put back");
                }
            }

            // The master list put back from the program's backup, or from a copy of the user's
            // own, taken at an earlier step.
            const auto fromBackup = ! masterAway && ! putBack.has_value() && random.nextInt (10) == 0;
            const auto fromOwnCopy = ! masterAway && ! putBack.has_value() && ! fromBackup && ownCopy.isNotEmpty() && random.nextInt (5) == 0;

            const auto copiesNow = keptCopies();
            const auto masterCopyKept = std::any_of (copiesNow.begin(), copiesNow.end(),
                                                     [] (const auto& copy) { return copy.first == "masterPatchList"; });
            const auto filesBefore = filesHeld();

            const auto outcome = start ([&] (KvSettingsFile& settings)
            {
                // A list an earlier start found damaged was stored as that start read it.
                for (int list = 0; list < numLists; ++list)
                    EXPECT_TRUE (! settings.containsKey (lists[list].first) || readable (settings, list) != nullptr) << lists[list].first;

                if (putBack.has_value())
                    settings.setValue (putBackKey, *putBack);

                if (masterBack)
                    settings.setValue ("masterPatchList", away->text);

                if (fromBackup)
                {
                    const KvSettingsFile backup (PlayModel::getSettingsBackupFile(), readOnly);

                    if (backup.containsKey ("masterPatchList"))
                    {
                        settings.setValue ("masterPatchList", backup.getValue ("masterPatchList"));
                        events.add ("masterPatchList put back from the backup");
                    }
                }

                if (fromOwnCopy)
                {
                    settings.setValue ("masterPatchList", ownCopy);
                    events.add ("masterPatchList put back from the user's own copy");
                }
                else if (settings.getXmlElement ("masterPatchList") != nullptr && random.nextInt (4) == 0)
                {
                    ownCopy = settings.getValue ("masterPatchList");
                }

                // New user patches, each named by a list or by none, while the master list can be
                // read; then some lists damaged, a patch renamed in the master list alone, or the
                // master list cut.
                if (auto master = settings.getXmlElement ("masterPatchList"); master != nullptr && ! masterAway)
                {
                    auto patches = std::make_unique<juce::XmlElement> (*master);

                    for (int i = 0; i < 3; ++i)
                    {
                        Patch patch;
                        // One in five with an apostrophe, one with a letter beyond ASCII, which
                        // the stored text escapes otherwise, one with a leading "~", and one
                        // that is the first's name but for case.
                        const juce::String prefixes[] { "P", "Jimi's P", juce::String::fromUTF8 ("Caf\xc3\xa9 P"), "~P" };
                        patch.setName (made % 5 == 4 ? "p" + juce::String (made - 4) : prefixes[made % 5] + juce::String (made));
                        ++made;
                        patches->addChildElement (patch.createXml (true, false).release());

                        const auto list = random.nextInt (numLists + 1);
                        auto element = list < numLists ? readable (settings, list) : nullptr;

                        if (list == numLists || (element == nullptr && settings.containsKey (lists[list].first)))
                            continue;

                        const auto key = lists[list].first;
                        juce::XmlElement* names = element.get();

                        if (const auto found = slotted.find (key); found != slotted.end())
                        {
                            if (element == nullptr)
                                element = std::make_unique<juce::XmlElement> (fmt::kRefPatchListTag);

                            names = element.get();
                            names->setAttribute (fmt::kListNameAttribute, found->second.listName);
                            const auto slot = random.nextInt (found->second.slotsUsed);

                            for (auto* ref = names->getFirstChildElement(); ref != nullptr;)
                            {
                                auto* next = ref->getNextElement();

                                if (ref->getIntAttribute (fmt::kSlotAttribute, -1) == slot)
                                    names->removeChildElement (ref, true);

                                ref = next;
                            }

                            auto* ref = names->createNewChildElement (fmt::kPatchRefTag);
                            ref->setAttribute (fmt::kSlotAttribute, slot);
                            ref->setAttribute (fmt::kNameAttribute, patch.getName());
                        }
                        else
                        {
                            // A user list, or the library that has its file ("Factory Patches" is refilled).
                            const auto users = juce::String (key) == "userLists";

                            if (element == nullptr)
                                element = std::make_unique<juce::XmlElement> (lists[list].second);

                            names = users ? element->getChildElement (random.nextInt (juce::jmax (1, element->getNumChildElements())))
                                          : element->getChildByAttribute (fmt::kListNameAttribute, "Lib");

                            if (names == nullptr)
                            {
                                names = element->createNewChildElement (fmt::kRefPatchListTag);
                                names->setAttribute (fmt::kListNameAttribute, users ? "Mine" : "Lib");
                            }

                            names->createNewChildElement (fmt::kPatchRefTag)->setAttribute (fmt::kNameAttribute, patch.getName());
                        }

                        settings.setValue (key, element->toString());
                    }

                    settings.setValue ("masterPatchList", patches->toString());
                }

                for (int list = 0; list < numLists; ++list)
                    if (! clearing && readable (settings, list) != nullptr && random.nextInt (6) == 0 && damage (settings, list, userPatchesIn (settings), random))
                        damagedKeys.add (lists[list].first);

                auto master = masterAway ? nullptr : settings.getXmlElement ("masterPatchList");

                if (master != nullptr && random.nextInt (5) == 0)
                {
                    const auto listed = namedIn (settings);

                    for (auto* patch : fmt::childrenTagged (*master, fmt::kPatchTag))
                    {
                        const auto name = patch->getStringAttribute (fmt::kNameAttribute);

                        if (listed.contains (name) && ! Patch::isStoredFactoryPatch (*patch))
                        {
                            auto renamed = std::make_unique<juce::XmlElement> (*master);
                            renamed->getChildByAttribute (fmt::kNameAttribute, name)->setAttribute (fmt::kNameAttribute, name + " renamed");
                            settings.setValue ("masterPatchList", renamed->toString());
                            events.add (name + " renamed in the master list alone");
                            break;
                        }
                    }
                }
                else if (! clearing && master != nullptr && random.nextInt (8) == 0)
                {
                    const auto text = settings.getValue ("masterPatchList");

                    // For this start alone, or cut or emptied for two or three starts: what each
                    // list names of its patches then, unless this start damaged the list (or the
                    // library lists, when the library's file is out: its library goes once the
                    // master list is back).
                    if (const auto startsAway = random.nextInt (3); startsAway == 0)
                    {
                        settings.setValue ("masterPatchList", text.substring (0, text.length() / 2));
                        events.add ("masterPatchList cut");
                    }
                    else
                    {
                        Away lost { text, startsAway, {} };
                        const auto patches = patchesOfText (text);

                        for (const auto& [key, tag] : lists)
                        {
                            if (touchedBy (damageDone, key) || (juce::String (key) == "LibraryLists" && ! libraryFile.existsAsFile()))
                                continue;

                            for (const auto& name : namedIn (settings, allListsBut (key)))
                                if (patches.contains (name))
                                    lost.named[key].addIfNotAlreadyThere (name);
                        }

                        const auto emptied = random.nextBool();
                        settings.setValue ("masterPatchList", emptied ? juce::String() : text.substring (0, text.length() / 2));
                        events.add ("masterPatchList " + juce::String (emptied ? "emptied" : "cut") + " for " + juce::String (startsAway + 1) + " starts");
                        away = std::move (lost);
                    }
                }

                damagedKeys.sort (false);
                // A start that cannot read the file only reads: what it was given here lives in
                // its memory alone, and the folder holds what the file and the kept copies did.
                before = heldBy (unreadable ? juce::String() : settings.getValue ("masterPatchList"));
                before.addArray (settingsHeld);

                // The lists this step left as the last start stored them.
                juce::StringArray touched { putBackKey };

                for (const auto& done : damageDone)
                    touched.add (done.upToFirstOccurrenceOf (" damaged", false, false));

                namedUntouched = namedIn (settings, touched);
            });

            if (unreadable)
            {
                ASSERT_EQ (::chmod (settingsFile.getFullPathName().toRawUTF8(), 0600), 0);
            }

            permissions.reset();

            SCOPED_TRACE (events.joinIntoString ("; ") + " / " + damageDone.joinIntoString ("; "));

            // The lists damaged here are found so, while the master list is there to tell which
            // entries name patches.
            if (events.isEmpty())
            {
                for (const auto& key : damagedKeys)
                {
                    EXPECT_TRUE (outcome.damaged.contains (key)) << key << " of " << outcome.damaged.joinIntoString (", ");
                }
            }

            // The start saw everything whole when it could read the settings file, found no list
            // damaged, and no kept copy lies in the folder, made by it or by an earlier one.
            const auto clean = ! unreadable && outcome.damaged.isEmpty() && keptCopies().empty();
            EXPECT_EQ (outcome.clean, clean);

            // A patch the folder held stays held, also after a clean start: in the settings file,
            // a kept copy, or moved aside.
            const KvSettingsFile saved (settingsFile, readOnly);
            // A file the start could not read it left as it was, which may be cut too. What a
            // start moves aside lies under "Removed", the patches as a library file.
            auto after = heldBy (unreadable ? settingsFile.loadFileAsString() : saved.getValue ("masterPatchList"));
            after.addArray (movedAside());

            if (unreadable)
            {
                EXPECT_EQ (settingsFile.loadFileAsString(), unreadableText) << "a file the start could not read is left as it is";
            }

            for (const auto& name : before)
            {
                EXPECT_TRUE (after.contains (name)) << name << (clean ? " (a clean start)" : " (a doubt)");
            }

            // While the master list is away, a list names what it named, whatever the names: the
            // patch may come back with it.
            if (! unreadable && (masterCopyKept || outcome.damaged.contains ("masterPatchList")))
            {
                const auto namedAfter = namedIn (saved);

                for (const auto& name : namedUntouched)
                {
                    if (! outcome.master.contains (name) && name != "No Sound")
                    {
                        EXPECT_TRUE (namedAfter.contains (name)) << name << " (named while the master list is away)";
                    }
                }
            }

            // Every file the folder held it holds still, where it was, in a kept copy, moved
            // into place or moved aside: its bytes lie somewhere in it.
            const auto filesAfter = filesHeld();

            for (const auto& [path, bytes] : filesBefore)
            {
                // Compared by hand: the framework's comparison of two empty blocks passes a null
                // pointer to memcmp.
                const auto held = std::any_of (filesAfter.begin(), filesAfter.end(), [&bytes = bytes] (const auto& file)
                {
                    return file.second.getSize() == bytes.getSize()
                        && (bytes.isEmpty() || std::memcmp (file.second.getData(), bytes.getData(), bytes.getSize()) == 0);
                });
                EXPECT_TRUE (held) << path << (clean ? " (a clean start)" : " (a doubt)");
            }

            // A patch a list named before the master list was lost that list names again once
            // the master list is back, but in a list the user changed meanwhile.
            if (masterAway)
            {
                for (const auto& done : damageDone)
                    away->named.erase (done.upToFirstOccurrenceOf (" damaged", false, false));

                if (masterBack)
                {
                    for (const auto& [key, names] : away->named)
                    {
                        const auto namedAfter = namedIn (saved, allListsBut (key));

                        for (const auto& name : names)
                        {
                            EXPECT_TRUE (namedAfter.contains (name)) << name << " named by " << key << " before the master list was lost";
                        }
                    }

                    away.reset();
                }
            }

            // Each patch made so far has a state file of its own, from the next start on.
            ASSERT_TRUE (folders.userStateFolder().createDirectory());

            for (const auto& name : patchesOfText (saved.getValue ("masterPatchList")))
                if (name.startsWith ("P") && name.substring (1).containsOnly ("0123456789"))
                {
                    ASSERT_TRUE (folders.userStateFolder().getChildFile (name + "_1.kvi").replaceWithText ("state of " + name));
                }

            // Nothing is told twice: a start over what the last one left tells nothing it told
            // (what that start left may show only now, a list naming a patch cut away, or the
            // states a master list built afresh does not own), and the start after it tells
            // nothing either of them told.
            if (random.nextInt (3) == 0)
            {
                const auto again = start ([] (KvSettingsFile&) {});

                // A library file changed since its library was installed is told at every start
                // it lies there so.
                const auto toldAgain = [] (const juce::String& line, const juce::String& told)
                {
                    return line.isNotEmpty() && told.contains (line) && ! line.contains ("has changed since the library");
                };

                for (const auto& line : juce::StringArray::fromLines (again.told))
                    EXPECT_FALSE (toldAgain (line, outcome.told)) << line;

                if (again.told.isNotEmpty())
                {
                    for (const auto& line : juce::StringArray::fromLines (start ([] (KvSettingsFile&) {}).told))
                        EXPECT_FALSE (toldAgain (line, outcome.told) || toldAgain (line, again.told))
                            << line << "\ntold before: " << again.told;
                }
            }
        }
    }
}

TEST_F (PlayModelStartupTest, SeededStartsWithLibraryFilesComingAndGoingKeepEveryLibraryWhoseOwnFileIsThere)
{
    // Between starts the user adds library files (twins equal but for case, other extensions of a
    // name), takes them out and puts them back, puts one behind a link whose file comes and goes,
    // copies the settings home elsewhere keeping the old one, and leaves a list's kept copy in the
    // folder or not; every start lists the folder in an order of its own. The model: a library
    // whose own file lies in the folder stays as it was, and its file is never told "not
    // installed"; one whose file is out stays as stored while the start is not clean, and goes
    // aside whole at a clean one; a new library comes from a file no library there has the name of.
    const juce::StringArray bases { "Jazz", "Pads", "Set" };
    const auto outside = folders.root().getChildFile ("outside");
    const auto linked = folders.root().getChildFile ("linked");
    const auto away = folders.root().getChildFile ("away");
    const auto roots = [this] (const juce::File& config)
    {
        return AppSettings::Roots { config, folders.root().getChildFile ("etc-xdg"), folders.root().getChildFile ("share") };
    };

    // Renamed as they are, links that lead nowhere included.
    const auto move = [] (const juce::File& from, const juce::File& to)
    {
        return ::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    };
    const auto lies = [] (const juce::File& file) { return file.isSymbolicLink() || file.existsAsFile(); };
    const auto libraryFiles = [this]
    {
        auto files = folders.userFolder().findChildFiles (juce::File::findFiles, false, PatchLibraryFile::kWildcards);
        std::sort (files.begin(), files.end());
        return files;
    };
    const auto pick = [] (const juce::Array<juce::File>& files, juce::Random& random)
    {
        return files.isEmpty() ? juce::File() : files[random.nextInt (files.size())];
    };

    /** Every patch the library files moved aside hold. */
    const auto movedAside = [this]
    {
        juce::StringArray names;

        for (const auto& folder : kvtest::removedFolders (folders.userFolder()))
            for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.kvlib"))
            {
                EXPECT_FALSE (file.getFileName().startsWith ("Patches no list named")) << "a library's patches went aside as a library";
                names.addArray (patchNames (PatchLibraryFile::read (file).patchList.get()));
            }

        return names;
    };

    struct Library
    {
        juce::String file;          // its own file's name in the settings folder
        juce::StringArray patches;
    };

    const auto seeds = kvtest::sequenceLength ("KV_START_SEQUENCE_SEEDS", 3);
    const auto steps = kvtest::sequenceLength ("KV_START_SEQUENCE_STEPS", 12);
    const auto firstSeed = kvtest::sequenceLength ("KV_START_SEQUENCE_FIRST_SEED", 1);

    for (int seed = firstSeed; seed < firstSeed + seeds && ! testing::Test::HasFailure(); ++seed)
    {
        SCOPED_TRACE ("seed " + juce::String (seed));
        juce::Random random (seed);
        folders.stop();
        AppSettings::overrideRoots (roots (folders.root().getChildFile ("config")));

        for (const auto& folder : { folders.userFolder(), outside, linked, away })
        {
            folder.deleteRecursively();
            ASSERT_TRUE (KvSafeFileWriter::makeFolder (folder).wasOk());
        }

        std::map<juce::String, Library> model;
        int homes = 0;

        for (int step = 0; step < steps && ! testing::Test::HasFailure(); ++step)
        {
            SCOPED_TRACE ("start " + juce::String (step));
            juce::StringArray events;
            const auto user = folders.userFolder();

            if (random.nextInt (3) != 0)
            {
                const auto base = bases[random.nextInt (bases.size())];
                const juce::String cases[] { base, base.toLowerCase(), base.toUpperCase() };
                const auto name = cases[random.nextInt (3)] + (random.nextBool() ? ".kvlib" : ".patches");

                if (! lies (kvtest::fileIn (user, name)) && ! lies (kvtest::fileIn (outside, name)))
                {
                    ASSERT_TRUE (PatchLibraryFile::write (kvtest::fileIn (user, name), libraryPatches (name.substring (0, 2) + juce::String (step) + "_",
                                                                                                       1 + random.nextInt (3))).wasOk());
                    events.add (name + " added");
                }
            }

            if (const auto file = pick (libraryFiles(), random); file != juce::File() && random.nextInt (5) == 0
                && ! lies (kvtest::fileIn (outside, file.getFileName())))
            {
                ASSERT_TRUE (move (file, kvtest::fileIn (outside, file.getFileName())));
                events.add (file.getFileName() + " taken out");
            }

            if (const auto file = pick (outside.findChildFiles (juce::File::findFiles, false), random); file != juce::File() && random.nextInt (4) == 0
                && ! lies (kvtest::fileIn (user, file.getFileName())))
            {
                ASSERT_TRUE (move (file, kvtest::fileIn (user, file.getFileName())));
                events.add (file.getFileName() + " put back");
            }

            // A file put behind a link; the file the link leads to moved away, or back.
            if (const auto file = pick (libraryFiles(), random); file != juce::File() && ! file.isSymbolicLink() && random.nextInt (5) == 0)
            {
                const auto target = kvtest::fileIn (linked, juce::String (seed) + "_" + juce::String (step) + "_" + file.getFileName());
                ASSERT_TRUE (move (file, target));
                ASSERT_TRUE (juce::File::createSymbolicLink (file, target.getFullPathName(), false));
                events.add (file.getFileName() + " behind a link");
            }

            for (const auto& link : libraryFiles())
            {
                if (! link.isSymbolicLink() || random.nextInt (4) != 0)
                    continue;

                const juce::File target (link.getNativeLinkedTarget());
                const auto moved = kvtest::fileIn (away, target.getFileName());
                const auto leads = target.existsAsFile();
                ASSERT_TRUE (leads ? move (target, moved) : move (moved, target));
                events.add (link.getFileName() + (leads ? "'s file moved away" : "'s file back"));
            }

            const auto keptCopy = kvtest::fileIn (user, "favoriteList.damaged");

            if (random.nextInt (4) == 0)
            {
                ASSERT_TRUE (keptCopy.existsAsFile() ? keptCopy.deleteFile() : keptCopy.replaceWithText ("<RefPatchList"));
                events.add (keptCopy.existsAsFile() ? "a list's kept copy left in the folder" : "the list's kept copy deleted");
            }

            if (random.nextInt (10) == 0)
            {
                const auto home = folders.root().getChildFile ("home" + juce::String (seed) + "_" + juce::String (++homes) + "/config");
                ASSERT_TRUE (copyKeepingTimes (user.getParentDirectory(), home));
                AppSettings::overrideRoots (roots (home));
                events.add ("the settings home copied to " + home.getFullPathName());
            }

            SCOPED_TRACE (events.joinIntoString ("; "));

            // What the folder holds as the start begins.
            const auto folder = folders.userFolder();
            const auto clean = ! kvtest::fileIn (folder, "favoriteList.damaged").exists();
            const auto files = libraryFiles();
            const auto fileHere = [&] (const juce::String& library, const juce::String& own)
            {
                return lies (kvtest::fileIn (folder, own))
                    || std::any_of (files.begin(), files.end(), [&] (const juce::File& f) { return PatchLibraryFile::libraryNameOf (f) == library; });
            };

            std::map<juce::String, juce::StringArray> libraries;
            std::map<juce::String, juce::String> stamps;
            juce::String told;
            auto wasClean = false;

            {
                KvFindings findings ({});
                Engine engine { folders };
                const ShuffledLibraryListings shuffled (seed * 1000 + step);

                testing::internal::CaptureStderr();
                engine.model().init2();
                engine.library().finishMasterListSave();
                testing::internal::GetCapturedStderr();
                wasClean = engine.appSettings.getStartVerdict().isClean();

                for (const auto& name : engine.libraryNames())
                {
                    if (name == "Factory Patches")
                        continue;

                    libraries[name] = engine.patchesOfLibrary (name);
                    stamps[name] = engine.library().getLibraryFileStamp (name);
                }

                told = findings.takeNew().joinIntoString ("\n");
            }

            folders.stop();
            EXPECT_EQ (wasClean, clean);
            const auto aside = movedAside();

            for (auto it = model.begin(); it != model.end();)
            {
                const auto& [name, library] = *it;
                const auto own = kvtest::fileIn (folder, library.file);
                SCOPED_TRACE ("library " + name + " of " + library.file);

                // Its own file is its own, wherever the folder lies and whatever lists it first.
                if (lies (own))
                {
                    EXPECT_FALSE (told.contains ("The library file " + own.getFullPathName() + " was not installed")) << told;
                    EXPECT_FALSE (told.contains ("The library file " + own.getFullPathName() + " has changed")) << told;
                }

                if (fileHere (name, library.file) || ! clean)
                {
                    EXPECT_EQ (libraries[name], library.patches) << "kept as it was";
                    ++it;
                    continue;
                }

                EXPECT_EQ (libraries.count (name), 0u) << "its file was taken out";

                for (const auto& patch : library.patches)
                    EXPECT_TRUE (aside.contains (patch)) << patch << " moved aside";

                it = model.erase (it);
            }

            // A new library comes from a file of its name that is no twin, equal but for case, of a library's own file there.
            for (const auto& [name, patches] : libraries)
            {
                if (model.count (name) != 0)
                    continue;

                const juce::File from (LibraryFileStamp::parse (stamps[name]).path);
                EXPECT_EQ (from.getParentDirectory(), folder) << name;
                EXPECT_TRUE (lies (from)) << name;
                EXPECT_EQ (PatchLibraryFile::libraryNameOf (from), name);

                for (const auto& [other, library] : model)
                    EXPECT_FALSE (from.getFileName().equalsIgnoreCase (library.file) && lies (kvtest::fileIn (folder, library.file)))
                        << name << " beside " << other;

                model[name] = { from.getFileName(), patches };
            }

            // A link that leads nowhere stays, and is told so.
            for (const auto& file : files)
            {
                if (file.isSymbolicLink() && ! file.existsAsFile())
                {
                    EXPECT_TRUE (file.isSymbolicLink()) << file.getFileName();
                    EXPECT_TRUE (told.contains ("The library file " + file.getFullPathName() + " cannot be reached")) << told;
                }
            }
        }
    }
}

TEST_F (PlayModelStartupTest, AMasterListPutBackAfterAStartThatCouldNotReadItGetsBackEveryPatchItHolds)
{
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Lib.kvlib"), libraryPatches ("L", 2)).wasOk());
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    const auto libraryPatchesNamed = [] (Engine& engine)
    {
        for (const auto* list : engine.library().getLibraries())
            if (list->getListName() == "Lib")
                return list->getPatchList();

        return juce::StringArray();
    };

    // The library installed, and the first hardware slot given a patch of the user's own.
    juce::StringArray installed;
    startOnce ([&] (Engine& engine) { saved (engine); installed = libraryPatchesNamed (engine); });
    ASSERT_EQ (installed.size(), 2);

    changeSettings ([] (KvSettingsFile& settings)
    {
        auto master = KvXml::parse (settings.getValue ("masterPatchList")).element;
        auto hardware = KvXml::parse (settings.getValue ("stompelList")).element;
        ASSERT_TRUE (master != nullptr && hardware != nullptr);
        master->addChildElement (userPatchXml ("My Lead").release());
        hardware->getChildByAttribute (fmt::kSlotAttribute, "0")->setAttribute (fmt::kNameAttribute, "My Lead");
        settings.setValue ("masterPatchList", master.get());
        settings.setValue ("stompelList", hardware.get());
    });
    // The default patch "My Lead" took the slot of goes aside.
    const auto told = startOnce (saved);
    EXPECT_TRUE (told.startsWith ("This start did not delete, but moved into the folder ") && told.contains ("1 user patch that no list names")
                 && ! told.containsChar ('\n')) << told;

    const auto everyPatchBack = [&] (Engine& engine)
    {
        saved (engine);
        EXPECT_TRUE (engine.masterNames().contains ("My Lead"));
        EXPECT_EQ (engine.library().getStompelList().getSlotName (0), "My Lead");
        EXPECT_EQ (libraryPatchesNamed (engine), installed);

        for (const auto& name : installed)
            EXPECT_TRUE (engine.masterNames().contains (name)) << name;
    };

    // Cut, told and kept; then put back whole from a copy of the user's, the kept copy deleted:
    // no copy is left to doubt by.
    const auto whole = storedXml ("masterPatchList")->toString();
    changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", whole.substring (0, whole.length() / 2)); });
    EXPECT_TRUE (startOnce (saved).contains (shownList ("masterPatchList") + " could not be read"));

    ASSERT_TRUE (folders.userFolder().getChildFile ("masterPatchList.damaged").deleteFile());
    changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", whole); });

    EXPECT_EQ (startOnce (everyPatchBack), "");
    EXPECT_EQ (startOnce (everyPatchBack), "");

    // A library whose list names none of its patches is installed again from its file.
    changeSettings ([] (KvSettingsFile& settings)
    {
        settings.setValue ("LibraryLists", refListArrayText (fmt::kCurrentLibraryListAttribute, "Lib", {}));
    });
    startOnce ([&] (Engine& engine) { EXPECT_EQ (libraryPatchesNamed (engine).size(), 2); });
}

TEST_F (PlayModelStartupTest, ListsNamingPatchesOfAMasterListThatIsAwayAreHeldWhateverTheNamesUntilItIsBack)
{
    // Names the stored text escapes ("'" as it is, "é" as a character reference), beside a library.
    const juce::StringArray userPatches { "Jimi's Lead", juce::String::fromUTF8 ("Caf\xc3\xa9 Pad") };
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    const auto stateFile = [this] (const juce::String& patch)
    {
        return folders.userStateFolder().getChildFile (pluginStateFileStem (patch) + "_1.kvi");
    };
    const auto libraryNamed = [] (Engine& engine, const juce::String& name)
    {
        juce::StringArray lists;

        for (const auto* list : engine.library().getLibraries())
            if (list->getListName() == name)
                lists.add (list->getPatchList().joinIntoString (", "));

        return lists;
    };

    // The master list as it is stored, from the start that cannot read it on.
    const std::pair<const char*, std::function<juce::String (const juce::String&)>> damages[] {
        { "not read", [] (const juce::String& whole) { return whole.dropLastCharacters (1); } },
        { "cut in half, the user patches in the lost half", [] (const juce::String& whole) { return whole.substring (0, whole.length() / 2); } },
        { "emptied", [] (const juce::String&) { return juce::String(); } },
    };

    for (const auto& [how, damage] : damages)
    {
        SCOPED_TRACE (how);
        folders.stop();
        folders.userFolder().deleteRecursively();
        ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Lib.kvlib"), libraryPatches ("L", 2)).wasOk());

        juce::StringArray installed;
        startOnce ([&] (Engine& engine) { saved (engine); installed = libraryNamed (engine, "Lib"); });
        ASSERT_EQ (installed.size(), 1);
        ASSERT_TRUE (installed[0].isNotEmpty());

        // The user's patches, each named by every kind of list, with their plug-in states.
        juce::String whole;
        changeSettings ([&] (KvSettingsFile& settings)
        {
            auto master = KvXml::parse (settings.getValue ("masterPatchList")).element;
            auto hardware = KvXml::parse (settings.getValue ("stompelList")).element;
            ASSERT_TRUE (master != nullptr && hardware != nullptr);

            for (const auto& name : userPatches)
                master->addChildElement (userPatchXml (name).release());

            // The patch the first slot named goes with it: one no list names would be moved aside.
            auto* firstSlot = hardware->getChildByAttribute (fmt::kSlotAttribute, "0");
            ASSERT_TRUE (firstSlot != nullptr);

            if (auto* replaced = master->getChildByAttribute (fmt::kNameAttribute, firstSlot->getStringAttribute (fmt::kNameAttribute)))
                master->removeChildElement (replaced, true);

            firstSlot->setAttribute (fmt::kNameAttribute, userPatches[0]);
            settings.setValue ("masterPatchList", master.get());
            settings.setValue ("stompelList", hardware.get());
            settings.setValue ("favoriteList", slottedListText (kFavoritesListName, userPatches));
            settings.setValue ("userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Mine", userPatches));
            whole = settings.getValue ("masterPatchList");
        });
        ASSERT_TRUE (whole.contains ("Jimi's Lead") && whole.contains ("&#233;")) << "stored as the program writes it";
        ASSERT_TRUE (folders.userStateFolder().createDirectory());

        for (const auto& name : userPatches)
            ASSERT_TRUE (stateFile (name).replaceWithText ("state of " + name));

        const auto everyListNamesThem = [&] (Engine& engine)
        {
            saved (engine);
            auto& lib = engine.library();

            for (const auto& name : userPatches)
            {
                EXPECT_TRUE (engine.masterNames().contains (name)) << name;
                EXPECT_TRUE (lib.getFavoritesList().getPatchList().contains (name)) << name;
                EXPECT_EQ (userListsNamed (lib.getUserSets(), "Mine"), juce::StringArray ({ sortedText (userPatches) }));
            }

            EXPECT_EQ (lib.getStompelList().getSlotName (0), userPatches[0]);
            EXPECT_EQ (libraryNamed (engine, "Lib"), installed) << "the library installed once";
            EXPECT_TRUE (userListsNamed (lib.getUserSets(), "Recovered").isEmpty());
        };
        EXPECT_EQ (startOnce (everyListNamesThem), "");

        const auto damaged = damage (whole);
        changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", damaged); });
        EXPECT_TRUE (startOnce (saved).contains (shownList ("masterPatchList") + " could not be read (")) << how;

        // The start after it reads the master list it started over with, whole, beside the copy
        // of the one it could not read: the lists are held, nothing is told of them.
        const auto told = startOnce ([&] (Engine& engine)
        {
            saved (engine);
            EXPECT_TRUE (userListsNamed (engine.library().getUserSets(), "Recovered").isEmpty());
            EXPECT_EQ (libraryNamed (engine, "Lib").size(), 1);
        });
        EXPECT_FALSE (told.contains ("could not be read")) << told;
        EXPECT_FALSE (told.contains ("Recovered")) << told;

        // The user puts the master list back and deletes the copies kept aside.
        for (const auto& copy : folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged"))
            ASSERT_TRUE (copy.deleteFile());

        changeSettings ([&] (KvSettingsFile& settings) { settings.setValue ("masterPatchList", whole); });
        EXPECT_EQ (startOnce (everyListNamesThem), "");
        EXPECT_EQ (startOnce (everyListNamesThem), "");

        for (const auto& name : userPatches)
            EXPECT_EQ (stateFile (name).loadFileAsString(), "state of " + name) << name;
    }
}

TEST_F (PlayModelStartupTest, AnAlertCountsTheEntriesAListLostAndNamesTheListAsTheUserKnowsIt)
{
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    startOnce (saved);

    // "Gone" is no patch: named three times in one list, and across two user lists.
    changeSettings ([] (KvSettingsFile& settings)
    {
        auto master = KvXml::parse (settings.getValue ("masterPatchList")).element;
        auto hardware = KvXml::parse (settings.getValue ("stompelList")).element;
        ASSERT_TRUE (master != nullptr && hardware != nullptr);
        master->addChildElement (userPatchXml ("Kept").release());
        hardware->getChildByAttribute (fmt::kSlotAttribute, "5")->setAttribute (fmt::kNameAttribute, "Gone");
        settings.setValue ("masterPatchList", master.get());
        settings.setValue ("stompelList", hardware.get());
        settings.setValue ("favoriteList", slottedListText (kFavoritesListName, { "Gone", "Kept", "Gone", "Gone" }));

        auto sets = KvXml::parse (refListArrayText (fmt::kCurrentUserListAttribute, "Set A", { "Gone", "Kept", "Gone" })).element;
        auto* other = sets->createNewChildElement (fmt::kRefPatchListTag);
        other->setAttribute (fmt::kListNameAttribute, "Set B");
        other->createNewChildElement (fmt::kPatchRefTag)->setAttribute (fmt::kNameAttribute, "Gone");
        settings.setValue ("userLists", sets.get());
    });

    const auto told = startOnce (saved);
    const juce::String lost (" the master list does not hold: \"Gone\")");

    for (const auto& line : { shownList ("favoriteList") + " could not be read whole (3 entries name a patch" + lost,
                              shownList ("stompelList") + " could not be read whole (1 entry names a patch" + lost,
                              shownList ("userLists") + " could not be read whole (user list \"Set A\": 2 entries name a patch the master"
                                  " list does not hold: \"Gone\"; user list \"Set B\": 1 entry names a patch" + lost })
        EXPECT_TRUE (told.contains (line)) << line << "\n" << told;

    EXPECT_FALSE (told.contains ("\"favoriteList\"") || told.contains ("\"stompelList\"") || told.contains ("\"userLists\"")) << told;
}

TEST_F (PlayModelStartupTest, ALibraryListNamingNoneOfItsPatchesCostsTheMasterListNoneOfThem)
{
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Lib.kvlib"), libraryPatches ("L", 2)).wasOk());
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    juce::StringArray installed;

    startOnce ([&] (Engine& engine)
    {
        saved (engine);

        for (const auto* list : engine.library().getLibraries())
            if (list->getListName() == "Lib")
                installed = list->getPatchList();
    });
    ASSERT_EQ (installed.size(), 2);

    // One of them edited, and the library's list emptied, as an earlier release's start without
    // the master list stored it.
    changeSettings ([&] (KvSettingsFile& settings)
    {
        auto master = KvXml::parse (settings.getValue ("masterPatchList")).element;
        ASSERT_NE (master, nullptr);
        master->getChildByAttribute (fmt::kNameAttribute, installed[0])->setAttribute ("displayedName", "Edited");
        settings.setValue ("masterPatchList", master.get());
        settings.setValue ("LibraryLists", refListArrayText (fmt::kCurrentLibraryListAttribute, "Lib", {}));
    });

    const auto edited = [&] (Engine& engine)
    {
        saved (engine);
        const auto* patch = engine.library().getMasterPatches().findPatch (installed[0]);
        ASSERT_NE (patch, nullptr);
        EXPECT_EQ (patch->getDisplayedName(), "Edited");
        EXPECT_EQ (userListsNamed (engine.library().getUserSets(), "Recovered"), juce::StringArray ({ sortedText (installed) }));
    };

    const auto told = startOnce ([&] (Engine& engine)
    {
        edited (engine);

        for (const auto* list : engine.library().getLibraries())
        {
            if (list->getListName() == "Lib")
            {
                EXPECT_EQ (list->getNumPatches(), 2) << "installed again from its file";
            }
        }
    });
    EXPECT_TRUE (told.contains (shownList ("LibraryLists") + " could not be read whole (library \"Lib\" names none of its patches)")) << told;
    EXPECT_TRUE (told.contains ("2 patches that no readable list names were put in the user list \"Recovered\"")) << told;

    EXPECT_EQ (startOnce (edited), "");
}

TEST_F (PlayModelStartupTest, APatchRenamedInTheMasterListAloneIsRecoveredAndTheEntriesNamingItsOldNameAreToldAndKept)
{
    const auto saved = [] (Engine& engine) { engine.library().finishMasterListSave(); };
    changeSettings ([] (KvSettingsFile& settings)
    {
        settings.setValue ("masterPatchList", patchListText ({ "Mine", "Other" }));
        settings.setValue ("favoriteList", slottedListText (kFavoritesListName, { "Mine" }));
        settings.setValue ("userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Set", { "Mine", "Other" }));
    });
    EXPECT_EQ (startOnce (saved), "");

    // Renamed in the master list alone, beside a patch no list names.
    changeSettings ([] (KvSettingsFile& settings)
    {
        auto master = KvXml::parse (settings.getValue ("masterPatchList")).element;
        ASSERT_NE (master, nullptr);
        master->getChildByAttribute (fmt::kNameAttribute, "Mine")->setAttribute (fmt::kNameAttribute, "Renamed");
        master->addChildElement (userPatchXml ("Orphan").release());
        settings.setValue ("masterPatchList", master.get());
    });

    const auto told = startOnce ([] (Engine& engine)
    {
        engine.library().finishMasterListSave();
        EXPECT_TRUE (engine.masterNames().contains ("Renamed"));
        EXPECT_TRUE (engine.masterNames().contains ("Orphan"));
        EXPECT_EQ (userListsNamed (engine.library().getUserSets(), "Recovered"), juce::StringArray ({ "Orphan, Renamed" }));
    });

    for (const auto& [key, list] : { std::pair ("favoriteList", ""), std::pair ("userLists", "user list \"Set\": ") })
    {
        EXPECT_TRUE (told.contains (shownList (key) + " could not be read whole (" + list
                                    + "1 entry names a patch the master list does not hold: \"Mine\")"))
            << told;
        EXPECT_TRUE (folders.userFolder().getChildFile (juce::String (key) + ".damaged").loadFileAsString().contains ("\"Mine\"")) << key;
    }

    EXPECT_TRUE (told.contains ("2 patches that no readable list names were put in the user list \"Recovered\"")) << told;

    // Told once; nothing goes while the kept texts may name it.
    EXPECT_EQ (startOnce ([] (Engine& engine)
    {
        EXPECT_TRUE (engine.masterNames().contains ("Renamed"));
        EXPECT_TRUE (engine.masterNames().contains ("Orphan"));
    }), "");
}

TEST_F (PlayModelStartupTest, PatchesToRecoverJoinAUserListAlreadyNamedRecovered)
{
    KvFindings findings ({});
    Engine engine { folders };
    engine.store ("masterPatchList", patchListText ({ "Mine", "Lost" }));
    engine.store ("userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Recovered", { "Mine" }));
    engine.store ("favoriteList", slottedListText (kFavoritesListName, { "Lost" }).replace ("<patchRef", "<patchRef<"));

    testing::internal::CaptureStderr();
    engine.model().init2();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ (userListsNamed (engine.library().getUserSets(), "Recovered"), juce::StringArray ({ "Lost, Mine" }));
    const auto told = findings.takeNew().joinIntoString ("\n");
    EXPECT_TRUE (told.contains ("1 patch that no readable list names was put in the user list \"Recovered\"")) << told;
}

TEST_F (PlayModelStartupTest, ALibraryFileOfTheSettingsFolderThatCannotBeInstalledIsToldAndSetAsideOnce)
{
    const juce::MemoryBlock notALibrary ("this is no library", 18);
    const auto noPatches = PatchLibraryFile::create (juce::XmlElement (fmt::kPatchListTag));
    const struct { const char* file; juce::MemoryBlock bytes; const char* verdict; } refused[] {
        { "Broken.kvlib", notALibrary, "Unsupported Kelvarin patch file format" },
        { "Empty.patches", noPatches, "No patches found" },
    };

    ASSERT_TRUE (folders.userFolder().createDirectory());
    ASSERT_TRUE (folders.factoryFolder().createDirectory());
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Good.kvlib"), libraryPatches ("G", 2)).wasOk());
    ASSERT_TRUE (folders.factoryFolder().getChildFile ("Shipped.kvlib").replaceWithData (notALibrary.getData(), notALibrary.getSize()));

    for (const auto& r : refused)
        ASSERT_TRUE (folders.userFolder().getChildFile (r.file).replaceWithData (r.bytes.getData(), r.bytes.getSize()));

    {
        SCOPED_TRACE ("a second copy of the program, which leaves them to the first");
        const AppSettings::OnlyReading anotherProcessHoldsTheLock;
        const auto told = startOnce ([] (Engine& engine)
        {
            EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches" }));
        });

        for (const auto& r : refused)
            EXPECT_TRUE (folders.userFolder().getChildFile (r.file).existsAsFile()) << r.file;

        EXPECT_TRUE (told.isEmpty()) << told;
        EXPECT_TRUE (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").isEmpty());
    }

    for (const auto first : { true, false })
    {
        SCOPED_TRACE (first ? "first start" : "second start");
        const auto told = startOnce ([] (Engine& engine)
        {
            EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches", "Good" }));
        });

        for (const auto& r : refused)
        {
            const auto file = folders.userFolder().getChildFile (r.file);
            const auto copy = folders.userFolder().getChildFile (r.file + juce::String (".damaged"));
            EXPECT_FALSE (file.exists()) << r.file;
            ASSERT_TRUE (copy.existsAsFile()) << r.file;
            juce::MemoryBlock kept;
            ASSERT_TRUE (copy.loadFileAsData (kept));
            EXPECT_EQ (kept, r.bytes) << r.file;
            EXPECT_EQ (told.contains ("The library file " + file.getFullPathName() + " could not be installed (" + r.verdict)
                       && told.contains ("It was kept as " + copy.getFullPathName() + ", and is not tried again."), first) << told;
        }

        EXPECT_EQ (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").size(), 2);

        // The shared folder is not the program's to change.
        EXPECT_TRUE (folders.factoryFolder().getChildFile ("Shipped.kvlib").existsAsFile());
        EXPECT_FALSE (told.contains ("Shipped")) << told;
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileNamedAfterAListOfTheProgramsOwnIsToldOnceAndKeptUnderANameThatSaysWhy)
{
    const auto bytes = PatchLibraryFile::create (libraryPatches ("R", 2));
    const struct { const char* file; const char* name; } reserved[] {
        { "Favorites List.kvlib", "Favorites List" },
        { "master list.patches", "master list" },
        { "Stompel Patches.kvlib", "Stompel Patches" },
    };

    ASSERT_TRUE (folders.userFolder().createDirectory());
    ASSERT_TRUE (folders.factoryFolder().createDirectory());
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Good.kvlib"), libraryPatches ("G", 2)).wasOk());
    ASSERT_TRUE (folders.factoryFolder().getChildFile ("Master List.kvlib").replaceWithData (bytes.getData(), bytes.getSize()));

    for (const auto& r : reserved)
        ASSERT_TRUE (folders.userFolder().getChildFile (r.file).replaceWithData (bytes.getData(), bytes.getSize()));

    for (const auto first : { true, false })
    {
        SCOPED_TRACE (first ? "first start" : "second start");
        const auto told = startOnce ([] (Engine& engine)
        {
            EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches", "Good" }));
            EXPECT_EQ (engine.library().getMasterPatches().findPatch ("R0"), nullptr);
        });

        for (const auto& r : reserved)
        {
            const auto file = folders.userFolder().getChildFile (r.file);
            const auto copy = folders.userFolder().getChildFile (r.file + juce::String (".reservedName"));
            EXPECT_FALSE (file.exists()) << r.file;
            juce::MemoryBlock kept;
            ASSERT_TRUE (copy.loadFileAsData (kept)) << r.file;
            EXPECT_EQ (kept, bytes) << r.file;
            EXPECT_EQ (told.contains ("The library file " + file.getFullPathName() + " could not be installed (\"" + r.name
                                      + "\" is the name of one of the program's own lists). It was kept as " + copy.getFullPathName()
                                      + ", and is not tried again."), first) << told;
        }

        EXPECT_EQ (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.reservedName").size(), 3);
        EXPECT_TRUE (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").isEmpty());

        // The shared folder is not the program's to change.
        EXPECT_TRUE (folders.factoryFolder().getChildFile ("Master List.kvlib").existsAsFile());
        EXPECT_FALSE (told.contains (folders.factoryFolder().getFullPathName())) << told;
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileThatCannotBeReadStaysIsToldWhyAndIsInstalledOnceItCanBe)
{
    // Its owner may read no file of mode 000, the super-user included.
    const kvtest::PermissionsApply permissions;

    if (! permissions.applies())
        GTEST_SKIP() << "this process reads files whatever their permissions";

    // A file of mode 000, and a link to a file in a folder that may not be entered.
    const auto file = folders.userFolder().getChildFile ("Locked.kvlib");
    const auto closed = folders.userFolder().getSiblingFile ("closed");
    const auto link = folders.userFolder().getChildFile ("Behind.kvlib");
    ASSERT_TRUE (folders.userFolder().createDirectory());
    ASSERT_TRUE (closed.createDirectory());
    ASSERT_TRUE (PatchLibraryFile::write (file, libraryPatches ("L", 2)).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (closed.getChildFile ("Behind.kvlib"), libraryPatches ("B", 2)).wasOk());
    ASSERT_TRUE (closed.getChildFile ("Behind.kvlib").createSymbolicLink (link, true));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);
    ASSERT_EQ (::chmod (closed.getFullPathName().toRawUTF8(), 0), 0);

    for (const auto readable : { false, false, true })
    {
        SCOPED_TRACE (readable ? "readable again" : "mode 000");

        if (readable)
        {
            ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);
            ASSERT_EQ (::chmod (closed.getFullPathName().toRawUTF8(), 0755), 0);
        }

        const auto told = startOnce ([readable] (Engine& engine)
        {
            EXPECT_EQ (engine.libraryNames().contains ("Locked"), readable);
            EXPECT_EQ (engine.libraryNames().contains ("Behind"), readable);
        });

        EXPECT_TRUE (file.existsAsFile()) << "it stays where it is";
        EXPECT_TRUE (link.isSymbolicLink()) << "it stays where it is";
        EXPECT_TRUE (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").isEmpty());
        EXPECT_FALSE (told.contains ("Incompatible")) << told;

        for (const auto& f : { file, link })
            EXPECT_EQ (told.contains ("The library file " + f.getFullPathName() + " could not be read (Permission denied)."), ! readable) << told;
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileThatIsALinkIsSetAsideOnceAndTheFileItNamesStays)
{
    const juce::MemoryBlock notALibrary ("this is no library", 18);
    const auto dotfiles = folders.userFolder().getSiblingFile ("dotfiles");
    const auto named = dotfiles.getChildFile ("Broken.kvlib");
    const auto link = folders.userFolder().getChildFile ("Broken.kvlib");
    ASSERT_TRUE (folders.userFolder().createDirectory());
    ASSERT_TRUE (dotfiles.createDirectory());
    ASSERT_TRUE (named.replaceWithData (notALibrary.getData(), notALibrary.getSize()));
    ASSERT_TRUE (named.createSymbolicLink (link, true));

    for (const auto first : { true, false })
    {
        SCOPED_TRACE (first ? "first start" : "second start");
        const auto told = startOnce();

        EXPECT_FALSE (link.isSymbolicLink());
        EXPECT_EQ (told.contains ("The library file " + link.getFullPathName() + " could not be installed")
                   && told.contains ("and is not tried again"), first) << told;
        EXPECT_TRUE (folders.userFolder().getChildFile (link.getFileName() + ".damaged").isSymbolicLink());
        EXPECT_EQ (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").size(), 1);

        juce::MemoryBlock kept;
        ASSERT_TRUE (named.loadFileAsData (kept));
        EXPECT_EQ (kept, notALibrary);
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileBehindALinkThatLeadsNowhereForNowStaysIsToldSoAndIsInstalledOnce)
{
    // One installed while its link led to it, one that never did yet.
    const auto outside = folders.root().getChildFile ("stick");
    const auto installed = folders.userFolder().getChildFile ("Linked.kvlib");
    const auto fresh = folders.userFolder().getChildFile ("Fresh.kvlib");
    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (PatchLibraryFile::write (outside.getChildFile ("Linked.kvlib"), libraryPatches ("K", 2)).wasOk());
    ASSERT_TRUE (outside.getChildFile ("Linked.kvlib").createSymbolicLink (installed, true));
    ASSERT_TRUE (outside.getChildFile ("Fresh.kvlib").createSymbolicLink (fresh, true));

    juce::StringArray linked;
    startOnce ([&linked] (Engine& engine) { linked = engine.patchesOfLibrary ("Linked"); });
    ASSERT_EQ (linked.size(), 2);
    ASSERT_TRUE (outside.getChildFile ("Linked.kvlib").moveFileTo (outside.getChildFile ("away.kvlib")));

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " while the links lead nowhere");
        const auto told = startOnce ([&linked] (Engine& engine)
        {
            EXPECT_EQ (engine.patchesOfLibrary ("Linked"), linked) << "kept as it was installed";
            EXPECT_FALSE (engine.libraryNames().contains ("Fresh"));
        });

        EXPECT_TRUE (told.contains ("The library file " + installed.getFullPathName() + " cannot be reached: it leads to "
                                    + outside.getChildFile ("Linked.kvlib").getFullPathName() + ", which is not there. It stays where it is, "
                                    "and the library 'Linked' is kept as it was installed from it; nothing is installed again once it can be reached."))
            << told;
        EXPECT_TRUE (told.contains ("The library file " + fresh.getFullPathName() + " cannot be reached: it leads to "
                                    + outside.getChildFile ("Fresh.kvlib").getFullPathName() + ", which is not there. It stays where it is, "
                                    "and is installed at a start that can reach it.")) << told;
        EXPECT_FALSE (told.contains ("has changed")) << told;
        EXPECT_TRUE (installed.isSymbolicLink() && fresh.isSymbolicLink()) << "both stay";
        EXPECT_TRUE (folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged").isEmpty());
        EXPECT_TRUE (kvtest::removedFolders (folders.userFolder()).isEmpty());
    }

    // Once they lead somewhere again: the installed one is its library's file, the other is new.
    ASSERT_TRUE (outside.getChildFile ("away.kvlib").moveFileTo (outside.getChildFile ("Linked.kvlib")));
    ASSERT_TRUE (PatchLibraryFile::write (outside.getChildFile ("Fresh.kvlib"), libraryPatches ("F", 3)).wasOk());

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " once they lead to their files");
        const auto told = startOnce ([&linked] (Engine& engine)
        {
            EXPECT_EQ (engine.patchesOfLibrary ("Linked"), linked) << "not installed again";
            EXPECT_EQ (engine.patchesOfLibrary ("Fresh").size(), 3);
            EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches", "Linked", "Fresh" }));
        });

        EXPECT_TRUE (told.isEmpty()) << told;
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileWhoseLibraryNameIsTakenIsToldAtEveryStartAndStays)
{
    // The second file of each pair gives a library name the first took.
    const struct { const char* first; const char* second; bool factoryFirst; const char* why; } pairs[] {
        { "Rock.kvlib", "rock.kvlib", false, "its name differs only in letter case from that of " },
        { "Twin.kvlib", "Twin.patches", false, "the library 'Twin' it would give comes from " },
        { "Shipped.kvlib", "Shipped.kvlib", true, "the library 'Shipped' it would give comes from " },
    };

    ASSERT_TRUE (folders.userFolder().createDirectory());
    ASSERT_TRUE (folders.factoryFolder().createDirectory());
    int prefix = 0;

    for (const auto& p : pairs)
    {
        const auto first = (p.factoryFirst ? folders.factoryFolder() : folders.userFolder()).getChildFile (p.first);
        ASSERT_TRUE (PatchLibraryFile::write (first, libraryPatches ("P" + juce::String (++prefix), 2)).wasOk());
        ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile (p.second), libraryPatches ("P" + juce::String (++prefix), 3)).wasOk());
    }

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start));
        juce::StringArray libraries;
        const auto told = startOnce ([&libraries] (Engine& engine) { libraries = engine.libraryNames(); });

        for (const auto& p : pairs)
        {
            SCOPED_TRACE (p.second);

            // Which of two names equal but for case comes first is the folder's matter.
            const auto firstFolder = p.factoryFirst ? folders.factoryFolder() : folders.userFolder();
            auto first = firstFolder.getChildFile (p.first), second = folders.userFolder().getChildFile (p.second);

            if (! libraries.contains (PatchLibraryFile::libraryNameOf (first)))
                std::swap (first, second);

            ASSERT_TRUE (libraries.contains (PatchLibraryFile::libraryNameOf (first))) << libraries.joinIntoString (", ");
            EXPECT_TRUE (first.existsAsFile() && second.existsAsFile());

            EXPECT_TRUE (told.contains ("The library file " + second.getFullPathName() + " was not installed: " + p.why)) << told;
            EXPECT_FALSE (told.contains ("The library file " + first.getFullPathName())) << told;
        }
    }
}

TEST_F (PlayModelStartupTest, ALibraryFileChangedSinceItsLibraryWasInstalledIsToldAndTheLibraryKept)
{
    const auto file = folders.userFolder().getChildFile ("Lib.kvlib");
    const auto outside = folders.root().getChildFile ("outside/Brought.kvlib");
    const auto kept = folders.userFolder().getChildFile ("Brought.kvlib");
    ASSERT_TRUE (PatchLibraryFile::write (file, libraryPatches ("L", 2)).wasOk());
    ASSERT_TRUE (outside.getParentDirectory().createDirectory() && PatchLibraryFile::write (outside, libraryPatches ("B", 1)).wasOk());

    // Installed once, and at the next start as it was: nothing to tell. One brought in from
    // elsewhere is the copy kept in the settings folder from then on.
    auto told = startOnce ([&outside] (Engine& engine) { engine.model().patchImporter_.doImport (eInstallLibrarySilently, &outside); });
    ASSERT_TRUE (kept.existsAsFile());
    told += startOnce();
    EXPECT_TRUE (told.isEmpty()) << told;

    ASSERT_TRUE (PatchLibraryFile::write (file, libraryPatches ("M", 3)).wasOk());

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " after the change");
        int patches = -1;
        told = startOnce ([&patches] (Engine& engine)
        {
            for (const auto* list : engine.library().getLibraries())
                if (list->getListName() == "Lib")
                    patches = list->getNumPatches();
        });

        EXPECT_EQ (patches, 2) << "the library stays as it was installed";
        EXPECT_TRUE (file.existsAsFile());
        EXPECT_TRUE (told.contains ("The library file " + file.getFullPathName() + " has changed since the library 'Lib' was installed from it.")) << told;
        EXPECT_FALSE (told.contains ("Brought")) << told;
    }
}

TEST_F (PlayModelStartupTest, ALibraryWhoseOwnFileLiesInTheFolderIsKeptWhicheverOfItsTwinsEqualButForCaseIsListedFirst)
{
    // Each pair in both orders, so that the folder lists the file added first in one of them.
    const std::pair<const char*, const char*> pairs[] {
        { "Jazz.kvlib", "jazz.kvlib" }, { "jazz.kvlib", "Jazz.kvlib" }, { "Pads.kvlib", "PADS.kvlib" }, { "PADS.kvlib", "Pads.kvlib" },
    };

    for (const auto& [first, added] : pairs)
    {
        SCOPED_TRACE (juce::String (first) + " installed, then " + added + " added");
        folders.stop();
        folders.userFolder().deleteRecursively();
        const auto own = folders.userFolder().getChildFile (first);
        const auto twin = folders.userFolder().getChildFile (added);
        const auto name = PatchLibraryFile::libraryNameOf (own);
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());
        ASSERT_TRUE (PatchLibraryFile::write (own, libraryPatches ("I", 2)).wasOk());

        juce::StringArray installed;
        startOnce ([&] (Engine& engine) { installed = engine.patchesOfLibrary (name); });
        ASSERT_EQ (installed.size(), 2);
        ASSERT_TRUE (PatchLibraryFile::write (twin, libraryPatches ("T", 3)).wasOk());

        for (const auto start : { 1, 2 })
        {
            SCOPED_TRACE ("start " + juce::String (start) + " with both");
            const auto told = startOnce ([&] (Engine& engine)
            {
                EXPECT_EQ (engine.libraryNames().joinIntoString ("|"), "Factory Patches|" + name);
                EXPECT_EQ (engine.patchesOfLibrary (name), installed) << "the same library, neither removed nor installed again";

                for (const auto& patch : installed)
                    EXPECT_TRUE (engine.masterNames().contains (patch)) << patch;
            });

            EXPECT_TRUE (kvtest::removedFolders (folders.userFolder()).isEmpty());
            EXPECT_FALSE (told.contains ("The library file " + own.getFullPathName() + " ")) << told;
            EXPECT_TRUE (told.contains ("The library file " + twin.getFullPathName() + " was not installed: its name differs only in letter case from that of "
                                        + own.getFullPathName() + ", which gives the library '" + name + "'.")) << told;
        }
    }
}

TEST_F (PlayModelStartupTest, OnlyTheNewcomerOfTwoFilesGivingOneLibraryIsToldAndItsAdviceInstallsNothingTwice)
{
    const auto own = folders.userFolder().getChildFile ("Set.patches");
    const auto newcomer = folders.userFolder().getChildFile ("Set.kvlib");
    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (own, libraryPatches ("S", 2)).wasOk());

    juce::StringArray installed;
    startOnce ([&installed] (Engine& engine) { installed = engine.patchesOfLibrary ("Set"); });
    ASSERT_EQ (installed.size(), 2);
    ASSERT_TRUE (PatchLibraryFile::write (newcomer, libraryPatches ("N", 3)).wasOk());

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " with both");
        const auto told = startOnce ([&installed] (Engine& engine) { EXPECT_EQ (engine.patchesOfLibrary ("Set"), installed); });
        EXPECT_TRUE (told.contains ("The library file " + newcomer.getFullPathName() + " was not installed: the library 'Set' it would give comes from "
                                    + own.getFullPathName() + ". Under a name of its own, it is installed as a library of that name at the next start."))
            << told;
        EXPECT_FALSE (told.contains ("The library file " + own.getFullPathName() + " ")) << told;
    }

    // As it was told: under a name of its own it is a library of its own, and nothing more is said.
    ASSERT_TRUE (newcomer.moveFileTo (folders.userFolder().getChildFile ("Set 2.kvlib")));

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " after the newcomer was renamed");
        const auto told = startOnce ([&installed] (Engine& engine)
        {
            EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches", "Set", "Set 2" }));
            EXPECT_EQ (engine.patchesOfLibrary ("Set"), installed);
            EXPECT_EQ (engine.patchesOfLibrary ("Set 2").size(), 3);
        });

        EXPECT_TRUE (told.isEmpty()) << told;
    }
}

TEST_F (PlayModelStartupTest, ASettingsFolderCopiedElsewhereWithTheOldOneStillThereKeepsItsLibrariesQuiet)
{
    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Jazz.kvlib"), libraryPatches ("J", 2)).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Set.patches"), libraryPatches ("S", 3)).wasOk());

    std::map<juce::String, juce::StringArray> installed;
    const auto librariesOf = [] (Engine& engine)
    {
        std::map<juce::String, juce::StringArray> libraries;

        for (const auto& name : engine.libraryNames())
            libraries[name] = engine.patchesOfLibrary (name);

        return libraries;
    };

    startOnce ([&] (Engine& engine) { installed = librariesOf (engine); });
    ASSERT_EQ (installed.size(), 3u);

    // The whole settings home copied as a backup tool restores it, times and all; the old one stays.
    const auto oldHome = folders.root().getChildFile ("config");
    const auto newHome = folders.root().getChildFile ("restored/config");
    ASSERT_TRUE (copyKeepingTimes (oldHome, newHome));
    AppSettings::overrideRoots ({ newHome, folders.root().getChildFile ("etc-xdg"), folders.root().getChildFile ("share") });
    ASSERT_TRUE (folders.userFolder().isAChildOf (newHome));

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " from the copy");
        const auto told = startOnce ([&] (Engine& engine) { EXPECT_EQ (librariesOf (engine), installed) << "none installed again"; });
        EXPECT_TRUE (told.isEmpty()) << told;
    }

    EXPECT_TRUE (oldHome.getChildFile (folders.userFolder().getFileName()).getChildFile ("Jazz.kvlib").existsAsFile());
}

TEST_F (PlayModelStartupTest, WhileTheStartIsNotCleanALibraryWhoseFileWasTakenOutKeepsItsListUntilACleanStartMovesItAsideAsALibrary)
{
    const auto file = folders.userFolder().getChildFile ("Lib.kvlib");
    const auto installed = startInstalling (file, 3);
    ASSERT_EQ (installed.size(), 3);

    // A kept-aside copy of a list lies in the folder: what names the library's patches is not the start's to judge.
    const auto damaged = folders.userFolder().getChildFile ("favoriteList.damaged");
    ASSERT_TRUE (damaged.replaceWithText ("<RefPatchList"));
    ASSERT_TRUE (file.deleteFile());

    for (const auto start : { 1, 2 })
    {
        SCOPED_TRACE ("start " + juce::String (start) + " that is not clean");
        startOnce ([&installed] (Engine& engine)
        {
            EXPECT_FALSE (engine.appSettings.getStartVerdict().isClean());
            EXPECT_EQ (engine.patchesOfLibrary ("Lib"), installed) << "kept as stored";

            for (const auto& patch : installed)
                EXPECT_TRUE (engine.masterNames().contains (patch)) << patch;

            ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
        });

        EXPECT_TRUE (kvtest::removedFolders (folders.userFolder()).isEmpty());
        EXPECT_EQ (userListsNamed (storedXml ("LibraryLists").get(), "Lib"), juce::StringArray ({ sortedText (installed) }));
    }

    ASSERT_TRUE (damaged.deleteFile());
    const auto told = startMovingLibAside (installed);
    EXPECT_TRUE (told.contains ("the library \"Lib\", whose file was taken out of the settings folder (3 patches)")) << told;
}

TEST_F (PlayModelStartupTest, ALibraryWhoseFileWasTakenOutKeepsItsListUntilItsPatchesCouldBeKeptAside)
{
    const auto file = folders.userFolder().getChildFile ("Lib.kvlib");
    const auto installed = startInstalling (file, 3);
    ASSERT_EQ (installed.size(), 3);

    // A file where the folder of what a start removes would go: nothing can be kept aside.
    const auto blocker = kvtest::fileIn (folders.userFolder(), StartRemovals::kFolderName);
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    ASSERT_TRUE (file.deleteFile());

    startOnce ([&installed] (Engine& engine)
    {
        EXPECT_EQ (engine.patchesOfLibrary ("Lib"), installed) << "kept as stored";
        ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    });
    EXPECT_EQ (userListsNamed (storedXml ("LibraryLists").get(), "Lib"), juce::StringArray ({ sortedText (installed) }));

    ASSERT_TRUE (blocker.deleteFile());
    startMovingLibAside (installed);
}

TEST_F (PlayModelStartupTest, AUserListOfTheNameOfALibraryWhoseFileWasTakenOutKeepsThePatchItNames)
{
    const auto file = folders.userFolder().getChildFile ("Lib.kvlib");
    const auto installed = startInstalling (file, 3);
    ASSERT_EQ (installed.size(), 3);

    // The user's list and the library count their references under one name.
    changeSettings ([&] (KvSettingsFile& settings)
    {
        settings.setValue ("userLists", refListArrayText (fmt::kCurrentUserListAttribute, "Lib", { installed[0] }));
    });
    ASSERT_TRUE (file.deleteFile());

    startOnce ([&installed] (Engine& engine)
    {
        EXPECT_FALSE (engine.libraryNames().contains ("Lib"));
        EXPECT_TRUE (engine.masterNames().contains (installed[0]));
        EXPECT_EQ (userListsNamed (engine.library().getUserSets(), "Lib"), juce::StringArray ({ installed[0] }));
        ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    });

    const auto removed = kvtest::removedFolders (folders.userFolder());
    ASSERT_EQ (removed.size(), 1);
    EXPECT_EQ (sortedText (patchNames (PatchLibraryFile::read (kvtest::fileIn (removed[0], "Lib.kvlib")).patchList.get())),
               sortedText ({ installed[1], installed[2] }));
}

TEST_F (PlayModelStartupTest, ALibraryWithoutANameOrWithALeadingDotGoesAsideUnderANameAFileManagerShows)
{
    const struct { const char* file; const char* library; const char* aside; const char* told; } cases[] {
        { ".kvlib", "", "Library without a name.kvlib",
          "a library without a name, whose file was taken out of the settings folder (2 patches), as \"Library without a name.kvlib\"" },
        { ".Hidden.patches", ".Hidden", "Hidden.kvlib",
          "the library \".Hidden\", whose file was taken out of the settings folder (2 patches), as \"Hidden.kvlib\"" },
    };

    ASSERT_TRUE (KvSafeFileWriter::makeFolder (folders.userFolder()).wasOk());
    int prefix = 0;

    for (const auto& c : cases)
        ASSERT_TRUE (PatchLibraryFile::write (kvtest::fileIn (folders.userFolder(), c.file), libraryPatches ("D" + juce::String (++prefix), 2)).wasOk());

    std::map<juce::String, juce::StringArray> installed;
    startOnce ([&] (Engine& engine)
    {
        for (const auto& c : cases)
            installed[c.library] = engine.patchesOfLibrary (c.library);

        ASSERT_TRUE (engine.rig.pumpUntil ([&] { return ! engine.library().isSavingMasterList(); }));
    });

    for (const auto& c : cases)
    {
        ASSERT_EQ (installed[c.library].size(), 2) << c.file;
        ASSERT_TRUE (kvtest::fileIn (folders.userFolder(), c.file).deleteFile());
    }

    const auto told = startOnce();
    const auto removed = kvtest::removedFolders (folders.userFolder());
    ASSERT_EQ (removed.size(), 1);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        EXPECT_EQ (sortedText (patchNames (PatchLibraryFile::read (kvtest::fileIn (removed[0], c.aside)).patchList.get())), sortedText (installed[c.library]));
        EXPECT_TRUE (told.contains (c.told)) << told;
    }

    for (const auto& file : removed[0].findChildFiles (juce::File::findFilesAndDirectories, false))
        EXPECT_FALSE (file.getFileName().startsWithChar ('.')) << file.getFullPathName();

    EXPECT_FALSE (told.contains ("library \"\"")) << told;
}

TEST_F (PlayModelStartupTest, AHardwareListWithItsFirstSlotKeepsItsPatchesAndGetsTheMissingOnes)
{
    Engine engine { folders };
    engine.store ("masterPatchList", patchListText ({ "Mine", "Program 003, Bank 0" }));
    engine.store ("stompelList", slottedListText ("Stompel Patches", { "Mine" }));
    engine.store ("favoriteList", slottedListText ("Favorites List", { "Program 003, Bank 0" }));

    engine.model().init2();

    auto& lib = engine.library();
    EXPECT_EQ (lib.getStompelList().getSlotName (0), "Mine");
    EXPECT_EQ (lib.getStompelList().getSlotName (1), "Program 002, Bank 0");
    ASSERT_NE (lib.getPatchAtIndex (2, eStompelList, &engine.model()), nullptr) << "a default patch the list lost goes back";
    EXPECT_EQ (lib.getPatchAtIndex (2, eStompelList, &engine.model())->getDisplayedName(), "Program 003, Bank 0") << "the stored one, not a new one";
    EXPECT_EQ (lib.getStompelList().getNumPatches(), kNumHardwarePatches);
    EXPECT_EQ (lib.getMasterPatches().findPatch ("Mine")->getSlotNumber(), 0);
    EXPECT_FALSE (PlayModel::getSettingsBackupFile().exists()) << "only a list started over is backed up";
}

TEST_F (PlayModelStartupTest, LibrariesOfBothFoldersAreInstalledAndThoseWithoutAFileDeleted)
{
    Engine engine { folders };
    ASSERT_TRUE (PatchLibraryFile::write (folders.factoryFolder().getChildFile ("Alpha.kvlib"), libraryPatches ("A", 2)).wasOk());
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Beta.patches"), libraryPatches ("B", 3)).wasOk());
    engine.store ("masterPatchList", patchListText ({ "Gone 1" }));
    engine.store ("LibraryLists", "<RefListArray currentLibraryList=\"0\">"
                                  "<RefPatchList listname=\"Gone\"><patchRef name=\"Gone 1\"/></RefPatchList>"
                                  "<RefPatchList listname=\"Factory Patches\"><patchRef name=\"Gone 1\"/></RefPatchList>"
                                  "</RefListArray>");

    engine.model().init2();

    EXPECT_EQ (engine.libraryNames(), juce::StringArray ({ "Factory Patches", "Alpha", "Beta" }));
    EXPECT_EQ (engine.library().getLibraries()[0]->getPatchList(), factoryNames());
    EXPECT_EQ (engine.library().getLibraries()[1]->getNumPatches(), 2);
    EXPECT_EQ (engine.library().getLibraries()[2]->getNumPatches(), 3);

    juce::StringArray stored;

    if (const auto lists = engine.library().readStoredList ("LibraryLists", fmt::kRefListArrayTag))
        for (const auto* list : fmt::childrenTagged (*lists, fmt::kRefPatchListTag))
            stored.add (list->getStringAttribute (fmt::kListNameAttribute));

    EXPECT_EQ (stored, engine.libraryNames());

    EXPECT_TRUE (engine.peer->received().empty());
}

TEST_F (PlayModelStartupTest, TheMessageLoopSelectsTheWorkingPatchTenMillisecondsLater)
{
    Engine engine { folders };
    engine.model().init2();

    EXPECT_EQ (engine.model().getTimerInterval (PlayModel::eSelectCurrentPatchTimer), PlayModel::kSelectCurrentPatchMs);
    ASSERT_TRUE (engine.rig.pumpUntil ([&] { return engine.model().currentPatch_.load() != nullptr; }));

    auto* working = engine.model().currentPatch_.load();
    EXPECT_EQ (working->getName(), "Program 112, Bank 1");
    EXPECT_EQ (working->getCommandChannel(), &engine.rig.channel);
    EXPECT_EQ (engine.library().getCurrentPatchListType (&engine.model()), eStompelList);
    EXPECT_FALSE (engine.model().isTimerRunning (PlayModel::eSelectCurrentPatchTimer));
}

TEST_F (PlayModelStartupTest, ASecondStartChangesNothing)
{
    ASSERT_TRUE (PatchLibraryFile::write (folders.userFolder().getChildFile ("Beta.kvlib"), libraryPatches ("B", 3)).wasOk());

    const auto start = [this]
    {
        {
            Engine engine { folders };
            engine.model().init2();
            EXPECT_TRUE (engine.rig.pumpUntil ([&] { return engine.model().currentPatch_.load() != nullptr; }));
        }

        folders.stop();
    };

    start();
    const auto settingsFile = AppSettings::getUserSettingsOptions().getDefaultFile();
    const auto backup = PlayModel::getSettingsBackupFile();
    const auto settingsAfterFirst = settingsFile.loadFileAsString();
    const auto backupAfterFirst = backup.loadFileAsString();
    const auto backupTime = backup.getLastModificationTime();

    start();

    EXPECT_EQ (settingsFile.loadFileAsString(), settingsAfterFirst);
    EXPECT_EQ (backup.loadFileAsString(), backupAfterFirst);
    EXPECT_EQ (backup.getLastModificationTime(), backupTime);
}

TEST_F (PlayModelStartupTest, ALibraryOf32768UserPatchesReadsBackFromTheSettingsTheirSaveAndTheBackup)
{
    constexpr int kUserPatches = 32768;

    // Written by the program's own settings store, as a library grown to this size would be. Each
    // patch has one sound on a plug-in, a melody and a mixer state: 48 elements, attributes and
    // texts and about 1.5 KB in the file, which keeps the test quick and the library beyond what
    // the reader once took (1,000,000 and 32 MB; fully populated patches have 150 and 4 KB).
    auto patch = kvtest::populatedPatch (0);

    for (int slot = eSound1; slot <= eVgrSound; ++slot)
        patch->setPlugin (static_cast<SoundSlot> (slot), nullptr);

    kvtest::storeLargeLibrary (*folders.start().appProperties->getUserSettings(), kUserPatches, *patch);
    folders.stop();

    {
        // A start that makes the hardware patches, backs the settings up and saves the master list.
        Engine engine { folders };
        const auto stored = engine.library().readStoredList ("masterPatchList", fmt::kPatchListTag);
        ASSERT_NE (stored, nullptr) << "the settings were read, not started afresh";
        EXPECT_EQ (fmt::childrenTagged (*stored, fmt::kPatchTag).size(), kUserPatches);

        engine.model().init2();

        auto& master = engine.library().getMasterPatches();
        EXPECT_EQ (master.getNumPatches(), kUserPatches + kNumHardwarePatches + 8);

        // Only what the start used is made: the user patches stay their stored elements.
        int made = 0;

        for (int i = 0; i < master.getNumPatches(); ++i)
            made += master.getLivePatch (i) != nullptr ? 1 : 0;

        EXPECT_LE (made, kNumHardwarePatches + 8);
        EXPECT_NE (master.findPatch ("User 0"), nullptr);
        EXPECT_NE (master.findPatch ("User 32767"), nullptr);
        EXPECT_EQ (engine.library().getUserSets()[0]->getNumPatches(), kUserPatches);
        EXPECT_EQ (engine.library().getStompelList().getNumPatches(), kNumHardwarePatches);
    }

    folders.stop();
    const auto damaged = folders.userFolder().findChildFiles (juce::File::findFiles, false, "*.damaged");
    EXPECT_TRUE (damaged.isEmpty()) << damaged[0].getFullPathName();

    // What the next start reads: the settings as that start saved them, and the backup it took
    // before it filled the hardware list.
    auto readOnly = AppSettings::getUserSettingsOptions();
    readOnly.doNotSave = true;

    for (const auto& [file, patches] : { std::pair (readOnly.getDefaultFile(), kUserPatches + kNumHardwarePatches),
                                         std::pair (PlayModel::getSettingsBackupFile(), kUserPatches) })
    {
        SCOPED_TRACE (file.getFileName());
        const KvSettingsFile settings (file, readOnly);
        ASSERT_TRUE (settings.isValidFile()) << settings.getLoadResult().getErrorMessage();
        const auto master = settings.getXmlElement ("masterPatchList");
        ASSERT_NE (master, nullptr);
        EXPECT_EQ (fmt::childrenTagged (*master, fmt::kPatchTag).size(), patches);
    }
}

//==============================================================================
namespace
{
    /** Replaces all user patches, and before the import renames the current patch to the name the
        examination gave the file's patch, so that the import takes its place. */
    struct TakeOverCurrentPatch : IPatchImportQuestions
    {
        explicit TakeOverCurrentPatch (Engine& e) : engine (e) {}

        bool replaceLibrary (const juce::String&) override      { return true; }
        UserPatchesAnswer deleteOrAddUserPatches() override     { return eDeleteExisting; }
        void showError (const juce::String&, const juce::String& message) override { ADD_FAILURE() << message; }

        bool confirmImport (const PatchImporter& importer) override
        {
            auto* current = engine.model().currentPatch_.load();
            const auto name = importer.getPatches().getPatch (1)->getName();
            current->setName (name);
            engine.library().getFavoritesList().setPatchInSlot (name, 3, false);
            return true;
        }

        Engine& engine;
    };
}

TEST_F (PlayModelStartupTest, AnImportThatReplacesTheCurrentPatchSelectsItAgainBySlot)
{
    Engine engine { folders };
    engine.model().init2();
    engine.model().stopTimer (PlayModel::eSelectCurrentPatchTimer);

    auto& lib = engine.library();
    auto mine = std::make_unique<Patch>();
    mine->setName ("Mine");
    lib.getMasterPatches().addPatch (mine);
    lib.getFavoritesList().setPatchInSlot ("Mine", 3, false);
    lib.setListType (eFavoritesList, &engine.model());
    engine.model().setCurrentPatch (3);
    ASSERT_NE (engine.model().currentPatch_.load(), nullptr);

    // The file's patches land in slots 2 and 5, the only ones left: the current one's index among
    // the names, 1, is an empty slot, whose nearest neighbour is the other patch.
    const auto file = folders.root().getChildFile ("Mine.kvlib");
    ASSERT_TRUE (PatchLibraryFile::write (file, libraryPatches ("Theirs", 2, 2, 3)).wasOk());
    TakeOverCurrentPatch questions { engine };
    engine.model().patchImporter_.setQuestions (&questions);

    engine.model().patchImporter_.doImport (eImportUserPatches, &file);
    engine.model().patchImporter_.setQuestions (nullptr);

    auto* current = engine.model().currentPatch_.load();
    ASSERT_NE (current, nullptr);
    EXPECT_EQ (lib.getFavoritesList().getSlotName (5), current->getName());
    EXPECT_EQ (current->getCommandChannel(), &engine.rig.channel) << "the copy unbound it; the selection binds it again";
    EXPECT_EQ (current->getDisplayedName(), "Theirs1");
    EXPECT_EQ (engine.statusTexts()[engine.statusTexts().size() - 1], "Loading Patch 5: Theirs1..done");
}
