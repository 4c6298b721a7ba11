/*
 * Paints one step button as half of a frame shared with its neighbour, then a chevron pointing up
 * or down. The direction given at construction selects the frame half, the chevron and the side on
 * which the mouse counts. The highlight depends on the parent slider's size and mouse position as
 * well as on the button's own state, so the button relies on the slider's layout.
 */
#include "lookandfeel/SliderButton.h"

#include "lookandfeel/KvGlowyColours.h"

SliderButton::SliderButton (bool isIncrement)
    : Button ({}),
      isIncrement_ (isIncrement)
{
}

SliderButton::~SliderButton() = default;

void SliderButton::paintButton (juce::Graphics& g, bool isMouseOverButton, bool isButtonDown)
{
    const auto w = static_cast<float> (getWidth());
    const auto h = static_cast<float> (getHeight());
    const bool enabled = isEnabled();

    // Each button draws half of one rounded box; the line marks where the two halves meet.
    juce::Path frame;

    if (isIncrement_)
    {
        // The box is twice the button's width and the part outside the button is clipped away,
        // which leaves rounded corners on the outer side only. With w 20 it runs from -20 to 19,
        // and in the other branch from 1 to 40.
        frame.addRoundedRectangle (-w, 1.0f, 2.0f * w - 1.0f, h - 2.0f, 0.2f * w);
        frame.startNewSubPath (0.0f, 0.0f);
        frame.lineTo (0.0f, h);
    }
    else
    {
        frame.addRoundedRectangle (1.0f, 1.0f, 2.0f * w - 1.0f, h - 2.0f, 0.2f * w);
        frame.startNewSubPath (w, 0.0f);
        frame.lineTo (w, h);
    }

    g.setColour (enabled ? kGlowyBlue : kGlowyDarkGrey);
    g.strokePath (frame, juce::PathStrokeType (1.5f));

    // The button lights up only while the mouse is on its own half of the slider.
    bool mouseOnThisSide = false;

    // Under a parent that is not a slider the flag stays false, so an enabled button keeps its
    // plain blue chevron.
    if (auto* slider = dynamic_cast<juce::Slider*> (getParentComponent()))
    {
        const auto textBoxWidth = slider->getTextBoxWidth();
        // The sum takes the text box to be on the left, with the buttons sharing the rest equally.
        // A slider 100 wide with a text box of 60 splits at 60 + 20 + 1 = 81; a mouse exactly at
        // 81 counts for neither side.
        const auto split = textBoxWidth + (slider->getWidth() - textBoxWidth) / 2 + 1;
        const auto mouseX = slider->getMouseXYRelative().x;
        mouseOnThisSide = isIncrement_ ? mouseX > split : mouseX < split;
    }

    if (! enabled)
        g.setColour (kGlowyDarkGrey);
    else if (isButtonDown)
        g.setColour (mouseOnThisSide ? kGlowyLightGrey : kGlowyBlue);
    else if (isMouseOverButton)
        g.setColour (mouseOnThisSide ? kGlowyPaleBlue : kGlowyBlue);
    else
        g.setColour (kGlowyBlue);

    juce::Path chevron;

    if (isIncrement_)
    {
        // The one-pixel shift to the left matches the right edge of this half's frame, which ends
        // at w - 1.
        chevron.startNewSubPath (0.3f * w - 1.0f, 0.57f * h);
        chevron.lineTo (0.5f * w - 1.0f, 0.35f * h);
        chevron.lineTo (0.7f * w - 1.0f, 0.57f * h);
    }
    else
    {
        chevron.startNewSubPath (0.3f * w, 0.35f * h);
        chevron.lineTo (0.5f * w, 0.6f * h);
        chevron.lineTo (0.7f * w, 0.35f * h);
    }

    g.strokePath (chevron, juce::PathStrokeType (2.0f));
}
