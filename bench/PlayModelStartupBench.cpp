#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <malloc.h>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "LibrarySettings.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "support/LargeLibrary.h"
#include "support/PopulatedPatch.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

// The play model's start-up over settings that hold the 240 hardware patches, a full master list
// of 2048 user patches (all in the favourites) and ten installed library files, beside the same
// start-up on empty settings, where it makes the factory and hardware patches and the backup.
// Only init2 is timed: the settings store, the library and the play model are built before it.
//
// Then how the start-up grows with the library: the settings store reading the settings file plus
// init2, over 2048, 8192 and 32768 fully populated user patches as the program itself left them
// after an earlier start (hardware patches made, backup written), beside the floor of the
// framework's own properties file reading the same file and parsing its master list. Peak memory
// is the process's peak resident set (VmHWM), reset before each timed start; it is given whole,
// and as its growth over the resident set just before the start, per user patch. Last, the same
// start with the user lists, which name every user patch, damaged.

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

        /** The settings store, a fresh library and the play model's init2: one whole start. */
        void startAndInit()     { start().init2(); }

        int numMasterPatches() const
        {
            return PatchPersistence::getInstance()->getMasterPatches().getNumPatches();
        }

        kvtest::TemporarySettings& settings() noexcept     { return settings_; }

    private:
        juce::ScopedJuceInitialiser_GUI juce_;
        kvtest::TemporarySettings settings_;
        std::unique_ptr<kvtest::RigContext> context_;
    };

    /** The process's resident set: now, and its peak since the last reset. */
    struct ResidentSet
    {
        static double megabytes (const char* field)
        {
            std::ifstream status ("/proc/self/status");
            std::string line;

            while (std::getline (status, line))
                if (line.rfind (field, 0) == 0)
                    return std::stod (line.substr (std::string (field).size())) / 1024.0;

            return 0.0;
        }

        /** Gives freed memory back first, so that what the last start left does not count. */
        static double resetPeak()
        {
            malloc_trim (0);
            std::ofstream ("/proc/self/clear_refs") << "5";
            return megabytes ("VmRSS:");
        }

        static double peak()    { return megabytes ("VmHWM:"); }
    };

    /** The settings file after the program's first start over `count` user patches. */
    juce::MemoryBlock largeLibrarySettings (StartupRig& rig, int count)
    {
        rig.stop();
        return kvbench::programWrittenLibrary (rig.settings(), count);
    }

    void reportMemory (benchmark::State& state, double before, double peak, size_t fileSize)
    {
        state.counters["peak_MB"] = peak;
        state.counters["growth_MB"] = peak - before;
        state.counters["KB_per_patch"] = (peak - before) * 1024.0 / static_cast<double> (state.range (0));
        state.counters["file_MB"] = static_cast<double> (fileSize) / (1024.0 * 1024.0);
    }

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

static void BM_StartupScale_SettingsLoadAndInit2 (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    StartupRig rig;
    const auto settings = largeLibrarySettings (rig, count);
    double before = 0.0, peak = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming();
        rig.stop();
        rig.settingsFile().replaceWithData (settings.getData(), settings.getSize());
        before = ResidentSet::resetPeak();
        state.ResumeTiming();

        rig.startAndInit();

        state.PauseTiming();
        peak = ResidentSet::peak();

        // Every user patch, the 240 hardware patches and the eight factory patches.
        if (rig.numMasterPatches() != count + kNumHardwarePatches + 8)
            state.SkipWithError ("the start-up did not load the whole library");

        state.ResumeTiming();
    }

    reportMemory (state, before, peak, settings.getSize());
}
BENCHMARK (BM_StartupScale_SettingsLoadAndInit2)->Arg (2048)->Arg (8192)->Arg (32768)
    ->Unit (benchmark::kMillisecond)->Iterations (1);

// The floor: the framework's properties file reads the same settings file, and the master list's
// value is parsed by the framework's XML reader; no patch is built.
static void BM_StartupScale_BareJuceFloor (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    StartupRig rig;
    const auto settings = largeLibrarySettings (rig, count);
    rig.settingsFile().replaceWithData (settings.getData(), settings.getSize());

    auto options = AppSettings::getUserSettingsOptions();
    options.doNotSave = true;
    double before = 0.0, peak = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming();
        before = ResidentSet::resetPeak();
        state.ResumeTiming();

        auto properties = std::make_unique<juce::PropertiesFile> (options);
        auto master = juce::parseXML (properties->getValue ("masterPatchList"));

        state.PauseTiming();
        peak = ResidentSet::peak();

        if (master == nullptr || master->getNumChildElements() != count + kNumHardwarePatches)
            state.SkipWithError ("the framework did not read the whole master list");

        master.reset();
        properties.reset();
        state.ResumeTiming();
    }

    reportMemory (state, before, peak, settings.getSize());
}
BENCHMARK (BM_StartupScale_BareJuceFloor)->Arg (2048)->Arg (8192)->Arg (32768)
    ->Unit (benchmark::kMillisecond)->Iterations (1);

// The same start with the stored user lists damaged, the only list naming the user patches: all
// of them are put in one user list, which is stored at once.
static void BM_StartupScale_DamagedUserListsInit2 (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    StartupRig rig;
    const auto settings = largeLibrarySettings (rig, count);

    for (auto _ : state)
    {
        state.PauseTiming();
        rig.stop();
        rig.settingsFile().replaceWithData (settings.getData(), settings.getSize());
        state.ResumeTiming();

        auto& model = rig.start();
        AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings()->setValue ("userLists", juce::String ("<RefListArray>"));
        model.init2();

        state.PauseTiming();

        if (rig.numMasterPatches() != count + kNumHardwarePatches + 8)
            state.SkipWithError ("the start-up did not keep every patch");

        state.ResumeTiming();
    }
}
BENCHMARK (BM_StartupScale_DamagedUserListsInit2)->Arg (2048)->Arg (8192)->Arg (32768)
    ->Unit (benchmark::kMillisecond)->Iterations (1);
