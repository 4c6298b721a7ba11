#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "base/KvProgressTask.h"

namespace kvtest
{
    /** Runs a task the way the engine does and checks that the work ran on another thread while
        the message thread kept serving timers, and that the call returned only after the work. */
    inline void expectTaskRunsBesideTheMessageLoop (const KvProgressWindowStyle& style)
    {
        std::atomic<bool> onMessageThread { true }, finished { false };
        juce::WaitableEvent timerFired { true };
        juce::Timer::callAfterDelay (20, [&timerFired] { timerFired.signal(); });

        KvProgressTask::run (style, [&] (IKvProgress& progress)
        {
            progress.setStatusMessage ("Working...\n ");
            progress.setProgress (-1.0);
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();

            // Only a message loop running beside the work can fire the timer.
            timerFired.wait (5000);

            progress.setProgress (1.0);
            finished = true;
        });

        EXPECT_TRUE (finished);
        EXPECT_FALSE (onMessageThread);
        EXPECT_TRUE (timerFired.wait (0)) << "the message loop ran while the work waited for it";
    }
}
