/*
 * Runs patch library files through the importer and checks the library, the favourites and the
 * settings folder afterwards. Files are made in a folder outside the settings folders, or by the
 * exporter, and go in either silently through install() or with ScriptedQuestions giving the
 * user's answers. The importer examines a file, asks where the mode needs it, and then installs,
 * so the tests look at both what was shown for confirmation and what the library holds at the end.
 * The fixture's importer starts with no questions object, which is enough for silent installs
 * only.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "PatchLibraryRig.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "library/PatchExporter.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "settings/AppSettings.h"
#include "support/ModelTestHelpers.h"
#include "support/PopulatedPatch.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"

namespace
{
    /** Answers the questions of an interactive import as told, and keeps what the confirmation showed. */
    struct ScriptedQuestions : IPatchImportQuestions
    {
        bool replaceLibrary (const juce::String&) override      { return true; }
        UserPatchesAnswer deleteOrAddUserPatches() override     { return answer; }

        // Called in the middle of doImport(), after the examination and before anything is
        // installed. whileAsked runs first, so a test can change the world at that very moment.
        bool confirmImport (const PatchImporter& importer) override
        {
            if (whileAsked != nullptr)
                whileAsked();

            // These are copies because a finished import clears its examination; after doImport()
            // returns the importer can no longer be asked for them.
            lines = importer.getLines();
            overwritten = importer.getOverwrittenSlots();
            missing = importer.getMissingPlugins (0);
            return true;
        }

        void showError (const juce::String& title, const juce::String& message) override { error = title + ": " + message; }

        // Adding is the default; a test that wants the existing user patches replaced sets this
        // before calling doImport().
        UserPatchesAnswer answer = eAddToExisting;
        std::function<void()> whileAsked;
        juce::StringArray lines, missing;
        juce::Array<int> overwritten;
        juce::String error;
    };

    /** A "patchlist" of patches that carry a name and a slot number. */
    juce::XmlElement patchList (int count, const juce::String& prefix = "Imported ")
    {
        juce::XmlElement list ("patchlist");

        for (int i = 0; i < count; ++i)
        {
            // The list owns the new element, so the pointer is only for setting attributes. Slot
            // numbers count from 0 and equal the index, which later expectations rely on: the
            // second patch of a list asks for slot 1.
            auto* patch = list.createNewChildElement ("patch");
            patch->setAttribute ("name", prefix + juce::String (i));
            patch->setAttribute ("slotNumber", i);
        }

        return list;
    }

    juce::StringArray libraryNames (PatchPersistence& library)
    {
        juce::StringArray names;

        // Names come in the order the library holds its lists, not sorted, so a comparison with
        // this array also checks the order of installation.
        for (const auto* list : library.getLibraries())
            names.add (list->getListName());

        return names;
    }

}

class PatchImporterTest : public ::testing::Test
{
protected:
    PatchImporterTest()
    {
        // The settings must be started before the library is built on them, hence the optional
        // rig_ that is filled only here.
        settings_.start();
        rig_.emplace();
        outside_.createDirectory();
    }

    ~PatchImporterTest() override
    {
        // The library goes first, then the folder its files came from. settings_ is still alive at
        // this point, as members are destroyed after this body.
        rig_.reset();
        outside_.deleteRecursively();
    }

    // Goes through rig_ at each call, so after the rig is emplaced anew it gives the new library.
    PatchPersistence& library()     { return *rig_->library; }

    /** A library file of the patch list in a folder outside the settings folders. */
    juce::File writeFile (const juce::String& name, const juce::XmlElement& list)
    {
        const auto file = outside_.getChildFile (name);
        EXPECT_TRUE (PatchLibraryFile::write (file, list).wasOk());
        return file;
    }

    void install (const juce::File& file)
    {
        // The silent mode asks nothing, so it works while the importer has no questions object.
        importer_.doImport (eInstallLibrarySilently, &file);
    }

    kvtest::TemporarySettings settings_;
    std::optional<kvtest::PatchLibraryRig> rig_;
    // Lies beneath the settings root, though not in the user folder, so an import from here has to
    // make a copy to keep the file. Needs settings_ declared before it.
    juce::File outside_ { settings_.root().getChildFile ("outside") };
    // Tests that need answers pass a local object to setQuestions(). It has to live through every
    // doImport() that may ask, and here it is always destroyed before this member.
    PatchImporter importer_ { nullptr };
};

//==============================================================================
TEST_F (PatchImporterTest, ExportedFavouritesComeBackAsALibraryWithTheirPluginStates)
{
    auto populated = kvtest::populatedPatch (7);
    populated->setName ("Lead");
    auto& lead = *populated;
    ASSERT_GE (library().getMasterPatches().addPatch (populated), 0);
    // The explicit size matters: 14 characters, the zero byte, 17 more characters and the
    // literal's own terminator make 33. Code that took the state for a C string would keep only
    // the first 14 bytes and fail the comparison at the end.
    const juce::MemoryBlock state ("plug-in state \0 with a zero byte", 33);
    lead.sound1.setViState (&state);
    rig_->addMasterPatch ("Factory", true);
    rig_->addMasterPatch ("Pad");

    auto& favorites = library().getFavoritesList();
    // Four slots are filled, but only Lead and Pad are user patches that exist: Factory is a
    // factory patch and Gone has no master patch. So two patches are expected back.
    favorites.setPatchInSlot ("Lead", 0, false);
    favorites.setPatchInSlot ("Factory", 1, false);
    favorites.setPatchInSlot ("Gone", 2, false);
    favorites.setPatchInSlot ("Pad", 5, false);

    kvtest::RecordingLibraryClient client;
    library().addClient (&client);

    PatchExporter exporter;
    exporter.setTargetFile (outside_.getChildFile ("Session.kvlib"));
    ASSERT_TRUE (exporter.run().wasOk());
    // An export also touches the library: it gives the patches their slot numbers and tells the
    // clients, once for each of the three lists.
    EXPECT_EQ (client.calls, juce::StringArray ({ "updateCurrentList", "updateMasterList", "updateFavoriteList" }));
    EXPECT_EQ (lead.getSlotNumber(), 0);
    EXPECT_EQ (library().getMasterPatches().findPatch ("Pad")->getSlotNumber(), 5);

    // What a patch carries in its sounds: plug-ins, their states and the sound values.
    const auto soundsOf = [] (Patch& patch)
    {
        const auto xml = patch.createXml (false, true);
        return KvXml::toSingleLineText (*xml->getChildByName ("sounds")) + " " + KvXml::toSingleLineText (*xml->getChildByName ("mixerstate"))
               + " " + KvXml::toSingleLineText (*xml->getChildByName ("melody"));
    };
    // Both values are copied out now, because the comparison takes place after this rig is gone.
    const auto before = soundsOf (lead);
    const auto holdMode = lead.holdMode.getValue();
    // The client is taken off while the library it was added to still exists.
    library().removeClient (&client);
    rig_.reset();

    // A fresh library on the same settings: the file brings the two user patches back.
    rig_.emplace();
    install (outside_.getChildFile ("Session.kvlib"));

    ASSERT_EQ (libraryNames (library()), juce::StringArray ({ "Session" }));
    const auto& names = library().getLibraries()[0]->getPatchList();
    ASSERT_EQ (names.size(), 2);
    // An imported patch gets a new internal name, the old one with "copy" and a suffix, so it
    // can't clash with one already there. The name shown to the user is kept separately and stays
    // as it was.
    EXPECT_TRUE (names[0].startsWith ("Lead copy ")) << names[0];
    EXPECT_TRUE (names[1].startsWith ("Pad copy ")) << names[1];

    auto* imported = library().getMasterPatches().findPatch (names[0]);
    ASSERT_NE (imported, nullptr);
    EXPECT_EQ (imported->getDisplayedName(), "Shown 7");
    EXPECT_EQ (soundsOf (*imported), before);
    EXPECT_EQ (imported->holdMode.getValue(), holdMode);
    EXPECT_EQ (imported->sound1.getViState(), state);
    EXPECT_EQ (library().getMasterPatches().findPatch (names[1])->getDisplayedName(), "Pad");
    EXPECT_EQ (library().getMasterList().getPatchList(), names) << "each imported patch listed once";

    // Saved with the library, the state went to the state file of the new name.
    EXPECT_TRUE (settings_.userStateFolder().getChildFile (imported->sound1.getViStateName()).existsAsFile());

    // A file from elsewhere is kept in the user settings folder.
    EXPECT_TRUE (settings_.userFolder().getChildFile ("Session.kvlib").existsAsFile());
}

TEST_F (PatchImporterTest, TheLibraryFileKeptIsTheOneImportedThoughItChangedWhileTheUserWasAsked)
{
    ScriptedQuestions questions;
    importer_.setQuestions (&questions);
    const auto file = writeFile ("Session.kvlib", patchList (2));
    juce::MemoryBlock imported;
    // The bytes are read before the import, as the file on disk is about to be overwritten.
    ASSERT_TRUE (file.loadFileAsData (imported));

    // Another program writes the file again while the confirmation is up.
    questions.whileAsked = [&] { ASSERT_TRUE (PatchLibraryFile::write (file, patchList (3, "Other ")).wasOk()); };
    // The file is rewritten inside this call, between examination and installation. An importer
    // that opened the path again would install three patches, or keep a copy that differs from the
    // library made of it.
    importer_.doImport (eImportLibrary, &file);

    ASSERT_EQ (libraryNames (library()), juce::StringArray ({ "Session" }));
    EXPECT_EQ (library().getLibraries()[0]->getPatchList().size(), 2);
    juce::MemoryBlock kept;
    ASSERT_TRUE (settings_.userFolder().getChildFile ("Session.kvlib").loadFileAsData (kept));
    EXPECT_EQ (kept, imported) << "the kept file is not the one the library was made of";
}

TEST_F (PatchImporterTest, AFileThatFailsTheExaminationChangesNothingAndSaysWhy)
{
    rig_->addMasterPatch ("Kept");
    library().getFavoritesList().setPatchInSlot ("Kept", 0, false);

    // One good file is the source of the bad ones. Cutting 40 bytes off the end leaves the header
    // intact but the document unfinished; the other copies change a single header byte.
    const auto valid = PatchLibraryFile::create (patchList (3));
    const juce::MemoryBlock truncated (valid.getData(), valid.getSize() - 40);
    // The size is 4 header bytes plus 19 characters of text; the literal's terminator is left out.
    juce::MemoryBlock wrongMagic (valid), wrongVersion (valid), notXml ("ZVK\0this is no document", 23);
    // Byte 0 belongs to the magic and byte 3 is the version, so these two lines lead to different
    // verdicts.
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    static_cast<char*> (wrongVersion.getData())[3] = 1;

    const struct
    {
        const char* file;
        juce::MemoryBlock bytes;
        const char* verdict;
    } cases[] = {
        { "WrongMagic.kvlib",   wrongMagic,   "Incompatible file format" },
        { "WrongVersion.kvlib", wrongVersion, "Unsupported Kelvarin patch file format" },
        { "NotXml.kvlib",       notXml,       "No patches found" },
        { "Empty.kvlib",        {},           "Incompatible file format" },
        { "Truncated.kvlib",    truncated,    "No patches found" },
        { "NoPatches.kvlib",    PatchLibraryFile::create (juce::XmlElement ("patchlist")), "No patches found" },
    };

    for (const auto& c : cases)
    {
        const auto file = outside_.getChildFile (c.file);
        // The framework deletes a file it is to fill with no bytes.
        ASSERT_TRUE (c.bytes.isEmpty() ? file.create().wasOk() && file.getSize() == 0
                                       : file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));

        // Captured anew for each file, so the trace holds only this file's message. Only one
        // capture of stderr can be open at a time, so each needs its GetCapturedStderr().
        testing::internal::CaptureStderr();
        install (file);
        const auto trace = juce::String (testing::internal::GetCapturedStderr());

        EXPECT_EQ (importer_.getErrorMessage(), c.verdict) << c.file;
        EXPECT_TRUE (trace.contains (file.getFullPathName()) && trace.contains (c.verdict)) << c.file << ": " << trace;
        EXPECT_TRUE (library().getLibraries().isEmpty()) << c.file;
        // Kept is the one patch from before the loop. Since the same library and importer serve
        // all cases, anything left by one bad file would show up here.
        EXPECT_EQ (library().getMasterPatches().getNumPatches(), 1) << c.file;
        EXPECT_EQ (library().getFavoritesList().getPatchList(), juce::StringArray ({ "Kept" })) << c.file;
        EXPECT_FALSE (settings_.userFolder().getChildFile (c.file).exists()) << c.file;
    }
}

TEST_F (PatchImporterTest, ALibraryOf2050PatchesInstallsTheFirst2048)
{
    install (writeFile ("Big.patches", patchList (2050)));

    ASSERT_EQ (library().getLibraries().size(), 1);
    const auto& names = library().getLibraries()[0]->getPatchList();
    // Patches are taken from the front of the file: indices 0 to 2047 go in, and 2048 and 2049 are
    // counted as not fitting.
    ASSERT_EQ (names.size(), 2048);
    EXPECT_TRUE (names[0].startsWith ("Imported 0 copy "));
    EXPECT_TRUE (names[2047].startsWith ("Imported 2047 copy "));
    EXPECT_EQ (importer_.getNumNotFitting(), 2);
    EXPECT_EQ (library().getMasterPatches().getNumPatches(), 2048);
    EXPECT_TRUE (importer_.getLines().isEmpty()) << "a finished import clears its examination";
}

TEST_F (PatchImporterTest, TheSameFileTwiceGivesPatchesOfTheirOwn)
{
    const auto list = patchList (2, "Twin ");
    install (writeFile ("First.kvlib", list));
    install (writeFile ("Second.kvlib", list));

    // Collects distinct names only, so a name shared by the two imports would bring the count
    // below 4. Index 3 is the second patch of the second file.
    juce::StringArray all;
    for (const auto* patch : library().getMasterPatches())
        all.addIfNotAlreadyThere (patch->getName());

    EXPECT_EQ (all.size(), 4);
    EXPECT_EQ (library().getMasterPatches().getPatch (3)->getDisplayedName(), "Twin 1");
}

TEST_F (PatchImporterTest, LibrariesAreInstalledInNaturalOrderEachOnce)
{
    const auto folder = settings_.userFolder();
    const auto list = patchList (1);

    // Written out of order on purpose. The names include a pair that differs only in case, two
    // files with the same name but different extensions, and one with an extension that isn't a
    // library's.
    for (const auto* name : { "Lib10.kvlib", "lib2.patches", "Alpha.kvlib", "A.kvlib", "A.patches", "LIB2.patches",
                              "ZZZZZZZZZZZZZ.kvlib", "\xc3\x84rger.kvlib", "notes.txt" })
        ASSERT_TRUE (PatchLibraryFile::write (folder.getChildFile (juce::CharPointer_UTF8 (name)), list).wasOk()) << name;

    // A folder with a library's extension must be passed over.
    folder.getChildFile ("Sub.kvlib").createDirectory();

    // An empty list of this name exists before the files are looked at, so Alpha.kvlib must not be
    // installed over it.
    rig_->library->createNewLibraryList ("Alpha", nullptr);

    const auto filesBefore = folder.findChildFiles (juce::File::findFiles, false, PatchLibraryFile::kWildcards).size();
    const auto judged = installLibraries ({ folder.getFullPathName() }, {}, importer_);

    // A name sorts where the framework's natural order puts it (an accented initial wherever the
    // locale has it), but it is installed. Libraries are made in the order installed.
    auto names = libraryNames (library());
    const juce::String accented (juce::CharPointer_UTF8 ("\xc3\x84rger"));
    EXPECT_TRUE (names.contains (accented)) << names.joinIntoString (", ");
    names.removeString (accented);

    // Names differing only in case are one library: of new ones, the first by their exact text.
    // "Alpha" was there; the second "A" is told.
    EXPECT_EQ (names.joinIntoString (", "), "Alpha, A, LIB2, Lib10, ZZZZZZZZZZZZZ");
    // Alpha is reported as a file although it was not installed. This list keeps the accented name
    // at a fixed place, at the end, so it needs no special treatment.
    EXPECT_EQ (judged.filesHere.joinIntoString (", "), juce::String ("A, Alpha, LIB2, Lib10, ZZZZZZZZZZZZZ, ") + accented);
    EXPECT_EQ (library().getLibraries()[0]->getNumPatches(), 0);
    // One patch each from A, LIB2, Lib10, the Z library and the accented one; Alpha's file adds
    // none.
    EXPECT_EQ (library().getMasterPatches().getNumPatches(), 5);

    // Files in a settings folder are not copied anywhere.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, PatchLibraryFile::kWildcards).size(), filesBefore);
}

TEST_F (PatchImporterTest, UserPatchesAreAddedIntoFreeSlotsOrReplaceAllOfThem)
{
    ScriptedQuestions questions;
    importer_.setQuestions (&questions);

    for (int i = 0; i < 3; ++i)
    {
        rig_->addMasterPatch ("Mine " + juce::String (i));
        // Fills slots 0, 2 and 4, leaving gaps at 1 and 3.
        library().getFavoritesList().setPatchInSlot ("Mine " + juce::String (i), i * 2, false);
    }

    auto list = patchList (2);
    auto* withPlugins = list.getChildElement (0);
    // The first patch now asks for a slot that is taken, while the second still asks for slot 1,
    // which is free at the start.
    withPlugins->setAttribute ("slotNumber", 4);
    {
        Patch patch;
        const auto ghost = kvtest::makePlugin ("Ghost", "/nowhere/ghost.vst3", 9, "VST3", "Instrument");
        // The same plug-in sits in two sounds, yet it must be reported as missing only once.
        patch.setPlugin (eSound1, &ghost);
        patch.setPlugin (eSound3, &ghost);
        auto xml = patch.createXml (false, true);
        // The element is copied because xml owns its children, and the list takes ownership of
        // what it is given.
        withPlugins->addChildElement (new juce::XmlElement (*xml->getChildByName ("sounds")));
    }
    const auto file = writeFile ("Mine.patches", list);

    importer_.doImport (eImportUserPatches, &file);

    // Slots 0, 2 and 4 are taken: the two patches go to 1 and 3.
    EXPECT_EQ (questions.lines, juce::StringArray ({ "5->2 Imported 0", "2->4 Imported 1" }));
    EXPECT_EQ (questions.missing, juce::StringArray ({ "'Ghost'" }));
    const auto& favorites = library().getFavoritesList();
    EXPECT_TRUE (favorites.getSlotName (1).startsWith ("Imported 0 copy "));
    EXPECT_TRUE (favorites.getSlotName (3).startsWith ("Imported 1 copy "));
    EXPECT_EQ (favorites.getSlotName (4), "Mine 2");
    EXPECT_TRUE (library().getLibraries().isEmpty());

    // "Delete": every user patch there is is listed as overwritten, and the slots of the file count.
    questions.answer = IPatchImportQuestions::eDeleteExisting;
    importer_.doImport (eImportUserPatches, &file);

    // Three patches of the user's own and the two from the first import are all to go. With every
    // slot free again the file's own slots hold, so the lines have no arrow.
    EXPECT_EQ (questions.overwritten, juce::Array<int> ({ 0, 1, 2, 3, 4 }));
    EXPECT_EQ (questions.lines, juce::StringArray ({ "5 Imported 0", "2 Imported 1" }));
    EXPECT_EQ (favorites.getNumPatches(), 2);
    EXPECT_TRUE (favorites.getSlotName (4).startsWith ("Imported 0 copy "));
    EXPECT_TRUE (favorites.getSlotName (1).startsWith ("Imported 1 copy "));
}

TEST_F (PatchImporterTest, AddingToAFullFavouritesListIsRefusedButReplacingItIsNot)
{
    ScriptedQuestions questions;
    importer_.setQuestions (&questions);

    for (int i = 0; i < PatchImporter::kCapacity; ++i)
    {
        rig_->addMasterPatch ("Full " + juce::String (i));
        library().getFavoritesList().setPatchInSlot ("Full " + juce::String (i), i, true);
    }

    // The loop passes true as the last argument, and this one call follows it; the calls elsewhere
    // in these tests pass false and do without it.
    library().getFavoritesList().updateBaseArray();
    const auto file = writeFile ("More.patches", patchList (1));

    importer_.doImport (eImportUserPatches, &file);
    // One patch is already too many when no slot is free. The refusal comes before a master patch
    // is added, so the count stays the same.
    EXPECT_EQ (questions.error, "Patch Import Error: User patches list is full");
    EXPECT_EQ (library().getMasterPatches().getNumPatches(), PatchImporter::kCapacity);

    questions.answer = IPatchImportQuestions::eDeleteExisting;
    importer_.doImport (eImportUserPatches, &file);
    EXPECT_EQ (questions.overwritten.size(), PatchImporter::kCapacity);
    EXPECT_EQ (library().getFavoritesList().getNumPatches(), 1);
}

TEST_F (PatchImporterTest, AnImportThatWouldAskRunsOnlyWithSomeoneToAnswer)
{
    const auto file = writeFile ("Asked.kvlib", patchList (1));

    testing::internal::CaptureStderr();
    // This mode needs a confirmation and importer_ has no questions object, so the import is
    // refused with a trace rather than taken as agreed.
    importer_.doImport (eImportLibrary, &file);
    EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("no one to confirm"));
    EXPECT_TRUE (library().getLibraries().isEmpty());

    // Without a file there is nothing to install, and the call must leave the library unchanged.
    importer_.doImport (eInstallLibrarySilently, nullptr);
    EXPECT_TRUE (library().getLibraries().isEmpty());

    // A library may not take the name of a fixed list.
    const auto reserved = writeFile ("favorites list.kvlib", patchList (1));
    testing::internal::CaptureStderr();
    install (reserved);
    EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("fixed list"));
    // The file itself is well formed; it is turned down for its name alone, and none of its
    // patches may stay behind.
    EXPECT_EQ (importer_.getFileVerdict(), PatchImporter::FileVerdict::nameRefused);
    EXPECT_EQ (library().getMasterPatches().getNumPatches(), 0);
}
