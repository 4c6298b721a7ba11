#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <unistd.h>

#include "PatchLibraryRig.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsWriter.h"
#include "settings/StartRemovals.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/PopulatedPatch.h"
#include "support/SlowDisk.h"
#include "support/TemporarySettings.h"
#include "support/Watchdog.h"

namespace
{
    const juce::String kNoProgress (": its write made no progress for 20 s (the disk or the network it is on does not answer)");

    /** From now on every write of a file stops before its replace step, as one in a call to a disk
        that never answers, while time goes on a hundred times as fast. At its end the writes
        stopped wake, and replace nothing, as they were given up. */
    struct DeadDisk
    {
        ~DeadDisk()
        {
            pause.release();
            EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
        }

        kvtest::FastClock clock { 100 };
        KvSafeFileWriter::ScopedPauseBeforeReplace pause;
    };

    /** A settings folder on a network home whose server went away: from now on every sync of a
        file there, and every change of the folder (a file or folder made, a rename, a deletion),
        waits until this object's end, while time goes on a hundred times as fast. At its end the
        disk answers and the calls held go on; those of writes given up replace nothing. */
    struct DeadFolder
    {
        explicit DeadFolder (const juce::File& folder) : disk (folder, INT_MAX, 0)   { disk.holdChanges(); }

        ~DeadFolder()
        {
            disk.answer();
            EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
        }

        kvtest::FastClock clock { 100 };
        kvtest::SlowDisk disk;
    };

    /** What the settings store, the patch library and the importer of one case stand on. */
    struct Folders
    {
        Folders()
        {
            settings.start();
            library.emplace();
            outside.createDirectory();
        }

        /** Until the writes the start handed over are on the disk. */
        static void settle()            { user().waitForWrites(); }

        ~Folders()
        {
            library.reset();
        }

        static KvSettingsFile& user()   { return *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings(); }

        kvtest::TemporarySettings settings;
        std::optional<kvtest::PatchLibraryRig> library;
        juce::File outside { settings.root().getChildFile ("outside") };
        PatchImporter importer { nullptr };
    };
}

//==============================================================================
TEST (SettingsFolderWritesTest, AChangeOfAnyKindOnADiskThatDoesNotAnswerIsGivenUpWithTheSettingsAndItsCallerGoesOn)
{
    // Each change the program makes in the settings folder on the message thread as it runs, the
    // first to meet the dead disk: what comes before it, the change, the file it names as it
    // fails, and whether that file is there afterwards (as it was before the change).
    struct Case
    {
        const char* name;
        std::function<void (Folders&)> before;
        std::function<void (Folders&)> change;
        juce::String file;
        juce::String notDone;
        bool stays = false;
    };

    const juce::String damagedList ("<RefListArray><refpatchlist listname=\"Mine\">");
    const juce::MemoryBlock state ("plug-in state", 13);

    const auto writeLead = [] (Folders&) { ASSERT_TRUE (AppSettings::getPluginStateFile ("Lead_1.kvi").replaceWithText ("state")); };

    const Case cases[] {
        { "a damaged list's text kept aside as the start reads it",
          [&] (Folders&) { Folders::user().setValue ("userLists", damagedList); },
          [] (Folders& f) { EXPECT_EQ (f.library->library->readStoredList ("userLists", "RefListArray"), nullptr); },
          "userLists.damaged", "could not save" },
        { "the plug-ins being loaded, before a load",
          {},
          [] (Folders&) { EXPECT_FALSE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Loading.so")); },
          AppSettings::kLoadingPluginsFileName, "could not save" },
        { "the plug-ins being loaded, emptied as the last load ends",
          [] (Folders&) { EXPECT_TRUE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Loading.so")); },
          [] (Folders&) { EXPECT_FALSE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (false, "/plugins/Loading.so")); },
          AppSettings::kLoadingPluginsFileName, "could not delete", true },
        { "a plug-in state, its folder and file made as its patch is written",
          {},
          [&] (Folders&)
          {
              Patch patch;
              patch.setName ("Lead");
              const auto pad = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 5);
              patch.setPlugin (eSound1, &pad);
              patch.sound1.setViState (&state);
              patch.createXml (true, false);
              EXPECT_EQ (patch.sound1.getViState(), state) << "kept in memory";
          },
          "PluginState/Lead_1.kvi", "could not save" },
        { "a plug-in state asked for by a name not known yet",
          {},
          [] (Folders& f) { EXPECT_EQ (AppSettings::getPluginStateFile ("New_1.kvi"), f.settings.userStateFolder().getChildFile ("New_1.kvi")); },
          "PluginState/New_1.kvi", "could not save" },
        { "a plug-in state deleted with its patch",
          writeLead,
          [] (Folders&) { AppSettings::deletePluginStateFile ("Lead_1.kvi"); },
          "PluginState/Lead_1.kvi", "could not delete", true },
        { "a library file kept as it is installed from elsewhere",
          [] (Folders& f)
          {
              juce::XmlElement list ("patchlist");
              list.createNewChildElement ("patch")->setAttribute ("name", "Imported");
              ASSERT_TRUE (PatchLibraryFile::write (f.outside.getChildFile ("Session.kvlib"), list).wasOk());
          },
          [] (Folders& f)
          {
              const auto file = f.outside.getChildFile ("Session.kvlib");
              f.importer.doImport (eInstallLibrarySilently, &file);

              // Its temporary file, left as the write is given up, is no library to install.
              EXPECT_TRUE (f.settings.userFolder().findChildFiles (juce::File::findFiles, false, PatchLibraryFile::kWildcards).isEmpty());
          },
          "Session.kvlib", "could not save" },
        { "a library file in the folder that cannot be installed, set aside",
          [] (Folders& f)
          {
              Folders::settle();
              ASSERT_TRUE (f.settings.userFolder().getChildFile ("Broken.kvlib").replaceWithText ("<patchlist"));
          },
          [] (Folders& f)
          {
              installLibraries ({ f.settings.userFolder().getFullPathName() }, {}, f.importer);
          },
          "Broken.kvlib", "could not set aside", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Folders folders;
        const auto target = folders.settings.userFolder().getChildFile (c.file);
        const auto settingsFile = Folders::user().getFile();

        if (c.before != nullptr)
            c.before (folders);

        Folders::settle();
        const auto bytesBefore = target.loadFileAsString();

        KvFindings findings ({});
        DeadFolder disk (folders.settings.userFolder());
        juce::String told;

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (30), juce::String (c.name).toStdString() + " on a disk that does not answer");
            testing::internal::CaptureStderr();
            c.change (folders);

            // Given up with the change, the settings' final save fails at once, naming their file.
            Folders::user().setValue ("footSwitch", "Changed");
            const auto closed = AppSettings::getInstance()->closeFiles();
            told = juce::String (testing::internal::GetCapturedStderr()) + findings.takeNew().joinIntoString ("\n");
            EXPECT_EQ (closed.getErrorMessage(), "could not save " + settingsFile.getFullPathName() + kNoProgress);
        }

        // What the end tells: the change not made, by its file.
        EXPECT_TRUE (AppSettings::lastWritesGivenUp().contains (c.notDone + " " + target.getFullPathName() + kNoProgress))
            << AppSettings::lastWritesGivenUp().joinIntoString ("\n") << "\n" << told;

        if (c.stays)
            EXPECT_EQ (target.loadFileAsString(), bytesBefore) << "the file is as it was";
        else
            EXPECT_FALSE (target.exists()) << "nothing of the write reached the folder, not even an empty file";
    }
}

TEST (SettingsFolderWritesTest, AStartWhoseChangesOfTheFolderMeetADiskThatDoesNotAnswerGoesOn)
{
    // Each change the store's own start makes in the settings folder: what the folders hold
    // before, what is done once the store stands, and the file named as the change is given up.
    struct Case
    {
        const char* name;
        std::function<void (kvtest::TemporarySettings&)> before;
        std::function<void (AppSettings&)> after;
        juce::String file;
        juce::String notDone;
        bool diskHoldsTheUserFolderToo = false;
    };

    const auto write = [] (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (text));
    };

    const Case cases[] {
        { "a damaged settings file set aside",
          [&] (kvtest::TemporarySettings& s) { write (s.userFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES><VALUE"); },
          {}, "Kelvarin Utility.settings", "could not set aside" },
        { "the first start's settings folder made beside the factory's",
          [&] (kvtest::TemporarySettings& s) { write (s.factoryFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>"); },
          {}, "", "could not make", true },
        { "plug-in states of an earlier layout moved into place",
          [&] (kvtest::TemporarySettings& s)
          {
              write (s.factoryFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>");
              write (s.userFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>");
              write (s.userFolder().getChildFile ("ViSettings/Old_1.kvi"), "old state");
          },
          {}, "ViSettings", "could not move the plug-in states of" },
        { "the state file of a patch no longer listed moved aside",
          [&] (kvtest::TemporarySettings& s)
          {
              juce::XmlElement list ("patchlist");
              list.createNewChildElement ("patch")->setAttribute ("name", "Lead");
              auto& user = *s.start().appProperties->getUserSettings();
              user.setValue ("masterPatchList", &list);
              ASSERT_TRUE (user.save());
              s.stop();
              write (s.userStateFolder().getChildFile ("Gone_1.kvi"), "state");
          },
          [] (AppSettings& settings) { settings.removeUnownedPluginStates(); }, "PluginState/Gone_1.kvi", "could not move aside" },
        { "what writes cut short left, removed",
          [&] (kvtest::TemporarySettings& s) { write (s.userFolder().getChildFile ("Kelvarin Utility_temp1a2b.settings"), "<PROPERTIES>"); },
          [] (AppSettings& settings) { settings.removeLeftoverWrites ({}, { ".kvlib" }); },
          "", "could not remove the temporary files writes cut short left in" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        kvtest::TemporarySettings settings;
        c.before (settings);
        const auto target = settings.userFolder().getChildFile (c.file);
        const auto folderBefore = settings.userFolder().findChildFiles (juce::File::findFilesAndDirectories, true).size();

        KvFindings findings ({});
        DeadFolder disk (c.diskHoldsTheUserFolderToo ? settings.userFolder().getParentDirectory() : settings.userFolder());
        juce::Result closed = juce::Result::ok();

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (30), juce::String (c.name).toStdString() + " on a disk that does not answer");
            testing::internal::CaptureStderr();
            auto& store = settings.start();

            if (c.after != nullptr)
                c.after (store);

            // Given up with the change, the settings' final save fails at once.
            store.appProperties->getUserSettings()->setValue ("footSwitch", "Changed");
            closed = store.closeFiles();
            testing::internal::GetCapturedStderr();
        }

        EXPECT_EQ (closed.getErrorMessage(), "could not save " + settings.userFolder().getChildFile ("Kelvarin Utility.settings").getFullPathName() + kNoProgress);
        EXPECT_TRUE (AppSettings::lastWritesGivenUp().contains (c.notDone + " " + target.getFullPathName() + kNoProgress))
            << AppSettings::lastWritesGivenUp().joinIntoString ("\n");
        EXPECT_EQ (settings.userFolder().findChildFiles (juce::File::findFilesAndDirectories, true).size(), folderBefore)
            << "nothing was made, moved or deleted";
    }
}

TEST (SettingsFolderWritesTest, PluginStatesOfAnEarlierLayoutMovedIntoPlaceOnASlowDiskAreWaitedForAsLongAsTheMoveGetsOn)
{
    // Eight states, on a network home that takes 2 s for each file made or deleted: more than the
    // bound for the whole move, far less for each file.
    kvtest::TemporarySettings settings;
    const auto oldFolder = settings.userFolder().getChildFile ("ViSettings");

    for (const auto& [file, text] : { std::pair { settings.factoryFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>" },
                                      std::pair { settings.userFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>" } })
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (text));

    ASSERT_TRUE (oldFolder.createDirectory().wasOk());

    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE (oldFolder.getChildFile ("Old_" + juce::String (i) + ".kvi").replaceWithText ("state " + juce::String (i)));

    KvFindings findings ({});
    juce::Result closed = juce::Result::ok();

    {
        const kvtest::FastClock clock { 100 };
        kvtest::SlowDisk disk (settings.userFolder(), INT_MAX);
        disk.takeForEachChange (2000);
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a start that moves plug-in states on a slow disk");
        testing::internal::CaptureStderr();
        closed = settings.start().closeFiles();
        testing::internal::GetCapturedStderr();
    }

    EXPECT_TRUE (closed.wasOk()) << closed.getErrorMessage();
    EXPECT_TRUE (AppSettings::lastWritesGivenUp().isEmpty()) << AppSettings::lastWritesGivenUp().joinIntoString ("\n");
    EXPECT_FALSE (oldFolder.exists());

    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ (settings.userStateFolder().getChildFile ("Old_" + juce::String (i) + ".kvi").loadFileAsString(), "state " + juce::String (i));
}

TEST (SettingsFolderWritesTest, APluginStateWhoseWriteIsGivenUpLeavesNoFileNotEvenAnEmptyOne)
{
    // A disk that still makes files, but brings nothing to the platter.
    Folders folders;
    Folders::settle();
    const auto target = folders.settings.userStateFolder().getChildFile ("Lead_1.kvi");
    const kvtest::FastClock clock { 100 };
    kvtest::SlowDisk disk (folders.settings.userFolder(), INT_MAX, 0);
    const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a plug-in state written to a disk that does not answer");

    testing::internal::CaptureStderr();
    Patch patch;
    patch.setName ("Lead");
    const auto pad = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 5);
    patch.setPlugin (eSound1, &pad);
    const juce::MemoryBlock state ("plug-in state", 13);
    patch.sound1.setViState (&state);
    patch.createXml (true, false);
    testing::internal::GetCapturedStderr();

    EXPECT_FALSE (target.exists());
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Lead_1.kvi")) << "no name is listed for a state not written";
    EXPECT_EQ (patch.sound1.getViState(), state) << "kept in memory";

    disk.answer();
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
    EXPECT_FALSE (target.exists()) << "the write given up replaces nothing once the disk answers";
}

TEST (SettingsFolderWritesTest, ADiskThatAnswersAgainAfterAWriteWasGivenUpTakesTheWritesAgain)
{
    Folders folders;
    Folders::settle();
    const auto loading = folders.settings.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName);
    const auto settingsFile = Folders::user().getFile();

    KvFindings findings ({});
    std::optional<DeadDisk> disk;
    disk.emplace();
    const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a disk that stops for a while");
    testing::internal::CaptureStderr();
    EXPECT_FALSE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Loading.so")) << "given up";

    // The disk answers again, and the write given up on returns, replacing nothing. Time goes on as
    // it does: a loaded machine's writes are not judged on the dead disk's fast clock.
    disk.reset();
    ASSERT_EQ (KvSettingsWriter::writesGivenUpOn(), 0);
    EXPECT_FALSE (loading.exists());

    // The next load's write is made, and the close writes what changed.
    EXPECT_TRUE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Other.so"));
    EXPECT_TRUE (loading.loadFileAsString().contains ("/plugins/Other.so")) << loading.loadFileAsString();
    Folders::user().setValue ("footSwitch", "Changed");
    const auto closed = AppSettings::getInstance()->closeFiles();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE (closed.wasOk()) << closed.getErrorMessage();

    juce::StringPairArray values;
    ASSERT_TRUE (KvSettingsFile::readFile (settingsFile, values).wasOk());
    EXPECT_EQ (values["footSwitch"], "Changed");
}

TEST (SettingsFolderWritesTest, AChangeGivenUpThatGoesThroughOnceTheDiskAnswersIsNotToldAsNotMade)
{
    // A change given up as the disk stops, which the disk then makes as it answers again, before
    // the quit: what comes before it, the change, and the file that is gone after it.
    struct Case
    {
        const char* name;
        std::function<void (Folders&)> before;
        std::function<void (Folders&)> change;
        juce::String gone;
    };

    const Case cases[] {
        { "a plug-in state deleted with its patch",
          [] (Folders&) { ASSERT_TRUE (AppSettings::getPluginStateFile ("Lead_1.kvi").replaceWithText ("state")); },
          [] (Folders&) { AppSettings::deletePluginStateFile ("Lead_1.kvi"); },
          "PluginState/Lead_1.kvi" },
        { "a library file that cannot be installed, set aside",
          [] (Folders& f) { ASSERT_TRUE (f.settings.userFolder().getChildFile ("Broken.kvlib").replaceWithText ("<patchlist")); },
          [] (Folders& f)
          {
              installLibraries ({ f.settings.userFolder().getFullPathName() }, {}, f.importer);
          },
          "Broken.kvlib" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Folders folders;
        Folders::settle();
        c.before (folders);
        const auto gone = folders.settings.userFolder().getChildFile (c.gone);
        KvFindings findings ({});
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), juce::String (c.name).toStdString() + " on a disk that stops for a while");
        testing::internal::CaptureStderr();

        {
            DeadFolder disk (folders.settings.userFolder());
            c.change (folders);
            EXPECT_TRUE (gone.exists()) << "nothing is changed while the disk does not answer";
        }

        EXPECT_FALSE (gone.exists()) << "the change went through as the disk answered";
        const auto closed = AppSettings::getInstance()->closeFiles();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE (closed.wasOk()) << closed.getErrorMessage();
        EXPECT_TRUE (AppSettings::lastWritesGivenUp().isEmpty()) << AppSettings::lastWritesGivenUp().joinIntoString ("\n");
    }
}

TEST (SettingsFolderWritesTest, ASettingsFileLinkedToADamagedOneOnADiskThatDoesNotAnswerIsKeptAsideWithinTheBoundAndTheStartGoesOn)
{
    // Kept in a dotfiles folder, and damaged.
    kvtest::TemporarySettings settings;
    const auto dotfile = settings.root().getChildFile ("dotfiles/kelvarin.settings");
    const auto settingsFile = settings.userFolder().getChildFile ("Kelvarin Utility.settings");
    ASSERT_TRUE (dotfile.getParentDirectory().createDirectory().wasOk() && dotfile.replaceWithText ("<PROPERTIES><VALUE"));
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory().wasOk() && dotfile.createSymbolicLink (settingsFile, true));

    KvFindings findings ({});
    juce::Result closed = juce::Result::ok();

    {
        DeadDisk disk;
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a start that keeps a damaged settings file aside on a disk that does not answer");
        testing::internal::CaptureStderr();
        settings.start();
        closed = AppSettings::getInstance()->closeFiles();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE (settingsFile.isSymbolicLink()) << "nothing is moved while the copy waits";
    }

    // The copy given up, the link itself was moved aside once the disk answered, before any
    // later write could reach the damaged file through it.
    EXPECT_EQ (closed.getErrorMessage(), "could not save " + settingsFile.getFullPathName() + kNoProgress);
    EXPECT_EQ (settingsFile.getSiblingFile ("Kelvarin Utility.settings.damaged").loadFileAsString(), "<PROPERTIES><VALUE");
    EXPECT_EQ (dotfile.loadFileAsString(), "<PROPERTIES><VALUE");
}

//==============================================================================
namespace
{
    // A file of 400 KB onto a disk that brings 10 KB a second: 40 s, twice as long as a write may
    // go without progress.
    constexpr int kSlowBytes = 400 * 1024;
    constexpr int kSlowBytesPerSecond = 10 * 1024;

    const juce::String kSlowText = juce::String::repeatedString ("0123456789abcdef", kSlowBytes / 16);

    const juce::MemoryBlock& slowBlock()
    {
        static const juce::MemoryBlock block (kSlowText.toRawUTF8(), static_cast<size_t> (kSlowBytes));
        return block;
    }

    void layFile (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (text));
    }

    /** An earlier release's folder beside the settings folder, with the settings file a first
        start takes it over by, holding a patch "Lead", and that patch's state. */
    void layEarlierRelease (kvtest::TemporarySettings& s, const juce::String& state)
    {
        layFile (s.factoryFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>");
        const auto oldFolder = s.userFolder().getSiblingFile ("KelvarinUtility");
        layFile (oldFolder.getChildFile ("Kelvarin Utility.settings"),
                 "<PROPERTIES><VALUE name=\"masterPatchList\"><patchlist><patch name=\"Lead\"/></patchlist></VALUE></PROPERTIES>");
        layFile (oldFolder.getChildFile ("PluginState/Lead_1.kvi"), state);
    }

    /** A path by which the program writes a file into the settings folders: what lies there
        before the start, what writes the file once the store stands (none: the start itself), and
        the name of the file written. */
    struct SlowWrite
    {
        const char* id;
        std::function<void (kvtest::TemporarySettings&)> lay;
        std::function<juce::Result (AppSettings&, kvtest::TemporarySettings&)> write;
        const char* file;
    };

    const SlowWrite kSlowWrites[] {
        { "TheSettingsSaved", {},
          [] (AppSettings& store, kvtest::TemporarySettings&)
          {
              store.appProperties->getUserSettings()->setValue ("large", kSlowText);
              return juce::Result::ok();
          },
          "Kelvarin Utility.settings" },
        { "ACopyOfTheSettings", {},
          [] (AppSettings& store, kvtest::TemporarySettings& s)
          {
              auto& user = *store.appProperties->getUserSettings();
              auto copied = juce::Result::fail ("not told");
              user.setValue ("large", kSlowText);
              user.saveCopyTo (s.userFolder().getChildFile ("KelvarinStompelBackup.settings"), [&copied] (const juce::Result& r) { copied = r; });
              user.waitForWrites();
              return copied;
          },
          "KelvarinStompelBackup.settings" },
        { "APlugInStateFile", {},
          [] (AppSettings&, kvtest::TemporarySettings&) { return AppSettings::writePluginStateFile ("Lead_1.kvi", slowBlock()); },
          "Lead_1.kvi" },
        { "AnEarlierLayoutsStateMovedIntoPlace",
          [] (kvtest::TemporarySettings& s)
          {
              layFile (s.factoryFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>");
              layFile (s.userFolder().getChildFile ("Kelvarin Utility.settings"), "<PROPERTIES/>");
              layFile (s.userFolder().getChildFile ("ViSettings/Old_1.kvi"), kSlowText);
          },
          {}, "Old_1.kvi" },
        { "AnEarlierReleasesStateTakenOver", [] (kvtest::TemporarySettings& s) { layEarlierRelease (s, kSlowText); }, {}, "Lead_1.kvi" },
        { "ALibraryFileKeptAsItIsInstalled",
          [] (kvtest::TemporarySettings& s)
          {
              juce::XmlElement list ("patchlist");

              for (int i = 0; i < 110; ++i)
                  list.addChildElement (new juce::XmlElement (*kvtest::populatedPatch (i)->createXml (false, false)));

              const auto file = s.root().getChildFile ("outside/Session.kvlib");
              ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk() && PatchLibraryFile::write (file, list).wasOk());
              ASSERT_GE (file.getSize(), kSlowBytes);
          },
          [] (AppSettings&, kvtest::TemporarySettings& s)
          {
              const kvtest::PatchLibraryRig library;
              PatchImporter importer { nullptr };
              const auto file = s.root().getChildFile ("outside/Session.kvlib");
              importer.doImport (eInstallLibrarySilently, &file);
              return juce::Result::ok();
          },
          "Session.kvlib" },
        { "ADamagedListsTextKeptAside", {},
          [] (AppSettings& store, kvtest::TemporarySettings&)
          {
              store.appProperties->getUserSettings()->setValue ("userLists", "<RefListArray><refpatchlist listname=\"" + kSlowText + "\">");
              EXPECT_EQ (store.readStoredXml ("userLists", "RefListArray"), nullptr);
              return juce::Result::ok();
          },
          "userLists.damaged" },
        { "ADamagedSettingsFilesBytesKeptAsideBesideItsLink",
          [] (kvtest::TemporarySettings& s)
          {
              const auto dotfile = s.root().getChildFile ("dotfiles/kelvarin.settings");
              layFile (dotfile, "<PROPERTIES><VALUE name=\"footSwitch\" val=\"" + kSlowText);
              ASSERT_TRUE (s.userFolder().createDirectory().wasOk()
                           && dotfile.createSymbolicLink (s.userFolder().getChildFile ("Kelvarin Utility.settings"), true));
          },
          {}, "Kelvarin Utility.settings.damaged" },
        { "RemovedPatchesKeptAside", {},
          [] (AppSettings& store, kvtest::TemporarySettings&)
          {
              return store.keepRemovedFile ("Gone.kvlib", [] (juce::OutputStream& out) { return out.write (slowBlock().getData(), slowBlock().getSize()); },
                                            "the patches of a library that is gone");
          },
          "Gone.kvlib" },
    };

    void PrintTo (const SlowWrite& write, std::ostream* out)    { *out << write.id; }

    struct SlowDiskWrites : ::testing::TestWithParam<SlowWrite> {};
}

TEST_P (SlowDiskWrites, AreWaitedForAsLongAsTheDiskGetsOn)
{
    const auto& c = GetParam();
    kvtest::TemporarySettings settings;

    if (c.lay != nullptr)
        c.lay (settings);

    KvFindings findings ({});
    auto written = juce::Result::ok();
    auto closed = juce::Result::ok();

    {
        // Time goes on eight times as fast, on the clock the disk takes its time by.
        const kvtest::FastClock clock (8);
        kvtest::SlowDisk disk (settings.root(), kSlowBytesPerSecond);
        const kvtest::Watchdog watchdog (std::chrono::seconds (120), std::string (c.id) + " on a slow disk");
        const auto began = clock.now();
        testing::internal::CaptureStderr();
        auto& store = settings.start();

        if (c.write != nullptr)
            written = c.write (store, settings);

        closed = store.closeFiles();
        testing::internal::GetCapturedStderr();
        EXPECT_GE (clock.now() - began, kSlowBytes * 1000LL / kSlowBytesPerSecond) << "the disk took its time";
    }

    EXPECT_TRUE (written.wasOk()) << written.getErrorMessage();
    EXPECT_TRUE (closed.wasOk()) << closed.getErrorMessage();
    EXPECT_TRUE (AppSettings::lastWritesGivenUp().isEmpty()) << AppSettings::lastWritesGivenUp().joinIntoString ("\n");

    const auto found = settings.userFolder().findChildFiles (juce::File::findFiles, true, c.file);
    ASSERT_EQ (found.size(), 1) << c.file;
    EXPECT_GE (found[0].getSize(), kSlowBytes) << found[0].getFullPathName();

    // A write given up on returns once the disk answers, before the folders go.
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 60'000));
}

INSTANTIATE_TEST_SUITE_P (EveryPath, SlowDiskWrites, ::testing::ValuesIn (kSlowWrites),
                          [] (const auto& row) { return std::string (row.param.id); });

TEST (SettingsFolderWritesTest, AnEarlierReleasesStateWhoseCopyIsGivenUpLeavesATemporaryFileTakenForNoStateAndIsMadeOnceTheDiskAnswers)
{
    // The copy of the state stops in the middle, on a disk that stops answering after 128 KB: its
    // temporary file lies in the state folder as the start goes on and lists the states there.
    kvtest::TemporarySettings settings;
    layEarlierRelease (settings, kSlowText);
    KvFindings findings ({});

    const kvtest::FastClock clock (100);
    kvtest::SlowDisk disk (settings.root(), kSlowBytesPerSecond, 128 * 1024);
    const kvtest::Watchdog watchdog (std::chrono::seconds (60), "a start whose copy of a state meets a disk that stops");
    testing::internal::CaptureStderr();
    auto& store = settings.start();

    const auto temporaries = settings.userStateFolder().findChildFiles (juce::File::findFiles, false, "Lead_1_temp*.kvi");
    ASSERT_EQ (temporaries.size(), 1) << "the copy given up is still under way";
    const auto temporary = temporaries[0].getFileName();
    EXPECT_FALSE (AppSettings::isPluginStateFileListed (temporary));

    // No patch owns it, but it is no state to move aside either.
    store.removeUnownedPluginStates();
    store.closeFiles();
    testing::internal::GetCapturedStderr();

    for (const auto& notDone : AppSettings::lastWritesGivenUp())
        EXPECT_FALSE (notDone.contains (temporary)) << notDone;

    disk.answer();
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
    EXPECT_FALSE (settings.userFolder().getChildFile (StartRemovals::kFolderName).exists()) << "nothing was moved aside";

    // The settings saved from now on name its patch, and no later start takes the folder over.
    const auto copy = settings.userStateFolder().getChildFile ("Lead_1.kvi");
    EXPECT_TRUE (copy.loadFileAsString() == kSlowText) << copy.getFullPathName() << ": " << copy.getSize() << " bytes";
}
