/*
 * Replays stored seeds through the fuzz targets as ordinary parameterised tests, one per target,
 * reading the files directly inside the corpus subfolder of the target's name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include <juce_core/juce_core.h>

#include "FuzzTargets.h"
#include "support/Watchdog.h"

namespace kvfuzz
{
    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // Target.
    void PrintTo (const Target& target, std::ostream* out)   { *out << target.name; }
}

namespace
{
    // Far more than any seed takes, even under the sanitizers; a hang still fails quickly.
    constexpr std::chrono::seconds kLimitPerSeed { 20 };

    class FuzzCorpusReplay : public ::testing::TestWithParam<kvfuzz::Target> {};
}

TEST_P (FuzzCorpusReplay, EverySeedRunsThroughItsTarget)
{
    const auto& target = GetParam();
    const auto folder = juce::File (KV_FUZZ_CORPUS_DIR).getChildFile (target.name);

    auto seeds = folder.findChildFiles (juce::File::findFiles, false);
    // Without this, a missing or empty folder would pass, as the loop would run no seed.
    ASSERT_FALSE (seeds.isEmpty()) << folder.getFullPathName();
    seeds.sort();

    for (const auto& seed : seeds)
    {
        SCOPED_TRACE (seed.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (seed.loadFileAsData (bytes));

        // Made anew for each seed, so the limit applies to one seed and not the folder.
        const kvtest::Watchdog watchdog (kLimitPerSeed, (target.name + juce::String ("/") + seed.getFileName()).toStdString());
        EXPECT_EQ (target.body (static_cast<const std::uint8_t*> (bytes.getData()), bytes.getSize()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P (Corpus, FuzzCorpusReplay,
                          ::testing::ValuesIn (kvfuzz::allTargets().begin(), kvfuzz::allTargets().end()),
                          [] (const auto& target) { return std::string (target.param.name); });
