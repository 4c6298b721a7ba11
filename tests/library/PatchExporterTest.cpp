/*
 * Exports the favourites of a test library to a temporary file and checks what can be read back
 * from it. The fixture starts the settings, then builds the library and the target's folder; the
 * tests fill slots, run the exporter, and compare the file with the slots through exported(). A
 * failed run must leave the earlier file as it was.
 */
#include <gtest/gtest.h>

#include <optional>

#include "PatchLibraryRig.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchExporter.h"
#include "library/PatchLibraryFile.h"
#include "support/TemporarySettings.h"

class PatchExporterTest : public ::testing::Test
{
protected:
    PatchExporterTest()
    {
        // rig_ is an optional so that the library is built here, after start(); a plain member
        // would be constructed before this body runs.
        settings_.start();
        rig_.emplace();
        target_.getParentDirectory().createDirectory();
    }

    /** The names and slot numbers of the patches an export wrote, as "name@slot". */
    juce::StringArray exported() const
    {
        const auto read = PatchLibraryFile::read (target_);
        juce::StringArray out;

        // A file without a readable list gives the same empty array as an empty list, so a test of
        // emptiness must check patchList itself first.
        if (read.patchList != nullptr)
            for (const auto* patch : read.patchList->getChildIterator())
                out.add (patch->getStringAttribute ("name") + "@" + patch->getStringAttribute ("slotNumber"));

        return out;
    }

    kvtest::TemporarySettings settings_;
    std::optional<kvtest::PatchLibraryRig> rig_;
    // The initialiser calls settings_.root(), so settings_ has to be declared above target_.
    juce::File target_ { settings_.root().getChildFile ("exports/Mine.kvlib") };
};

TEST_F (PatchExporterTest, WritesTheUserPatchesOfTheFavouritesInSlotOrder)
{
    auto& favorites = rig_->library->getFavoritesList();

    // Nothing in the favourites: the file still has its header and a patch list.
    PatchExporter exporter;
    exporter.setTargetFile (target_);
    ASSERT_TRUE (exporter.run().wasOk());
    ASSERT_NE (PatchLibraryFile::read (target_).patchList, nullptr);
    EXPECT_TRUE (exported().isEmpty());

    rig_->addMasterPatch ("Twice");
    rig_->addMasterPatch ("Factory", true);
    favorites.setPatchInSlot ("Twice", 7, false);
    favorites.setPatchInSlot ("Factory", 2, false);
    favorites.setPatchInSlot ("Missing", 3, false);
    favorites.setPatchInSlot ("Twice", 1, false);

    // Slots 2 and 3 drop out: one holds a factory patch, the other a name with no master patch.
    ASSERT_TRUE (exporter.run().wasOk());
    EXPECT_EQ (exported(), juce::StringArray ({ "Twice@1", "Twice@7" }));
    // One master patch fills slots 1 and 7, and its own slot number ends as the later one.
    EXPECT_EQ (rig_->library->getMasterPatches().findPatch ("Twice")->getSlotNumber(), 7);
    EXPECT_NE (rig_->library->getMasterPatches().findPatch ("Twice")->getSavedState(), nullptr);
}

TEST_F (PatchExporterTest, AFailedExportSaysSoAndLeavesThePreviousFile)
{
    rig_->addMasterPatch ("Lead");
    rig_->library->getFavoritesList().setPatchInSlot ("Lead", 0, false);

    ASSERT_TRUE (target_.replaceWithText ("an earlier export"));

    PatchExporter exporter;
    EXPECT_TRUE (exporter.run().failed()) << "no target";

    exporter.setTargetFile (target_);
    {
        KvSafeFileWriter::ScopedStopBeforeReplace crash;
        testing::internal::CaptureStderr();
        EXPECT_TRUE (exporter.run().failed());
        EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("PatchExporter::run()"));
    }
    EXPECT_EQ (target_.loadFileAsString(), "an earlier export");

    ASSERT_TRUE (exporter.run().wasOk());
    EXPECT_EQ (exported(), juce::StringArray ({ "Lead@0" }));
}
