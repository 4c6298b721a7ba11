/*
 * Runs the settings store against a throwaway folder tree and checks what it leaves in memory, on
 * the disk and in its messages to the user. Most tests go the same way: lay settings and state
 * files, start the store, stop it or wait for its writes, then read the files again with
 * independent helpers. What is laid must be there before the start, because merging, migrating and
 * setting damaged files aside happen then. Tests that check the messages create a findings
 * collector before the start and take from it afterwards. The fixture holds the temporary roots
 * for the whole test, so one test can start several times on the same files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <juce_data_structures/juce_data_structures.h>

#include "base/KvDamagedCopy.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "settings/AppSettings.h"
#include "support/FileModes.h"
#include "support/FolderState.h"
#include "support/MessageLoop.h"
#include "support/PermissionsApply.h"
#include "support/RemovedFolders.h"
#include "support/ScopedFileSizeLimit.h"
#include "support/TemporarySettings.h"
#include "support/Watchdog.h"

namespace
{
    using KeyValues = std::initializer_list<std::pair<const char*, const char*>>;

    // Writes through the framework's own properties class and not through the store, so that the
    // input of a test does not depend on the code it checks. A failed assertion in here returns
    // from this helper alone; the calling test goes on.
    void writeSettings (const juce::File& file, KeyValues values)
    {
        juce::PropertiesFile::Options options;
        // A negative delay turns the framework's timed saving off, which leaves the explicit save
        // below as the one write.
        options.millisecondsBeforeSaving = -1;

        juce::PropertiesFile settings (file, options);

        for (const auto& [key, value] : values)
            settings.setValue (key, juce::String (value));

        // save() is called directly, so an empty list of values still makes a file. Tests use that
        // to have a settings file that exists but holds no keys.
        ASSERT_TRUE (settings.save()) << file.getFullPathName();
    }

    /** The keys and values of a settings file, read as the program reads it. */
    juce::StringPairArray readSettings (const juce::File& file)
    {
        // What was saved so far is on the disk: the settings are written on their own thread.
        if (auto* settings = AppSettings::getInstanceWithoutCreating())
            settings->appProperties->getUserSettings()->waitForWrites();

        // A missing key reads as an empty string here, just like a key stored with an empty value.
        // Tests that care about the difference ask containsKey().
        juce::StringPairArray values;

        // A file that is not there gives an empty array and no failure, so a test can check that a
        // key has not been saved before there is a file at all.
        if (file.exists())
        {
            EXPECT_TRUE (KvSettingsFile::readFile (file, values).wasOk()) << file.getFullPathName();
        }

        return values;
    }

    // Makes the parent folders too, so callers can name a path several folders deep in one call.
    // The write gives the file a new modification time and perhaps new permissions, so a test that
    // needs particular ones sets them after this call.
    void writeText (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (KvSafeFileWriter::makeFolder (file.getParentDirectory()).wasOk());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    /** Whether `text` parses to XML equivalent to `expected`. */
    bool sameXml (const juce::String& text, const juce::String& expected)
    {
        const auto a = juce::parseXML (text);
        const auto b = juce::parseXML (expected);
        // Text that does not parse is equal to nothing, not even to other broken text. Spacing
        // between the tags may differ, but with false as the second argument the order of the
        // attributes counts.
        return a != nullptr && b != nullptr && a->isEquivalentTo (b.get(), false);
    }

    /** A new folder of its own: the tests run in parallel processes. */
    juce::File makeTemporaryFolder (const juce::String& prefix)
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile (prefix + juce::Uuid().toString());
        // An expectation and not an assertion, since a fatal assertion cannot be used in a
        // function that returns a value. The caller has to delete the folder.
        EXPECT_TRUE (folder.createDirectory());
        return folder;
    }

    // Names the direct children only, folders and hidden files included, so a leftover of either
    // kind shows up in a comparison.
    juce::StringArray fileNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());

        // The file system promises no order, so the names are sorted, with case taken into
        // account: ".hidden" comes before "Lead_1.kvi".
        names.sort (false);
        return names;
    }
}

// Gives each test its own roots and one store to start and stop on them. The files stay between
// two starts of the same test, which is how the tests follow a setting from one run of the program
// to the next.
class AppSettingsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Runs after tests that have stopped the store themselves as well, so stop() has to accept
        // that nothing is running. The check after it finds a reference that a test or the store
        // still holds.
        stop();
        EXPECT_EQ (AppSettings::getInstanceWithoutCreating(), nullptr);
    }

    // Moves the user's configuration root and keeps the other two where the tests expect the
    // all-users file and the factory file. Call it before asking for a path below, since a path
    // taken earlier still points into the former root.
    void useUserConfigRoot (const juce::File& configRoot)
    {
        AppSettings::overrideRoots ({ configRoot, root_.getChildFile ("etc-xdg"), root_.getChildFile ("share") });
    }

    // The reference is good until stop(), which destroys the store.
    AppSettings& start()    { return temporary_.start(); }
    void stop()             { temporary_.stop(); }

    // Goes through the running instance without a check, so it may be used between start() and
    // stop() only; outside them there is no instance to follow.
    KvSettingsFile& user() { return *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings(); }

    // These paths are asked from the store's static functions at each call and need no running
    // instance. Tests rely on that to lay files before the first start and to read them after the
    // last stop.
    static juce::File userFolder()    { return juce::File (AppSettings::getUserSettingsFolderPath()); }
    static juce::File userFile()      { return AppSettings::getUserSettingsOptions().getDefaultFile(); }
    static juce::File factoryFolder() { return juce::File (AppSettings::getFactorySettingsFolderPath()); }
    static juce::File factoryFile()   { return factoryFolder().getChildFile ("Kelvarin Utility.settings"); }
    // Names the folder without making it, so a test can check that a start has not made it either.
    static juce::File pluginState()   { return userFolder().getChildFile ("PluginState"); }

    kvtest::TemporarySettings temporary_;
    // Bound to an object that temporary_ owns, so it has to be declared after it: members are
    // initialised in the order of their declaration.
    const juce::File& root_ = temporary_.root();
};

//==============================================================================
TEST_F (AppSettingsTest, PlacesItsFoldersUnderTheRoots)
{
    const auto config = root_.getChildFile ("config");

    // The paths are checked before any start, as they depend on the roots alone. The global folder
    // path at the end is compared after one.
    EXPECT_EQ (AppSettings::getUserSettingsFolderPath(), config.getChildFile ("KelvarinUtility_64").getFullPathName());
    EXPECT_EQ (userFile(), config.getChildFile ("KelvarinUtility_64/Kelvarin Utility.settings"));
    EXPECT_EQ (AppSettings::getFactorySettingsFolderPath(),
               root_.getChildFile ("share/KelvarinUtilityFactory_64").getFullPathName());

    start();
    EXPECT_EQ (sKelvarinFactoryFolderPath, AppSettings::getFactorySettingsFolderPath());
}

// Needs no fixture: the environment's values and the home folder are passed in as arguments, and
// the result is returned, so neither the real environment nor the store's roots are touched.
TEST (AppSettingsRoots, FollowTheBaseDirectoryConvention)
{
    const auto temp = makeTemporaryFolder ("kv-roots-test-");
    const auto home = temp.getChildFile ("home");
    // The two searches look for different folders: the shared data root is known by the factory
    // folder, here in b, and the shared configuration root by the settings folder, here in d. The
    // names a and c are never created.
    ASSERT_TRUE (temp.getChildFile ("b/KelvarinUtilityFactory_64").createDirectory());
    ASSERT_TRUE (temp.getChildFile ("d/KelvarinUtility_64").createDirectory());

    const auto a = temp.getChildFile ("a").getFullPathName();
    const auto b = temp.getChildFile ("b").getFullPathName();
    const auto c = temp.getChildFile ("c").getFullPathName();
    const auto d = temp.getChildFile ("d").getFullPathName();

    {
        // With no values given, each root falls back to its default. The user's one is worked out
        // from the home folder passed in.
        const auto roots = AppSettings::Roots::fromEnvironment ({}, {}, {}, home);
        EXPECT_EQ (roots.userConfig, home.getChildFile (".config"));
        EXPECT_EQ (roots.sharedConfig, juce::File ("/etc/xdg"));
        EXPECT_EQ (roots.sharedData, juce::File ("/usr/local/share"));
    }
    {
        // A relative value is invalid and ignored; of several folders the one holding ours wins.
        const auto roots = AppSettings::Roots::fromEnvironment ("relative/config", "rel:" + c + ":" + d,
                                                                a + ":" + b, home);
        EXPECT_EQ (roots.userConfig, home.getChildFile (".config"));
        // From "rel:c:d" the relative entry is dropped, c holds no settings folder, and d does, so
        // d is taken although it comes last. In the same way "a:b" gives b for the data.
        EXPECT_EQ (roots.sharedConfig, juce::File (d));
        EXPECT_EQ (roots.sharedData, juce::File (b));
    }
    {
        // Without our folder anywhere, the first entry.
        const auto roots = AppSettings::Roots::fromEnvironment (c, a + ":" + c, c + ":" + a, home);
        // Neither a nor c exists on the disk, so an absolute path is accepted without being there.
        // "a:c" gives a, and "c:a" gives c.
        EXPECT_EQ (roots.userConfig, juce::File (c));
        EXPECT_EQ (roots.sharedConfig, juce::File (a));
        EXPECT_EQ (roots.sharedData, juce::File (c));
    }

    // There is no fixture here to remove the folder.
    temp.deleteRecursively();
}

TEST_F (AppSettingsTest, IsOneReferenceCountedInstance)
{
    auto& settings = start();
    EXPECT_EQ (AppSettings::getInstance(), &settings);
    // Read after getInstance() was called above, so asking for the instance leaves no reference
    // behind. The one that counts is the fixture's.
    EXPECT_EQ (settings.getReferenceCount(), 1);

    stop();
    EXPECT_EQ (AppSettings::getInstanceWithoutCreating(), nullptr);
}

//==============================================================================
TEST_F (AppSettingsTest, FirstStartWritesTheVersionStamp)
{
    start();
    // The file is parsed directly below and not through readSettings(), which would have waited
    // for the writing thread by itself.
    user().waitForWrites();

    ASSERT_TRUE (userFile().existsAsFile());
    // Read with the framework's parser, to check the file's format apart from the store's own
    // reader.
    const auto xml = juce::parseXML (userFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    const auto values = readSettings (userFile());
    EXPECT_EQ (values["KelvarinVersion"], KV_APPLICATION_VERSION);
    // Both checks are needed: the empty value alone would also be found if the key were missing.
    EXPECT_TRUE (values.containsKey ("pluginScanComplete64"));
    EXPECT_EQ (values["pluginScanComplete64"], "");
    // A start with no states to take over does not make the state folder.
    EXPECT_FALSE (pluginState().exists());
}

TEST_F (AppSettingsTest, ResetsThePluginScanOnlyAfterAReleaseOlderThan150)
{
    // A version found in the settings file, and whether starting after it must empty the record of
    // the finished plug-in scan. The cases lie close on both sides of the limit: 1.4.99 resets and
    // 1.5.0 does not. "2.0" has two parts only.
    struct Case { const char* previous; bool reset; };

    for (const auto& c : { Case { "1.1.29", true }, Case { "1.4.99", true }, Case { "1.5.0", false }, Case { "2.0", false } })
    {
        // Laid anew for each case, because the start before has replaced the version with the
        // current one.
        writeSettings (userFile(), { { "KelvarinVersion", c.previous }, { "pluginScanComplete64", "done" } });

        start();
        // Looks at the store's values in memory; the check after stop() looks at the file.
        EXPECT_EQ (user().getValue ("KelvarinVersion"), KV_APPLICATION_VERSION);
        EXPECT_EQ (user().getValue ("pluginScanComplete64"), c.reset ? "" : "done") << c.previous;
        stop();

        EXPECT_EQ (readSettings (userFile())["KelvarinVersion"], KV_APPLICATION_VERSION);
    }
}

//==============================================================================
TEST_F (AppSettingsTest, MergeFillsMissingAndEmptyKeysAndDropsThoseOfEarlierReleases)
{
    // The user's file has a case for each rule: "footSwitch" is empty and gets filled,
    // "hardwareSynth" has a value and keeps it, and the other two belong to earlier releases and
    // go.
    writeSettings (userFile(), { { "footSwitch", "" },
                                 { "hardwareSynth", "My Synth" },
                                 { "pluginList", "<KNOWNPLUGINS/>" },
                                 { "lastPluginScanPath_VST", "/old/vst" } });
    // "holdPedal" is missing from the user's file and gets added. "pluginVGRList" stands in the
    // factory file alone, so its absence later shows that the merge does not bring in a key that
    // it drops.
    writeSettings (factoryFile(), { { "footSwitch", "Factory Pedal" },
                                    { "hardwareSynth", "Factory Synth" },
                                    { "holdPedal", "66" },
                                    { "pluginVGRList", "<KNOWNPLUGINS/>" },
                                    { "globalSettings", "<GLOBALS a=\"1\"/>" } });

    // Plug-in states of an earlier layout, one of them replacing a file already in place.
    writeText (userFolder().getChildFile ("ViSettings/Lead_1.kvi"), "new");
    writeText (userFolder().getChildFile ("ViSettings/.hidden"), "h");
    writeText (userFolder().getChildFile ("ViSettings/sub/Deep_1.kvi"), "d");
    writeText (userFolder().getChildFile ("VgrSettings/Lead_5.kvv"), "v");
    writeText (pluginState().getChildFile ("Lead_1.kvi"), "old");
    // Set after writing, since the write gives the file the current time. An hour's difference
    // makes the moved file clearly the newer one, and so the one that must win.
    ASSERT_TRUE (pluginState().getChildFile ("Lead_1.kvi").setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));

    start();

    const auto values = readSettings (userFile());
    EXPECT_EQ (values["footSwitch"], "Factory Pedal");
    EXPECT_EQ (values["hardwareSynth"], "My Synth");
    EXPECT_EQ (values["holdPedal"], "66");
    EXPECT_TRUE (sameXml (values["globalSettings"], "<GLOBALS a=\"1\"/>"));

    for (const auto* gone : { "pluginList", "pluginVGRList", "lastPluginScanPath_VST" })
        EXPECT_FALSE (values.containsKey (gone)) << gone;

    // The old folder goes although its subfolder was not copied: "sub" is missing from the list of
    // names below. The hidden file is copied like the others.
    EXPECT_FALSE (userFolder().getChildFile ("ViSettings").exists());
    EXPECT_FALSE (userFolder().getChildFile ("VgrSettings").exists());
    EXPECT_EQ (fileNamesIn (pluginState()), juce::StringArray ({ ".hidden", "Lead_1.kvi", "Lead_5.kvv" }));
    EXPECT_EQ (pluginState().getChildFile ("Lead_1.kvi").loadFileAsString(), "new");
}

TEST_F (AppSettingsTest, AnEarlierLayoutsStatesMoveWithTheSettingsFilesModeKeepingNewerOnesAndPuttingTheRestAside)
{
    // A fixed mask makes new files 0644 whatever the user running the tests has set, so that the
    // 0600 given to the settings file can be told from what a file gets by default.
    const kvtest::ScopedUmask mask (022);
    writeSettings (userFile(), {});
    writeSettings (factoryFile(), {});
    ASSERT_TRUE (userFile().setReadOnly (false) && ::chmod (userFile().getFullPathName().toRawUTF8(), 0600) == 0);

    const auto now = juce::Time::getCurrentTime();
    const auto earlier = now - juce::RelativeTime::hours (1);
    const auto old = userFolder().getChildFile ("ViSettings");
    // Writes first and sets the time second, as writing would overwrite the time.
    const auto lay = [] (const juce::File& file, const char* text, juce::Time time)
    {
        writeText (file, text);
        ASSERT_TRUE (file.setLastModificationTime (time));
    };

    // Older_1 and Newer_1 lie in both folders with their ages swapped: for the first the file in
    // place must stay, for the second the moved one must replace it. Only_1 has no counterpart,
    // and Deep_1 lies in a subfolder, which is not copied.
    lay (old.getChildFile ("Older_1.kvi"), "older, moved", earlier);
    lay (pluginState().getChildFile ("Older_1.kvi"), "newer, in place", now);
    lay (old.getChildFile ("Newer_1.kvi"), "newer, moved", now);
    lay (pluginState().getChildFile ("Newer_1.kvi"), "older, in place", earlier);
    lay (old.getChildFile ("Only_1.kvi"), "only", earlier);
    lay (old.getChildFile ("sub/Deep_1.kvi"), "deep", earlier);
    // Noted before the start, as this file is about to be put aside and must keep its own
    // permissions there. The assertion makes sure that they differ from the settings file's, or
    // the later checks could not tell the two apart.
    const auto inPlaceMode = kvtest::modeOf (pluginState().getChildFile ("Newer_1.kvi"));
    ASSERT_NE (inPlaceMode, 0600u);

    // Made before the start, so that it collects what the start has to tell.
    KvFindings findings ({});
    start().endStartCleanUp();

    EXPECT_EQ (pluginState().getChildFile ("Older_1.kvi").loadFileAsString(), "newer, in place");
    EXPECT_EQ (pluginState().getChildFile ("Newer_1.kvi").loadFileAsString(), "newer, moved");
    EXPECT_EQ (pluginState().getChildFile ("Only_1.kvi").loadFileAsString(), "only");

    // Files copied into place take the mode of the settings file, 0600, and not the 0644 they had
    // in the old folder.
    for (const auto* copied : { "Newer_1.kvi", "Only_1.kvi" })
        EXPECT_EQ (kvtest::modeOf (pluginState().getChildFile (copied)), 0600u) << copied;

    EXPECT_FALSE (old.exists());
    const auto removed = kvtest::removedFolders (userFolder());
    // One folder takes everything this start puts aside. The size is asserted because the entry is
    // used by index below.
    ASSERT_EQ (removed.size(), 1);
    // Inside it the files keep the path they had below the settings folder, so files of the same
    // name from the old and the new state folder cannot collide.
    EXPECT_EQ (kvtest::fileIn (removed[0], "ViSettings/Older_1.kvi").loadFileAsString(), "older, moved");
    EXPECT_EQ (kvtest::fileIn (removed[0], "ViSettings/sub/Deep_1.kvi").loadFileAsString(), "deep");
    EXPECT_FALSE (kvtest::fileIn (removed[0], "ViSettings/Only_1.kvi").exists()) << "what was copied is not kept twice";
    EXPECT_EQ (kvtest::fileIn (removed[0], "PluginState/Newer_1.kvi").loadFileAsString(), "older, in place");
    EXPECT_EQ (kvtest::modeOf (kvtest::fileIn (removed[0], "PluginState/Newer_1.kvi")), inPlaceMode);

    const auto told = findings.takeNew();
    // Three files were put aside, Older_1, Deep_1 and the former Newer_1, yet the user gets a
    // single message naming the folder.
    ASSERT_EQ (told.size(), 1) << told.joinIntoString ("\n");
    EXPECT_TRUE (told[0].contains (removed[0].getFullPathName())) << told[0];
    EXPECT_TRUE (told[0].contains ("ViSettings")) << told[0];

    // Told once: the next start finds nothing to move.
    stop();
    start().endStartCleanUp();
    EXPECT_TRUE (findings.takeNew().isEmpty());
    EXPECT_EQ (kvtest::removedFolders (userFolder()).size(), 1);
}

TEST_F (AppSettingsTest, AStartDeletesOnlyOldFoldersOfRemovedItMadeWithTenNewerBesideThem)
{
    writeSettings (userFile(), {});
    const auto now = juce::Time::getCurrentTime();
    // Counts back from one moment taken beforehand, so the same number of days gives the same name
    // each time it is asked, also when the expected list is made below.
    const auto daysAgo = [&] (int days) { return StartRemovals::nameFor (now - juce::RelativeTime::days (days)); };
    // With the nine added below there are twelve folders. The third has a name like the first with
    // a suffix, which makes it one that the store did not name.
    juce::StringArray names { daysAgo (45), daysAgo (40), daysAgo (45) + " mine" };

    for (int days = 1; days <= 9; ++days)
        names.add (daysAgo (days));

    for (const auto& name : names)
        writeText (kvtest::fileIn (userFolder(), "Removed/" + name + "/kept.kvlib"), name);

    // The folder of 45 days has ten newer ones beside it, those of 40 and of 1 to 9 days, and
    // goes. The one of 40 days has nine newer ones and stays. The one with the suffix stays
    // whatever its age.
    start().endStartCleanUp();

    // Removes whole matching strings, so the name with the suffix remains expected. The sort after
    // it is needed because comparing the lists takes their order into account.
    names.removeString (daysAgo (45));
    names.sort (false);
    juce::StringArray left;

    for (const auto& folder : kvtest::removedFolders (userFolder()))
        left.add (folder.getFileName());

    EXPECT_EQ (left, names);
}

TEST_F (AppSettingsTest, PatchesThatCannotBeKeptAsideAreToldWithWhereAndWhyAndLeaveNoFolder)
{
    struct Case
    {
        const char* name;
        // Prepares what stands in the way; it may be left empty, as in the second case.
        std::function<void()> lay;
        juce::int64 fileSizeLimit;      // the file cannot be written whole once its folder is made
        // A part of the system's error text, which has to reach the user inside the message.
        const char* reason;
    };

    const auto removed = kvtest::fileIn (userFolder(), StartRemovals::kFolderName);
    const Case cases[] {
        { "a file named as the folder", [&] { writeText (removed, "mine"); }, -1, "File exists" },
        { "the file cut short in a folder made for it", {}, 16, "File too large" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The round before leaves its store running, and its folder must not be deleted under it.
        stop();
        userFolder().deleteRecursively();
        writeSettings (userFile(), {});

        if (c.lay != nullptr)
            c.lay();

        // What stands at the folder's place before the attempt: a plain file in the first case,
        // nothing in the second. Comparing with it later shows both that the file was left alone
        // and that no empty folder remains.
        const auto removedBefore = kvtest::removedEntry (userFolder());
        KvFindings findings ({});
        auto& settings = start();
        // The caller's own description of what is lost, which the message has to repeat.
        const auto told = juce::String ("the library \"Lib\", whose file was taken out of the settings folder (2 patches)");
        juce::Result kept = juce::Result::ok();

        // No write of the settings' own meets the limit.
        user().waitForWrites();

        {
            // Optional, so that the first case runs without a limit. The block ends the limit
            // before the clean-up and the checks.
            std::optional<kvtest::ScopedFileSizeLimit> limit;

            if (c.fileSizeLimit >= 0)
                limit.emplace (c.fileSizeLimit);

            kept = settings.keepRemovedFile ("Lib.kvlib", [] (juce::OutputStream& out)
            {
                // 600 characters against a limit of 16 bytes, so the write fails partway, after
                // the folder for it has been made.
                return out.writeString (juce::String::repeatedString ("patch ", 100));
            }, told);
        }

        settings.endStartCleanUp();

        EXPECT_TRUE (kept.failed());
        EXPECT_EQ (kvtest::removedEntry (userFolder()), removedBefore) << "no folder is left behind";

        const auto texts = findings.takeNew();
        const auto text = texts.joinIntoString ("\n");
        // Other messages may come beside this one, but the loss must be told once and not by both
        // the failed call and the clean-up.
        EXPECT_EQ (std::count_if (texts.begin(), texts.end(), [&told] (const juce::String& t) { return t.contains (told); }), 1) << text;
        EXPECT_TRUE (text.contains (userFile().getFullPathName())) << text;
        EXPECT_TRUE (text.contains (c.reason)) << text;
    }
}

TEST_F (AppSettingsTest, WithoutAFactoryFileNothingIsMerged)
{
    writeSettings (userFile(), { { "pluginList", "<KNOWNPLUGINS/>" }, { "footSwitch", "" } });
    writeText (userFolder().getChildFile ("ViSettings/Lead_1.kvi"), "state");

    // The merge test above drops "pluginList" and fills the empty "footSwitch". With no factory
    // file the same content stays untouched, and the old state folder is not moved either.
    start();

    const auto values = readSettings (userFile());
    EXPECT_TRUE (values.containsKey ("pluginList"));
    EXPECT_EQ (values["footSwitch"], "");
    EXPECT_TRUE (userFolder().getChildFile ("ViSettings/Lead_1.kvi").existsAsFile());
    EXPECT_FALSE (pluginState().exists());
}

TEST_F (AppSettingsTest, AnOldPluginStateFolderStaysWhenOneOfItsFilesCannotBeCopied)
{
    writeSettings (userFile(), {});
    // A factory file without keys is enough to make the start merge and move the old folders.
    writeSettings (factoryFile(), {});
    writeText (userFolder().getChildFile ("ViSettings/A_1.kvi"), "a");
    writeText (userFolder().getChildFile ("ViSettings/B_1.kvi"), "b");
    writeText (userFolder().getChildFile ("VgrSettings/C_5.kvv"), "c");

    // A non-empty folder in the way of B_1.kvi makes that one copy fail.
    writeText (pluginState().getChildFile ("B_1.kvi/blocker"), "x");

    start();

    // A_1 was copied and still stays in the old folder: the folder goes as a whole once all its
    // files are copied, or not at all.
    EXPECT_EQ (fileNamesIn (userFolder().getChildFile ("ViSettings")), juce::StringArray ({ "A_1.kvi", "B_1.kvi" }));
    EXPECT_EQ (userFolder().getChildFile ("ViSettings/B_1.kvi").loadFileAsString(), "b");
    EXPECT_EQ (pluginState().getChildFile ("A_1.kvi").loadFileAsString(), "a");

    // The other folder copied completely and went.
    EXPECT_FALSE (userFolder().getChildFile ("VgrSettings").exists());
    EXPECT_EQ (pluginState().getChildFile ("C_5.kvv").loadFileAsString(), "c");
}

TEST_F (AppSettingsTest, AnOlderStatePutBackAsItsNewerOneCannotBeWrittenLeavesNoFolderInRemoved)
{
    writeSettings (userFile(), {});
    writeSettings (factoryFile(), {});
    // 16384 bytes, twice the limit set below, while the three bytes of the older state fit in
    // easily.
    writeText (userFolder().getChildFile ("ViSettings/Big_1.kvi"), juce::String::repeatedString ("new ", 4096));
    writeText (pluginState().getChildFile ("Big_1.kvi"), "old");
    // Makes the state in place the older one, so that the start tries to replace it.
    ASSERT_TRUE (pluginState().getChildFile ("Big_1.kvi").setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));

    std::optional<kvtest::ScopedFileSizeLimit> limit;
    limit.emplace (8192);

    // The older one goes aside, the newer cannot be written whole, and the older comes back.
    auto& settings = start();
    // Lets the writes still queued finish while the limit holds, so that the result does not
    // depend on how fast the writing thread is. The limit then goes before the clean-up.
    user().waitForWrites();
    limit.reset();
    settings.endStartCleanUp();

    EXPECT_EQ (pluginState().getChildFile ("Big_1.kvi").loadFileAsString(), "old");
    // The newer state was not written whole, so its source must remain.
    EXPECT_TRUE (userFolder().getChildFile ("ViSettings/Big_1.kvi").existsAsFile());
    // "none" is the helper's answer when nothing stands at that place: the folder made for the
    // older state has to go once the state is back.
    EXPECT_EQ (kvtest::removedEntry (userFolder()), juce::String ("none"));
}

//==============================================================================
TEST_F (AppSettingsTest, MigratesPatchListsAndPluginStatesFromTheEarlierFolder)
{
    const char* const master = "<patchlist><patch name=\"Lead\"/></patchlist>";
    const char* const favorites = "<reflist><ref name=\"Lead\"/></reflist>";
    const char* const userLists = "<userlists><list name=\"Gig\"/></userlists>";

    // The second root holds "_64" in a parent folder: only the last three characters of the
    // settings folder's name mark the earlier release's folder.
    for (const auto* configRoot : { "config", "home_64/config" })
    {
        SCOPED_TRACE (configRoot);
        // Comes first in each round, because the paths of the user's file and state folder used
        // below follow the root.
        useUserConfigRoot (root_.getChildFile (configRoot));

        // The earlier folder is the settings folder's path without its last three characters. In
        // "home_64/config/KelvarinUtility_64" the first "_64" must survive; replacing each of them
        // would look in "home/config" and find nothing.
        const auto oldFolder = root_.getChildFile (configRoot).getChildFile ("KelvarinUtility");
        writeSettings (oldFolder.getChildFile ("Kelvarin Utility.settings"),
                       { { "masterPatchList", master }, { "favoriteList", favorites },
                         { "userLists", userLists }, { "footSwitch", "Old Pedal" } });
        writeText (oldFolder.getChildFile ("PluginState/Lead_1.kvi"), "lead");
        // Without a factory file there would be no "holdPedal" to take, and the check for its
        // absence would prove nothing.
        writeSettings (factoryFile(), { { "holdPedal", "66" } });

        start();
        stop();

        const auto values = readSettings (userFile());
        EXPECT_TRUE (sameXml (values["masterPatchList"], master));
        EXPECT_TRUE (sameXml (values["favoriteList"], favorites));
        EXPECT_TRUE (sameXml (values["userLists"], userLists));
        // The three lists and the plug-in states are taken over, but not the other settings of the
        // earlier release.
        EXPECT_FALSE (values.containsKey ("footSwitch"));
        EXPECT_FALSE (values.containsKey ("holdPedal")); // a new user file takes no factory keys
        EXPECT_EQ (pluginState().getChildFile ("Lead_1.kvi").loadFileAsString(), "lead");

        // The earlier folder is copied from and not moved: its settings and states stay where they
        // were.
        EXPECT_TRUE (oldFolder.getChildFile ("Kelvarin Utility.settings").existsAsFile());
        EXPECT_TRUE (oldFolder.getChildFile ("PluginState/Lead_1.kvi").existsAsFile());
    }
}

TEST_F (AppSettingsTest, AnEarlierFolderWithoutItsSettingsFileStartsNoMigration)
{
    const auto oldFolder = root_.getChildFile ("config/KelvarinUtility");
    // A state without a settings file beside it. The settings file alone marks the folder as one
    // to take over, so the state is not copied.
    writeText (oldFolder.getChildFile ("PluginState/Lead_1.kvi"), "lead");
    writeSettings (factoryFile(), {});

    start();

    EXPECT_FALSE (pluginState().exists());
    EXPECT_FALSE (readSettings (userFile()).containsKey ("masterPatchList"));
}

//==============================================================================
TEST_F (AppSettingsTest, FactoryPatchListFollowsTheTemplatesLines)
{
    // The list has two patches named "Lead", one of them with its tag in capitals, an element with
    // a matching name but another tag, and a patch without a name. Each tries a different rule of
    // the matching.
    writeSettings (factoryFile(), { { "factoryPatchList",
        "<patchlist><patch name=\"Pad\"/><PATCH name=\"Lead\" kind=\"first\"><sound slot=\"1\"/></PATCH>"
        "<patch name=\"Lead\" kind=\"second\"/><other name=\"Bass\"/><patch kind=\"nameless\"/></patchlist>" } });
    // The empty line names no patch, not even one without a name.
    writeText (factoryFolder().getChildFile ("PatchNames/templates"), "Lead\nMissing\n\nPad\nLead\nBass\n");

    start();

    const auto list = user().getXmlValue ("factoryPatchList");
    ASSERT_NE (list, nullptr);
    EXPECT_EQ (list->getTagName(), "patchlist");
    // Lead, Pad and Lead again. "Missing" and the empty line match nothing, and "Bass" names an
    // element that is no patch. The result follows the order of the lines and repeats a patch that
    // is named twice.
    ASSERT_EQ (list->getNumChildElements(), 3);

    const auto lead = juce::parseXML ("<PATCH name=\"Lead\" kind=\"first\"><sound slot=\"1\"/></PATCH>");
    // The first of the two patches named "Lead" is taken, with its attributes and children. The
    // tag matches whatever its case, and keeps its spelling.
    EXPECT_TRUE (list->getChildElement (0)->isEquivalentTo (lead.get(), false));
    EXPECT_EQ (list->getChildElement (1)->getStringAttribute ("name"), "Pad");
    EXPECT_TRUE (list->getChildElement (2)->isEquivalentTo (lead.get(), false));
}

TEST_F (AppSettingsTest, FactoryPatchListStaysWhenNoTemplateLineMatches)
{
    // The user's list differs from the factory's, so it can be seen which of them is there after
    // the start. With no matching line the stored list stays and is not replaced by an empty one.
    const char* const kept = "<patchlist><patch name=\"Keep\"/></patchlist>";
    writeSettings (userFile(), { { "factoryPatchList", kept } });
    writeSettings (factoryFile(), { { "factoryPatchList", "<patchlist><patch name=\"Lead\"/></patchlist>" } });
    writeText (factoryFolder().getChildFile ("PatchNames/templates"), "Nothing\n");

    start();

    EXPECT_TRUE (sameXml (user().getValue ("factoryPatchList"), kept));
}

//==============================================================================
TEST_F (AppSettingsTest, BoolPropertyIsTrueOnlyForExactlyTrue)
{
    auto& settings = start();

    struct Case { const char* text; bool expected; };

    for (const auto& c : { Case { "True", true }, Case { "true", false }, Case { "TRUE", false },
                           Case { "1", false }, Case { "True ", false }, Case { "False", false } })
    {
        user().setValue ("EnableComLog", juce::String (c.text));
        EXPECT_EQ (settings.getUserBoolProperty ("EnableComLog", false), c.expected) << c.text;
        // Asked with both fallbacks: a stored text other than "True" counts as false, and the
        // fallback of true does not step in for it.
        EXPECT_EQ (settings.getUserBoolProperty ("EnableComLog", true), c.expected) << c.text;
    }

    // The test sets no value for this key, and the answer is false although the fallback is true.
    EXPECT_FALSE (settings.getUserBoolProperty ("enableLogForFirmwareUpdates", true));
}

TEST_F (AppSettingsTest, AllUsersFileAnswersForMissingKeysAndIsNeverWritten)
{
    // Lies under the shared configuration root, in a folder and file named like the user's own.
    const auto allUsersFile = root_.getChildFile ("etc-xdg/KelvarinUtility_64/Kelvarin Utility.settings");
    writeSettings (allUsersFile, { { "holdPedal", "70" }, { "enableLogForFirmwareUpdates", "True" } });
    const auto before = allUsersFile.loadFileAsString();

    auto& settings = start();
    // The user's file has no such key, so the value comes from the all-users file. Once the user
    // sets it, the user's value hides that one.
    EXPECT_EQ (user().getValue ("holdPedal"), "70");
    EXPECT_TRUE (settings.getUserBoolProperty ("enableLogForFirmwareUpdates"));

    user().setValue ("holdPedal", "71");
    settings.appProperties->saveIfNeeded();
    // Stopping saves pending changes too, so the comparison covers both ways of writing.
    stop();

    EXPECT_EQ (allUsersFile.loadFileAsString(), before);
    EXPECT_EQ (readSettings (userFile())["holdPedal"], "71");
}

//==============================================================================
TEST_F (AppSettingsTest, AChangeIsSavedByTheMessageLoopOrAtOnceWhenAsked)
{
    auto& settings = start();

    user().setValue ("footSwitch", "Pedal In");
    // readSettings() waits for writes already handed to the writing thread, so the missing key
    // means that no save was asked for yet, not that one is still under way.
    EXPECT_FALSE (readSettings (userFile()).containsKey ("footSwitch"));
    // Runs the message loop until the condition holds; the number is the longest wait and not a
    // fixed delay.
    EXPECT_TRUE (kvtest::runUntil ([this] { return readSettings (userFile())["footSwitch"] == "Pedal In"; }, 15000));

    user().setValue ("hardwareSynth", "Synth Out");
    // The message loop does not run between this call and the check, so the save has to come from
    // the call itself.
    settings.appProperties->saveIfNeeded();
    EXPECT_EQ (readSettings (userFile())["hardwareSynth"], "Synth Out");
}

TEST_F (AppSettingsTest, CheckedForUpdateStoresTheTimeAsLowercaseHexAtOnce)
{
    // Fixes the time, so that the text expected below is known: the same digits in lowercase,
    // without a prefix. Nothing in this test asks for a save, so storing the time has to write it
    // as well.
    kvtest::ManualClock clock (0x18BCFCE5A0F);
    auto& settings = start();

    settings.checkedForUpdate();

    EXPECT_EQ (readSettings (userFile())["lastCheckForUpdateTime"], "18bcfce5a0f");
}

TEST_F (AppSettingsTest, PendingChangesAreWrittenWhenReleased)
{
    start();
    // A number is stored as its decimal text. The message loop does not run before stop(), which
    // leaves the write to the release of the store.
    user().setValue ("nextChain", 67);
    stop();

    EXPECT_EQ (readSettings (userFile())["nextChain"], "67");
}

//==============================================================================
TEST_F (AppSettingsTest, ADamagedSettingsFileIsKeptAside)
{
    // The content is a std::string because it is raw bytes: one case is not valid UTF-8 and one
    // has no bytes at all.
    struct Case { std::string content; bool damaged; };

    const Case cases[] = {
        { "not a settings file <<<", true },
        { "<OTHER><VALUE name=\"footSwitch\" val=\"Pedal\"/></OTHER>", true },   // wrong root
        { "<PROPERTIES><VALUE name=\"footSwitch\" val=", true },                 // cut short
        { "<PROPERTIES>\xff", true },                                            // no UTF-8
        { "<!DOCTYPE PROPERTIES [<!ENTITY e \"x\">]><PROPERTIES/>", true },      // entities refused
        { "", true },                                                             // no bytes: no first start
        // Well-formed, though they hung or crashed the framework's reader.
        { "<PROPERTIES><?x?>a</PROPERTIES>", false },
        { "<PROPERTIES><VALUE name=\"k\"><a>t<b><c/></b></a></VALUE></PROPERTIES>", false },
    };

    // The factory file is there too, so the merge would write the user file straight away.
    writeSettings (factoryFile(), { { "holdPedal", "66" } });

    // The folder is not cleared between the cases, so the copies add up: six after the damaged
    // ones, and still six after the two well-formed ones. An older copy must not be overwritten by
    // the next.
    int keptSoFar = 0;
    KvFindings findings ({});

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.content);
        // The stream below does not make missing folders, and before the first case there is none.
        ASSERT_TRUE (userFolder().createDirectory());

        {
            juce::FileOutputStream out (userFile());
            // The stream opens an existing file at its end. Without going back and cutting it, the
            // new content would follow the file that the case before left.
            ASSERT_TRUE (out.openedOk() && out.setPosition (0) && out.truncate().wasOk());
            ASSERT_TRUE (out.write (c.content.data(), c.content.size()));
        }

        {
            // One of these made the framework's reader loop for ever.
            const kvtest::Watchdog watchdog (std::chrono::seconds (20), "starting with a damaged settings file");
            start();
            stop();
        }

        // The star covers what is put into the name when a copy already exists; the first one is
        // the file's name followed by ".damaged".
        const auto kept = userFolder().findChildFiles (juce::File::findFiles, false, "Kelvarin Utility.settings*damaged");
        keptSoFar += c.damaged ? 1 : 0;
        ASSERT_EQ (kept.size(), keptSoFar);

        // The user is told what happened and where the file went.
        const auto told = findings.takeNew();
        ASSERT_EQ (told.size(), c.damaged ? 1 : 0);
        if (c.damaged)
        {
            // The reason is put together from several parts; this makes sure that no doubled
            // closing bracket ends up in the text shown to the user.
            EXPECT_FALSE (told[0].contains ("))")) << told[0];
            EXPECT_TRUE (told[0].startsWith ("The settings file could not be read: ")
                         && std::any_of (kept.begin(), kept.end(), [&] (const juce::File& f)
                                         { return told[0].contains ("It was kept as " + f.getFullPathName() + ", and the program started with fresh settings."); }))
                << told[0];
        }

        if (c.damaged)
        {
            // Compared by hand: an empty block holds no data to compare.
            EXPECT_TRUE (std::any_of (kept.begin(), kept.end(),
                                      [&] (const juce::File& f)
                                      {
                                          juce::MemoryBlock bytes;
                                          // The copy must hold the bytes exactly as they were,
                                          // including those that are no text. Any of the copies
                                          // may be the one of this case, since their names do not
                                          // tell.
                                          return f.loadFileAsData (bytes) && bytes.getSize() == c.content.size()
                                              && std::equal (c.content.begin(), c.content.end(), static_cast<const char*> (bytes.getData()));
                                      }));
        }

        // A damaged file leaves a fresh start behind, which takes no factory keys (a user file
        // that exists, even an empty one, is merged).
        const auto values = readSettings (userFile());
        EXPECT_EQ (values["KelvarinVersion"], KV_APPLICATION_VERSION);
        // Shows which way the start went: after damage it is a first start, which adds no factory
        // keys, while the well-formed files are merged and get the 66.
        EXPECT_EQ (values["holdPedal"], c.damaged ? "" : "66");
    }

    // The value with mixed content was written and reads back unchanged.
    EXPECT_EQ (readSettings (userFile())["k"], "<a>t<b><c/></b></a>");
}

TEST_F (AppSettingsTest, ASettingsFileThatCannotBeReadStaysAsItIsAndIsReadAtTheFirstStartThatCan)
{
    writeSettings (factoryFile(), { { "holdPedal", "66" } });
    writeSettings (userFile(), { { "footSwitch", "Pedal" }, { "masterPatchList", "<patchlist><PATCH name=\"Lead\"/></patchlist>" } });
    writeText (pluginState().getChildFile ("Gone_1.kvi"), "state");
    // Taken while the file still has its usual mode, which is why the mode is put back before the
    // comparison below.
    const auto before = kvtest::folderState (root_);
    KvFindings findings ({});

    {
        const kvtest::PermissionsApply permissions;

        // A privileged process reads the file all the same, and then there is no failure to test.
        if (! permissions.applies())
            GTEST_SKIP() << "this process reads a file of mode 000 whatever its permissions";

        ASSERT_EQ (::chmod (userFile().getFullPathName().toRawUTF8(), 0), 0);

        // Fresh settings, which the store may change but never saves over the file.
        auto& settings = start();
        // The stored value is not known, so the key reads as missing. The calls after this one
        // each try a way of writing, and the folder comparison shows that none reached the disk.
        EXPECT_EQ (user().getValue ("footSwitch"), "");
        user().setValue ("footSwitch", "Changed");
        settings.appProperties->saveIfNeeded();
        settings.checkedForUpdate();
        // An empty file object instead of a path, so the caller has nothing to write a state to.
        EXPECT_EQ (AppSettings::getPluginStateFile ("New_1.kvi"), juce::File());
        // Closing succeeds although the changes were not saved: holding them back is intended here
        // and no error.
        EXPECT_TRUE (settings.closeFiles().wasOk());
        stop();
    }

    // Told once, with the system's reason, and left where it was.
    const auto told = findings.takeNew();
    ASSERT_EQ (told.size(), 1) << told.joinIntoString ("\n");
    EXPECT_TRUE (told[0].startsWith ("The settings file could not be read: " + userFile().getFullPathName()));
    EXPECT_TRUE (told[0].contains (std::strerror (EACCES)) && told[0].contains ("left as it is")) << told[0];
    EXPECT_EQ (kvtest::modeOf (userFile()), 0u);

    ASSERT_EQ (::chmod (userFile().getFullPathName().toRawUTF8(), 0644), 0);
    EXPECT_EQ (kvtest::folderState (root_), before);

    // Readable again: the next start takes it, and has nothing to tell.
    start();
    // The value from before the failed start, and not the "Changed" that was set while the file
    // could not be read.
    EXPECT_EQ (user().getValue ("footSwitch"), "Pedal");
    stop();
    EXPECT_EQ (findings.takeNew().joinIntoString ("\n"), "");
}

TEST_F (AppSettingsTest, ASettingsFileReachedThroughALinkToNothingReadableCannotBeRead)
{
    // The settings kept elsewhere through a link: told with the system's reason, saved over by
    // nothing, and no copy of the fresh settings made. The folder closed to this user comes last:
    // it needs the permissions to apply.
    struct Case { const char* name; bool closedFolder; int error; };

    // Both links are in place but cannot be followed, each for another reason, and the message has
    // to carry the matching system error.
    const Case cases[] {
        { "a link whose file is gone", false, ENOENT },
        { "a link into a folder this user may not enter", true, EACCES },
    };

    writeSettings (factoryFile(), { { "holdPedal", "66" } });
    const auto elsewhere = root_.getChildFile ("elsewhere");
    const auto linked = elsewhere.getChildFile ("kelvarin.settings");
    const auto backup = userFolder().getChildFile ("KelvarinStompelBackup.settings");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        userFolder().deleteRecursively();
        elsewhere.deleteRecursively();
        ASSERT_TRUE (elsewhere.createDirectory());

        // The first case leaves the target out, so the link leads nowhere.
        if (c.closedFolder)
            writeSettings (linked, { { "footSwitch", "Pedal" } });

        writeText (pluginState().getChildFile ("Gone_1.kvi"), "state");
        // The state file written just above has also made the settings folder, which the link
        // needs.
        ASSERT_EQ (::symlink (linked.getFullPathName().toRawUTF8(), userFile().getFullPathName().toRawUTF8()), 0);
        const auto before = kvtest::folderState (root_);
        KvFindings findings ({});

        {
            const kvtest::PermissionsApply permissions;

            if (c.closedFolder)
            {
                if (! permissions.applies())
                    GTEST_SKIP() << "this process enters a folder of mode 000 whatever its permissions";

                ASSERT_EQ (::chmod (elsewhere.getFullPathName().toRawUTF8(), 0), 0);
            }

            auto& settings = start();
            // The store has turned to reading by itself; nothing in the test asked for it.
            EXPECT_TRUE (settings.isOnlyReading());
            EXPECT_TRUE (settings.getStartVerdict().has (StartVerdict::Doubt::settingsFileUnreadable));
            EXPECT_EQ (user().getValue ("footSwitch"), "");

            user().setValue ("footSwitch", "Changed");
            settings.appProperties->saveIfNeeded();
            // A backup made now would hold the fresh settings and could replace a good one. The
            // folder comparison below shows that no file was made.
            user().saveCopyTo (backup);
            EXPECT_EQ (AppSettings::getPluginStateFile ("New_1.kvi"), juce::File());
            EXPECT_TRUE (settings.closeFiles().wasOk());
            stop();
        }

        const auto told = findings.takeNew();
        EXPECT_EQ (told.size(), 1) << told.joinIntoString ("\n");
        EXPECT_TRUE (told[0].startsWith ("The settings file could not be read: " + userFile().getFullPathName()));
        EXPECT_TRUE (told[0].contains (std::strerror (c.error)) && told[0].contains ("left as it is")) << told[0];

        // Opens the folder again, so that its content and mode can be compared and the next round
        // can delete it.
        ASSERT_EQ (::chmod (elsewhere.getFullPathName().toRawUTF8(), 0755), 0);
        EXPECT_EQ (kvtest::folderState (root_), before);
    }
}

TEST_F (AppSettingsTest, AFirstStartCutShortBeforeItsSaveLeavesNoDamagedSettings)
{
    writeSettings (factoryFile(), { { "holdPedal", "66" } });
    KvFindings findings ({});

    {
        // Ended where the start's save would replace the file, as a kill there would.
        const AppSettings::StartUpHold hold;
        start();
        // Set up after the start and before the stop, so the save that stop() makes is the one cut
        // short.
        const KvSafeFileWriter::ScopedStopBeforeReplace killed;
        stop();
    }

    // What the interrupted start told is not judged here. Taking it empties the collector, so the
    // check at the end sees the second start alone.
    findings.takeNew();

    // The next start begins again as a first one, and has nothing to tell nor to hold back.
    auto& settings = start();
    EXPECT_TRUE (settings.getStartVerdict().isClean()) << settings.getStartVerdict().describe().joinIntoString ("; ");
    stop();

    EXPECT_EQ (findings.takeNew().joinIntoString ("\n"), "");
    // A half-written first save must not be taken for a damaged settings file, so no copy may have
    // been kept.
    EXPECT_FALSE (KvDamagedCopy::anyKept (userFolder(), userFile().getFileName()));
    EXPECT_EQ (readSettings (userFile())["KelvarinVersion"], KV_APPLICATION_VERSION);
}

TEST_F (AppSettingsTest, ASettingsFileOfNoBytesIsDamageUnlessItLiesAloneAsAFirstStartLeftIt)
{
    // An earlier first start made the file empty before it saved; beside anything else, an empty
    // file may be settings a disk lost, whose lists named what lies there.
    struct Case { const char* name; std::function<void()> lay; bool damaged; };

    // Empty folders at any depth do not count as company, while a file does, and so does a link,
    // even one whose target does not exist.
    const Case cases[] {
        { "alone in its folder", [] {}, false },
        { "beside folders with no file", [] { ASSERT_TRUE (pluginState().getChildFile ("sub").createDirectory()); }, false },
        { "beside a plug-in state file", [] { writeText (pluginState().getChildFile ("Lead_1.kvi"), "state"); }, true },
        { "beside a list's text kept aside", [] { writeText (userFolder().getChildFile ("masterPatchList.damaged"), "<patchlist"); }, true },
        { "beside a link", [] { ASSERT_EQ (::symlink ("gone", userFolder().getChildFile ("link").getFullPathName().toRawUTF8()), 0); }, true },
    };

    writeSettings (factoryFile(), { { "holdPedal", "66" } });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        userFolder().deleteRecursively();
        // Makes a file of no bytes together with its folder, so the cases can put their neighbours
        // beside it.
        ASSERT_TRUE (userFile().create().wasOk());
        c.lay();
        KvFindings findings ({});

        auto& settings = start();
        // The two doubts go together: the file was set aside, and a copy of it was kept. An empty
        // file lying alone raises neither.
        EXPECT_EQ (settings.getStartVerdict().has (StartVerdict::Doubt::settingsFileSetAside), c.damaged);
        EXPECT_EQ (settings.getStartVerdict().has (StartVerdict::Doubt::settingsCopyKept), c.damaged);
        stop();

        const auto told = findings.takeNew().joinIntoString ("\n");
        EXPECT_EQ (told.contains ("The settings file could not be read: " + userFile().getFullPathName() + " is empty"), c.damaged) << told;
        EXPECT_EQ (KvDamagedCopy::anyKept (userFolder(), userFile().getFileName()), c.damaged);
        // In each case the start ends with a complete settings file, whether it kept a copy or
        // not.
        EXPECT_EQ (readSettings (userFile())["KelvarinVersion"], KV_APPLICATION_VERSION);
    }
}

TEST_F (AppSettingsTest, EveryFileMadeFromOrBesideTheSettingsFileTakesItsPermissions)
{
    // What the umask leaves is not what a private settings file's copies and neighbours get.
    const kvtest::ScopedUmask mask (022);
    const auto dotfiles = root_.getChildFile ("dotfiles");
    const auto backup = userFolder().getChildFile ("KelvarinStompelBackup.settings");
    // Lies beside the settings folder, so deleting that one does not remove it; it is cleared
    // separately below.
    const auto earlierFolder = userFolder().getSiblingFile ("KelvarinUtility");

    // With it, the start moves the plug-in states of an earlier layout into place, or takes over
    // an earlier release's folder.
    writeSettings (factoryFile(), { { "holdPedal", "66" } });

    // Neither mode is the 0644 that the mask leaves, and there are two of them, so a mode fixed in
    // the code could not pass both rounds.
    for (const mode_t mode : { mode_t (0600), mode_t (0640) })
    {
        for (const bool linked : { false, true })
        {
            char octal[8];
            std::snprintf (octal, sizeof (octal), "%o", static_cast<unsigned> (mode));
            SCOPED_TRACE (juce::String (linked ? "a link to a file of mode " : "a file of mode ") + juce::String (octal));

            // A settings file (by default the user's), in place or in a dotfiles folder, laid by
            // `write`.
            const auto lay = [&] (const std::function<void (const juce::File&)>& write, const juce::File& inPlace = userFile())
            {
                userFolder().deleteRecursively();
                earlierFolder.deleteRecursively();
                dotfiles.deleteRecursively();
                const auto file = linked ? dotfiles.getChildFile ("kelvarin.settings") : inPlace;
                // The mode is set after this, as writing may make a new file. For a link it is the
                // file at its end that gets the mode and that the others must follow.
                write (file);
                ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), mode), 0);

                if (linked)
                {
                    // With a link the content went to the dotfiles folder, so the folder for the
                    // link itself does not exist yet.
                    ASSERT_TRUE (inPlace.getParentDirectory().createDirectory());
                    ASSERT_EQ (::symlink (file.getFullPathName().toRawUTF8(), inPlace.getFullPathName().toRawUTF8()), 0);
                }
            };

            // Settings read whole: the copies made from them and the files beside them.
            lay ([] (const juce::File& file) { writeSettings (file, { { "damagedList", "<notAList/>" } }); });
            // Has to follow the laying of the settings file, which clears the folder. The start
            // moves this state into the new state folder.
            writeText (userFolder().getChildFile ("ViSettings").getChildFile ("Old_1.kvi"), "state");
            auto& settings = start();
            // The stored value parses but has another root than the one asked for. The answer is
            // null, and the text is kept aside in a file that is checked below.
            EXPECT_EQ (settings.readStoredXml ("damagedList", "patchlist"), nullptr);
            user().saveCopyTo (backup);
            // Asking for the path already makes the file, so its mode can be checked without a
            // state being written.
            const auto emptyState = AppSettings::getPluginStateFile ("New_1.kvi");
            EXPECT_TRUE (AppSettings::writePluginStateFile ("Written_1.kvi", juce::MemoryBlock ("state", 5)).wasOk());
            EXPECT_TRUE (settings.addToOrRemoveFromBlacklist (true, "/plugins/Loading.so"));
            stop();

            for (const auto& made : { userFolder().getChildFile ("damagedList.damaged"), backup, emptyState, pluginState().getChildFile ("Old_1.kvi"),
                                      pluginState().getChildFile ("Written_1.kvi"), userFolder().getChildFile (AppSettings::kLoadingPluginsFileName) })
                EXPECT_EQ (kvtest::modeOf (made), mode) << made.getFullPathName();

            // Settings found damaged: the copy kept aside, the fresh settings in their place and
            // what is made beside those.
            lay ([] (const juce::File& file) { writeText (file, "<PROPERTIES><VALUE name=\"footSwitch\" val="); });
            start();
            // Asked for while the fresh settings are in use, so its mode shows whether they carry
            // on the permissions of the damaged file.
            const auto state = AppSettings::getPluginStateFile ("New_1.kvi");
            user().setValue ("footSwitch", "Pedal");
            stop();

            EXPECT_EQ (readSettings (userFile())["footSwitch"], "Pedal");

            for (const auto& made : { userFolder().getChildFile ("Kelvarin Utility.settings.damaged"), userFile(), state })
                EXPECT_EQ (kvtest::modeOf (made), mode) << made.getFullPathName();

            // An earlier release's folder that a first start takes over, its state as private as
            // its settings file: the new settings file, which holds its patches and lists, and the
            // copy of the state.
            lay ([] (const juce::File& file) { writeSettings (file, { { "masterPatchList", "<patchlist><patch name=\"Lead\"/></patchlist>" } }); },
                 earlierFolder.getChildFile ("Kelvarin Utility.settings"));
            const auto earlierState = earlierFolder.getChildFile ("PluginState/Lead_1.kvi");
            writeText (earlierState, "lead");
            // The state gets the mode by hand, since under the mask it would be 0644. Settings
            // file and state are then equally private before they are taken over.
            ASSERT_EQ (::chmod (earlierState.getFullPathName().toRawUTF8(), mode), 0);
            start();
            stop();

            EXPECT_TRUE (readSettings (userFile()).containsKey ("masterPatchList"));

            for (const auto& made : { userFile(), pluginState().getChildFile ("Lead_1.kvi") })
                EXPECT_EQ (kvtest::modeOf (made), mode) << made.getFullPathName();
        }
    }
}

TEST_F (AppSettingsTest, FreshSettingsThatReplaceADamagedFileKeepItsPermissions)
{
    // A private settings file found damaged: the fresh one in its place is private too, with or
    // without a factory file, which makes the start a first one.
    const kvtest::ScopedUmask mask (022);

    // The round without a factory file comes first, because the file laid in the second round is
    // not removed again.
    for (const bool withFactoryFile : { false, true })
    {
        SCOPED_TRACE (withFactoryFile ? "with a factory file" : "without a factory file");

        if (withFactoryFile)
            writeSettings (factoryFile(), { { "holdPedal", "66" } });

        writeText (userFile(), "not a settings file <<<");
        ASSERT_EQ (::chmod (userFile().getFullPathName().toRawUTF8(), 0600), 0);
        start();
        user().setValue ("footSwitch", "Pedal");
        stop();

        EXPECT_EQ (readSettings (userFile())["footSwitch"], "Pedal");
        EXPECT_EQ (kvtest::modeOf (userFile()), 0600u);

        // Covers the copies of both rounds by the second time, since the folder is not cleared in
        // between.
        for (const auto& kept : userFolder().findChildFiles (juce::File::findFiles, false, "Kelvarin Utility.settings*damaged"))
            EXPECT_EQ (kvtest::modeOf (kept), 0600u) << kept.getFullPathName();
    }
}

TEST_F (AppSettingsTest, ASettingsFileThatIsALinkStaysOneAndTheFileItNamesTakesTheSaves)
{
    // The settings kept in a dotfiles folder, damaged at first, and the backup's link made before
    // the backup: the damaged bytes are kept aside and fresh settings written through the link.
    const auto dotfiles = root_.getChildFile ("dotfiles");
    const auto settingsKept = dotfiles.getChildFile ("kelvarin.settings");
    const auto backupKept = dotfiles.getChildFile ("backup.settings");
    const auto backup = userFolder().getChildFile ("KelvarinStompelBackup.settings");
    const juce::String damaged ("<PROPERTIES><VALUE name=\"footSwitch\" val=");
    // Relative on purpose: from the settings folder it goes up two levels to the root and into the
    // dotfiles folder. Comparing it later shows that the link itself was not rewritten with a full
    // path.
    const juce::String settingsLink ("../../dotfiles/kelvarin.settings");

    writeText (settingsKept, damaged);
    ASSERT_TRUE (userFolder().createDirectory());
    ASSERT_EQ (::symlink (settingsLink.toRawUTF8(), userFile().getFullPathName().toRawUTF8()), 0);
    // This link has a full path and a target that does not exist yet; the first backup has to
    // create the file there.
    ASSERT_EQ (::symlink (backupKept.getFullPathName().toRawUTF8(), backup.getFullPathName().toRawUTF8()), 0);

    // Left beside the files the links name by writes that a crash cut short.
    writeText (dotfiles.getChildFile ("kelvarin_temp5e.settings"), "<PROPERTIES/>");
    writeText (dotfiles.getChildFile ("backup_temp6f.settings"), "<PROPERTIES/>");

    KvFindings findings ({});
    start();

    const auto copy = userFolder().getChildFile ("Kelvarin Utility.settings.damaged");
    const auto told = findings.takeNew();
    ASSERT_EQ (told.size(), 1);
    EXPECT_TRUE (told[0].contains ("It was kept as " + copy.getFullPathName() + ",")) << told[0];
    // The copy is a file of its own. A second link would show the fresh settings as soon as they
    // were written through the first.
    EXPECT_FALSE (copy.isSymbolicLink());
    EXPECT_EQ (copy.loadFileAsString(), damaged);

    // One leftover beside each link's target. The backup is passed in because the store otherwise
    // looks for the leftovers of its own file.
    EXPECT_EQ (user().removeLeftoverWrites ({ backup }), 2);
    user().setValue ("holdPedal", "67");
    // The copy must hold the value set just before, although the settings file itself may not have
    // been saved yet.
    user().saveCopyTo (backup);
    user().waitForWrites();
    stop();

    EXPECT_EQ (userFile().getNativeLinkedTarget(), settingsLink);
    EXPECT_EQ (backup.getNativeLinkedTarget(), backupKept.getFullPathName());
    EXPECT_EQ (readSettings (settingsKept)["holdPedal"], "67");
    EXPECT_EQ (readSettings (backupKept)["holdPedal"], "67");
    // Neither the old leftovers nor temporary files of the new writes remain beside the targets.
    EXPECT_EQ (fileNamesIn (dotfiles), juce::StringArray ({ "backup.settings", "kelvarin.settings" }));
}

//==============================================================================
TEST_F (AppSettingsTest, AStoreThatOnlyReadsLeavesTheSettingsFoldersAsTheyWere)
{
    // Folders that a store that may write changes as it starts, and the value each lets it read.
    struct Case { const char* name; std::function<void()> lay; const char* footSwitch; };

    // Each of these would make a store that may write merge, move, set aside or delete something.
    // In the first case the factory's value is not taken over either, so "footSwitch" reads as
    // empty.
    const Case cases[] {
        { "a first start's factory file", [] { writeSettings (factoryFile(), { { "footSwitch", "Factory Pedal" } }); }, "" },
        { "an earlier release's plug-in states and keys", []
          {
              writeSettings (factoryFile(), { { "holdPedal", "66" } });
              writeSettings (userFile(), { { "footSwitch", "Pedal" }, { "KelvarinVersion", "1.1.1" }, { "pluginList", "old" } });
              writeText (userFolder().getChildFile ("ViSettings").getChildFile ("Lead_1.kvi"), "state");
          }, "Pedal" },
        { "a damaged settings file", [] { writeText (userFile(), "not a settings file <<<"); }, "" },
        { "a damaged stored list", [] { writeSettings (userFile(), { { "footSwitch", "Pedal" }, { "pluginList64", "<notAList/>" } }); }, "Pedal" },
        { "the other process's plug-in loads", []
          {
              writeSettings (userFile(), { { "footSwitch", "Pedal" } });
              writeText (userFolder().getChildFile (AppSettings::kLoadingPluginsFileName), "/plugins/Unknown.so\n");
          }, "Pedal" },
        { "a state file of no patch", []
          {
              writeSettings (userFile(), { { "footSwitch", "Pedal" }, { "masterPatchList", "<patchlist/>" } });
              writeText (pluginState().getChildFile ("Gone_1.kvi"), "state");
          }, "Pedal" },
    };

    // Collects over all the cases, since the message about the damaged file is looked for once
    // they are done.
    KvFindings findings ({});

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        userFolder().deleteRecursively();
        // Some cases lay no factory file and must not find the one from the round before.
        factoryFolder().deleteRecursively();
        c.lay();
        const auto before = kvtest::folderState (root_);

        {
            // Must exist before the start and last until after the stop, so that no save at either
            // end falls outside it.
            const AppSettings::OnlyReading anotherProcessHoldsTheLock;
            auto& settings = start();
            EXPECT_TRUE (settings.isOnlyReading());
            EXPECT_EQ (user().getValue ("footSwitch"), c.footSwitch);

            user().setValue ("footSwitch", "Changed");
            settings.appProperties->saveIfNeeded();
            settings.checkedForUpdate();
            // Reports success although nothing is written, so callers need no separate path for a
            // store that only reads.
            EXPECT_TRUE (settings.addToOrRemoveFromBlacklist (true, "/plugins/Loading.so"));
            EXPECT_EQ (AppSettings::getPluginStateFile ("New_1.kvi"), juce::File());
            EXPECT_TRUE (settings.closeFiles().wasOk());
            stop();
        }

        EXPECT_EQ (kvtest::folderState (root_), before);
    }

    // The damage is still told, but with the file left in place instead of kept aside under
    // another name.
    const auto told = findings.takeNew();
    EXPECT_TRUE (std::any_of (told.begin(), told.end(), [] (const juce::String& t) { return t.startsWith ("The settings file could not be read: ")
                                                                                         && t.contains ("was left as it is"); }))
        << told.joinIntoString ("\n");

    // Once no process only reads, a new store writes again.
    EXPECT_FALSE (start().isOnlyReading());
}
