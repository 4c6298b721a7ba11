/*
 * Draws buttons and linear sliders from colours, outline settings and an optional thumb picture
 * held in the object. Slider painting fills the background first; bar styles then get a gradient
 * bar and a one-pixel marker, other linear styles go through the background and thumb methods, and
 * the thumb comes last so that it lies on top. The thumb's picture and scale feed both the drawing
 * and the radius reported to the framework, so the two must change together. The layout method
 * decides the area from which the framework works out the positions passed to the drawing code.
 */
#include "lookandfeel/MyPanelLookAndFeel.h"

#include <cmath>

namespace
{
    // The alpha byte is 00, so this colour is fully transparent and anything drawn with it leaves
    // no mark.
    const juce::Colour kOutlineColour { 0x00555555 };
    const juce::Colour kBarStartColour { 0x3FF5911E };
    const juce::Colour kBarEndColour { 0xD9F5911E };
    const juce::Colour kMarkerColour { 0x7FF5911E };

    constexpr int kSliderSideMargin = 30;
    constexpr int kBarTopInset = 19;

    bool isBarStyle (juce::Slider::SliderStyle style) noexcept
    {
        return style == juce::Slider::LinearBar || style == juce::Slider::LinearBarVertical;
    }
}

MyPanelLookAndFeel::MyPanelLookAndFeel()
    : outlineColour_ (kOutlineColour),
      outlineColourOn_ (kOutlineColour)
{
    // Sliders look this colour up here unless they set their own, so their value boxes show no
    // frame.
    setColour (juce::Slider::textBoxOutlineColourId, kOutlineColour);
}

MyPanelLookAndFeel::~MyPanelLookAndFeel() = default;

void MyPanelLookAndFeel::setThumb (std::unique_ptr<juce::Drawable> thumb)
{
    // The previous picture is deleted by this assignment, so a raw pointer to it must not be kept
    // across the call.
    thumb_ = std::move (thumb);
}

// The factor takes effect at the next paint and the next radius query; nothing here triggers
// either.
void MyPanelLookAndFeel::setThumbScale (float scale) noexcept
{
    thumbScale_ = scale;
}

void MyPanelLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                               bool isMouseOverButton, bool)
{
    const auto area = button.getLocalBounds();

    // Colours come from the button or this look and feel only: a page's own colours must not
    // leak into its buttons.
    if (button.getToggleState())
    {
        // A toggled button returns early, so hovering does not change its look.
        g.setColour (button.findColour (juce::TextButton::buttonOnColourId, false));
        g.fillRect (area);
        g.setColour (outlineColourOn_);
        // The cast cuts the thickness to whole pixels: 1.9 draws one pixel, and anything below 1
        // draws none.
        g.drawRect (area, static_cast<int> (outlineThicknessOn_));
        return;
    }

    auto colour = button.findColour (juce::TextButton::buttonColourId, false);

    if (! isMouseOverButton)
    {
        // At rest the fill has nine tenths of its alpha and hovering restores the rest, which is
        // the only hover effect. An opaque 255 gives 229.5, rounded to 230.
        const auto alpha = juce::jmin (255L, std::lround (0.9 * colour.getAlpha()));
        colour = colour.withAlpha (static_cast<juce::uint8> (alpha));
    }

    g.setColour (colour);
    g.fillRect (area);
    g.setColour (outlineColour_);
    g.drawRect (area, static_cast<int> (outlineThickness_));
}

void MyPanelLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                           float sliderPos, float minSliderPos, float maxSliderPos,
                                           juce::Slider::SliderStyle style, juce::Slider& slider)
{
    g.fillAll (slider.findColour (juce::Slider::backgroundColourId));

    if (! isBarStyle (style))
    {
        // Both calls are virtual, so a subclass can replace either layer without repeating this
        // method.
        drawLinearSliderBackground (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        drawLinearSliderThumb (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const auto fx = static_cast<float> (x);
    const auto fy = static_cast<float> (y);
    const auto fw = static_cast<float> (width);
    const auto fh = static_cast<float> (height);

    const bool horizontal = style == juce::Slider::LinearBar;

    // The moving edge may lie on either side of the fixed one.
    const auto bar = horizontal
                   ? juce::Rectangle<float> (juce::Point<float> (fx, fy + static_cast<float> (kBarTopInset)),
                                             juce::Point<float> (sliderPos, fy + fh))
                   : juce::Rectangle<float> (juce::Point<float> (fx, sliderPos),
                                             juce::Point<float> (fx + fw, 1.0f + fh));

    // The gradient is tied to the slider's width, not to the filled part, so a short bar shows
    // only the faint start and the colour deepens as the bar grows.
    g.setGradientFill (juce::ColourGradient (kBarStartColour, 0.0f, 0.0f, kBarEndColour, fw, 0.0f, false));
    g.fillRect (bar);

    g.setColour (kMarkerColour);

    if (horizontal)
        g.fillRect (juce::Rectangle<float> (sliderPos, fy, 1.0f, fh));
    else
        g.fillRect (juce::Rectangle<float> (fx, sliderPos, fw, 1.0f));

    // For a vertical bar this call returns without drawing, as that style has no thumb.
    drawLinearSliderThumb (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

// Deliberately empty: it keeps the base class from painting its own track behind non-bar sliders.
void MyPanelLookAndFeel::drawLinearSliderBackground (juce::Graphics&, int, int, int, int, float, float, float,
                                                     juce::Slider::SliderStyle, juce::Slider&)
{
}

void MyPanelLookAndFeel::drawLinearSliderThumb (juce::Graphics& g, int x, int y, int width, int height,
                                                float sliderPos, float, float,
                                                juce::Slider::SliderStyle style, juce::Slider&)
{
    if (thumb_ == nullptr)
        return;

    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearVertical
         && style != juce::Slider::LinearBar)
        return;

    const auto tw = static_cast<float> (thumb_->getWidth()) * thumbScale_;
    const auto th = static_cast<float> (thumb_->getHeight()) * thumbScale_;

    // The thumb is centred on the slider position along the axis of travel and on the middle of
    // the area across it. A 40 by 20 picture at scale 0.5 is drawn 20 by 10, so at horizontal
    // position 100 it spans 90 to 110.
    const auto area = style == juce::Slider::LinearVertical
                    ? juce::Rectangle<float> (static_cast<float> (x) + static_cast<float> (width) * 0.5f - tw * 0.5f,
                                              sliderPos - th * 0.5f, tw, th)
                    : juce::Rectangle<float> (sliderPos - tw * 0.5f,
                                              static_cast<float> (y) + static_cast<float> (height) * 0.5f - th * 0.5f,
                                              tw, th);

    thumb_->drawWithin (g, area, juce::RectanglePlacement (juce::RectanglePlacement::xLeft), 1.0f);
}

int MyPanelLookAndFeel::getSliderThumbRadius (juce::Slider& slider)
{
    // Without a picture there is no thumb size to go by, so the framework's radius stands.
    if (thumb_ != nullptr)
    {
        // Half the drawn size along the axis of travel, cut to whole pixels: 25 pixels at scale 1
        // give 12. Bar styles fall through to the framework's radius.
        if (slider.getSliderStyle() == juce::Slider::LinearHorizontal)
            return static_cast<int> (static_cast<float> (thumb_->getWidth()) * thumbScale_ * 0.5f);

        if (slider.getSliderStyle() == juce::Slider::LinearVertical)
            return static_cast<int> (static_cast<float> (thumb_->getHeight()) * thumbScale_ * 0.5f);
    }

    return LookAndFeel_V3::getSliderThumbRadius (slider);
}

juce::Slider::SliderLayout MyPanelLookAndFeel::getSliderLayout (juce::Slider& slider)
{
    juce::Slider::SliderLayout layout;
    // A slider 300 wide gets an area from 30 to 270, which leaves a thumb up to 60 wide room to be
    // centred on either end. Below 60 the width stops at 0 instead of turning negative. The text
    // box bounds stay empty, so no value box takes up space.
    layout.sliderBounds = { kSliderSideMargin, 0,
                            juce::jmax (0, slider.getWidth() - 2 * kSliderSideMargin),
                            juce::jmax (0, slider.getHeight()) };
    return layout;
}
