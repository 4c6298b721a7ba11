/*
 * Draws buttons, tick boxes, combo boxes, sliders, progress bars, group outlines and level meters
 * in the glowy colours, and builds alert windows, slider buttons and slider text boxes to match.
 * The style number kept by setButtonStyle is shared state: the button background, font and text
 * routines each read it when called. Fonts come from two typefaces decoded on first use. Hover,
 * pressed, ticked and enabled states are passed in or asked from the component at each call, so a
 * paint routine keeps nothing for the next one.
 */
#include "lookandfeel/KvGlowyLookAndFeel.h"

#include "BinaryData.h"
#include "lookandfeel/KvGlowyColours.h"
#include "lookandfeel/SliderButton.h"

namespace
{
    juce::Typeface::Ptr decodeTypeface (const char* data, int size)
    {
        // The false turns copying off: the stream reads the caller's bytes in place, and
        // CustomTypeface has read them all when its constructor returns.
        juce::MemoryInputStream stream (data, static_cast<size_t> (size), false);
        return juce::Typeface::Ptr (new juce::CustomTypeface (stream));
    }

    // Decoding a stream costs a decompression and the parsing of every glyph outline, and most
    // callers ask from a paint routine: each typeface is decoded once and shared.
    const juce::Typeface::Ptr& regularTypeface()
    {
        static const juce::Typeface::Ptr typeface = decodeTypeface (BinaryData::RegularTypeface_bin,
                                                                    BinaryData::RegularTypeface_binSize);
        return typeface;
    }

    const juce::Typeface::Ptr& heavyTypeface()
    {
        static const juce::Typeface::Ptr typeface = decodeTypeface (BinaryData::HeavyTypeface_bin,
                                                                    BinaryData::HeavyTypeface_binSize);
        return typeface;
    }

    juce::Font makeFont (const juce::Typeface::Ptr& typeface, float height)
    {
        juce::Font font (typeface);
        font.setHeight (height);
        font.setStyleFlags (juce::Font::plain);
        return font;
    }

    // Any style but 2 yields the style 3 picture, so the caller checks for 2 or 3 first.
    // ImageCache keeps the decoded PNG for a while, which spares repeated paints the decoding.
    juce::Image buttonPicture (int style)
    {
        return style == 2 ? juce::ImageCache::getFromMemory (BinaryData::GlowyButtonStyle2_png,
                                                             BinaryData::GlowyButtonStyle2_pngSize)
                          : juce::ImageCache::getFromMemory (BinaryData::GlowyButtonStyle3_png,
                                                             BinaryData::GlowyButtonStyle3_pngSize);
    }

    const juce::Colour kDomeColourAway { 0xFFBFBFBF };
    const juce::Colour kDomeColourDown { 0xFFD1D1D1 };
    const juce::Colour kDomeColourOver { 0xFFADADAD };
    const juce::Colour kDarkText { 0xFF050505 };
    // Unlike the palette, these three are translucent: the alpha bytes 0x3F, 0x99 and 0xB3 are
    // about 25, 60 and 70 percent.
    const juce::Colour kPictureTint { 0x3FBFBFBF };
    const juce::Colour kProgressBackground { 0x99D3D3D3 };
    const juce::Colour kProgressForeground { 0xB300AEFF };

    constexpr float kGroupTitleHeight = 17.0f;
    constexpr int kLevelBlocks = 7;
}

//==============================================================================
KvGlowyLookAndFeel::SliderLabelComp::SliderLabelComp (juce::Slider& slider)
    : slider_ (slider)
{
}

KvGlowyLookAndFeel::SliderLabelComp::~SliderLabelComp() = default;

// Swallows the wheel: Component's own handler would pass it to the parent slider, which could then
// change its value.
void KvGlowyLookAndFeel::SliderLabelComp::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
}

juce::TextEditor* KvGlowyLookAndFeel::SliderLabelComp::createEditorComponent()
{
    // The base call comes first because it also copies the label's explicit colours to the new
    // editor; the two colours set below must come later to hold.
    auto* textEditor = Label::createEditorComponent();
    textEditor->setColour (juce::TextEditor::backgroundColourId, kGlowyDarkBlue);
    textEditor->setColour (juce::TextEditor::highlightedTextColourId, kGlowyPressedBlue);

    const auto minimum = slider_.getMinimum();
    const auto maximum = slider_.getMaximum();
    // The longer of the range's two ends, minus sign included, sets the length limit: -100 to 50
    // gives max(4, 2) = 4, 0 to 127 gives 3.
    const auto maxLength = juce::jmax (juce::String (juce::roundToInt (minimum)).length(),
                                       juce::String (juce::roundToInt (maximum)).length());
    // A minus sign can be typed only if the range goes below zero; neither set has a decimal
    // point, so fractions cannot be entered.
    const juce::String allowed = minimum < 0.0 ? "-0123456789" : "0123456789";

    textEditor->setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (maxLength, allowed), true);
    return textEditor;
}

//==============================================================================
KvGlowyLookAndFeel::KvGlowyLookAndFeel() = default;
KvGlowyLookAndFeel::~KvGlowyLookAndFeel() = default;

juce::Font KvGlowyLookAndFeel::getRegularFont (float height, int)
{
    return makeFont (regularTypeface(), height);
}

juce::Font KvGlowyLookAndFeel::getHeavyFont (float height, int)
{
    return makeFont (heavyTypeface(), height);
}

// Any number is accepted: 0 selects the domed look, 2 and 3 a picture, every other value the
// outline. No repaint is asked for here, so a visible button changes at its next paint.
void KvGlowyLookAndFeel::setButtonStyle (int style) noexcept
{
    buttonStyle_ = style;
}

void KvGlowyLookAndFeel::drawScrollbarButton (juce::Graphics& g, juce::ScrollBar&, int width, int height,
                                              int buttonDirection, bool, bool isMouseOverButton, bool isButtonDown)
{
    const auto w = static_cast<float> (width);
    const auto h = static_cast<float> (height);

    g.setColour (isButtonDown ? kGlowyPressedBlue : isMouseOverButton ? kGlowyHoverBlue : kGlowyBlue);

    juce::Path path;
    path.addRoundedRectangle (1.0f, 1.0f, w - 2.0f, w - 2.0f, 0.2f * w);

    const bool pointsUp = buttonDirection == 0;
    // Since y grows downwards, the up arrow has the smaller y at its tip: at h = 20 the tip is at
    // 7 and the ends at 11; the down arrow swaps the two.
    const auto apexY = pointsUp ? 0.35f * h : 0.55f * h;
    const auto endY = pointsUp ? 0.55f * h : 0.35f * h;

    path.startNewSubPath (0.25f * w, endY);
    path.lineTo (0.5f * w, apexY);
    path.lineTo (0.75f * w, endY);

    g.strokePath (path, juce::PathStrokeType (2.0f));
}

// Overrides the base version, which plays the system alert sound, so alerts stay silent.
void KvGlowyLookAndFeel::playAlertSound()
{
}

// Styles 0, 2 and 3 each return from their own branch; what is left draws just an outline. The
// background colour argument is ignored in all of them.
void KvGlowyLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                               bool isMouseOverButton, bool isButtonDown)
{
    const auto width = button.getWidth();
    const auto height = button.getHeight();
    const auto w = static_cast<float> (width);
    const auto h = static_cast<float> (height);

    if (buttonStyle_ == 0)
    {
        const auto corner = static_cast<float> (juce::jmin (juce::roundToInt (0.1f * w), juce::roundToInt (0.1f * h)));
        // The pressed colour needs both flags; without hover the resting colour wins, whatever
        // isButtonDown says.
        const auto base = ! isMouseOverButton ? kDomeColourAway
                        : isButtonDown        ? kDomeColourDown
                                              : kDomeColourOver;

        g.setGradientFill (juce::ColourGradient (base.brighter (0.9f), 0.5f * w, 0.5f * h, base, 0.0f, 0.0f, true));
        g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, corner);

        g.setColour (kGlowyBlack);
        g.drawRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, corner, isMouseOverButton ? 1.4f : 1.0f);
        return;
    }

    if (buttonStyle_ == 2 || buttonStyle_ == 3)
    {
        const auto picture = buttonPicture (buttonStyle_);
        g.drawImage (picture, 0, 0, width, height, 0, 0, picture.getWidth(), picture.getHeight());

        if (isMouseOverButton && ! isButtonDown && ! button.getToggleState())
        {
            // The final true below uses just the picture's alpha channel as a mask for this
            // colour, so the tint keeps to the picture's shape instead of filling the whole
            // rectangle.
            g.setColour (kPictureTint);
            g.drawImage (picture, 0, 0, width, height, 0, 0, picture.getWidth(), picture.getHeight(), true);
        }

        return;
    }

    g.setColour (! button.isEnabled() ? kGlowyDarkGrey
                 : isButtonDown       ? kGlowyPressedBlue
                 : isMouseOverButton  ? kGlowyHoverBlue
                                      : kGlowyBlue);
    // The 2 wide line is centred on the rectangle's edge; the inset of 1 keeps its outer half
    // inside the button.
    g.drawRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f, 2.0f);
}

juce::Font KvGlowyLookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    return getRegularFont (buttonStyle_ == 0 ? 14.0f : 16.0f, 0);
}

void KvGlowyLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool isMouseOverButton,
                                         bool isButtonDown)
{
    const auto w = button.getWidth();
    const auto h = button.getHeight();

    const auto font = getTextButtonFont (button, h);
    g.setFont (font);

    const auto yIndent = juce::jmin (4, juce::roundToInt (0.3f * static_cast<float> (h)));
    const auto cornerSize = juce::jmin (w, h) / 2;
    const auto fontHeight = juce::roundToInt (0.6f * font.getHeight());
    // Sides joined to a neighbour get the smaller indent. A 100 x 30 button of style 0 has
    // cornerSize 15 and fontHeight 8: a free side gets min(8, 2 + 7) = 8, a joined one min(8, 2 +
    // 3) = 5. With both sides free the text area is 84 x 22.
    const auto leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));

    const juce::Rectangle<int> area (leftIndent, yIndent, w - leftIndent - rightIndent, h - 2 * yIndent);
    const auto shadowArea = area.translated (1, 1);
    const auto& text = button.getButtonText();

    if (buttonStyle_ != 0 && buttonStyle_ != 2 && buttonStyle_ != 3)
    {
        auto colour = button.findColour (juce::TextButton::textColourOnId);

        if (! button.isEnabled())
            colour = kGlowyDarkGrey;
        else if (isButtonDown)
            colour = colour.brighter (0.9f);
        else if (isMouseOverButton)
            colour = colour.brighter (0.4f);

        g.setColour (colour);
        g.drawFittedText (text, shadowArea, juce::Justification::centred, 1);
        return;
    }

    auto shadow = buttonStyle_ == 2 ? kGlowyBlack : kGlowyLightGrey;
    auto colour = buttonStyle_ == 2 ? kGlowyLightGrey : kDarkText;

    if (! button.isEnabled())
    {
        shadow = shadow.withMultipliedAlpha (0.5f);
        colour = colour.withMultipliedAlpha (0.5f);
    }

    g.setColour (shadow);
    g.drawFittedText (text, shadowArea, juce::Justification::centred, 1);
    g.setColour (colour);
    g.drawFittedText (text, area, juce::Justification::centred, 1);
}

void KvGlowyLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                                           bool isButtonDown)
{
    const auto w = button.getWidth();
    const auto h = button.getHeight();

    if (button.hasKeyboardFocus (true))
    {
        g.setColour (button.findColour (juce::TextEditor::focusedOutlineColourId));
        g.drawRect (0, 0, w, h, 1);
    }

    // Text grows with the button up to a limit: height 16 gives 12, height 20 and more gives 15.
    // The mark is a tenth larger and centred vertically.
    const auto fontSize = juce::jmin (15.0f, 0.75f * static_cast<float> (h));
    const auto tickSize = 1.1f * fontSize;
    const auto tickY = (static_cast<float> (h) - tickSize) * 0.5f;

    if (button.getRadioGroupId() == 0)
    {
        drawTickBox (g, button, 4.0f, tickY, tickSize, tickSize, button.getToggleState(), button.isEnabled(),
                     isMouseOverButton, isButtonDown);
    }
    else
    {
        const auto d = 0.8f * tickSize;
        const auto y0 = tickY + (tickSize - d) * 0.5f;

        g.setColour (kGlowyGrey);
        g.drawEllipse (4.0f, y0, d, d, 2.0f);

        if (button.getToggleState())
        {
            g.setColour (button.isEnabled() ? kGlowyBlue : kGlowyGrey);
            // The ring's line reaches 1 inwards from its edge, so an inset of 2 leaves a gap of 1
            // around the dot.
            g.fillEllipse (6.0f, y0 + 2.0f, d - 4.0f, d - 4.0f);
        }
    }

    g.setColour (button.findColour (juce::ToggleButton::textColourId)
                       .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));
    g.setFont (fontSize);

    const auto textX = static_cast<int> (tickSize) + 5;
    g.drawFittedText (button.getButtonText(), textX, 0, w - textX - 2, h, juce::Justification::centredLeft, 10);
}

// The design square is scaled before it is shifted, otherwise x and y would be scaled too: for an
// 18 x 18 box at (4, 3), design point (6, 0) lands on (16, 3).
void KvGlowyLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&, float x, float y, float w, float h,
                                      bool ticked, bool isEnabled, bool, bool isButtonDown)
{
    // Shapes and line widths are in a 9 x 9 design square.
    const auto toArea = juce::AffineTransform::scale (w / 9.0f, h / 9.0f).translated (x, y);

    juce::Path box;
    box.addRoundedRectangle (0.0f, 2.0f, 6.0f, 6.0f, 1.0f);

    // The blue has zero alpha of its own, so withAlpha sets the whole opacity: 0x4C is about 30
    // percent, 0x19 about 10. The casts choose its 0 to 255 overload over the 0.0 to 1.0 one.
    if (isEnabled)
        g.setColour (juce::Colour (0x000000FF).withAlpha (static_cast<juce::uint8> (isButtonDown ? 0x4C : 0x19)));
    else
        g.setColour (kGlowyLightGrey.withAlpha (static_cast<juce::uint8> (0x19)));

    g.fillPath (box, toArea);
    g.setColour (kGlowyGrey);
    g.strokePath (box, juce::PathStrokeType (2.0f), toArea);

    if (ticked)
    {
        juce::Path tick;
        tick.startNewSubPath (1.5f, 3.0f);
        tick.lineTo (3.0f, 6.0f);
        tick.lineTo (6.0f, 0.0f);

        g.setColour (isEnabled ? kGlowyBlue : kGlowyGrey);
        g.strokePath (tick, juce::PathStrokeType (2.5f), toArea);
    }
}

juce::AlertWindow* KvGlowyLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                          const juce::String& button1, const juce::String& button2,
                                                          const juce::String& button3,
                                                          juce::MessageBoxIconType iconType, int numButtons,
                                                          juce::Component* associatedComponent)
{
    auto* window = new juce::AlertWindow (title, message, iconType, associatedComponent);
    window->setColour (juce::AlertWindow::backgroundColourId, kGlowyBlack);
    window->setColour (juce::AlertWindow::textColourId, kGlowyLightGrey);

    const auto letterKey = [] (const juce::String& text)
    {
        return juce::KeyPress (static_cast<int> (juce::CharacterFunctions::toLowerCase (text[0])));
    };

    const auto firstKey = letterKey (button1);
    auto secondKey = letterKey (button2);

    // With equal first letters, as in Save and Skip, the key stays with the first button; an empty
    // KeyPress is no shortcut.
    if (secondKey == firstKey)
        secondKey = {};

    // The second addButton argument is the window's result. The last button returns 0 and is the
    // one bound to escape; return picks the first button, except among three, where no button has
    // it. A count outside 1 to 3 adds no buttons.
    if (numButtons == 1)
    {
        window->addButton (button1, 0, juce::KeyPress (juce::KeyPress::escapeKey),
                           juce::KeyPress (juce::KeyPress::returnKey));
    }
    else if (numButtons == 2)
    {
        window->addButton (button1, 1, juce::KeyPress (juce::KeyPress::returnKey), firstKey);
        window->addButton (button2, 0, juce::KeyPress (juce::KeyPress::escapeKey), secondKey);
    }
    else if (numButtons == 3)
    {
        window->addButton (button1, 1, firstKey);
        window->addButton (button2, 2, secondKey);
        window->addButton (button3, 0, juce::KeyPress (juce::KeyPress::escapeKey));
    }

    return window;
}

void KvGlowyLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar&, int width, int height,
                                          double progress, const juce::String& textToShow)
{
    const auto w = static_cast<float> (width);
    const auto h = static_cast<float> (height);

    g.fillAll (kProgressBackground);

    // Only 0 up to, but not including, 1 is drawn as a length; 1.0 itself and negative values take
    // the striped branch.
    if (progress >= 0.0 && progress < 1.0)
    {
        const auto length = juce::jlimit (0.0, w - 2.0, progress * (w - 2.0));
        drawGlassLozenge (g, 1.0f, 1.0f, static_cast<float> (length), h - 2.0f, kProgressForeground,
                          0.5f, 0.0f, true, true, true, true);
    }
    else
    {
        // Unknown progress: stripes that move with the clock.
        const auto stripeWidth = 2 * height;
        // The pattern moves one pixel every 15 ms and starts over after one stripe width: at
        // height 20 that is 40 steps, or 600 ms.
        const auto position = stripeWidth > 0
                            ? static_cast<int> (juce::Time::getMillisecondCounter() / 15u % static_cast<juce::uint32> (stripeWidth))
                            : 0;
        const auto sw = static_cast<float> (stripeWidth);

        juce::Path stripes;

        for (auto x = static_cast<float> (-position); x < w + sw; x += sw)
            stripes.addQuadrilateral (x, 0.0f, x + sw * 0.5f, 0.0f, x, h, x - sw * 0.5f, h);

        if (width > 0 && height > 0)
        {
            juce::Image lozenge (juce::Image::ARGB, width, height, true);

            {
                // The inner braces end this Graphics before the image is used as a fill, so its
                // drawing is complete by then.
                juce::Graphics lozengeGraphics (lozenge);
                drawGlassLozenge (lozengeGraphics, 1.0f, 1.0f, w - 2.0f, h - 2.0f, kProgressForeground,
                                  0.5f, 0.0f, true, true, true, true);
            }

            // The tile is anchored at 0, 0, so the shading stands still while the moving stripes
            // uncover different parts of it.
            g.setTiledImageFill (lozenge, 0, 0, 0.85f);
            g.fillPath (stripes);
        }
    }

    if (textToShow.isNotEmpty())
    {
        // The centred text may lie over filled and empty parts at once, so its colour is chosen to
        // stand out from both.
        g.setColour (juce::Colour::contrasting (kProgressBackground, kProgressForeground));
        g.setFont (0.6f * h);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void KvGlowyLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    const auto background = box.findColour (juce::ComboBox::backgroundColourId);
    const auto buttonColour = box.findColour (juce::ComboBox::buttonColourId);

    g.setColour (background);
    g.fillRect (0, 0, width, height);

    // Pressing swaps the two colours between the button area and the arrow, which would vanish if
    // only one of them changed.
    g.setColour (isButtonDown ? buttonColour : background);
    g.fillRect (buttonX, buttonY, buttonW, buttonH);

    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRect (0, 0, width, height, 1);

    if (box.isEnabled())
    {
        const auto bx = static_cast<float> (buttonX);
        const auto by = static_cast<float> (buttonY) - 5.0f;
        const auto bw = static_cast<float> (buttonW);
        const auto bh = static_cast<float> (buttonH);

        juce::Path arrow;
        arrow.addTriangle (bx + 0.5f * bw, by + 1.05f * bh,
                           bx + 0.8f * bw, by + 0.55f * bh,
                           bx + 0.2f * bw, by + 0.55f * bh);

        g.setColour (isButtonDown ? background : buttonColour);
        g.fillPath (arrow);
    }
}

void KvGlowyLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                           float sliderPos, float, float, juce::Slider::SliderStyle,
                                           juce::Slider& slider)
{
    const auto fx = static_cast<float> (x);
    const auto fy = static_cast<float> (y);

    juce::Path track;
    track.addRoundedRectangle (fx - 5.0f, fy + static_cast<float> (height / 4), static_cast<float> (width) + 5.0f,
                               0.35f * static_cast<float> (height), 3.0f);
    g.setColour (kGlowyGrey);
    g.strokePath (track, juce::PathStrokeType (1.0f));

    g.setColour (! slider.isEnabled()              ? kGlowyDarkGrey
                 : slider.isMouseOverOrDragging()  ? kGlowyPressedBlue
                                                   : kGlowyBlue);
    g.fillRoundedRectangle (sliderPos - fx, fy, 10.0f, 15.0f, 4.0f);
}

juce::Button* KvGlowyLookAndFeel::createSliderButton (juce::Slider&, bool isIncrement)
{
    return new SliderButton (isIncrement);
}

juce::Label* KvGlowyLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    // The label keeps a reference to the slider and reads its range later, when an editor opens,
    // so it must not outlive the slider.
    auto* label = new SliderLabelComp (slider);
    label->setJustificationType (juce::Justification::centred);

    const bool bar = slider.isBar();
    const auto text = slider.findColour (juce::Slider::textBoxTextColourId);
    const auto background = slider.findColour (juce::Slider::textBoxBackgroundColourId);
    const auto outline = slider.findColour (juce::Slider::textBoxOutlineColourId);

    label->setColour (juce::Label::textColourId, text);
    // A bar slider has its text box on top of the bar, which shows through the clear background.
    label->setColour (juce::Label::backgroundColourId, bar ? juce::Colours::transparentBlack : background);
    label->setColour (juce::Label::outlineColourId, outline);
    // TextEditor colours mean nothing to the label itself; it hands them to the editor it opens.
    label->setColour (juce::TextEditor::textColourId, text);
    label->setColour (juce::TextEditor::backgroundColourId,
                      background.withAlpha (static_cast<juce::uint8> (bar ? 0xB3 : 0xFF)));
    label->setColour (juce::TextEditor::outlineColourId, outline);
    return label;
}

void KvGlowyLookAndFeel::drawGroupComponentOutline (juce::Graphics& g, int width, int height,
                                                    const juce::String& text, const juce::Justification& position,
                                                    juce::GroupComponent& group)
{
    const auto font = getRegularFont (kGroupTitleHeight, 0);

    const auto x = 3.0f;
    // The top line runs about 3 above the title's baseline, through the letters, which is why the
    // outline needs a gap there.
    const auto y = font.getAscent() - 3.0f;
    const auto boxW = juce::jmax (0.0f, static_cast<float> (width) - 6.0f);
    const auto boxH = juce::jmax (0.0f, static_cast<float> (height) - y - 3.0f);
    // A corner radius above half a side would make opposite corners overlap, so small boxes get
    // smaller corners, down to 0.
    const auto cs = juce::jmin (5.0f, boxW * 0.5f, boxH * 0.5f);
    const auto cs2 = 2.0f * cs;

    // The gap is the text plus 4 on each side, limited by the top edge between the corners: width
    // 200 gives boxW 194, cs 5 and at most 194 - 10 - 8 = 176. Without a title it is 0 and the
    // outline meets itself.
    const auto textW = text.isEmpty() ? 0.0f
                     : juce::jlimit (0.0f, juce::jmax (0.0f, boxW - cs2 - 8.0f),
                                     std::ceil (font.getStringWidthFloat (text)) + 8.0f);

    float textX = cs + 4.0f;

    if (position.testFlags (juce::Justification::horizontallyCentred))
        textX = cs + (boxW - cs2 - textW) * 0.5f;
    else if (position.testFlags (juce::Justification::right))
        textX = boxW - cs - textW - 4.0f;

    // Clockwise from the right end of the title's gap, round the box and back to its left end.
    const auto halfPi = juce::MathConstants<float>::halfPi;
    juce::Path outline;
    // The path stays open, which is what leaves the gap. Angles run clockwise from the top, and
    // each arc is joined to the point before it, so the calls must keep this order.
    outline.startNewSubPath (x + textX + textW, y);
    outline.lineTo (x + boxW - cs, y);
    outline.addArc (x + boxW - cs2, y, cs2, cs2, 0.0f, halfPi);
    outline.lineTo (x + boxW, y + boxH - cs);
    outline.addArc (x + boxW - cs2, y + boxH - cs2, cs2, cs2, halfPi, 2.0f * halfPi);
    outline.lineTo (x + cs, y + boxH);
    outline.addArc (x, y + boxH - cs2, cs2, cs2, 2.0f * halfPi, 3.0f * halfPi);
    outline.lineTo (x, y + cs);
    outline.addArc (x, y, cs2, cs2, 3.0f * halfPi, 4.0f * halfPi);
    outline.lineTo (x + textX, y);

    g.setColour (kGlowyLightGrey.withMultipliedAlpha (group.isEnabled() ? 1.0f : 0.5f));
    g.strokePath (outline, juce::PathStrokeType (1.0f));

    g.setFont (font);
    g.drawText (text, juce::roundToInt (x + textX), 0, juce::roundToInt (textW),
                static_cast<int> (kGroupTitleHeight), juce::Justification::centred, true);
}

void KvGlowyLookAndFeel::drawLevelMeter (juce::Graphics& g, int width, int height, float level)
{
    // Level 0.5 lights round(3.5) = 4 blocks, 0.9 lights 6 and 0.95 all seven. Values slightly
    // outside 0 to 1 simply light none or all.
    const auto lit = juce::roundToInt (static_cast<float> (kLevelBlocks) * level);
    // A margin of 3 is left free at each edge: width 76 gives a block every 10.
    const auto blockW = static_cast<float> (width - 6) / static_cast<float> (kLevelBlocks);
    const auto blockH = static_cast<float> (height - 6);

    for (int i = 0; i < kLevelBlocks; ++i)
    {
        if (i < lit)
            g.setColour (i < kLevelBlocks - 1 ? kGlowyGreen : kGlowyRed);
        else
            g.setColour (kGlowyDarkGrey);

        // Of a 10 wide step, 8 are drawn with 1 clear on either side; the corner radius of 4 is
        // half of that 8, which rounds the ends fully.
        g.fillRoundedRectangle (3.0f + static_cast<float> (i) * blockW + 0.1f * blockW, 3.0f,
                                0.8f * blockW, blockH, 0.4f * blockW);
    }
}
