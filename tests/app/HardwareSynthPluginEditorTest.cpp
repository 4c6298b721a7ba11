/*
 * Installs the editor page, has the plugin create its editor, and checks the type, the size and,
 * in a rendered picture, where the title and the hint lie on the black ground.
 */
#include <gtest/gtest.h>

#include "app/HardwareSynthPluginEditor.h"
#include "audio/HardwareSynthPlugin.h"
#include "support/Pixels.h"

TEST (HardwareSynthPluginEditor, TheInstalledPageIsBlackWithItsTitleInLightGrey)
{
    HardwareSynthPlugin plugin (nullptr);
    HardwareSynthPluginEditor::install();

    const std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditor());
    ASSERT_NE (dynamic_cast<HardwareSynthPluginEditor*> (editor.get()), nullptr);
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 400, 300));
    EXPECT_TRUE (plugin.hasEditor());

    const auto image = kvtest::snapshot (*editor);
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (2, 2), juce::Colours::black));
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (397, 297), juce::Colours::black));

    const auto countLightGrey = [&] (juce::Rectangle<int> area)
    {
        int n = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += kvtest::colourNear (image.getPixelAt (x, y), juce::Colours::lightgrey, 8) ? 1 : 0;

        return n;
    };

    EXPECT_GT (countLightGrey ({ 0, 0, 400, 100 }), 100) << "the title";
    EXPECT_GT (countLightGrey ({ 0, 100, 400, 200 }), 100) << "the hint";
    // The strip is x 380 to 399. Taking away its top 100 rows leaves y 100 to 299, so a title that
    // runs into the strip does not count against the hint.
    EXPECT_EQ (countLightGrey ({ 380, 0, 20, 300 }) - countLightGrey ({ 380, 0, 20, 100 }), 0)
        << "the hint keeps 20 pixels from the right edge";
}
