/*
 * Checks how a processor behaves around its instance lock, its value updates and its start-up
 * timer. Construction tries to take a lock named after the word it is given and starts the timers
 * whether or not that worked. The tests play a second process with a separate lock holder, so the
 * order in which holder and processor are built decides who gets the lock. The fixture makes a new
 * word for each test, and the processors are locals that are gone before the fixture deletes the
 * lock file.
 */
#include <gtest/gtest.h>

#include "device/KvProcessor.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    /** The smallest device processor: it counts what the base calls. */
    struct CountingProcessor : KvProcessor
    {
        using KvProcessor::KvProcessor;

        void handleAsyncUpdate() override                                       { ++updates; }
        void initializeChannels() override                                      { ++initialisations; }
        void addMidiToComLog (juce::MidiMessage*, const juce::String&) override {}
        void addKvMessageToComLog (KvMessage*, const juce::String&) override    {}
        void addToComLog (const juce::String&) override                         {}
        bool comLogEnabled() override                                           { return false; }

        int updates = 0, initialisations = 0;
    };

    struct KvProcessorTest : ::testing::Test
    {
        ~KvProcessorTest() override
        {
            kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (word)).deleteFile();
        }

        const juce::String word = kvtest::uniqueApplicationWord();
        kvtest::RigContext context;
    };
}

TEST_F (KvProcessorTest, ASecondProcessFindsTheLockHeldAndTheProcessorRunsAllTheSame)
{
    kvtest::InstanceLockHolder otherProcess (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (otherProcess.isHolding());

    // The message is written during construction, so the capture has to surround the constructor.
    testing::internal::CaptureStderr();
    CountingProcessor second (&context, word);
    const auto logged = testing::internal::GetCapturedStderr();

    EXPECT_FALSE (second.isPrimaryInstance());
    EXPECT_FALSE (second.getInstanceHandler().isHeld());
    EXPECT_TRUE (logged.find (": Another instance of Kelvarin Utility is running\n") != std::string::npos) << logged;
    EXPECT_TRUE (second.isTimerRunning (KvProcessor::eInitTimer)) << "its timers still start";

    // Once the other process is gone, the lock is free again.
    otherProcess.release();
    // The second processor is still alive here, but it never got the lock, so it does not stand in
    // the way of this one.
    CountingProcessor third (&context, word);
    EXPECT_TRUE (third.isPrimaryInstance());
}

TEST_F (KvProcessorTest, AloneItHoldsItsLockNamedAfterItsWord)
{
    CountingProcessor processor (&context, word);

    EXPECT_TRUE (processor.isPrimaryInstance());
    EXPECT_TRUE (processor.getInstanceHandler().isHeld());
    EXPECT_EQ (MultipleInstanceHandler::lockNameFor ("StompelUtility"), "juceAppLock_StompelUtility");

    kvtest::InstanceLockHolder otherProcess (MultipleInstanceHandler::lockNameFor (word));
    EXPECT_FALSE (otherProcess.isHolding()) << "another process cannot take it";
}

TEST_F (KvProcessorTest, ValueChangesBeforeTheMessageThreadRunsMakeOneUpdate)
{
    CountingProcessor processor (&context, word);
    ZIntWithValid value (0, "value");

    // The loop gives the message loop no chance to run in between, so the three changes leave a
    // single pending update for dispatchPending to deliver.
    for (int i = 0; i < 3; ++i)
        processor.zdataUpdate (&value);

    kvtest::dispatchPending();
    EXPECT_EQ (processor.updates, 1);
}

TEST_F (KvProcessorTest, TimerOneOpensTheChannelsOnceThreeSecondsAfterConstruction)
{
    CountingProcessor processor (&context, word);
    EXPECT_EQ (processor.getTimerInterval (KvProcessor::eInitTimer), 3000);

    // Called by hand to avoid waiting out the interval. The callback stops its own timer, which is
    // what keeps the initialisation to a single run.
    processor.timerCallback (KvProcessor::eInitTimer);

    EXPECT_EQ (processor.initialisations, 1);
    EXPECT_FALSE (processor.isTimerRunning (KvProcessor::eInitTimer));
}
