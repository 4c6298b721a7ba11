#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** One of a slider's two step buttons in the glowy look and feel: half of a rounded box with a
    chevron, lit on the side of the slider the mouse is on. Its parent is its slider.
    Message thread only. */
class SliderButton : public juce::Button
{
public:
    explicit SliderButton (bool isIncrement);
    ~SliderButton() override;

protected:
    void paintButton (juce::Graphics&, bool isMouseOverButton, bool isButtonDown) override;

private:
    bool isIncrement_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SliderButton)
};
