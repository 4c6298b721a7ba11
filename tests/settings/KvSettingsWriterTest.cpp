#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/KvClock.h"
#include "settings/KvSettingsWriter.h"
#include "support/MessageLoop.h"
#include "support/Watchdog.h"

TEST (KvSettingsWriterTest, AWriteThatGetsOnIsWaitedForHoweverLongAndOneThatStopsIsGivenUpWithAllBehindIt)
{
    // Time goes on eight times as fast: one look of the wait at the writes' progress (100 ms) is
    // 0.8 s of it, well within the limit, and so is a moment a loaded machine keeps a thread
    // waiting. At 250 times one look alone was over it, and a write that got on was given up
    // whenever its piece came a moment after the look.
    const kvtest::FastClock clock (8);
    const juce::File file ("/settings/Test.settings");
    const juce::File backup ("/settings/Backup.settings");
    juce::WaitableEvent diskAnswers { true };
    std::atomic<juce::int64> writing { 0 };

    // The first write goes to a slow disk: forty pieces of a second each, twice the limit. Every
    // later one to a disk that does not answer until told, while time goes on.
    KvSettingsWriter writer ([&] (KvSettingsWriter::Snapshot& snapshot, KvSafeFileWriter::Progress& progress)
    {
        writing = snapshot.generation;

        for (int piece = 0; snapshot.generation == 1 && piece < 40; ++piece)
        {
            KvClock::sleepMs (1000);
            progress.step();
        }

        if (snapshot.generation != 1)
            diskAnswers.wait (30'000);

        return KvSettingsWriter::Written { snapshot.generation, snapshot.target, juce::Result::ok(), {}, {} };
    }, {});

    const auto snapshot = [] (juce::int64 generation, const juce::File& target = {})
    {
        KvSettingsWriter::Snapshot s;
        s.generation = generation;
        s.target = target;
        return s;
    };

    const kvtest::Watchdog watchdog (std::chrono::seconds (30), "the writer's waits");

    const auto slowBegan = clock.now();
    ASSERT_TRUE (writer.handOver (snapshot (1)));
    EXPECT_TRUE (writer.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file));
    EXPECT_GE (clock.now() - slowBegan, 40'000) << "waited for the whole write";

    auto written = writer.takeWritten();
    ASSERT_EQ (written.size(), 1u);
    EXPECT_TRUE (written[0].result.wasOk());

    // Behind the write that stops: a copy and the file's next save.
    ASSERT_TRUE (writer.handOver (snapshot (2)));
    ASSERT_TRUE (kvtest::runUntil ([&] { return writing == 2; }, 10'000));
    writer.handOverCopy (snapshot (0, backup));
    ASSERT_TRUE (writer.handOver (snapshot (3)));
    EXPECT_FALSE (writer.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file));
    EXPECT_EQ (KvSettingsWriter::writesGivenUpOn(), 1);

    // Each answered as failed, naming its file, in the order they would have been written; and
    // a save after them at once.
    ASSERT_TRUE (writer.handOver (snapshot (4)));
    EXPECT_FALSE (writer.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file));
    written = writer.takeWritten();
    ASSERT_EQ (written.size(), 4u);
    const juce::int64 generations[] { 2, 0, 3, 4 };
    const juce::String why (": its write made no progress for 20 s (the disk or the network it is on does not answer)");

    for (size_t i = 0; i < written.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (written[i].generation, generations[i]);
        EXPECT_TRUE (written[i].result.failed());
        EXPECT_EQ (written[i].reason, "could not save " + (generations[i] == 0 ? backup : file).getFullPathName() + why);
    }

    // The disk answers at last: the write ends without a word, and its thread can be waited for.
    diskAnswers.signal();
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
    EXPECT_TRUE (writer.takeWritten().empty());

    // From then on the saves are written again: a disk that stopped for a while is no dead one.
    ASSERT_TRUE (writer.handOver (snapshot (5)));
    EXPECT_TRUE (writer.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file));
    written = writer.takeWritten();
    ASSERT_EQ (written.size(), 1u);
    EXPECT_EQ (written[0].generation, 5);
    EXPECT_TRUE (written[0].result.wasOk()) << written[0].reason;
}

TEST (KvSettingsWriterTest, AWriteOfAnotherFileIsMadeBesideASaveUnderWayAndWaitedForAlone)
{
    // Eight times as fast, as above: at 250 times one look of the wait was over the limit, so a
    // piece of the save a moment late had it given up, and the save's hundred pieces were over
    // in less time than a loaded machine may take to start the other write's thread.
    const kvtest::FastClock clock (8);
    const juce::File file ("/settings/Test.settings");
    std::atomic<bool> saving { false }, saveEnded { false }, otherWaitedFor { false };

    // The save of a large library on a slow disk that gets on, a piece a second, until the other
    // file has been waited for, or for 100 s.
    KvSettingsWriter writer ([&] (KvSettingsWriter::Snapshot& snapshot, KvSafeFileWriter::Progress& progress)
    {
        saving = true;

        for (int piece = 0; ! otherWaitedFor && piece < 100; ++piece)
        {
            KvClock::sleepMs (1000);
            progress.step();
        }

        saveEnded = true;
        return KvSettingsWriter::Written { snapshot.generation, {}, juce::Result::ok(), {}, {} };
    }, {});

    const kvtest::Watchdog watchdog (std::chrono::seconds (30), "a write beside a save");

    KvSettingsWriter::Snapshot save;
    save.generation = 1;
    ASSERT_TRUE (writer.handOver (std::move (save)));
    ASSERT_TRUE (kvtest::runUntil ([&] { return saving.load(); }, 10'000));

    // A plug-in state, say, as the message thread writes it.
    const juce::File state ("/settings/PluginState/Lead_1.kvi");
    auto waiter = std::make_shared<KvSettingsWriter::Waiter>();
    KvSettingsWriter::Snapshot job;
    job.target = state;
    job.waiters.push_back (waiter);
    job.job = [] (KvSafeFileWriter::Progress& progress)
    {
        progress.step();
        return juce::Result::ok();
    };

    writer.handOverCopy (std::move (job));
    EXPECT_TRUE (writer.waitFor (waiter, KvSettingsWriter::kStallLimitMs, file).wasOk());
    EXPECT_FALSE (saveEnded) << "the wait for the state waited for the save";
    otherWaitedFor = true;

    // The save is written as ever; the state's write tells only its waiter.
    EXPECT_TRUE (writer.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file));
    const auto written = writer.takeWritten();
    ASSERT_EQ (written.size(), 1u);
    EXPECT_EQ (written[0].generation, 1);
    EXPECT_TRUE (written[0].result.wasOk());
}
