#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A dark look and feel with blue highlights: outlined scroll-bar buttons, four text-button
    styles, radio and tick boxes, black alert windows, a striped progress bar, flat combo boxes
    and sliders with their own step buttons and value box, group outlines and a level meter.

    Also the home of the two embedded typefaces as fonts. Message thread only, except the two
    font getters, which any thread may call. */
class KvGlowyLookAndFeel : public juce::LookAndFeel_V2
{
public:
    /** A slider's value box: digits only (and a minus sign where the range goes below zero),
        never longer than the range's ends written out; the mouse wheel does nothing over it. */
    class SliderLabelComp : public juce::Label
    {
    public:
        /** The slider is not owned and must outlive the label (it owns it). */
        explicit SliderLabelComp (juce::Slider& slider);
        ~SliderLabelComp() override;

        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    protected:
        juce::TextEditor* createEditorComponent() override;

    private:
        juce::Slider& slider_;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SliderLabelComp)
    };

    KvGlowyLookAndFeel();
    ~KvGlowyLookAndFeel() override;

    /** The embedded regular typeface at the given height (limited to 0.1 .. 10,000).
        The integer is ignored. The typeface is decoded once and shared by every font made here. */
    static juce::Font getRegularFont (float height, int ignored);

    /** The embedded heavy typeface, as getRegularFont. */
    static juce::Font getHeavyFont (float height, int ignored);

    /** Text-button drawing: 0 grey dome, 1 (and 4 up) blue outline, 2 and 3 button pictures. */
    void setButtonStyle (int style) noexcept;

    void drawScrollbarButton (juce::Graphics&, juce::ScrollBar&, int width, int height, int buttonDirection,
                              bool isScrollbarVertical, bool isMouseOverButton, bool isButtonDown) override;

    void playAlertSound() override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool isMouseOverButton, bool isButtonDown) override;

    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;

    void drawButtonText (juce::Graphics&, juce::TextButton&, bool isMouseOverButton, bool isButtonDown) override;

    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool isMouseOverButton, bool isButtonDown) override;

    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h,
                      bool ticked, bool isEnabled, bool isMouseOverButton, bool isButtonDown) override;

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height,
                          double progress, const juce::String& textToShow) override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;

    juce::Button* createSliderButton (juce::Slider&, bool isIncrement) override;

    juce::Label* createSliderTextBox (juce::Slider&) override;

    void drawGroupComponentOutline (juce::Graphics&, int width, int height, const juce::String& text,
                                    const juce::Justification&, juce::GroupComponent&) override;

    void drawLevelMeter (juce::Graphics&, int width, int height, float level) override;

private:
    int buttonStyle_ = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvGlowyLookAndFeel)
};
