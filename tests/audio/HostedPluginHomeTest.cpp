#include <cstdlib>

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

    EXPECT_TRUE (home.getChildFile (".config").findChildFiles (juce::File::findFiles, true).size() > 0)
        << "the plug-in's own settings went somewhere else";
}
