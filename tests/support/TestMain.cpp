#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "audio/InternalPluginFormat.h"
#include "base/KvAllocator.h"
#include "base/KvThreadCheck.h"
#include "library/PatchPersistence.h"
#include "support/InstanceLockHolder.h"
#include "support/LockFiles.h"
#include "support/ScratchHome.h"
#include "support/StoreSequence.h"

int main (int argc, char** argv)
{
    // The quit signals as a program started from a terminal has them. A test run started in the
    // background of a script finds Ctrl+C ignored, which the program's handlers leave ignored,
    // and the tests that raise it would find nothing taken.
    for (const auto sig : { SIGTERM, SIGHUP, SIGINT })
        std::signal (sig, SIG_DFL);

    // A second process of the test program, started by a test to hold a lock.
    if (const auto exitCode = kvtest::runLockHolderIfAsked (argc, argv))
        return *exitCode;

    // A test that uses something off the thread it belongs to fails, whichever thread it is on.
    KvThreadCheck::setBreachHandler ([] (const char* file, int line)
    {
        std::fprintf (stderr, "%s\n", KvThreadCheck::describeBreach (file, line).toRawUTF8());
        std::abort();
    });

    // What the plug-ins the tests host keep in the user's home goes to a home of this run's own.
    const kvtest::ScratchHome home;

    // What test processes that crashed or were stopped left behind; this one's go at its end.
    kvtest::removeLeftLockFiles (false);

    ::testing::InitGoogleTest (&argc, argv);

    // The allocator as the program runs it.
    KvAllocator::configure();

    // As the program does before it builds the engine.
    InternalPluginFormat::install();

    // Timers, asynchronous updates and change broadcasts run for real on this thread.
    juce::ScopedJuceInitialiser_GUI juce;

    // A second process of the test program, started by a test to run the settings store until it
    // stops as if killed.
    if (const auto exitCode = kvtest::StoreSequence::runChildIfAsked (argc, argv))
        return *exitCode;
    const auto result = RUN_ALL_TESTS();

    // The patch library lives as long as the process; release it before the leak check.
    PatchPersistence::deleteInstance();

    // A test that failed half-way may have left its cores' lock files.
    kvtest::removeLeftLockFiles (true);
    return result;
}
