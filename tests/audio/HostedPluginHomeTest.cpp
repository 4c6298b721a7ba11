/*
 * Checks that whatever a test run leaves behind stays under a home folder of its own. One test
 * loads an LV2 synthesizer and looks for its settings there; the other lets a child process leave
 * a temp file and finds it again from the parent.
 */
#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/PatchSwitcher.h"
#include "audio/ViHosterGraph.h"
#include "support/GraphRig.h"
#include "support/ScratchHome.h"

TEST (HostedPluginHome, WhatAHostedPlugInKeepsInItsHomeGoesToTheTestRunsOwn)
{
    const juce::File home (juce::String (std::getenv ("HOME")));
    ASSERT_NE (home, kvtest::ScratchHome::usersOwnHome()) << "the tests run in the user's own home";

    {
        // The LV2 synthesizer keeps its settings in the home's configuration folder.
        kvtest::GraphRig rig;
        auto lv2 = rig.lv2Synth();
        auto& switcher = *rig.mainGraph().patchSwitcher_;
        switcher.setNumberOfPatches (1);
        ASSERT_TRUE (switcher.getPatchSlot (0)->sound1->loadPlugin (&lv2));
    }

    // Checked after the rig's scope has closed, so files written while the plug-in is torn down
    // count too.
    EXPECT_TRUE (home.getChildFile (".config").findChildFiles (juce::File::findFiles, true).size() > 0)
        << "the plug-in's own settings went somewhere else";
}

TEST (HostedPluginHome, WhatATestProcessAndThoseItStartsLeaveInTheTempFolderGoesWithItsHome)
{
    // In this style the child runs the test program afresh instead of continuing a bare fork, so
    // it works out its temp folder by itself.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const juce::File home (juce::String (std::getenv ("HOME")));
    // The child passes its parent's process id and the parent its own, so both arrive at the same
    // file name.
    const auto leftBy = [] (pid_t parent) { return "kv-left-by-child-of-" + juce::String (static_cast<int> (parent)); };

    // A child that ends without its destructors, as the program's ends that leave work behind do.
    EXPECT_EXIT ({
        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (leftBy (::getppid())).replaceWithText ("left");
        std::_Exit (0);
    }, ::testing::ExitedWithCode (0), "");

    const auto left = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (leftBy (::getpid()));
    EXPECT_TRUE (left.existsAsFile()) << "the child's temp folder is not this process's";
    EXPECT_TRUE (left.isAChildOf (home)) << left.getFullPathName();
    left.deleteFile();
}
