#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "model/KvProgressTask.h"

namespace kvtest
{
    /** Runs a task the way the engine does and checks that the work ran on another thread while
        the message thread kept serving timers, and that the call returned only after the work. */
    inline void expectTaskRunsBesideTheMessageLoop (const KvProgressWindowStyle& style)
    {
        std::atomic<bool> timerFired { false }, onMessageThread { true }, finished { false };
        juce::Timer::callAfterDelay (20, [&timerFired] { timerFired = true; });

        KvProgressTask::run (style, [&] (IKvProgress& progress)
        {
            progress.setStatusMessage ("Working...\n ");
            progress.setProgress (-1.0);
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();

            for (auto deadline = juce::Time::getMillisecondCounter() + 5000;
                 ! timerFired && juce::Time::getMillisecondCounter() < deadline;)
                juce::Thread::sleep (2);

            progress.setProgress (1.0);
            finished = true;
        });

        EXPECT_TRUE (finished);
        EXPECT_FALSE (onMessageThread);
        EXPECT_TRUE (timerFired) << "the message loop ran while the work waited for it";
    }
}
