#include <gtest/gtest.h>

#include <optional>

#include "PatchLibraryRig.h"
#include "base/KvDamagedCopy.h"
#include "base/KvFileName.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchExporter.h"
#include "library/PatchImporter.h"
#include "settings/AppSettings.h"
#include "support/AwkwardFileNames.h"
#include "support/GoneWorkingFolder.h"
#include "support/TemporarySettings.h"

namespace
{
    /** The settings, the patch library and the importer of one name, and a folder outside the
        settings folders. */
    struct Folders
    {
        Folders()
        {
            settings.start();
            library.emplace();
            EXPECT_TRUE (outside.createDirectory());
        }

        ~Folders()  { library.reset(); }

        kvtest::TemporarySettings settings;
        std::optional<kvtest::PatchLibraryRig> library;
        const juce::File outside { settings.root().getChildFile ("outside") };
        PatchImporter importer { nullptr };
    };

    /** The one file in the folder whose name ends in `suffix`; juce::File() unless there is one. */
    juce::File onlyFileEndingIn (const juce::File& folder, const juce::String& suffix)
    {
        auto files = folder.findChildFiles (juce::File::findFiles, false);
        files.removeIf ([&suffix] (const juce::File& file) { return ! file.getFileName().endsWith (suffix); });
        return files.size() == 1 ? files[0] : juce::File();
    }
}

// Names taken as paths land in the working folder, or nowhere when it is on another disk: the
// working folder here is one that is gone, where nothing can be made.
TEST (FileNamesTest, StateFilesExportsAndInstalledLibrariesOfAnyNameLieInTheFolderTheyBelongIn)
{
    const kvtest::GoneWorkingFolder gone;

    for (const auto& name : kvtest::awkwardFileNames (".kvlib"))
    {
        SCOPED_TRACE (name);
        Folders f;

        // A plug-in state, written whole through a temporary file beside it.
        const auto stateName = name + "_1.kvi";
        const juce::MemoryBlock state (name.toRawUTF8(), utf8Bytes (name));
        const auto written = AppSettings::writePluginStateFile (stateName, state);

        if (isPlainFileName (stateName))
        {
            ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
            const auto file = fileInFolder (f.settings.userStateFolder(), stateName);
            EXPECT_EQ (AppSettings::getPluginStateFile (stateName), file);
            juce::MemoryBlock read;
            EXPECT_TRUE (file.loadFileAsData (read));
            EXPECT_EQ (read, state);
        }
        else
        {
            EXPECT_TRUE (written.failed());
            EXPECT_EQ (f.settings.userStateFolder().getNumberOfChildFiles (juce::File::findFiles), 0);
        }

        // Exported to a file of that name, and installed from there: a copy is kept in the user
        // settings folder, under the same name.
        const auto fileName = name + ".kvlib";
        const auto exported = fileInFolder (f.outside, fileName);

        if (exported == juce::File())
            continue;

        f.library->addMasterPatch ("Lead");
        f.library->library->getFavoritesList().setPatchInSlot ("Lead", 0, false);
        PatchExporter exporter;
        exporter.setTargetFile (exported);
        const auto exportedOk = exporter.run();
        ASSERT_TRUE (exportedOk.wasOk()) << exportedOk.getErrorMessage();
        EXPECT_EQ (f.outside.getNumberOfChildFiles (juce::File::findFiles), 1);

        f.importer.doImport (eInstallLibrarySilently, &exported);
        EXPECT_EQ (f.library->library->getLibraries().size(), 1);
        EXPECT_TRUE (fileInFolder (f.settings.userFolder(), fileName).existsAsFile());
    }
}

TEST (FileNamesTest, AJunkLibraryFileOfAnyNameIsKeptAsideBesideItselfAndTheAlertNamesItsCopyByItsFullPath)
{
    const kvtest::GoneWorkingFolder gone;

    for (const auto& name : kvtest::awkwardFileNames (".kvlib"))
    {
        SCOPED_TRACE (name);
        Folders f;
        const auto junk = fileInFolder (f.settings.userFolder(), name + ".kvlib");

        if (junk == juce::File())
            continue;

        {
            // Not through the framework's temporary file, whose name would be too long for the longest.
            // The start's own writes may be making the folder meanwhile.
            const auto made = KvSafeFileWriter::makeFolder (junk.getParentDirectory());
            ASSERT_TRUE (made.wasOk()) << made.getErrorMessage();
            juce::FileOutputStream out (junk);
            ASSERT_TRUE (out.openedOk());
            out << "no library";
        }

        KvFindings findings ({});
        installLibraries ({ f.settings.userFolder().getFullPathName() }, {}, f.importer);

        EXPECT_FALSE (junk.exists());
        const auto copy = onlyFileEndingIn (f.settings.userFolder(), KvDamagedCopy::kSuffix);
        ASSERT_NE (copy, juce::File()) << "kept beside where it was";
        EXPECT_EQ (copy.loadFileAsString(), "no library");

        if (utf8Bytes (junk.getFileName() + KvDamagedCopy::kSuffix) <= kMaxFileNameBytes)
        {
            EXPECT_EQ (copy.getFileName(), junk.getFileName() + KvDamagedCopy::kSuffix);
        }

        const auto told = findings.takeNew().joinIntoString ("\n");
        EXPECT_TRUE (told.contains ("It was kept as " + copy.getFullPathName() + ",")) << told;
    }
}
