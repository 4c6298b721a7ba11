#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kvtest
{
    /** The folder in the build tree where the user-interface tests leave their pictures. */
    juce::File screenshotFolder();

    /** Paints the component, children included, at `scale` times its size and writes it as
        "<name>.png" in the screenshot folder; returns the file, or a null file on failure. */
    juce::File writeScreenshot (juce::Component& component, const juce::String& name, float scale = 1.0f);
}
