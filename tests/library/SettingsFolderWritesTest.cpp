#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <unistd.h>

#include "PatchLibraryRig.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsWriter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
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
TEST (SettingsFolderWritesTest, AWriteOfAnyKindOnADiskThatDoesNotAnswerIsGivenUpWithTheSettingsAndItsCallerGoesOn)
{
    // Each write the program makes into the settings folder on the message thread, the first to
    // meet the dead disk: what comes before it, the write, and the file it names as it fails.
    struct Case
    {
        const char* name;
        std::function<void (Folders&)> before;
        std::function<void (Folders&)> write;
        juce::String file;
    };

    const juce::String damagedList ("<RefListArray><refpatchlist listname=\"Mine\">");
    const juce::MemoryBlock state ("plug-in state", 13);

    const Case cases[] {
        { "a damaged list's text kept aside as the start reads it",
          [&] (Folders&) { Folders::user().setValue ("userLists", damagedList); },
          [] (Folders& f) { EXPECT_EQ (f.library->library->readStoredList ("userLists", "RefListArray"), nullptr); },
          "userLists.damaged" },
        { "the plug-ins being loaded, before a load",
          {},
          [] (Folders&) { EXPECT_FALSE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Loading.so")); },
          AppSettings::kLoadingPluginsFileName },
        { "a plug-in state, as its patch is written",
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
          "PluginState/Lead_1.kvi" },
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
          "Session.kvlib" },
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

        KvFindings findings ({});
        DeadDisk disk;
        juce::String told;

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (30), juce::String (c.name).toStdString() + " on a disk that does not answer");
            testing::internal::CaptureStderr();
            c.write (folders);

            // Given up with the write, the settings' final save fails at once, naming their file.
            Folders::user().setValue ("footSwitch", "Changed");
            const auto closed = AppSettings::getInstance()->closeFiles();
            told = juce::String (testing::internal::GetCapturedStderr()) + findings.takeNew().joinIntoString ("\n");
            EXPECT_EQ (closed.getErrorMessage(), "could not save " + settingsFile.getFullPathName() + kNoProgress);
        }

        EXPECT_TRUE (told.contains ("could not save " + target.getFullPathName() + kNoProgress)) << told;
        EXPECT_EQ (target.getSize(), 0) << "nothing of the write reached its file";
    }
}

TEST (SettingsFolderWritesTest, ADiskThatAnswersAgainAfterAWriteWasGivenUpTakesTheWritesAgain)
{
    Folders folders;
    Folders::settle();
    const auto loading = folders.settings.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName);
    const auto settingsFile = Folders::user().getFile();

    KvFindings findings ({});
    DeadDisk disk;
    const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a disk that stops for a while");
    testing::internal::CaptureStderr();
    EXPECT_FALSE (AppSettings::getInstance()->addToOrRemoveFromBlacklist (true, "/plugins/Loading.so")) << "given up";

    // The disk answers again, and the write given up on returns, replacing nothing.
    disk.pause.release();
    ASSERT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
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

TEST (SettingsFolderWritesTest, ASettingsFileLinkedToADamagedOneOnADiskThatDoesNotAnswerIsKeptAsideWithinTheBoundAndTheStartGoesOn)
{
    // Kept in a dotfiles folder, and damaged.
    kvtest::TemporarySettings settings;
    const auto dotfile = settings.root().getChildFile ("dotfiles/kelvarin.settings");
    const auto settingsFile = settings.userFolder().getChildFile ("Kelvarin Utility.settings");
    ASSERT_TRUE (dotfile.getParentDirectory().createDirectory().wasOk() && dotfile.replaceWithText ("<PROPERTIES><VALUE"));
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory().wasOk() && dotfile.createSymbolicLink (settingsFile, true));

    KvFindings findings ({});
    DeadDisk disk;
    juce::Result closed = juce::Result::ok();

    {
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a start that keeps a damaged settings file aside on a disk that does not answer");
        testing::internal::CaptureStderr();
        settings.start();
        closed = AppSettings::getInstance()->closeFiles();
        testing::internal::GetCapturedStderr();
    }

    // The copy given up, the link itself was moved aside, the damaged bytes behind it.
    EXPECT_EQ (closed.getErrorMessage(), "could not save " + settingsFile.getFullPathName() + kNoProgress);
    EXPECT_EQ (settingsFile.getSiblingFile ("Kelvarin Utility.settings.damaged").loadFileAsString(), "<PROPERTIES><VALUE");
    EXPECT_EQ (dotfile.loadFileAsString(), "<PROPERTIES><VALUE");
}
