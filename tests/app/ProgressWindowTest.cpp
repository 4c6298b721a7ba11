#include <gtest/gtest.h>

#include "app/ProgressWindow.h"
#include "library/PatchExporter.h"
#include "library/PatchImporter.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchLibraryRig.h"
#include "support/ProgressTaskCheck.h"
#include "support/TemporarySettings.h"
#include "support/Watchdog.h"

TEST (ProgressWindowTest, TheWindowRunsTheWorkOnItsThreadWhileTheMessageLoopRuns)
{
    ProgressWindow::install();
    kvtest::expectTaskRunsBesideTheMessageLoop (PatchImporter::windowStyle());
    KvProgressTask::setRunner (nullptr);
}

TEST (ProgressWindowTest, AQuitDuringTheImportOrTheExportLetsTheWorkEndAndTheLoopUnwind)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the framework's quit there ends its message loop for good.
    // The quit is posted before the window comes, so that the window's own loop receives it.
    const auto quitDuring = [] (bool import)
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (30), import ? "a quit during an import" : "a quit during an export");
        kvtest::TemporarySettings settings;
        settings.start();
        kvtest::PatchLibraryRig rig;
        rig.addMasterPatch ("Lead");
        rig.library->getFavoritesList().setPatchInSlot ("Lead", 0, false);
        ProgressWindow::install();

        const auto file = settings.root().getChildFile ("outside/Mine.kvlib");
        file.getParentDirectory().createDirectory();
        PatchExporter exporter;
        exporter.setTargetFile (file);

        if (import && ! exporter.run().wasOk())
            std::_Exit (5);

        juce::MessageManager::getInstance()->stopDispatchLoop();
        bool done = false;

        if (import)
        {
            PatchImporter importer { nullptr };
            importer.doImport (eInstallLibrarySilently, &file);
            done = rig.library->getLibraries().size() == 1;
        }
        else
        {
            done = exporter.run().wasOk() && PatchLibraryFile::read (file).patchList != nullptr;
        }

        std::fprintf (stderr, "the work %s\n", done ? "ended" : "failed");
        std::_Exit (done ? 0 : 4);
    };

    EXPECT_EXIT (quitDuring (false), ::testing::ExitedWithCode (0), "the work ended") << "export";
    EXPECT_EXIT (quitDuring (true), ::testing::ExitedWithCode (0), "the work ended") << "import";
}
