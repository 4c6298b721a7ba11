#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "support/PopulatedPatch.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

// The play model's start-up over settings that hold the 240 hardware patches, a full master list
// of 2048 user patches (all in the favourites) and ten installed library files, beside the same
// start-up on empty settings, where it makes the factory and hardware patches and the backup.
// Only init2 is timed: the settings store, the library and the play model are built before it.

namespace
{
    constexpr int kNumUserPatches = 2048;
    constexpr int kNumLibraryFiles = 10;
    constexpr int kPatchesPerLibrary = 8;

    class StartupRig
    {
    public:
        StartupRig() = default;
        ~StartupRig()   { stop(); }

        /** The settings store, a fresh library and the play model, ready for init2. */
        PlayModel& start()
        {
            auto& settings = settings_.start();
            PatchPersistence::deleteInstance();
            context_ = std::make_unique<kvtest::RigContext>();
            context_->appSettings = &settings;
            return context_->playModel;
        }

        /** Ends the start; the settings reach the file. */
        void stop()
        {
            if (context_ != nullptr)
                for (int id = PlayModel::eCacheFillTimer; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
                    context_->playModel.stopTimer (id);

            context_.reset();
            settings_.stop();
        }

        juce::File settingsFile() const     { return AppSettings::getUserSettingsOptions().getDefaultFile(); }
        juce::File userFolder() const       { return juce::File (AppSettings::getUserSettingsFolderPath()); }

        /** Empties the user settings folder but for the library files. */
        void clearSettings()
        {
            settingsFile().deleteFile();
            PlayModel::getSettingsBackupFile().deleteFile();
        }

    private:
        juce::ScopedJuceInitialiser_GUI juce_;
        kvtest::TemporarySettings settings_;
        std::unique_ptr<kvtest::RigContext> context_;
    };

    /** The first start over the user patches and the library files: what every later start finds. */
    juce::MemoryBlock fullSettings (StartupRig& rig)
    {
        for (int file = 0; file < kNumLibraryFiles; ++file)
        {
            juce::XmlElement list ("patchlist");

            for (int i = 0; i < kPatchesPerLibrary; ++i)
                list.addChildElement (kvtest::populatedPatch (file * 100 + i)->createXml (true, false).release());

            PatchLibraryFile::write (rig.userFolder().getChildFile ("Library " + juce::String (file) + ".kvlib"), list);
        }

        auto& model = rig.start();
        auto& lib = *PatchPersistence::getInstance();

        for (int i = 0; i < kNumUserPatches; ++i)
        {
            auto patch = kvtest::populatedPatch (i);
            const auto name = patch->getName();
            lib.getMasterPatches().addPatch (patch);
            lib.getFavoritesList().setPatchInSlot (name, i, true);
        }

        lib.getFavoritesList().updateBaseArray();
        lib.saveMasterList (false);
        lib.saveFavoriteList (eFavoritesList);
        lib.getMasterPatches().clear();
        lib.getFavoritesList().clear();

        model.init2();
        rig.stop();

        juce::MemoryBlock bytes;
        rig.settingsFile().loadFileAsData (bytes);
        return bytes;
    }
}

/** Times init2 alone, each time over the settings `lay` leaves in the folder. */
template <typename LaySettings>
static void timeStartUps (benchmark::State& state, StartupRig& rig, LaySettings&& lay)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        lay();
        auto& model = rig.start();
        state.ResumeTiming();

        model.init2();

        state.PauseTiming();
        benchmark::DoNotOptimize (PatchPersistence::getInstance()->getMasterPatches().getNumPatches());
        rig.stop();
        state.ResumeTiming();
    }
}

static void BM_Init2_FullSettings (benchmark::State& state)
{
    StartupRig rig;
    const auto settings = fullSettings (rig);

    timeStartUps (state, rig, [&] { rig.settingsFile().replaceWithData (settings.getData(), settings.getSize()); });

    const auto expected = kNumUserPatches + kNumHardwarePatches + kNumLibraryFiles * kPatchesPerLibrary + 8;
    auto& model = rig.start();
    model.init2();

    if (PatchPersistence::getInstance()->getMasterPatches().getNumPatches() != expected)
        state.SkipWithError ("the start-up did not load the whole library");
}
BENCHMARK (BM_Init2_FullSettings)->Unit (benchmark::kMillisecond);

static void BM_Init2_EmptySettings (benchmark::State& state)
{
    StartupRig rig;

    timeStartUps (state, rig, [&] { rig.clearSettings(); });
}
BENCHMARK (BM_Init2_EmptySettings)->Unit (benchmark::kMillisecond);
