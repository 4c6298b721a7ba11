#include <gtest/gtest.h>

#include "support/SequenceLength.h"
#include "support/StoreSequence.h"

namespace
{
    using Sequence = kvtest::StoreSequence;

    /** Settings folders of their own for one sequence. */
    struct ScratchRoot
    {
        ~ScratchRoot()  { root.deleteRecursively(); }

        const juce::File root { juce::File::createTempFile ("kv-store-sequence") };
    };

    juce::String describe (const Sequence::Options& o)
    {
        return "seed " + juce::String (static_cast<juce::int64> (o.seed)) + ", " + Sequence::endingName (o.ending)
               + ", failing at the end: " + Sequence::failingName (o.failing) + (o.writeInFlightAtEnd ? ", a write under way" : "");
    }

    struct SettingsStoreSequence : ::testing::TestWithParam<Sequence::Ending> {};
}

// An end of the program with each way its last writes fail, as a write is under way or when none
// is; the steps before it at random, each sequence from a seed of its own.
TEST_P (SettingsStoreSequence, WhatTheEndTellsIsWhatTheFileHolds)
{
    // The suite runs one round of 60 steps each; longer runs ask for more.
    const auto rounds = kvtest::sequenceLength ("KV_STORE_SEQUENCE_ROUNDS", 1);
    const auto steps = kvtest::sequenceLength ("KV_STORE_SEQUENCE_STEPS", Sequence::Options().steps);
    constexpr Sequence::FailingAtEnd failings[] { Sequence::FailingAtEnd::asBefore, Sequence::FailingAtEnd::none, Sequence::FailingAtEnd::once,
                                                  Sequence::FailingAtEnd::twice, Sequence::FailingAtEnd::always };

    for (int round = 0; round < rounds && ! HasFailure(); ++round)
    {
        auto seed = 100'000 * static_cast<std::uint64_t> (round) + 1 + 100 * static_cast<std::uint64_t> (GetParam());

        for (const auto failing : failings)
        {
            for (const auto inFlight : { false, true })
            {
                Sequence::Options options;
                options.seed = seed++;
                options.steps = steps;
                options.ending = GetParam();
                options.failing = failing;
                options.writeInFlightAtEnd = inFlight;

                const ScratchRoot scratch;
                const auto result = Sequence::run (scratch.root, options);
                EXPECT_TRUE (result.violations.isEmpty()) << describe (options) << ":\n" << result.violations.joinIntoString ("\n");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Ends, SettingsStoreSequence,
                          ::testing::Values (Sequence::Ending::close, Sequence::Ending::displayLost, Sequence::Ending::displayLostAfterClose),
                          [] (const auto& ending)
                          {
                              switch (ending.param)
                              {
                                  case Sequence::Ending::close:                  return "TheClose";
                                  case Sequence::Ending::displayLost:            return "TheDisplayLost";
                                  case Sequence::Ending::displayLostAfterClose:  return "TheDisplayLostAfterTheClose";
                                  case Sequence::Ending::stop:                   break;
                              }

                              return "AStop";
                          });

// The process as if killed after a sequence, with a write cut short once its temporary file was
// whole, or with none; then the next start over what it left.
TEST (SettingsStoreSequenceStop, TheFileIsTheLastWholeWriteAndTheNextStartLeavesNoTemporaryFile)
{
    for (const auto& [seed, cutShort] : { std::pair { 901u, true }, { 902u, true }, { 903u, false } })
    {
        Sequence::Options options;
        options.seed = seed;
        options.ending = Sequence::Ending::stop;
        options.writeInFlightAtEnd = cutShort;

        const ScratchRoot scratch;
        const auto result = Sequence::runStopped (scratch.root, options);
        EXPECT_TRUE (result.violations.isEmpty()) << describe (options) << ":\n" << result.violations.joinIntoString ("\n");
    }
}
