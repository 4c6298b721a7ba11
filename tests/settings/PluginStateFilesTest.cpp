/*
 * Checks how plug-in state files are created, listed, deleted and cleared out at a start, and how
 * patch names turn into file names. The fixture tests follow one path: lay files while the
 * settings are stopped, start them, run removeUnownedPluginStates, then compare the folders, the
 * listed names and the texts KvFindings collected. That order matters, because a file written
 * after the start is treated differently from one laid before it. The name tests call
 * pluginStateFileStem directly and need no settings folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <unistd.h>

#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "settings/AppSettings.h"
#include "settings/PluginStateFileName.h"
#include "support/FileModes.h"
#include "support/OtherFileSystem.h"
#include "support/RemovedFolders.h"
#include "support/SlowDisk.h"
#include "support/TemporarySettings.h"

namespace
{
    // Returns void because the ASSERT macros of GoogleTest only compile in such functions. A
    // failed assertion ends this helper alone: the calling test is marked as failed but runs on.
    void writeFile (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (file.getParentDirectory()).wasOk());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    /** A master patch list of patches with these names, as the patch persistence stores it. */
    void storeMasterList (AppSettings& settings, const juce::StringArray& names)
    {
        juce::XmlElement list ("patchlist");

        for (const auto& name : names)
            list.createNewChildElement ("PATCH")->setAttribute ("name", name);

        // setValue stores the element as text, so the list may live on the stack. Saving at once
        // puts it on disk, where the next start can read it.
        settings.appProperties->getUserSettings()->setValue ("masterPatchList", &list);
        settings.appProperties->saveIfNeeded();
    }
}

// GoogleTest builds a new fixture for each test, so no test sees the settings of another. Within
// one test the folders last across stop and start, which the restart tests depend on.
class PluginStateFilesTest : public ::testing::Test
{
protected:
    /** Starts once so that the folders exist, stores the master list and starts again, to the
        start's end, where its clean-up runs. */
    void restartWithMasterList (const juce::StringArray& names)
    {
        // The stop between the two starts is needed: the list must be there before the second
        // start begins, since that is the start whose clean-up is judged.
        storeMasterList (settings_.start(), names);
        settings_.stop();
        settings_.start().removeUnownedPluginStates();
    }

    kvtest::TemporarySettings settings_;
};

// Asking for an unknown name has two effects: it creates an empty file and lists the name. A
// second request must find that file and leave its content alone.
TEST_F (PluginStateFilesTest, ANewNameGetsAnEmptyFileInTheUserFolderOnce)
{
    settings_.start();
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Lead_1.kvi"));

    const auto file = AppSettings::getPluginStateFile ("Lead_1.kvi");
    EXPECT_EQ (file, settings_.userStateFolder().getChildFile ("Lead_1.kvi"));
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0);
    EXPECT_TRUE (AppSettings::isPluginStateFileListed ("Lead_1.kvi"));

    // Content is written between the two requests so that a second one which emptied or recreated
    // the file would show.
    ASSERT_TRUE (file.replaceWithText ("state"));
    EXPECT_EQ (AppSettings::getPluginStateFile ("Lead_1.kvi"), file);
    EXPECT_EQ (file.loadFileAsString(), "state");
}

TEST_F (PluginStateFilesTest, CleanUpDeletesOnlyStateFilesOfPatchesNoLongerListed)
{
    settings_.start();
    settings_.stop();

    const auto folder = settings_.userStateFolder();
    // What stands before the underscore is matched with the patches. Gone_5.kvv is the one file
    // here that has a state file's form and no owner. Gone_1.KVI and Gone.txt do not have a state
    // file's extension, and AC%2FDC_2.kvi carries the escaped form of the listed name AC/DC.
    for (const auto* name : { "Lead_1.kvi", "Gone_5.kvv", "Gone_1.KVI", "Gone.txt", "AC%2FDC_2.kvi", "NoUnderscore.kvi", "100%_1.kvi" })
        writeFile (folder.getChildFile (name), "x");

    restartWithMasterList ({ "Lead", "AC/DC", "NoUnderscore.kvi", "100%" });

    EXPECT_TRUE (folder.getChildFile ("Lead_1.kvi").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("Gone_5.kvv").exists());
    EXPECT_TRUE (folder.getChildFile ("Gone_1.KVI").existsAsFile()) << "the extension is case-sensitive";
    EXPECT_TRUE (folder.getChildFile ("Gone.txt").existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("AC%2FDC_2.kvi").existsAsFile()) << "names are compared in file form";
    EXPECT_TRUE (folder.getChildFile ("NoUnderscore.kvi").existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("100%_1.kvi").existsAsFile()) << "a plain percent sign is no escape";

    // The list of names must follow the folder: a kept file stays listed, and a deleted one loses
    // its name too.
    EXPECT_TRUE (AppSettings::isPluginStateFileListed ("Lead_1.kvi"));
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Gone_5.kvv"));
}

// Two reasons to go are covered at once. Gone_5.kvv has no patch, while Lead_1.kvi has one but is
// shadowed by a factory file of the same name. Both are moved rather than destroyed, so their
// bytes must turn up again in the folder of removed files.
TEST_F (PluginStateFilesTest, AStateFileNoPatchOwnsOrAFactoryFileShadowsGoesAsideWithItsBytesAndModeAndIsToldOnce)
{
    writeFile (settings_.factoryStateFolder().getChildFile ("Lead_1.kvi"), "factory");
    writeFile (settings_.userStateFolder().getChildFile ("Lead_1.kvi"), "user");
    writeFile (settings_.userStateFolder().getChildFile ("Gone_5.kvv"), "gone");
    // Read-only gives the file a mode that a freshly written one would not have, so a move that
    // lost the mode would be noticed. The mode is read after this change for the same reason.
    ASSERT_TRUE (settings_.userStateFolder().getChildFile ("Gone_5.kvv").setReadOnly (true));
    const auto mode = kvtest::modeOf (settings_.userStateFolder().getChildFile ("Gone_5.kvv"));

    // Set up before the restart so that it is in place for whatever the start and its clean-up
    // tell.
    KvFindings findings ({});
    restartWithMasterList ({ "Lead" });
    // The restart helper has already run removeUnownedPluginStates. This call closes the clean-up,
    // and the texts are read only after it.
    AppSettings::getInstanceWithoutCreating()->endStartCleanUp();

    const auto removed = kvtest::removedFolders (settings_.userFolder());
    // Both files share one folder for this start, which is also why a single text can give the
    // count of 2 and one path.
    ASSERT_EQ (removed.size(), 1);
    const auto gone = kvtest::fileIn (removed[0], "PluginState/Gone_5.kvv");
    EXPECT_EQ (gone.loadFileAsString(), "gone");
    EXPECT_EQ (kvtest::modeOf (gone), mode);
    EXPECT_EQ (kvtest::fileIn (removed[0], "PluginState/Lead_1.kvi").loadFileAsString(), "user");
    EXPECT_FALSE (settings_.userStateFolder().getChildFile ("Gone_5.kvv").exists());

    const auto told = findings.takeNew().joinIntoString ("\n");
    EXPECT_TRUE (told.contains ("2 plug-in state file(s)")) << told;
    EXPECT_TRUE (told.contains (removed[0].getFullPathName())) << told;
    EXPECT_FALSE (told.contains ("patches back")) << "no patch went there: " << told;

    // Nothing more to move: nothing more is told, and no other folder made.
    settings_.stop();
    settings_.start().removeUnownedPluginStates();
    AppSettings::getInstanceWithoutCreating()->endStartCleanUp();
    EXPECT_EQ (kvtest::removedFolders (settings_.userFolder()).size(), 1);
    EXPECT_TRUE (findings.takeNew().isEmpty());
}

// When moving aside fails, the state files must stay where they are with their content, and the
// user must get one text with the place and the system's reason. Each case makes the move fail in
// another way.
TEST_F (PluginStateFilesTest, StateFilesThatCannotGoAsideStayAndAreToldOnceWithWhereAndWhyLeavingNoFolder)
{
    const auto userFolder = settings_.userFolder();
    const auto stateFolder = settings_.userStateFolder();
    const auto removed = kvtest::fileIn (userFolder, StartRemovals::kFolderName);
    // Lives for the whole test because two cases link into it. Where no second file system is to
    // be had, isValid is false and those two cases are passed over.
    const kvtest::FolderOnAnotherFileSystem other (settings_.root());

    struct Case
    {
        const char* name;
        // Runs while the settings are stopped and before the state files are written. Empty where
        // the case needs nothing on disk.
        std::function<void()> lay;
        int diskError;      // every file or folder made in the settings folder fails so
        const char* reason;
        bool acrossFileSystems;
    };

    // Replaces whatever stands at link by a symbolic link to target. The old entry has to go
    // first, since the link is created without overwriting. Deleting an entry that does not exist
    // counts as success in JUCE, so this also serves for a folder not made yet.
    const auto linkTo = [] (const juce::File& target, const juce::File& link)
    {
        ASSERT_TRUE (target.createDirectory().wasOk());
        ASSERT_TRUE (link.deleteRecursively (false));
        ASSERT_TRUE (target.createSymbolicLink (link, false));
    };

    // The reasons are the system's texts for EEXIST, EACCES, ENOSPC and EXDEV. The last arises
    // because a rename cannot cross file systems, whichever end of the move is the link. The
    // lambdas capture by reference and do nothing until the loop calls them.
    const Case cases[] {
        { "a file named as the folder", [&] { writeFile (removed, "mine"); }, 0, "File exists", false },
        { "a settings folder the program may not write", {}, EACCES, "Permission denied", false },
        { "a full disk", {}, ENOSPC, "No space left on device", false },
        { "the state folder a link to another file system", [&] { linkTo (kvtest::fileIn (other.folder(), "PluginState"), stateFolder); },
          0, "Invalid cross-device link", true },
        { "the folder a link to another file system", [&] { linkTo (kvtest::fileIn (other.folder(), "Removed"), removed); },
          0, "Invalid cross-device link", true },
    };

    // Remembered rather than skipped on the spot, because GTEST_SKIP returns from the test and
    // would drop the remaining cases.
    bool skipped = false;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.acrossFileSystems && ! other.isValid())
        {
            skipped = true;
            continue;
        }

        settings_.stop();
        // Each case begins with an empty user folder. Links left by an earlier case are removed as
        // links, without following them to their targets.
        userFolder.deleteRecursively();
        storeMasterList (settings_.start(), { "Lead" });
        settings_.stop();

        if (c.lay != nullptr)
            c.lay();

        // Written after the case is laid, so that with a linked state folder they land on the
        // other file system. Laid the other way round, linkTo would delete them with the old
        // folder.
        writeFile (stateFolder.getChildFile ("Gone_1.kvi"), "state of Gone");
        writeFile (stateFolder.getChildFile ("Old_5.kvv"), "state of Old");
        // Some cases put a file or link of their own at this place, so the test compares before
        // and after instead of expecting nothing there.
        const auto removedBefore = kvtest::removedEntry (userFolder);

        KvFindings findings ({});
        auto& settings = settings_.start();

        {
            // Set up only after the start, so that just the clean-up meets the failing disk. It is
            // destroyed at the end of this block, before the settings stop and the files are read
            // back.
            std::optional<kvtest::SlowDisk> disk;

            if (c.diskError != 0)
            {
                disk.emplace (userFolder, 1 << 30);
                disk->failChangesWith (c.diskError);
            }

            settings.removeUnownedPluginStates();
            settings.endStartCleanUp();
        }

        settings_.stop();

        EXPECT_EQ (stateFolder.getChildFile ("Gone_1.kvi").loadFileAsString(), "state of Gone");
        EXPECT_EQ (stateFolder.getChildFile ("Old_5.kvv").loadFileAsString(), "state of Old");
        EXPECT_EQ (kvtest::removedEntry (userFolder), removedBefore) << "no folder is left behind";

        // Once, both files in one text, with where they stay and the system's reason.
        const auto told = findings.takeNew();
        const auto telling = std::count_if (told.begin(), told.end(), [] (const juce::String& t) { return t.contains ("Gone_1.kvi"); });
        EXPECT_EQ (telling, 1) << told.joinIntoString ("\n");

        // Without a matching text the search below would give the end iterator, which must not be
        // dereferenced.
        if (telling != 1)
            continue;

        const auto text = *std::find_if (told.begin(), told.end(), [] (const juce::String& t) { return t.contains ("Gone_1.kvi"); });
        EXPECT_TRUE (text.contains ("Old_5.kvv")) << text;
        EXPECT_TRUE (text.contains (stateFolder.getFullPathName())) << text;
        EXPECT_TRUE (text.contains (c.reason)) << text;
    }

    if (skipped)
        GTEST_SKIP() << "no folder on another file system: its cases were not run";
}

// The file is laid before the start and no request is made for it, so its name can only be listed
// because the start took it from the folder.
TEST_F (PluginStateFilesTest, WithoutAMasterListNothingIsDeleted)
{
    writeFile (settings_.userStateFolder().getChildFile ("Gone_1.kvi"), "x");
    settings_.start();

    EXPECT_TRUE (settings_.userStateFolder().getChildFile ("Gone_1.kvi").existsAsFile());
    EXPECT_TRUE (AppSettings::isPluginStateFileListed ("Gone_1.kvi"));
}

TEST_F (PluginStateFilesTest, AFactoryFileShadowsAndReplacesTheUserFileOfTheSameName)
{
    writeFile (settings_.factoryStateFolder().getChildFile ("Lead_1.kvi"), "factory");
    writeFile (settings_.userStateFolder().getChildFile ("Lead_1.kvi"), "user");
    settings_.start().removeUnownedPluginStates();

    EXPECT_FALSE (settings_.userStateFolder().getChildFile ("Lead_1.kvi").exists());

    // Unlike a new name, which gets a file in the user folder, this one is answered with the
    // factory file and its content.
    const auto file = AppSettings::getPluginStateFile ("Lead_1.kvi");
    EXPECT_EQ (file, settings_.factoryStateFolder().getChildFile ("Lead_1.kvi"));
    EXPECT_EQ (file.loadFileAsString(), "factory");
}

// Every case goes through two starts in doubt and then one that is whole. In doubt, neither the
// orphan nor the shadowed file may be deleted or moved, and only the first of the two starts tells
// of them. Once the cause is gone, both files must go.
TEST_F (PluginStateFilesTest, WhileTheStartIsNotWholeNoStateFileIsDeletedAndThoseKeptAreToldOnce)
{
    // Each leaves the start unsure of some patch, until mended.
    struct Case
    {
        const char* name;
        std::function<void()> lay;
        // Acts on the running settings after each start, for a doubt that is added to the verdict
        // directly instead of arising from files.
        std::function<void (AppSettings&)> whileUp;
        // Name of the damaged copy within the user folder, or null where the case leaves none. It
        // decides both whether the text must name a path and what is deleted to mend the case.
        const char* keptAside;
    };

    // Stores a value as raw text through a start and stop of its own, so a case can hold a list
    // that storeMasterList would not write, such as one with a preset element among the patches.
    const auto storeText = [this] (const char* key, const char* text)
    {
        auto& settings = settings_.start();
        settings.appProperties->getUserSettings()->setValue (key, text);
        settings.appProperties->saveIfNeeded();
        settings_.stop();
    };

    const auto userFolder = settings_.userFolder();
    const Case cases[] {
        { "the settings file set aside", [&] { writeFile (userFolder.getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES><VALUE name=\"k\" val="); },
          {}, "Kelvarin Utility.settings.damaged" },
        { "a settings file kept aside before", [&] { writeFile (userFolder.getChildFile ("Kelvarin Utility.settings.damaged"), "<PROPERTIES"); },
          {}, "Kelvarin Utility.settings.damaged" },
        // Anything of a kept copy's name counts: the second start finds the folder the first set aside.
        { "a folder in place of the settings file", [&]
          {
              // The file has to go first, because writeFile then makes a folder of the same name
              // to hold old.settings.
              ASSERT_TRUE (userFolder.getChildFile ("Kelvarin Utility.settings").deleteFile());
              writeFile (userFolder.getChildFile ("Kelvarin Utility.settings").getChildFile ("old.settings"), "<PROPERTIES/>");
          }, {}, "Kelvarin Utility.settings.damaged" },
        { "a link to a folder kept aside before", [&]
          {
              writeFile (userFolder.getChildFile ("kept").getChildFile ("old.settings"), "<PROPERTIES/>");
              // The target is relative and so is resolved from the folder holding the link, which
              // makes it the kept folder created just above.
              ASSERT_EQ (::symlink ("kept", userFolder.getChildFile ("Kelvarin Utility.settings.damaged").getFullPathName().toRawUTF8()), 0);
          }, {}, "Kelvarin Utility.settings.damaged" },
        { "a link kept aside before whose file is gone", [&]
          {
              // The target does not exist, so a check that follows links would find nothing here.
              // The link's name alone must be enough to raise the doubt.
              ASSERT_EQ (::symlink ("gone.settings", userFolder.getChildFile ("Kelvarin Utility.settings.damaged").getFullPathName().toRawUTF8()), 0);
          }, {}, "Kelvarin Utility.settings.damaged" },
        { "a master list's text kept aside as a folder", [&] { writeFile (userFolder.getChildFile ("masterPatchList.damaged").getChildFile ("x"), "<patchlist>"); },
          {}, "masterPatchList.damaged" },
        { "a master list not read whole", [&] { storeText ("masterPatchList", "<patchlist><PATCH name=\"Lead\"/><preset name=\"Gone\"/></patchlist>"); },
          {}, nullptr },
        { "a master list's text kept aside", [&] { writeFile (userFolder.getChildFile ("masterPatchList.damaged"), "<patchlist><PATCH"); },
          {}, "masterPatchList.damaged" },
        { "the lists naming a patch the master list lacks", {},
          [] (AppSettings& settings) { settings.getStartVerdict().add (StartVerdict::Doubt::listsDisagree, "userLists"); }, nullptr },
    };

    const auto orphan = settings_.userStateFolder().getChildFile ("Gone_1.kvi");
    const auto shadowed = settings_.userStateFolder().getChildFile ("Lead_1.kvi");
    const auto factory = settings_.factoryStateFolder().getChildFile ("Lead_1.kvi");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settings_.stop();
        userFolder.deleteRecursively();
        storeMasterList (settings_.start(), { "Lead" });
        settings_.stop();

        // The master list names only Lead, so Gone_1.kvi has no owner, while Lead_1.kvi has one
        // and is shadowed by the factory file. A clean start would remove both from the user
        // folder.
        writeFile (orphan, "state of Gone");
        writeFile (shadowed, "state of Lead");
        writeFile (factory, "factory state of Lead");

        if (c.lay != nullptr)
            c.lay();

        KvFindings findings ({});

        // The findings object outlives both passes and is emptied in each, so the second pass sees
        // only what the second start told.
        for (const bool first : { true, false })
        {
            auto& settings = settings_.start();

            // Repeated in both passes, and before the verdict is read, since each start begins
            // with new settings.
            if (c.whileUp != nullptr)
                c.whileUp (settings);

            EXPECT_FALSE (settings.getStartVerdict().isClean());
            settings.removeUnownedPluginStates();
            settings_.stop();

            EXPECT_EQ (orphan.loadFileAsString(), "state of Gone");
            EXPECT_EQ (shadowed.loadFileAsString(), "state of Lead");
            EXPECT_TRUE (kvtest::removedFolders (userFolder).isEmpty()) << "nothing is moved aside either";

            const auto told = findings.takeNew();
            const auto toldKept = std::count_if (told.begin(), told.end(), [] (const juce::String& t) { return t.contains ("plug-in state file(s)"); });
            // Texts on other subjects may be among the findings, so only those about state files
            // are counted: 1 after the first start, 0 after the second.
            EXPECT_EQ (toldKept, first ? 1 : 0) << told.joinIntoString ("\n");

            // The shadowed file may well have its patch: the alert does not say it has none.
            if (first)
            {
                EXPECT_TRUE (told.joinIntoString ("\n").contains ("that a factory state file of the same name shadows"));
            }

            // A copy kept aside is named where the user can find it.
            if (first && c.keptAside != nullptr)
            {
                EXPECT_TRUE (told.joinIntoString ("\n").contains (fileInFolder (userFolder, c.keptAside).getFullPathName()))
                    << told.joinIntoString ("\n");
            }
        }

        // Mended: the copy gone, the master list whole. The start deletes what no patch owns.
        if (c.keptAside != nullptr)
        {
            // Works alike for a file, a folder and a link. Links are not followed, so a link is
            // removed itself and its target stays.
            ASSERT_TRUE (userFolder.getChildFile (c.keptAside).deleteRecursively (false));
        }

        // Storing the list again also replaces the one that could not be read whole, so cases
        // without a kept copy are mended here too.
        restartWithMasterList ({ "Lead" });
        EXPECT_TRUE (AppSettings::getInstanceWithoutCreating()->getStartVerdict().isClean());
        EXPECT_FALSE (orphan.exists());
        EXPECT_FALSE (shadowed.exists());
        EXPECT_EQ (AppSettings::getPluginStateFile ("Lead_1.kvi").loadFileAsString(), "factory state of Lead");
        factory.deleteFile();
    }
}

// Neither Gone nor Old is in the master list. The two files differ only in that Gone_1.kvi is
// written again between the start and the clean-up, and that alone must save it.
TEST_F (PluginStateFilesTest, AStateFileWrittenSinceTheStartBeganStays)
{
    storeMasterList (settings_.start(), { "Lead" });
    settings_.stop();
    writeFile (settings_.userStateFolder().getChildFile ("Gone_1.kvi"), "old state");
    writeFile (settings_.userStateFolder().getChildFile ("Old_1.kvi"), "old state");

    // A patch the start made again writes the state of a name the master list lacked as it began.
    auto& settings = settings_.start();
    // The length of 3 leaves out the terminating zero, so the file holds exactly the bytes of
    // "new".
    ASSERT_TRUE (AppSettings::writePluginStateFile ("Gone_1.kvi", juce::MemoryBlock ("new", 3)).wasOk());
    settings.removeUnownedPluginStates();

    EXPECT_FALSE (settings_.userStateFolder().getChildFile ("Old_1.kvi").exists());
    EXPECT_EQ (settings_.userStateFolder().getChildFile ("Gone_1.kvi").loadFileAsString(), "new");
    EXPECT_TRUE (AppSettings::isPluginStateFileListed ("Gone_1.kvi"));
}

// The name is dropped only together with a file that was really there. If the file has already
// gone, the name stays listed.
TEST_F (PluginStateFilesTest, DeletingRemovesFileAndNameButKeepsTheNameOfAMissingFile)
{
    settings_.start();
    const auto file = AppSettings::getPluginStateFile ("Lead_1.kvi");

    AppSettings::deletePluginStateFile ("Lead_1.kvi");
    EXPECT_FALSE (file.exists());
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Lead_1.kvi"));

    const auto other = AppSettings::getPluginStateFile ("Other_1.kvi");
    // Deleted directly, without AppSettings, so the name is still listed when the next call finds
    // no file.
    ASSERT_TRUE (other.deleteFile());
    AppSettings::deletePluginStateFile ("Other_1.kvi");
    EXPECT_TRUE (AppSettings::isPluginStateFileListed ("Other_1.kvi"));

    // An unlisted name and an empty one must both be accepted quietly; the test only needs these
    // calls to return.
    AppSettings::deletePluginStateFile ("Unknown_1.kvi");
    AppSettings::deletePluginStateFile ({});
}

TEST_F (PluginStateFilesTest, NamesThatAreNotPlainFileNamesReachNoFile)
{
    settings_.start();
    const auto outside = settings_.root().getChildFile ("outside_1.kvi");
    writeFile (outside, "keep");

    // The names climb out of the folder, are absolute, contain either kind of separator, or are
    // empty. Each is answered with an empty juce::File, and deleting by such a name must leave the
    // outside file alone.
    for (const auto& name : { juce::String ("../../../outside_1.kvi"), outside.getFullPathName(),
                              juce::String ("sub/x_1.kvi"), juce::String ("a\\b_1.kvi"), juce::String (".."),
                              juce::String() })
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (AppSettings::getPluginStateFile (name), juce::File());
        AppSettings::deletePluginStateFile (name);
    }

    EXPECT_EQ (outside.loadFileAsString(), "keep");
    // The search is recursive and includes folders, so a stray subfolder such as "sub" would be
    // found as well.
    EXPECT_EQ (settings_.userStateFolder().findChildFiles (juce::File::findFilesAndDirectories, true).size(), 0);
}

// JUCE takes a path starting with a tilde as absolute on Unix-like systems, so simply resolving
// this name against the state folder could lead to a home directory.
TEST_F (PluginStateFilesTest, AHomeRelativeLookingNameStaysInTheStateFolder)
{
    settings_.start();
    const auto file = AppSettings::getPluginStateFile ("~root_1.kvi");
    EXPECT_EQ (file.getParentDirectory(), settings_.userStateFolder());
    EXPECT_EQ (file.getFileName(), "~root_1.kvi");
}

namespace
{
    /** A string holding exactly these bytes, valid UTF-8 or not, as text read from a file can. */
    juce::String fromRawBytes (const char* bytes)
    {
        // Both ends are given as UTF-8 pointers because the plain char constructor of juce::String
        // is meant for ASCII. The length comes from strlen, so the bytes cannot include a zero.
        return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
    }

    juce::String rawBytesOf (const juce::String& text)
    {
        // Comparing hex digits compares the stored bytes themselves and keeps a failure message
        // readable when they are not printable.
        return juce::String::toHexString (text.toRawUTF8(), static_cast<int> (std::strlen (text.toRawUTF8())));
    }
}

TEST (PluginStateFileStem, OrdinaryNamesKeepTheirFileNames)
{
    // A percent sign is left alone unless two hex digits follow it: "%2" has one digit, "%G1" has
    // none directly after the sign, and "50% Mix" has a space there. Valid non-ASCII characters
    // are kept as well.
    for (const auto* name : { "Lead", "My Patch 100% ~..", "50% Mix", "100%", "%", "%%", "%2", "%G1", "a%zz",
                              "Poly Program 1", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8" })
        EXPECT_EQ (pluginStateFileStem (fromRawBytes (name)), fromRawBytes (name)) << name;
}

TEST (PluginStateFileStem, SeparatorsAndWhatReadsLikeAnEscapeAreEscaped)
{
    // A slash becomes %2F and a backslash %5C, while dots stay, since without a separator they
    // cannot climb.
    EXPECT_EQ (pluginStateFileStem ("../AC/DC\\x"), "..%2FAC%2FDC%5Cx");
    EXPECT_EQ (pluginStateFileStem ("/etc/passwd"), "%2Fetc%2Fpasswd");
    // The percent sign here is followed by the hex digits 2F, so it becomes %25 and the result is
    // AC%252FDC. This keeps it apart from AC/DC, whose stem is AC%2FDC. Lower-case digits count
    // too, and keep their case.
    EXPECT_EQ (pluginStateFileStem ("AC%2FDC"), "AC%252FDC");
    EXPECT_EQ (pluginStateFileStem ("x%5c%25"), "x%255c%2525");
}

TEST (PluginStateFileStem, DifferentNamesNeverShareAStateFile)
{
    // The names are chosen to collide if escaping were incomplete. For example, "%/" gives "%%2F",
    // while the name "%%2F" gives "%%252F", because its second percent sign is followed by two hex
    // digits.
    const juce::StringArray names { "AC/DC", "AC%2FDC", "AC%252FDC", "AC%2fDC", "a\\b", "a%5Cb", "a/b", "%", "%25",
                                    "%2525", "%/", "%%2F", "%2F/", "AC", "100%", "100%25" };
    juce::StringArray stems;

    for (const auto& name : names)
        stems.addIfNotAlreadyThere (pluginStateFileStem (name));

    // Equal stems are added once, so any collision makes this count smaller than the number of
    // names.
    EXPECT_EQ (stems.size(), names.size()) << stems.joinIntoString (" ");
}

TEST (PluginStateFileStem, InvalidUtf8BecomesReplacementCharactersBeforeEscaping)
{
    // C0 can never begin a valid sequence, so C0 80 gives two replacement characters, whereas E2
    // 82 is a correct beginning cut short and gives one. The literal "a\x80" "b" is split because
    // the b would otherwise be read as another hex digit of the escape.
    struct Case
    {
        const char* name;
        const char* stem;
    };

    // U+FFFD is EF BF BD. Each maximal invalid stretch becomes one of it.
    const Case cases[] {
        { "AC\xc0\x80/../x", "AC\xef\xbf\xbd\xef\xbf\xbd%2F..%2Fx" },   // overlong NUL
        { "AC\xc0\xaf..", "AC\xef\xbf\xbd\xef\xbf\xbd.." },               // overlong "/"
        { "a\x80" "b", "a\xef\xbf\xbd" "b" },                                     // stray continuation byte
        { "a\xe2\x82", "a\xef\xbf\xbd" },                                     // cut short at the end
        { "a\xe2\x82/", "a\xef\xbf\xbd%2F" },                                 // cut short by a separator
        { "a\xed\xa0\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },   // a surrogate
        { "a\xf4\x90\x80\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },  // above U+10FFFF
        { "a\xff", "a\xef\xbf\xbd" },
    };

    for (const auto& c : cases)
    {
        const auto stem = pluginStateFileStem (fromRawBytes (c.name));
        EXPECT_EQ (rawBytesOf (stem), rawBytesOf (fromRawBytes (c.stem))) << c.name;
    }

    // A lenient decoder would read C0 80 as a zero and end the name after "AC", giving two
    // different patches the same state file.
    EXPECT_NE (pluginStateFileStem (fromRawBytes ("AC\xc0\x80/../x")), pluginStateFileStem ("AC"));
}

// These names go to getPluginStateFile as they are, without passing through pluginStateFileStem.
// The last one holds no real separator, only an overlong form of one, so it has to be refused for
// its invalid bytes.
TEST_F (PluginStateFilesTest, AnInvalidNameReachesNoFileOutsideTheStateFolder)
{
    settings_.start();

    for (const auto* name : { "\xc0\x80/../../outside_1.kvi", "x\xc0\x80/../y_1.kvi", "\xc0\xaf.._1.kvi" })
    {
        SCOPED_TRACE (name);
        EXPECT_FALSE (isPlainFileName (fromRawBytes (name)));
        EXPECT_EQ (AppSettings::getPluginStateFile (fromRawBytes (name)), juce::File());
    }

    EXPECT_EQ (settings_.userStateFolder().findChildFiles (juce::File::findFilesAndDirectories, true).size(), 0);
}
