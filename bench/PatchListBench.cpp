#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "settings/AppSettings.h"
#include "support/PopulatedPatch.h"
#include "support/TemporarySettings.h"

// The master list of 2048 fully populated patches saved into the settings file (written to disk)
// and loaded back from the file through the safe reader, beside the floor of the framework's bare
// parse and write of the same document.

namespace
{
    constexpr int kNumPatches = 2048;

    /** The settings store on a temporary folder and a patch library with the master patches. */
    class MasterListRig
    {
    public:
        MasterListRig()
        {
            settings_.start();

            PatchPersistence::deleteInstance();
            library = PatchPersistence::getInstance();

            for (int i = 0; i < kNumPatches; ++i)
            {
                auto patch = kvtest::populatedPatch (i);
                library->getMasterPatches().addPatch (patch);
            }
        }

        ~MasterListRig()
        {
            PatchPersistence::deleteInstance();
        }

        const juce::File& root() const noexcept { return settings_.root(); }

        PatchPersistence* library = nullptr;

    private:
        juce::ScopedJuceInitialiser_GUI juce_;
        kvtest::TemporarySettings settings_;
    };
}

static void BM_MasterList_SaveAndLoad (benchmark::State& state)
{
    MasterListRig rig;
    PersistentPatchList loaded;
    auto& user = *AppSettings::getInstance()->appProperties->getUserSettings();

    for (auto _ : state)
    {
        // An unchanged value would not be written again.
        state.PauseTiming();
        user.removeValue ("masterPatchList");
        state.ResumeTiming();

        rig.library->saveMasterList (false);

        // Read from the file, as a start reads it: the settings in memory keep the list they saved.
        const KvSettingsFile reread (user.getFile(), user.getOptions());
        loaded.restoreFromXml (reread.getXmlElement ("masterPatchList"));
        benchmark::DoNotOptimize (loaded.getNumPatches());
    }

    if (loaded.getNumPatches() != kNumPatches)
        state.SkipWithError ("the master list did not load whole");
}
BENCHMARK (BM_MasterList_SaveAndLoad)->Unit (benchmark::kMillisecond);

// The floor: the framework parses the stored document and writes it to a file, and nothing else.
static void BM_MasterList_BareXmlFloor (benchmark::State& state)
{
    MasterListRig rig;
    rig.library->saveMasterList (false);
    const auto text = AppSettings::getInstance()->appProperties->getUserSettings()->getValue ("masterPatchList");
    const auto file = rig.root().getChildFile ("floor.xml");

    for (auto _ : state)
    {
        const auto parsed = juce::XmlDocument::parse (text);
        benchmark::DoNotOptimize (parsed->writeTo (file));
    }

    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.getNumBytesAsUTF8()));
}
BENCHMARK (BM_MasterList_BareXmlFloor)->Unit (benchmark::kMillisecond);
