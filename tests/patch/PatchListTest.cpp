#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/KvXml.h"
#include "library/PatchLibraryRig.h"
#include "patch/PatchAuditionNotes.h"
#include "patch/PatchList.h"
#include "settings/AppSettings.h"
#include "support/PopulatedPatch.h"
#include "support/TemporarySettings.h"

namespace
{
    /** A "patchlist" of populated patches "User <n>", with other elements among them. */
    std::unique_ptr<juce::XmlElement> storedList (std::initializer_list<int> numbers)
    {
        auto list = std::make_unique<juce::XmlElement> ("patchlist");
        list->createNewChildElement ("note");

        for (const auto number : numbers)
            list->addChildElement (kvtest::populatedPatch (number)->createXml (false, false).release());

        return list;
    }
}

class PatchListTest : public ::testing::Test
{
protected:
    PatchListTest()  { settings_.start(); }

    juce::File auditionFolder() const  { return settings_.factoryFolder().getChildFile ("Audition"); }

    kvtest::TemporarySettings settings_;
};

TEST_F (PatchListTest, ATakenDocumentBecomesThePatchesSavedCopiesWithoutCopying)
{
    auto document = storedList ({ 1, 2 });
    const auto* first = document->getChildElement (1);
    const auto* second = document->getChildElement (2);

    PatchList list;
    list.restoreFromXml (std::move (document));
    ASSERT_EQ (list.getNumPatches(), 2);
    EXPECT_EQ (list.getPatch (0)->getSavedState(), first);
    EXPECT_EQ (list.getPatch (1)->getSavedState(), second);
    EXPECT_FALSE (list.getPatch (1)->hasAnyUnsavedChanges());

    // Each patch goes back to its own part of the document, which lives as long as a patch needs it.
    auto& patch = *list.getPatch (1);
    const auto storedHold = patch.holdMode.getValue();
    patch.holdMode.set (storedHold == 4 ? 2 : 4);
    patch.setName ("Renamed");
    patch.restoreState();
    EXPECT_EQ (patch.holdMode.getValue(), storedHold);
    EXPECT_EQ (patch.getName(), "User 2");

    list.removePatch (0);
    list.getPatch (0)->restoreState();
    EXPECT_EQ (list.getPatch (0)->getName(), "User 2");

    list.restoreFromXml (std::unique_ptr<juce::XmlElement>());
    EXPECT_EQ (list.getNumPatches(), 0);
}

TEST_F (PatchListTest, APatchStoredAsItWritesItselfIsMadeOnlyWhenAskedFor)
{
    // What a stored element that cannot stand for its patch looks like, each beside one that can.
    struct Case { const char* what; std::function<void (juce::XmlElement&)> change; bool madeAtOnce; };
    const Case cases[] {
        { "as the program writes it", [] (juce::XmlElement&) {}, false },
        { "of an older format", [] (juce::XmlElement& e) { e.setAttribute ("formatversion", 3); }, true },
        { "without a displayed name", [] (juce::XmlElement& e) { e.removeAttribute ("displayedName"); }, true },
        { "with a sound's plug-in state inside", [] (juce::XmlElement& e)
          { e.getChildByName ("sounds")->getFirstChildElement()->getChildByName ("vi")->createNewChildElement ("vistate"); }, true },
        { "with the guitar slot's plug-in state inside", [] (juce::XmlElement& e)
          { e.getChildByName ("vgrsound")->getChildByName ("vi")->createNewChildElement ("vistate"); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto document = storedList ({ 1, 2 });
        c.change (*document->getChildElement (2));
        const auto written = KvXml::toSingleLineText (*document->getChildElement (1));

        PatchList list;
        int made = 0;
        list.onPatchMade = [&made] (Patch&) { ++made; };
        list.restoreFromXml (std::move (document));
        ASSERT_EQ (list.getNumPatches(), 2);
        EXPECT_EQ (list.getLivePatch (0), nullptr);
        EXPECT_EQ (list.getLivePatch (1) != nullptr, c.madeAtOnce);

        // Found, counted, referred to and written without being made.
        EXPECT_TRUE (list.contains ("User 1"));
        EXPECT_EQ (list.indexOfPatch ("User 1"), 0);
        EXPECT_EQ (list.getPatchName (0), "User 1");
        EXPECT_FALSE (list.isFactoryPatch (0));
        EXPECT_TRUE (list.addReference ("User 1", "Set"));
        EXPECT_TRUE (list.addReference ("User 1", "Set"));
        EXPECT_TRUE (list.addReference ("User 1", "Other"));
        EXPECT_TRUE (list.removeReference ("User 1", "Other"));
        EXPECT_TRUE (list.addReference ("User 1", "Kept"));
        EXPECT_FALSE (list.addReference ("Nobody", "Set"));
        EXPECT_EQ (list.getNumReferringLists (0), 2);
        EXPECT_EQ (KvXml::toSingleLineText (*list.createPatchXml (0)), written);
        list.fillDisplayedNames();
        EXPECT_EQ (list.getLivePatch (0), nullptr);
        EXPECT_EQ (made, 0);

        // Asked for, it is made once, keeps what the list knew, and writes what it was stored as.
        auto* patch = list.findPatch ("User 1");
        ASSERT_NE (patch, nullptr);
        EXPECT_EQ (made, 1);
        EXPECT_EQ (list.getLivePatch (0), patch);
        EXPECT_EQ (list.getPatch (0), patch);
        EXPECT_EQ (made, 1);
        EXPECT_EQ (patch->getReferences()["Set"], 2);
        EXPECT_EQ (patch->getReferences()["Kept"], 1);
        EXPECT_EQ (list.getNumReferringLists (0), 2);
        EXPECT_FALSE (patch->hasAnyUnsavedChanges());
        EXPECT_EQ (KvXml::toSingleLineText (*patch->createXml (false, false)), written);

        // And renamed, it is found by its new name.
        patch->setName ("Renamed");
        EXPECT_EQ (list.findPatch ("Renamed"), patch);
        EXPECT_FALSE (list.contains ("User 1"));
    }
}

TEST_F (PatchListTest, AStoredPatchSavedIntoANewListStandsForItselfThere)
{
    PatchList list;
    list.restoreFromXml (storedList ({ 4, 5 }));
    ASSERT_EQ (list.getLivePatch (1), nullptr);

    auto saved = std::make_shared<juce::XmlElement> ("patchlist");
    auto* element = list.createPatchXml (1).release();
    saved->addChildElement (element);
    list.markSavedAs (1, { saved, element });
    EXPECT_EQ (list.getLivePatch (1), nullptr);

    // The element it was read from is no longer needed: the new one is the patch's saved copy.
    EXPECT_EQ (list.getPatch (1)->getSavedState(), element);
    EXPECT_EQ (list.getPatch (1)->getName(), "User 5");
    EXPECT_EQ (list.removePatches ([&list] (int i) { return list.getLivePatch (i) == nullptr; }), 1);
    EXPECT_EQ (list.getPatchName (0), "User 5");
}

TEST_F (PatchListTest, AWrittenPatchThatHoldsNothingMoreIsLetGoOfAsItsElement)
{
    // What a patch made and then written may hold beyond the element it wrote.
    const auto record = []
    {
        juce::uint8 bytes[Patch::kReceivedRecordSize] {};
        bytes[7] = 3;
        return juce::MidiMessage::createSysExMessage (bytes, Patch::kReceivedRecordSize);
    }();
    const juce::MemoryBlock state ("state", 5);
    juce::ChangeBroadcaster broadcaster;

    struct Case { const char* what; std::function<void (Patch&)> change; bool letGo; bool beforeWriting = false; };
    const Case cases[] {
        { "nothing", [] (Patch&) {}, true },
        { "its undo history and property texts", [] (Patch& p) { p.setUndoablePropertyFromString ("holdMode", "2", {}); p.clearUnsavedChanges(); }, true, true },
        { "an unsaved change", [] (Patch& p) { p.setUnsavedChanges (true); }, false },
        { "a changed instrument", [] (Patch& p) { p.sound2.setChanged (true); }, false },
        { "a plug-in state only in memory", [&state] (Patch& p) { p.holdSound.setViState (&state); }, false },
        { "a received record", [&record] (Patch& p) { p.storeReceivedPatchRecord (record, 250, false); }, false },
        { "a selected sound", [] (Patch& p) { p.setSelectedSound (2); }, false },
        { "a change broadcaster", [&broadcaster] (Patch& p) { p.setChangeBroadcaster (&broadcaster); }, false },
        { "a frozen binding", [] (Patch& p) { p.setBindingFrozen (true); }, false },
        { "no displayed name", [] (Patch& p) { p.setDisplayedName ({}); }, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PatchList list;
        list.restoreFromXml (storedList ({ 1, 2 }));
        ASSERT_TRUE (list.addReference ("User 2", "Set"));
        auto* patch = list.getPatch (1);
        patch->holdMode.set (patch->holdMode.getValue() == 4 ? 3 : 4);

        // As a save takes it: written, with the change before or after.
        if (c.beforeWriting)
            c.change (*patch);

        const auto holdMode = patch->holdMode.getValue();
        const auto written = list.elementToStore (1);

        if (! c.beforeWriting)
            c.change (*patch);

        EXPECT_EQ (list.letGoOf (1), c.letGo);
        EXPECT_EQ (list.getLivePatch (1) == nullptr, c.letGo);

        if (! c.letGo)
            continue;

        // Only its element, as a stored patch: found, referred to, and written without being made.
        EXPECT_EQ (list.indexOfPatch ("User 2"), 1);
        EXPECT_EQ (list.getNumReferringLists (1), 1);
        EXPECT_EQ (list.elementToStore (1), written);
        EXPECT_EQ (list.getLivePatch (1), nullptr);

        // Made again, it is what it was when written.
        auto* again = list.findPatch ("User 2");
        ASSERT_NE (again, nullptr);
        EXPECT_EQ (again->holdMode.getValue(), holdMode);
        EXPECT_EQ (again->getReferences()["Set"], 1);
        EXPECT_FALSE (again->hasAnyUnsavedChanges());
        EXPECT_FALSE (list.letGoOf (0)) << "only stored";
        EXPECT_FALSE (list.letGoOf (2)) << "outside the list";
    }
}

TEST_F (PatchListTest, ALentDocumentIsCopiedAndStaysTheCallers)
{
    const auto document = storedList ({ 3 });
    PatchList list;
    list.restoreFromXml (*document);

    ASSERT_EQ (list.getNumPatches(), 1);
    const auto* saved = list.getPatch (0)->getSavedState();
    ASSERT_NE (saved, nullptr);
    EXPECT_NE (saved, document->getChildElement (1));
    EXPECT_TRUE (saved->isEquivalentTo (document->getChildElement (1), false));
}

TEST_F (PatchListTest, ASavedMasterListOutlivesItsStoredValue)
{
    kvtest::PatchLibraryRig rig;
    auto populated = kvtest::populatedPatch (5);
    populated->holdMode.set (4);
    ASSERT_EQ (rig.library->getMasterPatches().addPatch (populated), 0);
    rig.library->saveMasterList (false);

    // No client holds it: the save let it go, and it is made again from its saved copy.
    auto& patch = *rig.library->getMasterPatches().getPatch (0);

    auto& user = *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings();
    const auto stored = KvXml::parse (user.getValue ("masterPatchList")).element;
    ASSERT_NE (stored, nullptr);
    ASSERT_NE (patch.getSavedState(), nullptr);
    EXPECT_TRUE (patch.getSavedState()->isEquivalentTo (stored->getFirstChildElement(), false));

    // The stored value, and the element the settings kept for it, go; the saved copy stays.
    user.setValue ("masterPatchList", "<patchlist/>");
    ASSERT_TRUE (user.save());
    patch.holdMode.set (2);
    patch.restoreState();
    EXPECT_EQ (patch.holdMode.getValue(), 4);
}

TEST_F (PatchListTest, APatchWithAValueListenedToOutlivesTheSaveThatWritesIt)
{
    // As the foot controller's menu stays on a value of the patch it was entered in while the
    // current patch changes: the listener removes itself later, from the patch it listened to.
    struct Listener : IZDataUpdates
    {
        void zdataUpdate (ZIntWithValid*) override  { ++heard; }
        int heard = 0;
    } listener;

    kvtest::PatchLibraryRig rig;
    auto& master = rig.library->getMasterPatches();
    auto populated = kvtest::populatedPatch (5);
    populated->holdMode.set (4);
    ASSERT_EQ (master.addPatch (populated), 0);
    auto* patch = master.getPatch (0);
    patch->sound2.transpose.addListener (&listener);
    rig.library->saveMasterList (false);

    ASSERT_EQ (master.getLivePatch (0), patch) << "let go of while a listener holds one of its values";
    patch->sound2.transpose.set (3);
    EXPECT_EQ (listener.heard, 1);
    patch->sound2.transpose.removeListener (&listener);

    // Heard by no one, the save that writes it lets it go.
    rig.library->saveMasterList (false);
    EXPECT_EQ (master.getLivePatch (0), nullptr);
    EXPECT_EQ (master.getPatch (0)->sound2.transpose.getValue(), 3);
}

TEST_F (PatchListTest, AuditionNotesAreFoundTheSameWithOrWithoutAListingOfTheirFolder)
{
    ASSERT_TRUE (auditionFolder().createDirectory());
    ASSERT_TRUE (auditionFolder().getChildFile ("Clean.info").replaceWithText ("A clean tone."));
    ASSERT_TRUE (auditionFolder().getChildFile (".Hidden.info").replaceWithText ("Hidden notes."));
    ASSERT_TRUE (auditionFolder().getChildFile ("Folder.info").createDirectory());
    ASSERT_TRUE (settings_.factoryFolder().getChildFile ("secret.info").replaceWithText ("outside"));

    struct Case { const char* name; const char* notes; };
    const Case cases[] {
        { "Clean", "A clean tone." },
        { ".Hidden", "Hidden notes." },
        { "clean", "" },
        { "Missing", "" },
        { "Folder", "" },
        { "../secret", "" },
        { "", "" },
    };

    const PatchAuditionNotes listed (true), unlisted (false);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (listed.textFor (c.name), c.notes);
        EXPECT_EQ (unlisted.textFor (c.name), c.notes);
    }

    // A whole list finds them too, and without the folder nothing is found.
    auto document = std::make_unique<juce::XmlElement> ("patchlist");
    document->createNewChildElement ("patch")->setAttribute ("name", "Clean");
    document->createNewChildElement ("patch")->setAttribute ("name", "Missing");
    const auto copy = std::make_unique<juce::XmlElement> (*document);

    PatchList list;
    list.restoreFromXml (std::move (document));
    ASSERT_EQ (list.getNumPatches(), 2);
    EXPECT_EQ (list.getPatch (0)->getInfoText(), "A clean tone.");
    EXPECT_EQ (list.getPatch (1)->getInfoText(), "");

    ASSERT_TRUE (auditionFolder().deleteRecursively());
    list.restoreFromXml (*copy);
    EXPECT_EQ (list.getPatch (0)->getInfoText(), "");
}

TEST_F (PatchListTest, FindsEachPatchByItsNameWhileNamesChange)
{
    // A stored list may repeat a name: the first patch of it is the one found.
    auto document = std::make_unique<juce::XmlElement> ("patchlist");

    for (const auto* name : { "A", "B", "A", "C" })
        document->createNewChildElement ("patch")->setAttribute ("name", name);

    PatchList list;
    list.restoreFromXml (std::shared_ptr<const juce::XmlElement> (std::move (document)));
    ASSERT_EQ (list.getNumPatches(), 4);
    auto* firstA = list.getPatch (0);
    auto* secondA = list.getPatch (2);
    auto* c = list.getPatch (3);

    const auto positionOf = [&] (const Patch* patch)
    {
        for (int i = 0; i < list.getNumPatches(); ++i)
            if (list.getPatch (i) == patch)
                return i;

        return -1;
    };

    const auto expectFound = [&] (const char* step, std::initializer_list<std::pair<const char*, Patch*>> found)
    {
        SCOPED_TRACE (step);

        for (const auto& [name, patch] : found)
        {
            EXPECT_EQ (list.findPatch (name), patch) << name;
            EXPECT_EQ (list.indexOfPatch (name), positionOf (patch)) << name;
        }
    };

    expectFound ("as read", { { "A", firstA }, { "B", list.getPatch (1) }, { "C", c }, { "a", nullptr }, { "", nullptr } });

    firstA->setName ("D");
    expectFound ("renamed", { { "A", secondA }, { "D", firstA } });

    firstA->restoreState();
    expectFound ("back to its saved name", { { "A", firstA }, { "D", nullptr } });

    *c = *list.getPatch (1);
    expectFound ("given another patch's values", { { "B", list.getPatch (1) }, { "C", nullptr } });

    c->setName ("");
    expectFound ("without a name", { { "", nullptr }, { "B", list.getPatch (1) } });

    list.removePatch (0);
    expectFound ("the first of a repeated name removed", { { "A", secondA } });

    // A name taken is refused, a name freed is taken again.
    auto taken = std::make_unique<Patch>();
    taken->setName ("A");
    EXPECT_EQ (list.addPatch (taken), -1);
    ASSERT_NE (taken, nullptr);

    EXPECT_EQ (list.removePatches ([&list] (int i) { return list.getPatchName (i) == "A"; }), 1);
    EXPECT_EQ (list.getNumPatches(), 2);
    expectFound ("removed in one pass", { { "A", nullptr }, { "B", list.getPatch (0) } });
    EXPECT_EQ (list.addPatch (taken), 2);
    expectFound ("added", { { "A", list.getPatch (2) } });

    // A copy of a listed patch is not the list's: its new name changes nothing there.
    const auto copy = std::make_unique<Patch> (*list.getPatch (0));
    copy->setName ("E");
    expectFound ("a copy renamed", { { "E", nullptr }, { "B", list.getPatch (0) } });

    // Renamed to the name of a patch just removed, before anything looked a name up.
    auto* last = list.getPatch (2);
    list.removePatch (0);
    last->setName ("B");
    expectFound ("renamed to the name of one just removed", { { "B", last }, { "A", nullptr } });

    list.clear();
    expectFound ("emptied", { { "A", nullptr }, { "B", nullptr } });

    // Renamed and removed before any look-up; another patch then takes its former name.
    for (const auto* name : { "A", "B" })
    {
        auto patch = std::make_unique<Patch>();
        patch->setName (name);
        ASSERT_GE (list.addPatch (patch), 0);
    }

    list.getPatch (0)->setName ("D");
    list.removePatch (0);
    list.getPatch (0)->setName ("A");
    expectFound ("renamed to the former name of one renamed and removed", { { "A", list.getPatch (0) }, { "B", nullptr }, { "D", nullptr } });
}
