/*
 * Each case builds a temporary settings folder holding the same stored plug-in list, then drives
 * the settings store through start and stop over it. The first case times the start alone by hand;
 * the floor reads equally damaged text with no store involved. The last case is about counts, not
 * time: its result is the file writes seen in each start and stop.
 */
#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "settings/AppSettings.h"
#include "support/FileWriteCounter.h"
#include "support/KnownPlugins.h"
#include "support/TemporarySettings.h"

// The settings store's start over 2,000 known plug-ins with a damaged file of the loads under way
// (a line of junk for each but three lines naming known plug-ins), or none (argument 0), beside
// its floor: the framework reading the same file's lines. And the settings file's writes in three
// starts in a row over those plug-ins, one of which crashed once.

namespace
{
    constexpr int kKnownPlugins = 2000;

    juce::String damagedLoads (int lines)
    {
        juce::String text;

        for (int i = 0; i < lines; ++i)
            text << (i % (lines / 3 + 1) == 0 ? kvtest::knownPluginFile (i % kKnownPlugins) : "junk line " + juce::String (i)) << "\n";

        return text;
    }

    void storeKnownPlugins (kvtest::TemporarySettings& settings)
    {
        // The list goes in through one start and stop, so that the next start has to read it from
        // the settings file.
        settings.start().appProperties->getUserSettings()->setValue ("pluginVGRList_64", kvtest::knownPlugins (kKnownPlugins).get());
        settings.stop();
    }
}

static void BM_PluginLists_StartWithADamagedLoadsFile (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    const auto lines = static_cast<int> (state.range (0));
    double blacklisted = 0.0, settingsBytes = 0.0;

    for (auto _ : state)
    {
        // Made anew for each iteration, so that no start finds what an earlier one left.
        kvtest::TemporarySettings settings;
        storeKnownPlugins (settings);

        if (lines > 0)
            settings.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName).replaceWithText (damagedLoads (lines));

        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto& store = settings.start();
        // Manual time is given in seconds; laying the files and stopping the store stay outside
        // it.
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);

        blacklisted = store.pluginVGRList.getBlacklistedFiles().size();
        settings.stop();
        // Taken after the stop, while the temporary folder still exists.
        settingsBytes = static_cast<double> (AppSettings::getUserSettingsOptions().getDefaultFile().getSize());
    }

    state.counters["blacklisted"] = blacklisted;
    state.counters["settings_KB"] = settingsBytes / 1024.0;
}
BENCHMARK (BM_PluginLists_StartWithADamagedLoadsFile)->Arg (0)->Arg (20000)->Arg (50000)
    ->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);

static void BM_PluginLists_ReadLinesFloor (benchmark::State& state)
{
    const auto file = juce::File::createTempFile ("loads");
    file.replaceWithText (damagedLoads (static_cast<int> (state.range (0))));

    for (auto _ : state)
    {
        juce::StringArray lines;
        file.readLines (lines);
        benchmark::DoNotOptimize (lines.size());
    }

    file.deleteFile();
}
BENCHMARK (BM_PluginLists_ReadLinesFloor)->Arg (20000)->Arg (50000)->Iterations (3)->Unit (benchmark::kMillisecond);

static void BM_PluginLists_WritesPerStartWithACrashedPlugin (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI framework;

    for (auto _ : state)
    {
        kvtest::TemporarySettings settings;
        storeKnownPlugins (settings);
        settings.userFolder().getChildFile ("RecentlyCrashedPluginsList").replaceWithText (kvtest::knownPluginFile (5) + "\n");

        const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();
        // Created after the list is stored, so that the preparation's own writes are not counted.
        kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());

        // All three starts share one folder, each finding what the one before left; taking the
        // count after the stop includes writes made while closing.
        for (const auto* name : { "writes_start1", "writes_start2", "writes_start3" })
        {
            settings.start();
            settings.stop();
            state.counters[name] = writes.take();
        }
    }
}
BENCHMARK (BM_PluginLists_WritesPerStartWithACrashedPlugin)->Iterations (1)->Unit (benchmark::kMillisecond);
