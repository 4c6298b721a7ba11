#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "support/ProgressTaskCheck.h"
#include "support/Watchdog.h"

TEST (KvProgressTaskTest, WithoutAWindowTheWorkStillRunsBesideTheMessageLoop)
{
    KvProgressTask::setRunner (nullptr);
    kvtest::expectTaskRunsBesideTheMessageLoop ({});
}

TEST (KvProgressTaskTest, AfterAQuitOnlyWorkThatOutlivesItsPatienceIsHandedOn)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child of the test program: the quit ends its message loop for good.
    const auto quitDuringTwoTasks = []
    {
        kvtest::Watchdog watchdog (std::chrono::seconds (20), "two tasks after a quit");

        struct Worker final : juce::Thread
        {
            explicit Worker (std::function<void()> w) : juce::Thread ("Progress task test"), work (std::move (w))  { startThread(); }
            ~Worker() override                                                                                 { stopThread (-1); }
            void run() override                                                                                { work(); }
            std::function<void()> work;
        };

        juce::MessageManager::getInstance()->stopDispatchLoop();
        int handedOn = 0;

        // Ends once another thread lets it, a moment after the quit and well within its patience:
        // the quit goes on the normal way.
        juce::WaitableEvent released;
        {
            Worker soon ([&released] { released.wait (-1); });
            const Worker release ([&released] { released.signal(); });
            KvProgressTask::serveMessagesUntilEnded (soon, 2000, [&handedOn] { ++handedOn; });
        }

        // Would never end by itself: handed on once (here the hand-over lets it go).
        released.reset();
        {
            Worker stuck ([&released] { released.wait (-1); });
            KvProgressTask::serveMessagesUntilEnded (stuck, 200, [&] { ++handedOn; released.signal(); });
        }

        std::fprintf (stderr, "handed on %d\n", handedOn);
        std::_Exit (handedOn == 1 ? 0 : 4);
    };

    EXPECT_EXIT (quitDuringTwoTasks(), ::testing::ExitedWithCode (0), "handed on 1");
}
