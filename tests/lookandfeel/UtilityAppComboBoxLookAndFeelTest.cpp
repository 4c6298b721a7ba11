#include <gtest/gtest.h>

#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "lookandfeel/UtilityAppComboBoxLookAndFeel.h"
#include "support/Pixels.h"

namespace
{
    const juce::Colour kFill { 0xFF111111 };
    const juce::Colour kOutline { 0xFFF5911E };

    struct SettingsBox
    {
        SettingsBox()
        {
            box.setColour (juce::ComboBox::backgroundColourId, juce::Colours::red);
            box.setColour (juce::ComboBox::textColourId, juce::Colours::white);
            box.setLookAndFeel (&lookAndFeel);
            box.setBounds (0, 0, 200, 30);
        }

        ~SettingsBox() { box.setLookAndFeel (nullptr); }

        UtilityAppComboBoxLookAndFeel lookAndFeel;
        juce::ComboBox box;
    };

    juce::Label* labelOf (juce::ComboBox& box)
    {
        for (auto* child : box.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }
}

TEST (UtilityAppComboBoxLookAndFeel, BoxIsADarkRoundedRectangleWithAnOrangeOutline)
{
    SettingsBox settings;
    const auto image = kvtest::snapshot (settings.box);

    EXPECT_EQ (image.getPixelAt (100, 15), kFill);
    EXPECT_EQ (image.getPixelAt (2, 2), kFill);
    EXPECT_EQ (image.getPixelAt (197, 27), kFill);

    for (auto [x, y] : { std::pair { 0, 15 }, { 199, 15 }, { 100, 0 }, { 100, 29 } })
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (x, y), kOutline, 3)) << x << ", " << y;

    // The corners let the page show through, and the box's own background colour is never used.
    EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 255);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_FALSE (image.getPixelAt (x, y).getBlue() < 0x10 && image.getPixelAt (x, y).getGreen() < 0x40
                          && image.getPixelAt (x, y).getRed() > 0x80) << "red at " << x << ", " << y;
}

TEST (UtilityAppComboBoxLookAndFeel, PressFocusAndEnablementLeaveTheBoxUnchanged)
{
    SettingsBox settings;

    const auto drawBox = [&] (bool down)
    {
        return kvtest::draw (200, 30, [&] (juce::Graphics& g)
        {
            settings.lookAndFeel.drawComboBox (g, 200, 30, down, 170, 0, 30, 30, settings.box);
        });
    };

    const auto reference = drawBox (false);

    EXPECT_TRUE (kvtest::sameImage (drawBox (true), reference));
    settings.box.setEnabled (false);
    EXPECT_TRUE (kvtest::sameImage (drawBox (false), reference));
}

TEST (UtilityAppComboBoxLookAndFeel, TextUsesTheWholeBoxInTheRegularTypefaceAt15)
{
    SettingsBox settings;
    auto* label = labelOf (settings.box);
    ASSERT_NE (label, nullptr);

    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (1, 1, 198, 28));
    EXPECT_FLOAT_EQ (label->getFont().getHeight(), 15.0f);
    EXPECT_EQ (label->getFont().getTypefaceName(), KvGlowyLookAndFeel::getRegularFont (15.0f, 0).getTypefaceName());
    EXPECT_EQ (label->getFont().getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (15.0f, 0).getTypefacePtr());
}

TEST (UtilityAppComboBoxLookAndFeel, MenuTextIsTheRegularTypefaceAt17_5AndMenuBackgroundAndButtonTextDrawNothing)
{
    UtilityAppComboBoxLookAndFeel lookAndFeel;
    const auto menuFont = lookAndFeel.getPopupMenuFont();

    EXPECT_FLOAT_EQ (menuFont.getHeight(), 17.5f);
    EXPECT_EQ (menuFont.getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (17.5f, 0).getTypefacePtr());

    juce::TextButton button ("Label");
    button.setSize (80, 20);

    const auto image = kvtest::draw (80, 20, [&] (juce::Graphics& g)
    {
        lookAndFeel.drawPopupMenuBackground (g, 80, 20);
        lookAndFeel.drawButtonText (g, button, true, true);
    });

    EXPECT_TRUE (kvtest::isTransparent (image));
}

TEST (UtilityAppComboBoxLookAndFeel, ATwoLineItemStaysOnTwoLinesInANarrowBox)
{
    SettingsBox settings;
    settings.box.setBounds (0, 0, 153, 48);
    settings.box.addItem ("Up: Program Increment\nDn: Program Decrement", 1);
    settings.box.setSelectedId (1, juce::dontSendNotification);

    const auto image = kvtest::snapshot (settings.box);
    const auto textRows = [&image] (int fromY, int toY)
    {
        int bright = 0;

        for (int y = fromY; y < toY; ++y)
            for (int x = 2; x < image.getWidth() - 2; ++x)
                bright += image.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;

        return bright;
    };

    // Wrapped to four lines, the text would run into the box's top and bottom edges.
    EXPECT_GT (textRows (8, 40), 100);
    EXPECT_EQ (textRows (2, 6), 0);
    EXPECT_EQ (textRows (42, 46), 0);
}
