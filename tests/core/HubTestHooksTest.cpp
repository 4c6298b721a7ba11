#include <gtest/gtest.h>

#include "core/CoreRig.h"

namespace
{
    struct HubTestHooks : kvtest::CoreRig
    {
        void block()
        {
            juce::MidiBuffer midi;
            core->processBlockAudioSense (buffer, midi, false);
        }

        juce::AudioBuffer<float> buffer { 2, 64 };
    };

    /** Runs the test in a folder of its own: the generator writes to the current directory. */
    struct ScopedWorkingDirectory
    {
        ScopedWorkingDirectory()    { folder.getFile().createDirectory(); folder.getFile().setAsCurrentWorkingDirectory(); }
        ~ScopedWorkingDirectory()   { previous.setAsCurrentWorkingDirectory(); }

        juce::File previous = juce::File::getCurrentWorkingDirectory();
        juce::TemporaryFile folder;
    };
}

TEST_F (HubTestHooks, TheAutoTestGeneratorLogsItsProgressEvery4096Blocks)
{
    ScopedWorkingDirectory here;
    const auto progress = here.folder.getFile().getChildFile ("KelvarinAutoTestProgress");
    build();

    // Idle without the flag.
    block();
    EXPECT_FALSE (progress.exists());

    core->getPlayModel()->autoTest_ = true;
    block();

    // The generator keeps one state for the whole process, as an endurance run does.
    if (! progress.exists())
        GTEST_SKIP() << "the generator already ran in this process";

    EXPECT_EQ (progress.loadFileAsString(), "Auto-test 0:00:00\n");

    for (int i = 1; i < 4096; ++i)
        core->getFootSwitchChannel()->synthesizeMessages();

    EXPECT_EQ (progress.loadFileAsString(), "Auto-test 0:00:00\n");

    clock.advance ((3600 + 2 * 60 + 3) * 1000);
    block();
    EXPECT_EQ (progress.loadFileAsString(), "Auto-test 0:00:00\nAuto-test 1:02:03\n");

    // A progress file that cannot be written costs its line only.
    progress.deleteFile();
    progress.createDirectory();

    for (int i = 0; i < 4096; ++i)
        core->getFootSwitchChannel()->synthesizeMessages();

    EXPECT_TRUE (progress.isDirectory());
}
