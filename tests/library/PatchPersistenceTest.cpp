/*
 * Tests the patch library together with the settings store it reads and writes: stored lists, each
 * client's selection, reference counts, plug-in checks and the notices clients receive. Tests put
 * values into the store first and then call startLibrary(), because the library takes its last
 * selection from there when it is made. They fill the patch lists themselves through
 * readStoredList() and restoreFromXml(). restartSettings() followed by startLibrary() stands for a
 * new start of the program. A recording client keeps its calls as text, so their order and number
 * can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "PatchLibraryRig.h"
#include "base/KvFindings.h"
#include "base/KvXml.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"
#include "support/FileWriteCounter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/PopulatedPatch.h"
#include "support/ScopedFileSizeLimit.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"

namespace
{
    /** A "RefPatchList" text of (name, slot) entries; a slot below 0 is left out. */
    juce::String refListText (const juce::String& listName, std::initializer_list<std::pair<const char*, int>> entries)
    {
        juce::XmlElement list ("RefPatchList");
        list.setAttribute ("listname", listName);

        for (const auto& [name, slot] : entries)
        {
            // The name is set before the slot because a test compares the finished text: { "A", 0
            // } gives <patchRef name="A" slot="0"/>, and the attributes are written in the order
            // they were added.
            auto* ref = list.createNewChildElement ("patchRef");
            ref->setAttribute ("name", name);

            if (slot >= 0)
                ref->setAttribute ("slot", slot);
        }

        return KvXml::toSingleLineText (list);
    }

    /** A "patchlist" text of patches that carry only their names. */
    juce::String patchListText (const juce::StringArray& names, const char* tag = "patch")
    {
        // The tag is a parameter so that a test can store "PATCH" and show that the start-up
        // correction finds the patches in either case.
        juce::XmlElement list ("patchlist");

        for (const auto& name : names)
            list.createNewChildElement (tag)->setAttribute ("name", name);

        return KvXml::toSingleLineText (list);
    }

    // The names come in list order, so comparing the result checks the order of the patches as
    // well as their presence.
    juce::StringArray namesOf (const PatchList& patches)
    {
        juce::StringArray names;

        for (const auto* patch : patches)
            names.add (patch->getName());

        return names;
    }

    // Looks the instrument up by its slot, so callers need not know its position in the patch. A
    // reference cannot be null, so a missing slot throws, which GoogleTest reports as a failure of
    // the running test.
    Instrument& instrumentIn (Patch& patch, SoundSlot slot)
    {
        for (auto* instrument : patch.getInstruments())
            if (instrument->getSlot() == slot)
                return *instrument;

        throw std::logic_error ("no instrument in that slot");
    }

    // The wildcard sits between the key and the ending, so it finds "masterPatchList.damaged" and
    // also further copies with something added after the key. Subfolders are not searched.
    juce::Array<juce::File> damagedCopies (const juce::File& folder, const juce::String& key)
    {
        return folder.findChildFiles (juce::File::findFiles, false, key + "*.damaged");
    }
}

// settings_ is declared before rig_, so the library is destroyed first, while the settings are
// still there.
class PatchPersistenceTest : public ::testing::Test
{
protected:
    PatchPersistenceTest()  { settings_.start(); }

    // The store is looked up on each call, so after a restart within a test the caller gets the
    // one that exists now.
    KvSettingsFile& user()  { return *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings(); }

    /** A new patch library over the settings as they stand. */
    PatchPersistence& startLibrary()
    {
        // Dropping the old rig deletes its library before the new one reads the settings.
        // References into the old library, such as a Patch& from addMasterPatch(), are invalid
        // from here on.
        rig_.reset();
        rig_.emplace();
        return *rig_->library;
    }

    // Can be used only after startLibrary(), which fills the optional.
    kvtest::PatchLibraryRig& rig()  { return *rig_; }

    /** Writes the settings file and reads it again, as the next start of the program would. */
    void restartSettings()
    {
        // The library object stays as it is. A test that wants the reloaded values to reach the
        // start-up code must call startLibrary() afterwards.
        settings_.stop();
        settings_.start();
    }

    kvtest::TemporarySettings settings_;
    std::optional<kvtest::PatchLibraryRig> rig_;
};

//==============================================================================
TEST_F (PatchPersistenceTest, FindsTheWorkingPatchInSlot239OfTheStoredHardwareList)
{
    auto& library = startLibrary();
    rig().addMasterPatch ("Lowest");
    rig().addMasterPatch ("Working");
    library.getStompelList().setPatchInSlot ("Lowest", 5, false);
    library.getStompelList().setPatchInSlot ("Working", kWorkingPatchSlot, false);
    library.saveMasterList (false);
    library.saveSlottedList (library.getStompelList(), "stompelList");

    restartSettings();
    auto& reloaded = startLibrary();
    // The master list comes first, because the hardware list holds only names that refer to its
    // patches.
    reloaded.getMasterPatches().restoreFromXml (*reloaded.readStoredList ("masterPatchList", "patchlist"));
    reloaded.getStompelList().restoreFromXml (*reloaded.readStoredList ("stompelList", "RefPatchList"));
    EXPECT_EQ (namesOf (reloaded.getMasterPatches()), juce::StringArray ("Lowest", "Working"));

    kvtest::RecordingLibraryClient client;
    reloaded.addClient (&client);

    const auto* working = reloaded.getPatchAtIndex (kWorkingPatchSlot, eStompelList, &client);
    ASSERT_NE (working, nullptr);
    EXPECT_EQ (working->getName(), "Working");
    // getPatchAtIndex() takes the slot number, but the hardware index counts occupied slots only.
    // With slots 5 and 239 in use, index 0 is "Lowest", index 1 is "Working" and index 2 finds
    // nothing.
    EXPECT_EQ (reloaded.getHardwarePatchAtIndex (0)->getName(), "Lowest");
    EXPECT_EQ (reloaded.getHardwarePatchAtIndex (1), working);
    EXPECT_EQ (reloaded.getHardwarePatchAtIndex (2), nullptr);

    // An empty slot 239 finds nothing, whatever else is occupied; so does a name no patch has.
    reloaded.getStompelList().removePatchFromSlot (kWorkingPatchSlot);
    EXPECT_EQ (reloaded.getPatchAtIndex (kWorkingPatchSlot, eStompelList, &client), nullptr);
    // Slot 0 lies before slot 5, so "Ghost" becomes the first occupied slot. Hardware index 0 must
    // then find nothing, not skip on to "Lowest".
    reloaded.getStompelList().setPatchInSlot ("Ghost", 0, false);
    EXPECT_EQ (reloaded.getPatchAtIndex (0, eStompelList, &client), nullptr);
    EXPECT_EQ (reloaded.getHardwarePatchAtIndex (0), nullptr);

    // The library holds a pointer to this local client, so the client has to be taken off before
    // it goes out of scope. Removing the last client also deletes the library, so "reloaded" must
    // not be used after this line.
    reloaded.removeClient (&client);
}

TEST_F (PatchPersistenceTest, SavesAndReloadsAMasterListOf2048Patches)
{
    constexpr int kNumPatches = 2048;
    auto& library = startLibrary();

    // Every part of a patch is covered on some of them; the rest keep the test quick enough for
    // the sanitizer builds.
    for (int i = 0; i < kNumPatches; ++i)
    {
        // Patches 0, 64, 128 and so on up to 1984 are fully populated, 32 of the 2048. The others
        // differ from a new patch only in name and hold mode.
        auto patch = i % 64 == 0 ? kvtest::populatedPatch (i) : std::make_unique<Patch>();
        patch->setName ("User " + juce::String (i));
        patch->holdMode.set (i % 9);
        // addPatch() returns the position the patch was given, which is i because the list started
        // empty.
        ASSERT_EQ (library.getMasterPatches().addPatch (patch), i);
    }

    // This is the 2049th patch in the list. The reload must give 2048 again, as a factory patch is
    // not stored with the master list.
    rig().addMasterPatch ("Factory", true);
    library.saveMasterList (false);
    library.finishMasterListSave();
    // The text is copied out before the restart, to be compared at the end with what the reloaded
    // patches write.
    const auto stored = user().getValue ("masterPatchList");

    restartSettings();
    auto& reloaded = startLibrary();
    const auto xml = reloaded.readStoredList ("masterPatchList", "patchlist");
    ASSERT_NE (xml, nullptr);
    reloaded.getMasterPatches().restoreFromXml (*xml);

    ASSERT_EQ (reloaded.getMasterPatches().getNumPatches(), kNumPatches);
    EXPECT_EQ (reloaded.getMasterPatches().getPatch (kNumPatches - 1)->getName(), "User 2047");
    EXPECT_EQ (reloaded.getMasterPatches().findPatch ("Factory"), nullptr);
    // Reading a patch back must not count as an edit, although it sets values: patch 7 was saved
    // with hold mode 7.
    EXPECT_FALSE (reloaded.getMasterPatches().getPatch (7)->hasAnyUnsavedChanges());

    // Written again, the reloaded patches give the very same text.
    EXPECT_TRUE (KvXml::toSingleLineText (*reloaded.getMasterPatches().createXml()) == stored);
}

// Covers both ways a list can write itself, from the stored XML it still holds and from real
// patches. Either must give the exact bytes that were read, or merely starting and closing the
// program would alter the user's file.
TEST_F (PatchPersistenceTest, ASettingsFileTheProgramWroteIsWrittenBackByteForByte)
{
    // Left by a start of the program over a small library: factory, hardware and user patches,
    // one of them with a name and a displayed name that need escaping, and a long text value.
    juce::MemoryBlock written;
    {
        juce::FileInputStream file (juce::File (KV_TEST_FIXTURES_DIR).getChildFile ("Settings/WrittenByTheProgram.settings.gz"));
        // The "false" leaves ownership of the source with the local "file", which is declared
        // first and so outlives the decompressor.
        juce::GZIPDecompressorInputStream unzipped (&file, false, juce::GZIPDecompressorInputStream::gzipFormat);
        // A missing or cut-off fixture has to end the test here, since an empty block would leave
        // nothing worth comparing.
        ASSERT_GT (unzipped.readIntoMemoryBlock (written), 400000);
    }

    // Written again as the patches stand for themselves until they are needed, and again with
    // every patch made and writing itself.
    for (const auto makeEveryPatch : { false, true })
    {
        SCOPED_TRACE (makeEveryPatch ? "every patch made" : "patches as stored");
        // The file is replaced while no store is open, so start() reads the fixture and nothing
        // held in memory is written over it. The path comes from the options for the same reason,
        // as there is no open store to ask.
        settings_.stop();
        const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();
        ASSERT_TRUE (file.replaceWithData (written.getData(), written.getSize()));
        settings_.start();

        auto& library = startLibrary();
        // The document itself is handed over here, where other tests pass only a reference to it.
        // The list can therefore keep its patches as XML and make each one when it is first asked
        // for.
        library.getFactoryPatches().restoreFromXml (library.readStoredList ("factoryPatchList", "patchlist"));
        library.getMasterPatches().restoreFromXml (library.readStoredList ("masterPatchList", "patchlist"));
        ASSERT_EQ (library.getFactoryPatches().getNumPatches(), 8);
        ASSERT_EQ (library.getMasterPatches().getNumPatches(), kNumHardwarePatches + 12);

        if (makeEveryPatch)
        {
            for (auto* list : { &library.getFactoryPatches(), &library.getMasterPatches() })
            {
                // The walk does the work here: the iterator hands out real patches, making those
                // that so far exist only as XML, and from then on they write themselves.
                for (auto* patch : *list)
                {
                    ASSERT_NE (patch, nullptr);
                }
            }
        }

        user().setValue ("factoryPatchList", library.getFactoryPatches().createXml().get());
        library.saveMasterList (false);
        // Storing a value equal to the old one does not count as a change. Without this mark the
        // file might not be written at all, and the comparison below would only find the fixture
        // that was copied there.
        user().setNeedsToBeSaved (true);
        settings_.stop();

        juce::MemoryBlock rewritten;
        ASSERT_TRUE (file.loadFileAsData (rewritten));
        // The sizes are compared on their own first, because a failure then shows two numbers,
        // while the comparison of the blocks says only that they differ.
        EXPECT_EQ (rewritten.getSize(), written.getSize());
        EXPECT_TRUE (rewritten == written);
    }
}

TEST_F (PatchPersistenceTest, SavingTheMasterListLeavesFactoryPatchesOutAndMarksEverythingSaved)
{
    auto& library = startLibrary();
    auto& factory = rig().addMasterPatch ("Factory", true);
    factory.createXml (true, false);
    factory.holdMode.set (5);
    factory.setUnsavedChanges (true);

    kvtest::RecordingLibraryClient client;
    library.addClient (&client);

    library.saveMasterList (false);
    // The only patch in the list is a factory patch, so just the bare root element is stored. Its
    // edit stays in memory with hold mode 5, yet it no longer counts as unsaved.
    EXPECT_EQ (user().getValue ("masterPatchList"), "<patchlist/>");
    EXPECT_EQ (factory.holdMode.getValue(), 5);
    EXPECT_FALSE (factory.hasAnyUnsavedChanges());
    EXPECT_EQ (client.calls, juce::StringArray ("updateCurrentList", "updateMasterList", "updateFavoriteList"));

    // With the revert flag a factory patch goes back to its saved state.
    factory.holdMode.set (5);
    // The save above left the value at 5, so only the revert flag can account for the change
    // expected here.
    library.saveMasterList (true);
    EXPECT_NE (factory.holdMode.getValue(), 5);

    library.removeClient (&client);
}

// A save has to be all or nothing. If the new content cannot be written in full, the old file must
// stay intact and the patches must keep their unsaved mark, so that a later save can still store
// them.
TEST_F (PatchPersistenceTest, ASaveCutOffBeforeItsReplaceLeavesThePreviousFileAndItsPatchesUnsaved)
{
    auto& library = startLibrary();
    rig().addMasterPatch ("Lead");
    library.saveMasterList (false);
    // Writing the file is not finished when saveMasterList() returns, so the content to be
    // preserved can be read only after this wait.
    user().waitForWrites();
    const auto file = user().getFile();
    const auto previous = file.loadFileAsString();

    constexpr int kNumPatches = 64;

    // 64 populated patches bring far more text than the 1024 extra bytes allowed below, so the
    // write is sure to run into the limit.
    for (int i = 0; i < kNumPatches; ++i)
    {
        auto patch = kvtest::populatedPatch (i);
        patch->setUnsavedChanges (true);
        ASSERT_GE (library.getMasterPatches().addPatch (patch), 0);
    }

    {
        // The new content stops a little beyond the size of the old file, as on a full disk or
        // in a crash, before it could replace the old file.
        const kvtest::ScopedFileSizeLimit limit (file.getSize() + 1024);
        testing::internal::CaptureStderr();
        library.saveMasterList (false);
        // The wait belongs inside this block, because both the size limit and the capture of
        // stderr have to last until the write has failed.
        user().waitForWrites();
        const auto log = testing::internal::GetCapturedStderr();
        EXPECT_NE (log.find ("KvSettingsFile::save() could not save " + file.getFullPathName().toStdString()), std::string::npos) << log;
    }

    EXPECT_EQ (file.loadFileAsString(), previous);
    EXPECT_EQ (file.getParentDirectory().findChildFiles (juce::File::findFiles, false).size(), 1) << "no temporary file is left";
    // "Lead" has index 0, so index 64 is the last patch added in the loop.
    EXPECT_TRUE (library.getMasterPatches().getPatch (kNumPatches)->hasAnyUnsavedChanges());

    // The patches have not changed since the failed attempt, and this save must write them all the
    // same. After the restart 65 come back, "Lead" and the 64 others.
    library.saveMasterList (false);
    EXPECT_FALSE (library.getMasterPatches().getPatch (kNumPatches)->hasAnyUnsavedChanges());
    restartSettings();
    auto& reloaded = startLibrary();
    reloaded.getMasterPatches().restoreFromXml (*reloaded.readStoredList ("masterPatchList", "patchlist"));
    EXPECT_EQ (reloaded.getMasterPatches().getNumPatches(), kNumPatches + 1);
}

//==============================================================================
TEST_F (PatchPersistenceTest, KeepsEachClientsSelection)
{
    user().setValue ("LastSelectedList", eStompelList);
    user().setValue ("LastSelectedStompel", kWorkingPatchSlot);
    user().setValue ("LastSelectedFavorite", 4);
    user().setValue ("LastSelectedSet", 1);
    user().setValue ("LastSelectedSetIndex", 2);
    user().setValue ("LastSelectedMaster", 3);
    auto& library = startLibrary();
    // LastSelectedSet is 1, so two sets are needed for it to point at "Set 1". The library owns
    // both lists, and they go with it.
    library.getUserSets().add (std::make_unique<RefPatchList> ("Set 0", &library));
    library.getUserSets().add (std::make_unique<RefPatchList> ("Set 1", &library));

    kvtest::RecordingLibraryClient a, b, stranger;
    library.addClient (&a);
    library.addClient (&b);
    // Adding a client again makes it the current one but does not register it twice: at the end
    // one removal for each client is enough to delete the library.
    library.addClient (&a);
    EXPECT_EQ (library.getCurrentClient(), &a);
    EXPECT_TRUE (library.isActive());

    // Both start from the last selection.
    for (auto* client : { &a, &b })
    {
        EXPECT_EQ (library.getCurrentPatchListType (client), eStompelList);
        EXPECT_EQ (library.getCurrentPatchIndex (client), kWorkingPatchSlot);
        EXPECT_EQ (library.getCurrentPatchIndex (eFavoritesList, client), 4);
        EXPECT_EQ (library.getCurrentPatchIndex (eMasterList, client), 3);
        // Sets and libraries share one stored index, so the library list also gives
        // LastSelectedSetIndex, 2. Nothing was stored for the factory hardware list, which
        // therefore gives 0.
        EXPECT_EQ (library.getCurrentPatchIndex (eLibraryList, client), 2);
        EXPECT_EQ (library.getCurrentPatchIndex (eFactoryHardwareList, client), 0);
        EXPECT_EQ (library.getCurrentPatchList (eSetList, client)->getListName(), "Set 1");
        // The stored position 1 is read against the libraries here, and there are none, so the
        // result is null, not a set.
        EXPECT_EQ (library.getCurrentPatchList (eLibraryList, client), nullptr);
    }

    // A change of one client's list is that client's own, and is stored.
    library.setListType (eFavoritesList, &b);
    EXPECT_EQ (library.getCurrentPatchListType (&b), eFavoritesList);
    EXPECT_EQ (library.getCurrentPatchListType (&a), eStompelList);
    EXPECT_EQ (library.getCurrentPatchList (eFavoritesList, &b), &library.getFavoritesList());
    EXPECT_EQ (b.calls, juce::StringArray ("updateCurrentList"));
    EXPECT_TRUE (a.calls.isEmpty());
    EXPECT_EQ (user().getIntValue ("CurrentList"), eFavoritesList);

    // An unknown client has the defaults and no set.
    EXPECT_EQ (library.getCurrentPatchListType (&stranger), eFactoryList);
    EXPECT_EQ (library.getCurrentPatchIndex (&stranger), 0);
    EXPECT_EQ (library.getCurrentPatchList (eSetList, &stranger), nullptr);
    // A number that stands for no list gives null even to a registered client.
    EXPECT_EQ (library.getCurrentPatchList (8, &a), nullptr);

    library.getClientData (&a)->patchName_ = "Lead";
    library.getClientData (&b)->patchName_ = "Lead";
    // The count is of the other clients whose patch name matches, so "a" gets 1 for "b" and is not
    // counted itself. A client that is unknown or null gets 0.
    EXPECT_EQ (library.numClientsUsingMyPatch (&a), 1);
    EXPECT_EQ (library.numClientsUsingMyPatch (&stranger), 0);
    EXPECT_EQ (library.numClientsUsingMyPatch (nullptr), 0);

    library.removeClient (&a);
    EXPECT_EQ (library.getCurrentClient(), &b);
    library.removeClient (&b);
    // The library deletes itself when its last client leaves. The rig's later deleteInstance()
    // then finds nothing to delete.
    EXPECT_EQ (PatchPersistence::getInstanceWithoutCreating(), nullptr);
}

TEST_F (PatchPersistenceTest, SelectingALibraryMovesTheClientOrOnlyShowsItsFirstPatch)
{
    struct Case
    {
        const char* what;
        // With notify set the client really moves to the library. Without it the client is only
        // shown the library's patch and keeps its own list and library.
        bool libraryHasPatch, favoritesHavePatch, notify;
        int listType;
        juce::StringArray calls;
    };

    // The two numbers after updateCurrentPatch are the index and the list type. "0 7" is the first
    // patch of the library. If the library is empty the client goes to "6 2", the favourite from
    // LastSelectedFavorite, and if there are no favourites either, to "9 0", the factory patch
    // from LastSelectedFactory.
    const Case cases[] = {
        { "library with patches", true, true, true, eLibraryList,
          { "updateCurrentList", "updateUserSets", "updateCurrentList", "updateCurrentPatch 0 7" } },
        { "empty library, favourites", false, true, true, eFavoritesList,
          { "updateCurrentList", "updateUserSets", "updateCurrentList", "updateCurrentPatch 6 2" } },
        { "empty library, no favourites", false, false, true, eFactoryList,
          { "updateCurrentList", "updateUserSets", "updateCurrentList", "updateCurrentPatch 9 0" } },
        { "only a look", true, false, false, eMasterList,
          { "updateCurrentPatch 0 7 Second" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        user().setValue ("LastSelectedList", eMasterList);
        user().setValue ("LastSelectedFavorite", 6);
        user().setValue ("LastSelectedFactory", 9);
        auto& library = startLibrary();
        rig().addMasterPatch ("A");

        library.createNewLibraryList ("First", nullptr);
        auto* second = library.createNewLibraryList ("Second", nullptr);
        if (c.libraryHasPatch)
            second->addPatch ("A", false);
        if (c.favoritesHavePatch)
            library.getFavoritesList().addPatch ("A");

        kvtest::RecordingLibraryClient client;
        library.addClient (&client);
        // Only during this callback can the row without notify be seen to look at another library.
        // The recorder has already added its line, so the list's name goes onto the last entry:
        // "updateCurrentPatch 0 7" becomes "updateCurrentPatch 0 7 Second". Afterwards
        // setOrLibrary_ is 0 again, which is "First".
        client.onUpdateCurrentPatch = [&]
        {
            if (const auto* list = library.getCurrentPatchList (eLibraryList, &client); list != nullptr && ! c.notify)
                client.calls.set (client.calls.size() - 1, client.calls[client.calls.size() - 1] + " " + list->getListName());
        };

        // Two libraries exist, at 0 and 1, so -1 and 2 are out of range. The expected record has a
        // single updateCurrentPatch for all three calls, the one from position 1.
        library.setCurrentLibraryAndPatch (-1, 0, &client, c.notify);
        library.setCurrentLibraryAndPatch (2, 0, &client, c.notify);
        library.setCurrentLibraryAndPatch (1, 0, &client, c.notify);

        EXPECT_EQ (client.calls, c.calls);
        EXPECT_EQ (library.getCurrentPatchListType (&client), c.listType);
        EXPECT_EQ (library.getClientData (&client)->setOrLibrary_, c.notify ? 1 : 0);
        library.removeClient (&client);
        // The library went with its last client. The rig is dropped too, so the next row changes
        // the settings with no library around.
        rig_.reset();
    }
}

//==============================================================================
TEST_F (PatchPersistenceTest, CorrectsALastSelectionOfAFactoryPatchThatPlaysNothing)
{
    const juce::StringArray factory { "Hardware Synth", "Notation", "No Sound", "Lead", "Pad" };

    struct Case
    {
        const char* what;
        // These are the stored values the library starts from. The fields named "expected" are
        // what must be in its members once it has been made.
        int listType, set, setIndex, factoryIndex;
        const char* patchTag;
        juce::StringArray libraries;
        int expectedListType, expectedSet, expectedSetIndex, expectedFactory;
    };

    // In the first row factory patch 2, "No Sound", was selected and a library of the right name
    // is second of two, so the selection becomes set 1, index 0, and the factory index stays 2. In
    // the second row the name differs in case and does not match, so the factory index goes to 3,
    // "Lead". A stored library selection changes only for set 0, where index 1 becomes 3. A
    // position past the five factory patches, such as 9, is left alone.
    const Case cases[] = {
        { "library of combinations",     eFactoryList, 0, 5, 2, "patch", { "Mine", "VizuzIdozirAze Combis" }, eLibraryList, 1, 0, 2 },
        { "no such library",             eFactoryList, 0, 5, 2, "PATCH", { "Mine", "vizuzidozirAze Combis" }, eFactoryList, 0, 5, 3 },
        { "library, first set",          eLibraryList, 0, 1, 4, "patch", {},                                  eLibraryList, 0, 3, 4 },
        { "library, another set",        eLibraryList, 1, 1, 4, "patch", {},                                  eLibraryList, 1, 1, 4 },
        { "a patch that plays",          eFactoryList, 0, 5, 3, "patch", { "VizuzIdozirAze Combis" },         eFactoryList, 0, 5, 3 },
        { "beyond the factory list",     eFactoryList, 0, 5, 9, "patch", { "VizuzIdozirAze Combis" },         eFactoryList, 0, 5, 9 },
        { "another list",                eMasterList,  0, 5, 2, "patch", { "VizuzIdozirAze Combis" },         eMasterList,  0, 5, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The rows for the factory list leave the key out altogether, so they also cover the
        // default that applies when no list was stored.
        user().removeValue ("LastSelectedList");
        if (c.listType != eFactoryList)
            user().setValue ("LastSelectedList", c.listType);
        user().setValue ("LastSelectedSet", c.set);
        user().setValue ("LastSelectedSetIndex", c.setIndex);
        user().setValue ("LastSelectedFactory", c.factoryIndex);
        user().setValue ("factoryPatchList", patchListText (factory, c.patchTag));

        juce::XmlElement libraries ("RefListArray");
        // The tag is in lower case here, though the program itself writes "RefPatchList". Tags
        // match in either case, while the library's name has to match exactly.
        for (const auto& name : c.libraries)
            libraries.createNewChildElement ("refpatchlist")->setAttribute ("listname", name);
        user().setValue ("LibraryLists", &libraries);

        auto& library = startLibrary();
        // No client has been added yet, so these values come from the making of the library alone.
        EXPECT_EQ (library.currentListType_, c.expectedListType);
        EXPECT_EQ (library.currentSet_, c.expectedSet);
        EXPECT_EQ (library.lastSetIndex_, c.expectedSetIndex);
        EXPECT_EQ (library.lastFactory_, c.expectedFactory);
        EXPECT_TRUE (library.isActive());
    }

    // Without a stored factory list nothing is corrected.
    user().removeValue ("factoryPatchList");
    user().setValue ("LastSelectedFactory", 2);
    EXPECT_EQ (startLibrary().lastFactory_, 2);
}

TEST_F (PatchPersistenceTest, ADamagedStoredListIsReportedAndKeptAsideNotEmptied)
{
    const juce::String damaged = R"(<patchlist><patch name="Lead">)";
    user().setValue ("masterPatchList", damaged);
    // This text is well-formed but has the root of another kind of list, so it covers a second
    // sort of damage besides text that cannot be parsed.
    user().setValue ("stompelList", patchListText ({ "Lead" }));
    user().setValue ("factoryPatchList", "no XML at all");
    ASSERT_TRUE (AppSettings::getInstanceWithoutCreating()->appProperties->saveIfNeeded());
    const auto folder = settings_.userFolder();

    // The findings and the capture have to be in place before startLibrary(), because making the
    // library already reads the damaged factory list and reports it.
    KvFindings findings ({});
    testing::internal::CaptureStderr();
    auto& library = startLibrary();   // reads "factoryPatchList" for its start-up correction
    EXPECT_EQ (library.readStoredList ("masterPatchList", "patchlist"), nullptr);
    // The same damaged text is read a second time on purpose. It must give null again but no
    // second report and no second copy, so the four reads, start-up included, leave three
    // findings.
    EXPECT_EQ (library.readStoredList ("masterPatchList", "patchlist"), nullptr);
    EXPECT_EQ (library.readStoredList ("stompelList", "RefPatchList"), nullptr);   // the wrong kind of list
    const auto log = testing::internal::GetCapturedStderr();

    // The user hears of each list once, and where its text was kept.
    const auto told = findings.takeNew();
    ASSERT_EQ (told.size(), 3) << told.joinIntoString ("\n");
    // Named as the user knows the list.
    for (const auto& [key, shown] : { std::pair ("factoryPatchList", "Factory List"), std::pair ("masterPatchList", "Master List"),
                                      std::pair ("stompelList", "Stompel Patches") })
    {
        // Searched with any_of, so the order in which the lists were reported does not matter.
        EXPECT_TRUE (std::any_of (told.begin(), told.end(), [&] (const juce::String& t)
                                  {
                                      return t.startsWith ("The stored patch list \"" + juce::String (shown) + "\" could not be read (")
                                          && t.contains (folder.getChildFile (juce::String (key) + ".damaged").getFullPathName())
                                          && t.contains ("the list starts empty");
                                  })) << key << "\n" << told.joinIntoString ("\n");
    }

    EXPECT_NE (log.find ("PatchPersistence::readStoredList() the stored \"masterPatchList\" is damaged"), std::string::npos) << log;
    EXPECT_NE (log.find ("\"stompelList\" is damaged (its root is <patchlist>, not <RefPatchList>)"), std::string::npos) << log;
    EXPECT_NE (log.find ("\"factoryPatchList\" is damaged"), std::string::npos) << log;

    // One copy per damaged text, beside the settings file.
    const auto copies = damagedCopies (folder, "masterPatchList");
    ASSERT_EQ (copies.size(), 1);
    EXPECT_EQ (copies[0].getFileName(), "masterPatchList.damaged");
    EXPECT_EQ (copies[0].loadFileAsString(), damaged);
    EXPECT_EQ (damagedCopies (folder, "stompelList").size(), 1);
    EXPECT_EQ (damagedCopies (folder, "factoryPatchList").size(), 1);

    // The stored text stays through other saves and restarts ...
    library.saveSetsList();
    restartSettings();
    EXPECT_EQ (user().getValue ("masterPatchList"), damaged);

    // ... a differently damaged text gets a copy of its own, and either is kept once ...
    testing::internal::CaptureStderr();
    // Of these three texts only the first is new. The plain damaged text was copied earlier in the
    // test, and the last one repeats the first, so two copies exist at the end.
    for (const auto& text : { damaged + "<", damaged, damaged + "<" })
    {
        user().setValue ("masterPatchList", text);
        EXPECT_EQ (library.readStoredList ("masterPatchList", "patchlist"), nullptr);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ (damagedCopies (folder, "masterPatchList").size(), 2);

    // ... and once the list is saved the copies remain.
    library.saveMasterList (false);
    // The damaged list was never loaded, so the master list is empty and an explicit save replaces
    // the stored text. From then on the copies are the only place where the user's text remains.
    EXPECT_EQ (user().getValue ("masterPatchList"), "<patchlist/>");
    EXPECT_EQ (damagedCopies (folder, "masterPatchList").size(), 2);
    EXPECT_EQ (library.readStoredList ("missing", "patchlist"), nullptr);
}

//==============================================================================
TEST_F (PatchPersistenceTest, CountsReferencesPerListAndTellsWhatCanBeDownloaded)
{
    auto& library = startLibrary();
    auto& synth = rig().addMasterPatch ("Synth");
    rig().addMasterPatch ("Hardware");
    const auto plugin = kvtest::makePlugin ("Pad", "/plugins/pad.vst3", 7);
    // One plug-in in any slot tried here decides the matter: "Synth" is not downloadable, while
    // "Hardware", which has none, is.
    synth.setPlugin (eSound2, &plugin);

    EXPECT_FALSE (library.addRef ("Nobody", "L"));
    EXPECT_FALSE (library.addRef ("", "L"));
    EXPECT_TRUE (library.addRef ("Synth", "L"));
    EXPECT_TRUE (library.addRef ("Synth", "L"));
    EXPECT_TRUE (library.addRef ("Synth", "M"));
    EXPECT_EQ (rig().refs ("Synth", "L"), 2);
    EXPECT_TRUE (library.removeRef ("Synth", "L"));
    EXPECT_TRUE (library.removeRef ("Synth", "L"));
    // Two added references and two removals bring the count to 0, and the entry for "L" is then
    // gone, not kept with a zero.
    EXPECT_FALSE (synth.getReferences().contains ("L"));
    // Nothing is left to remove, yet the answer is true: the result tells whether the patch
    // exists, not whether a reference was taken off. The count for "M" is untouched.
    EXPECT_TRUE (library.removeRef ("Synth", "L"));
    EXPECT_EQ (rig().refs ("Synth", "M"), 1);
    EXPECT_FALSE (library.removeRef ("Nobody", "L"));

    EXPECT_TRUE (library.patchExists ("Synth"));
    EXPECT_FALSE (library.patchExists ("synth"));
    EXPECT_FALSE (library.patchExists (""));
    EXPECT_TRUE (library.isDownloadable ("Hardware"));
    EXPECT_FALSE (library.isDownloadable ("Synth"));
    EXPECT_FALSE (library.isDownloadable ("Nobody"));

    // Refilling a reference list starts its counts afresh.
    library.fillRefList (library.getMasterPatches(), library.getMasterList(), false);
    // The second fill is what the check needs: counts that were carried over would give 2 for
    // "Hardware", where 1 is expected.
    library.fillRefList (library.getMasterPatches(), library.getMasterList(), false);
    EXPECT_EQ (library.getMasterList().getPatchList(), juce::StringArray ("Synth", "Hardware"));
    EXPECT_EQ (rig().refs ("Hardware", kMasterListName), 1);
}

TEST_F (PatchPersistenceTest, TestingThePluginsMarksEachInstrumentAndItsSavedCopyWhileUnchanged)
{
    auto& settings = *AppSettings::getInstanceWithoutCreating();
    auto& library = startLibrary();

    // Debian's LADSPA examples (ladspa-sdk) are real plug-in files.
    const auto amp = kvtest::makePlugin ("Amp", "/usr/lib/ladspa/amp.so", 0, "LADSPA");
    const auto delay = kvtest::makePlugin ("Delay", "/usr/lib/ladspa/delay.so", 0, "LADSPA");
    const auto gone = kvtest::makePlugin ("Gone", "/nonexistent/gone.vst3", 0);
    const auto builtIn = kvtest::makePlugin (Plugin::kHardwareSynthName, {}, 0, "Internal");
    ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, "/usr/lib/ladspa/delay.so"));

    struct Case
    {
        const char* patch;
        SoundSlot slot;
        const Plugin* plugin;
        bool changed, usable, savedUsable;
    };

    // An unchanged instrument's saved copy must be written; a changed one's must stay as it was.
    const Case cases[] {
        { "First", eHoldSound, nullptr, false, true, true },
        { "First", eSound1, &amp, false, true, true },
        { "First", eSound2, &gone, false, false, false },
        { "First", eSound3, &delay, false, false, false },
        { "First", eSound4, &builtIn, false, true, true },
        { "First", eVgrSound, &gone, true, false, true },
        { "Second", eHoldSound, nullptr, true, true, false },
        { "Second", eSound1, &amp, true, true, false },
        { "Second", eVgrSound, &delay, false, false, false },
    };

    rig().addMasterPatch ("First");
    rig().addMasterPatch ("Second");

    // Each flag starts as the opposite of what must be found, so that every write shows.
    for (auto* patch : library.getMasterPatches())
    {
        for (auto* instrument : patch->getInstruments())
        {
            instrument->setPluginUsable (false);
            instrument->setInitialPluginUsable (false);
        }
    }

    for (const auto& c : cases)
    {
        auto& instrument = instrumentIn (*library.getMasterPatches().findPatch (c.patch), c.slot);
        instrument.setPlugin (c.plugin);
        instrument.setChanged (c.changed);
        instrument.setPluginUsable (! c.usable);
        // An unchanged instrument starts with the wrong saved flag, so a missing write shows. A
        // changed one starts with the right flag, which in these rows is the opposite of what the
        // test will find, so a write that should not happen shows as well.
        instrument.setInitialPluginUsable (c.changed ? c.savedUsable : ! c.savedUsable);
    }

    library.testPatchPlugins (settings);

    for (const auto& c : cases)
    {
        const auto& instrument = instrumentIn (*library.getMasterPatches().findPatch (c.patch), c.slot);
        EXPECT_EQ (instrument.isPluginUsable(), c.usable) << c.patch << " " << c.slot;
        EXPECT_EQ (instrument.isInitialPluginUsable(), c.savedUsable) << c.patch << " " << c.slot;
    }

    // The instruments no case names have no plug-in, and so are usable.
    EXPECT_TRUE (instrumentIn (*library.getMasterPatches().findPatch ("Second"), eSound4).isPluginUsable());
    EXPECT_TRUE (instrumentIn (*library.getMasterPatches().findPatch ("Second"), eSound4).isInitialPluginUsable());

    // A patch that was only stored when the plug-ins were tested is tested when it is made.
    Patch later;
    later.setName ("Later");
    later.setDisplayedName ("Later");
    later.setPlugin (eSound1, &gone);
    later.setPlugin (eSound2, &builtIn);
    auto document = std::make_unique<juce::XmlElement> ("patchlist");
    document->addChildElement (later.createXml (false, false).release());
    // Restoring replaces the whole list, so index 0 is now "Later" and the patches used above are
    // gone.
    library.getMasterPatches().restoreFromXml (std::move (document));
    ASSERT_EQ (library.getMasterPatches().getLivePatch (0), nullptr);

    // getPatch() makes the patch from its XML. testPatchPlugins() is not called again, so the
    // flags below must have been set during the making, in the saved copy too.
    auto& made = *library.getMasterPatches().getPatch (0);
    EXPECT_FALSE (instrumentIn (made, eSound1).isPluginUsable());
    EXPECT_FALSE (instrumentIn (made, eSound1).isInitialPluginUsable());
    EXPECT_TRUE (instrumentIn (made, eSound2).isPluginUsable());
}

TEST_F (PatchPersistenceTest, CreatesDeletesAndStoresLibrariesAndSets)
{
    user().setValue ("LibraryLists", R"(<RefListArray currentLibraryList="0">)"
                                     R"(<RefPatchList listname="Dup"><patchRef name="A"/></RefPatchList>)"
                                     R"(<RefPatchList listname="Dup"><patchRef name="A"/></RefPatchList>)"
                                     R"(<RefPatchList listname="Keep"/></RefListArray>)");
    auto& library = startLibrary();
    // The patch has to exist before the lists are restored, because a reference to an unknown name
    // is not counted.
    rig().addMasterPatch ("A");

    const auto stored = library.readStoredList ("LibraryLists", "RefListArray");
    // Each list is made without a name and takes it from "listname" when restored, which is why it
    // can be deleted by that name below.
    for (const auto* list : PatchListXmlFormat::childrenTagged (*stored, "RefPatchList"))
        library.getLibraries().add (std::make_unique<RefPatchList> ("", &library))->restoreFromXml (*list);
    EXPECT_EQ (rig().refs ("A", "Dup"), 2);

    // Two neighbours of one name both go, with their references.
    library.deleteLibraryByName ("Dup");
    ASSERT_EQ (library.getLibraries().size(), 1);
    EXPECT_EQ (rig().refs ("A", "Dup"), 0);
    EXPECT_EQ (user().getValue ("LibraryLists"), R"(<RefListArray currentLibraryList="0"><RefPatchList listname="Keep"/></RefListArray>)");

    // The names of the favourites, hardware and master lists are refused in any case, as
    // "favorites LIST" shows. Among the libraries the case counts: "Keep" is taken, but "keep" is
    // a new name.
    struct { const char* name; bool created; } rows[] = {
        { "favorites LIST", false }, { "Stompel Patches", false }, { "master list", false },
        { "Factory Hardware List", true }, { "Keep", false }, { "keep", true },
    };

    for (const auto& r : rows)
        EXPECT_EQ (library.createNewLibraryList (r.name, nullptr) != nullptr, r.created) << r.name;

    // These are "Keep" from the settings and the two rows that were created.
    EXPECT_EQ (library.getLibraries().size(), 3);

    library.currentSet_ = 1;
    library.getUserSets().add (std::make_unique<RefPatchList> ("Set", &library))->addPatch ("A", false);
    library.saveSetsList();
    EXPECT_EQ (user().getValue ("userLists"),
               R"(<RefListArray currentUserList="1"><RefPatchList listname="Set"><patchRef name="A"/></RefPatchList></RefListArray>)");
}

TEST_F (PatchPersistenceTest, AReferenceListStoredAgainUnchangedIsNotWrittenAgainAtAnySize)
{
    // An imported library names each of its patches; every start stores the libraries again.
    auto& library = startLibrary();

    // A short and a very long list must behave alike, so the check for unchanged text may not
    // depend on its size.
    for (const auto count : { 3, 12000 })
    {
        SCOPED_TRACE (count);
        auto* imported = library.createNewLibraryList ("Imported " + juce::String (count), nullptr);
        ASSERT_NE (imported, nullptr);

        for (int i = 0; i < count; ++i)
            imported->addPatch ("User " + juce::String (i), true);

        library.saveLibraryList();
        library.saveSetsList();
        user().waitForWrites();
        ASSERT_FALSE (user().needsToBeSaved());
        const auto file = user().getFile();
        // The counter is made only after the first save has reached the disk, so that write is not
        // counted.
        kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());

        library.saveLibraryList();
        library.saveSetsList();
        // A write caused by the two saves above would still be under way without this wait, and
        // the count of 0 would prove nothing.
        user().waitForWrites();
        EXPECT_FALSE (user().needsToBeSaved());
        EXPECT_EQ (writes.take(), 0);

        // A change, however small, is one.
        imported->addPatch ("One more", true);
        library.saveLibraryList();
        user().waitForWrites();
        EXPECT_EQ (writes.take(), 1);
        EXPECT_TRUE (user().getValue ("LibraryLists").contains ("One more"));
        // Takes the list away again and lets the write finish, so the next pass starts with no
        // library and nothing pending.
        library.deleteLibraryByName (imported->getListName());
        user().waitForWrites();
    }
}

TEST_F (PatchPersistenceTest, AddsFavouritesUntilTheListIsFull)
{
    auto& library = startLibrary();
    kvtest::RecordingLibraryClient client;
    library.addClient (&client);

    // The result is the slot that was used, counted from 0, or -1 once the list is full. Each
    // successful call also stores the list at once and tells the client.
    EXPECT_EQ (library.addPatchToFavorite (eStompelList, "A", nullptr, false), 0);
    EXPECT_EQ (library.addPatchToFavorite (eStompelList, "B", nullptr, false), 1);
    EXPECT_EQ (user().getValue ("favoriteList"), refListText (kFavoritesListName, { { "A", 0 }, { "B", 1 } }));
    EXPECT_EQ (client.calls, juce::StringArray ("updateFavoriteList", "updateFavoriteList"));

    // Slots 0 and 1 are taken by "A" and "B", so the loop starts at 2. The same name may fill many
    // slots.
    for (int slot = 2; slot < kNumFavoriteSlots; ++slot)
        library.getFavoritesList().setPatchInSlot ("F", slot, true);

    EXPECT_EQ (library.addPatchToFavorite (eFavoritesList, "C", nullptr, false), -1);
    library.removeClient (&client);
}

//==============================================================================
TEST_F (PatchPersistenceTest, ArbitrationOutcomesReachTheClientsFromTheMessageLoop)
{
    auto& library = startLibrary();
    kvtest::RecordingLibraryClient first, second;
    library.addClient (&first);
    library.addClient (&second);

    // The call only passes the outcome on to the message loop, so the library changes state and
    // tells its clients when the loop next runs.
    library.notifyLost();
    EXPECT_TRUE (library.isActive());   // not before the loop runs
    ASSERT_TRUE (kvtest::runUntil ([&] { return second.calls.contains ("activeUpdate 0"); }));
    EXPECT_FALSE (library.isActive());
    EXPECT_EQ (library.getCurrentClient(), nullptr);
    EXPECT_EQ (first.calls, juce::StringArray ("activeUpdate 0"));

    library.notifyWon();
    ASSERT_TRUE (kvtest::runUntil ([&] { return second.calls.size() == 2; }));
    EXPECT_TRUE (library.isActive());
    // The first client is told 0 again although the library is active, so a win does not make each
    // client active.
    EXPECT_EQ (first.calls, juce::StringArray ("activeUpdate 0", "activeUpdate 0"));

    library.removeClient (&first);
    library.removeClient (&second);
}
