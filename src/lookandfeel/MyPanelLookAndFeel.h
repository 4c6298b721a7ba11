#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

/** The pages' look and feel: horizontal bar sliders with an orange gradient bar and a picture
    thumb inside 30-pixel side margins, and text buttons drawn as plain filled rectangles.
    Message thread only. */
class MyPanelLookAndFeel : public juce::LookAndFeel_V3
{
public:
    MyPanelLookAndFeel();
    ~MyPanelLookAndFeel() override;

    /** Takes ownership of the thumb picture; null removes it. Set it before the look and feel
        is given to a slider, so that the slider lays itself out with the thumb's size. */
    void setThumb (std::unique_ptr<juce::Drawable> thumb);

    /** Factor from the thumb picture's own size to its drawn size. */
    void setThumbScale (float scale) noexcept;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool isMouseOverButton, bool isButtonDown) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;

    void drawLinearSliderBackground (juce::Graphics&, int x, int y, int width, int height,
                                     float sliderPos, float minSliderPos, float maxSliderPos,
                                     juce::Slider::SliderStyle, juce::Slider&) override;

    void drawLinearSliderThumb (juce::Graphics&, int x, int y, int width, int height,
                                float sliderPos, float minSliderPos, float maxSliderPos,
                                juce::Slider::SliderStyle, juce::Slider&) override;

    int getSliderThumbRadius (juce::Slider&) override;

    juce::Slider::SliderLayout getSliderLayout (juce::Slider&) override;

private:
    juce::Colour outlineColour_;
    juce::Colour outlineColourOn_;
    float outlineThickness_ = 0.0f;
    float outlineThicknessOn_ = 0.0f;
    std::unique_ptr<juce::Drawable> thumb_;
    float thumbScale_ = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyPanelLookAndFeel)
};
