#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The settings page's combo boxes: a near-black rounded box with a thin orange outline and no
    arrow, text and pop-up menus in the embedded regular typeface. Message thread only. */
class UtilityAppComboBoxLookAndFeel : public juce::LookAndFeel_V2
{
public:
    UtilityAppComboBoxLookAndFeel() = default;
    ~UtilityAppComboBoxLookAndFeel() override;

    void drawButtonText (juce::Graphics&, juce::TextButton&, bool isMouseOverButton, bool isButtonDown) override;
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    /** A box's text in its label's font, line by line: a line too wide for the box is squeezed
        across, but no further than the framework's usual minimum (0.7); a line that would need
        more is wrapped at a blank while the box has room for another line. (The framework's own
        drawing wraps the settings' two-line items to four lines and cuts them off.) */
    void drawLabel (juce::Graphics&, juce::Label&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UtilityAppComboBoxLookAndFeel)
};
