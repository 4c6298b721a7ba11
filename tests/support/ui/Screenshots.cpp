/*
 * Renders a component into an image and writes it as a PNG file, with a null file standing for any
 * failure.
 */
#include "Screenshots.h"

namespace kvtest
{
    juce::File screenshotFolder()
    {
        return juce::File (KV_SCREENSHOT_DIR);
    }

    juce::File writeScreenshot (juce::Component& component, const juce::String& name, float scale)
    {
        const auto folder = screenshotFolder();

        // A folder that exists already counts as success.
        if (! folder.createDirectory())
            return {};

        const auto image = component.createComponentSnapshot (component.getLocalBounds(), true, scale);
        const auto file = folder.getChildFile (name + ".png");
        // A file stream opens an existing file at its end, so an old picture is deleted first or
        // the new one would be appended to it.
        file.deleteFile();

        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;

        if (! out.openedOk() || ! png.writeImageToStream (image, out))
            return {};

        return file;
    }
}
