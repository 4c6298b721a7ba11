#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "audio/InternalPluginFormat.h"
#include "library/PatchPersistence.h"
#include "support/InstanceLockHolder.h"

int main (int argc, char** argv)
{
    // A second process of the test program, started by a test to hold a lock.
    if (const auto exitCode = kvtest::runLockHolderIfAsked (argc, argv))
        return *exitCode;

    ::testing::InitGoogleTest (&argc, argv);

    // As the program does before it builds the engine.
    InternalPluginFormat::install();

    // Timers, asynchronous updates and change broadcasts run for real on this thread.
    juce::ScopedJuceInitialiser_GUI juce;
    const auto result = RUN_ALL_TESTS();

    // The patch library lives as long as the process; release it before the leak check.
    PatchPersistence::deleteInstance();
    return result;
}
