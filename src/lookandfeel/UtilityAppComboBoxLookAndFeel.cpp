#include "lookandfeel/UtilityAppComboBoxLookAndFeel.h"

#include "lookandfeel/KvGlowyLookAndFeel.h"

namespace
{
    const juce::Colour kBoxFillColour { 0xFF111111 };
    const juce::Colour kBoxOutlineColour { 0xFFF5911E };

    constexpr float kBoxFontHeight = 15.0f;
    constexpr float kMenuFontHeight = 17.5f;
}

UtilityAppComboBoxLookAndFeel::~UtilityAppComboBoxLookAndFeel() = default;

void UtilityAppComboBoxLookAndFeel::drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool)
{
}

void UtilityAppComboBoxLookAndFeel::drawPopupMenuBackground (juce::Graphics&, int, int)
{
}

juce::Font UtilityAppComboBoxLookAndFeel::getPopupMenuFont()
{
    return KvGlowyLookAndFeel::getRegularFont (kMenuFontHeight, 0);
}

void UtilityAppComboBoxLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool,
                                                  int, int, int, int, juce::ComboBox&)
{
    // The page shows through outside the rounded box, so the box's background colour stays unused.
    const juce::Rectangle<float> box (0.5f, 0.5f, static_cast<float> (width) - 1.0f, static_cast<float> (height) - 1.0f);

    g.setColour (kBoxFillColour);
    g.fillRoundedRectangle (box, 1.0f);
    g.setColour (kBoxOutlineColour);
    g.drawRoundedRectangle (box, 1.0f, 1.0f);
}

juce::Font UtilityAppComboBoxLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return KvGlowyLookAndFeel::getRegularFont (kBoxFontHeight, 0);
}

void UtilityAppComboBoxLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    label.setBounds (1, 1, box.getWidth() - 2, box.getHeight() - 2);
    label.setFont (getComboBoxFont (box));
}

void UtilityAppComboBoxLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    if (label.isBeingEdited())
    {
        juce::LookAndFeel_V2::drawLabel (g, label);
        return;
    }

    const auto textArea = label.getBorderSize().subtractedFrom (label.getLocalBounds());
    auto font = label.getFont();
    auto widest = 0.0f;

    for (const auto& line : juce::StringArray::fromLines (label.getText()))
        widest = juce::jmax (widest, font.getStringWidthFloat (line));

    if (widest > static_cast<float> (textArea.getWidth()) && widest > 0.0f)
        font.setHorizontalScale (static_cast<float> (textArea.getWidth()) / widest);

    g.fillAll (label.findColour (juce::Label::backgroundColourId));
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (label.isEnabled() ? 1.0f : 0.5f));
    g.setFont (font);
    g.drawFittedText (label.getText(), textArea, label.getJustificationType(),
                      juce::jmax (1, static_cast<int> (static_cast<float> (textArea.getHeight()) / font.getHeight())),
                      label.getMinimumHorizontalScale());
}
