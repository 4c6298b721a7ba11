/*
 * Checks the rig that hosts pages under test: simulated reports reach the status model, an edit
 * goes out and returns as the controller's echo, and a hosted page is told of its parent and
 * placed in the window at each scale. Here sendToDevices() carries edits out and pump() takes
 * reports and echoes in.
 */
#include <gtest/gtest.h>

#include "support/ui/PageRig.h"

// The rig's own promises, which every page test builds on.
TEST (PageRig, ReportsReachTheStatusAndEditsReachTheController)
{
    kvtest::PageRig rig;
    ASSERT_TRUE (rig.connect());
    EXPECT_EQ (rig.status().getConnectionStatus(), eConnectionReady);

    rig.report (30, 0x5a);      // string 5, level 10
    rig.pump();
    EXPECT_EQ (rig.status().levels[5]->getValue(), 10);

    rig.clearReceived();
    rig.globals().bendRange.set (5);
    ASSERT_TRUE (rig.sendToDevices());
    EXPECT_FALSE (rig.parametersReceived().empty());
    rig.pump();
    EXPECT_EQ (rig.globals().bendRange.getValue(), 5) << "taken from the controller's echo";
    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

TEST (PageRig, HostsAPageAtTheWindowsPlaceForEachScale)
{
    struct Page : juce::Component
    {
        void parentSizeChanged() override   { ++parentSizes; }
        int parentSizes = 0;
    };

    kvtest::PageRig rig (false);
    Page page;
    rig.hostPage (page);
    EXPECT_EQ (page.parentSizes, 1);
    EXPECT_EQ (rig.host().getBounds(), juce::Rectangle<int> (0, 0, 440, 822));
    EXPECT_EQ (page.getBounds(), juce::Rectangle<int> (0, 75, 440, 747));

    rig.setScale (2.0f);
    EXPECT_EQ (rig.host().getBounds(), juce::Rectangle<int> (0, 0, 880, 1644));
    // The strip above the page scales with it: 75 becomes 150, which leaves 1644 - 150 = 1494.
    EXPECT_EQ (page.getBounds(), juce::Rectangle<int> (0, 150, 880, 1494));
    EXPECT_EQ (rig.paint().getWidth(), 880);
}
