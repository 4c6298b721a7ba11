#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/KvLoopTurn.h"
#include "settings/KvTreeReleaser.h"
#include "support/MessageLoop.h"

namespace
{
    /** A tree whose elements hang under one child of the root, as a list of lists stores them. */
    std::shared_ptr<juce::XmlElement> deepTree (int leaves)
    {
        auto root = std::make_shared<juce::XmlElement> ("RefListArray");
        auto* list = root->createNewChildElement ("RefPatchList");

        // From the back: appending walks the whole list of children.
        for (int i = leaves; --i >= 0;)
        {
            auto* ref = new juce::XmlElement ("patchRef");
            ref->setAttribute ("name", "User " + juce::String (i));
            list->prependChildElement (ref);
        }

        return root;
    }
}

TEST (KvTreeReleaser, ATreeOfAnyShapeIsFreedALittleAtATimeOnceHeldThereAlone)
{
    KvTreeReleaser releaser;
    auto tree = deepTree (2000);
    const std::weak_ptr<juce::XmlElement> watched = tree;
    std::shared_ptr<const juce::XmlElement> elsewhere = tree;
    releaser.add (std::move (tree));
    EXPECT_TRUE (releaser.isReleasing());

    // Held elsewhere too: it waits, whole.
    releaser.step (0.0);
    ASSERT_FALSE (watched.expired());
    EXPECT_EQ (elsewhere->getFirstChildElement()->getNumChildElements(), 2000);

    // Held here alone: the smallest step frees a few elements, never the one child whole.
    elsewhere.reset();
    int steps = 0;

    while (! watched.expired() && steps < 10000)
    {
        releaser.step (0.0);
        ++steps;
    }

    EXPECT_TRUE (watched.expired());
    EXPECT_GT (steps, 2000 / 16 / 2) << "freed in a few large pieces";

    // Until its pages are back.
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); }));
}

TEST (KvTreeReleaser, FreesOnTheMessageLoopAndWaitsWhileTheOwnerSaysNot)
{
    bool mayFree = false;
    int asked = 0;
    KvTreeReleaser releaser ([&] { ++asked; return mayFree; });
    auto tree = deepTree (100);
    const std::weak_ptr<juce::XmlElement> watched = tree;
    releaser.add (std::move (tree));

    // Meanwhile it asks again on its waiting timer, not at every turn of the loop.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    {
        const kvtest::OtherSourceProbe probe ([&asked] { return asked; });
        ASSERT_TRUE (kvtest::runUntil ([&] { return probe.turns() >= 50; }));
    }
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_FALSE (watched.expired()) << "the owner's writer is at work";
    EXPECT_GE (asked, 1);
    EXPECT_LE (asked, 2 + static_cast<int> (waited / KvTreeReleaser::kWaitingIntervalMs)) << "in " << waited << " ms";

    mayFree = true;
    EXPECT_TRUE (kvtest::runUntil ([&] { return watched.expired(); }));
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); })) << "its pages never went back";

    // Done: nothing wakes it any more, its waiting timer included.
    const auto askedWhenDone = asked;
    kvtest::runFor (3 * KvTreeReleaser::kWaitingIntervalMs);
    EXPECT_EQ (asked, askedWhenDone);
}

TEST (KvTreeReleaser, AStepEndsWithinItsBudgetTheSortingOfWhatItFreedIncluded)
{
    // Time as the test tells it: each look at the clock takes 10 us, and the allocator's sorting
    // 1 us per block freed, as on a loaded machine (the frees themselves take none).
    constexpr double kReadMs = 0.01, kSortMsPerBlock = 0.001, kBudgetMs = 1.0;
    double nowMs = 0.0;
    size_t blocksSorted = 0;
    KvTreeReleaser::Allocator allocator;
    allocator.givePagesBack = nullptr;
    allocator.sortFreedBlocks = [&] (size_t blocks) { nowMs += kSortMsPerBlock * static_cast<double> (blocks); blocksSorted += blocks; };
    allocator.nowMs = [&] { return nowMs += kReadMs; };

    KvTreeReleaser releaser ({}, allocator);
    constexpr int kLeaves = 20'000;
    releaser.add (deepTree (kLeaves));

    double longestMs = 0.0;
    int steps = 0;

    while (releaser.isReleasing() && steps < 10'000)
    {
        const auto before = nowMs;
        releaser.step (kBudgetMs);
        longestMs = juce::jmax (longestMs, nowMs - before);
        ++steps;
    }

    ASSERT_FALSE (releaser.isReleasing());
    EXPECT_GT (steps, 10) << "freed in a few large pieces";

    // Each leaf and its attribute sorted, and the list that held them, in steps that end within the
    // budget, but for the looks that start it and find it spent and the sorting of one batch.
    EXPECT_EQ (blocksSorted, 2u * kLeaves + 1);
    EXPECT_LE (longestMs, kBudgetMs + 2 * kReadMs + kSortMsPerBlock * (KvTreeReleaser::kBlocksSortedAtOnce + 16));
}

TEST (KvTreeReleaser, GivesPagesBackAFewTimesPerLargeTreeAndOnceItIsWhollyFreed)
{
    // Pages given back, and whether the tree was gone by then.
    std::vector<bool> returns;
    std::weak_ptr<juce::XmlElement> watched;
    KvTreeReleaser releaser ({}, [&] { returns.push_back (watched.expired()); });

    // An element and its attribute per leaf: some three times the blocks between two returns.
    constexpr int kLeaves = static_cast<int> (3 * KvTreeReleaser::kBlocksBetweenReturns / 2);
    auto tree = deepTree (kLeaves);
    watched = tree;
    releaser.add (std::move (tree));

    // Bounded by time, not by steps: while a return is under way each step only looks, and a
    // loaded machine may keep the return's thread waiting for a million of them.
    int steps = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

    while (releaser.isReleasing() && std::chrono::steady_clock::now() < deadline)
    {
        releaser.step (0.05);
        ++steps;
    }

    ASSERT_FALSE (releaser.isReleasing());
    ASSERT_TRUE (watched.expired());
    EXPECT_GT (steps, 100) << "freed in a few large pieces";

    // Not after every step: at most once per so many blocks, and once more for the tree's end.
    ASSERT_FALSE (returns.empty());
    EXPECT_LE (returns.size(), 2 * static_cast<size_t> (kLeaves) / KvTreeReleaser::kBlocksBetweenReturns + 1);
    EXPECT_TRUE (returns.back()) << "the last pages go back once the tree is gone, not before";

    // A tree of a few blocks gives its pages back as it goes.
    returns.clear();
    auto small = deepTree (10);
    watched = small;
    releaser.add (std::move (small));
    releaser.step();
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); }));
    EXPECT_EQ (returns, std::vector<bool> { true });
}

TEST (KvTreeReleaser, PagesGoBackOnOneThreadStartedWithTheReleaserRatherThanOnePerReturn)
{
    // The thread of each return, by the system's number for it: a thread started per return would
    // have a new one each time, and starting it takes the message thread's time.
    std::vector<long> returnedOn;
    KvTreeReleaser releaser ({}, [&returnedOn] { returnedOn.push_back (::syscall (SYS_gettid)); });

    for (int i = 0; i < 3; ++i)
    {
        releaser.add (deepTree (10));
        ASSERT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); }));
    }

    ASSERT_EQ (returnedOn.size(), 3u);
    EXPECT_NE (returnedOn[0], ::syscall (SYS_gettid)) << "on the message thread";
    EXPECT_EQ (returnedOn, std::vector<long> (3, returnedOn[0]));
}

TEST (KvTreeReleaser, TheLoopGoesOnWhilePagesGoBackAndTheFreeingWaitsForThem)
{
    // The loop's turns, counted by a source always ready, which tells each to whoever waits.
    std::atomic<int> turns { 0 };
    juce::WaitableEvent turned;
    std::unique_ptr<KvLoopTurn> counter;
    counter = std::make_unique<KvLoopTurn> ([&] { ++turns; turned.signal(); counter->trigger(); });
    counter->trigger();

    // Each step that frees asks first whether it may.
    std::atomic<int> steps { 0 };

    // Per return: whether the loop turned meanwhile, and whether the freeing went on.
    struct Return { bool loopTurned = false, freeingWentOn = false; };
    std::vector<Return> returns;
    std::weak_ptr<juce::XmlElement> addedMeanwhile;

    KvTreeReleaser* releasing = nullptr;
    KvTreeReleaser releaser ([&steps] { ++steps; return true; }, [&]
    {
        const auto stepsBefore = steps.load();

        // A tree handed over during the first return asks for a step at once, which waits.
        if (returns.empty())
        {
            auto tree = deepTree (10);
            addedMeanwhile = tree;
            releasing->add (std::move (tree));
        }

        // Turns enough for a step to have come since, within a deadline.
        const auto turnsBefore = turns.load();
        constexpr int kTurns = 10;
        const auto deadline = juce::Time::getMillisecondCounter() + 5000;

        while (turns.load() < turnsBefore + kTurns && juce::Time::getMillisecondCounter() < deadline)
            turned.wait (static_cast<int> (deadline - juce::Time::getMillisecondCounter()));

        returns.push_back ({ turns.load() >= turnsBefore + kTurns, steps.load() != stepsBefore });
    });
    releasing = &releaser;

    // An element and its attribute per leaf: one and a half times the blocks between two returns.
    auto tree = deepTree (static_cast<int> (3 * KvTreeReleaser::kBlocksBetweenReturns / 4));
    const std::weak_ptr<juce::XmlElement> watched = tree;
    releaser.add (std::move (tree));
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); }, 120000));
    ASSERT_TRUE (watched.expired());
    EXPECT_TRUE (addedMeanwhile.expired()) << "the tree handed over during a return was left";

    // One return on the way and one at the end of the large tree, one at the end of the small one.
    ASSERT_EQ (returns.size(), 3u);

    for (const auto& ret : returns)
    {
        EXPECT_TRUE (ret.loopTurned) << "the message loop was held while pages went back";
        EXPECT_FALSE (ret.freeingWentOn);
    }
}

TEST (KvTreeReleaser, TheLoopsOtherSourcesHaveTheirTurnBetweenTwoSteps)
{
    // Each step asks first whether it may free.
    int steps = 0;
    KvTreeReleaser releaser ([&steps] { ++steps; return true; });
    releaser.add (deepTree (100'000));

    // The window system's connection, say, while messages keep arriving.
    const kvtest::OtherSourceProbe probe ([&steps] { return steps; });
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! releaser.isReleasing(); }, 120000));
    ASSERT_GE (steps, 4) << "too few steps to tell";
    EXPECT_EQ (probe.mostStepsBetweenTurns(), 1) << "steps in a row with nothing else served between them";
    EXPECT_EQ (probe.mostTurnsWithoutAStep(), 0) << "turns with none while a tree was being freed";
}
