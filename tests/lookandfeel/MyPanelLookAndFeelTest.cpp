/*
 * Paints sliders and buttons through MyPanelLookAndFeel and checks single pixels, along with the
 * layout, thumb radius and colours it reports. Slider painting goes through PageSlider, which
 * pairs a look and feel with a slider, sets a value and returns a snapshot; the button tests call
 * drawButtonBackground directly. Expected positions rest on the 30 pixel side margins: at width
 * 340 and range 0 to 100, a value sits at x = 30 + 2.8 * value.
 */
#include <gtest/gtest.h>

#include "lookandfeel/MyPanelLookAndFeel.h"
#include "support/Pixels.h"

namespace
{
    // Bar start, bar end and marker share one colour and differ only in alpha (63, 217 and 127),
    // so alpha alone tells them apart.
    const juce::Colour kBarStart { 0x3FF5911E };
    const juce::Colour kBarEnd { 0xD9F5911E };
    const juce::Colour kMarker { 0x7FF5911E };
    // Far enough from the bar colour that even a tolerance of 60 doesn't confuse the two.
    const juce::Colour kThumbColour { 0xFF00FF00 };

    /** A page slider: 340 x 43, horizontal bar style, no text box, on a transparent background. */
    struct PageSlider
    {
        explicit PageSlider (bool withThumb, juce::Slider::SliderStyle style = juce::Slider::LinearBar,
                             int width = 340, int height = 43)
        {
            if (withThumb)
            {
                // 32 x 105 at scale 0.4 gives a thumb of 12.8 x 42, one pixel lower than the
                // default slider height.
                lookAndFeel.setThumb (kvtest::solidPicture (32, 105, kThumbColour));
                lookAndFeel.setThumbScale (0.4f);
            }

            slider.setSliderStyle (style);
            slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
            // Keeps unpainted pixels at alpha 0, which the blank checks rely on.
            slider.setColour (juce::Slider::backgroundColourId, juce::Colours::transparentBlack);
            // The step of 10 snaps values to multiples of 10, so a test value between steps would
            // move the expected position.
            slider.setRange (0.0, 100.0, 10.0);
            slider.setLookAndFeel (&lookAndFeel);
            slider.setBounds (0, 0, width, height);
        }

        // The slider refers to the look and feel without owning it, so the link is cut before the
        // members are destroyed.
        ~PageSlider() { slider.setLookAndFeel (nullptr); }

        juce::Image paintAt (double value)
        {
            slider.setValue (value, juce::dontSendNotification);
            return kvtest::snapshot (slider);
        }

        // Declared before the slider and therefore destroyed after it.
        MyPanelLookAndFeel lookAndFeel;
        juce::Slider slider;
    };

    // Looks at alpha only, since the colour channels of a fully clear pixel carry no meaning.
    bool isBlank (juce::Colour c) { return c.getAlpha() == 0; }
}

TEST (MyPanelLookAndFeel, SliderAreaKeeps30PixelMarginsAndNoTextBox)
{
    MyPanelLookAndFeel lookAndFeel;
    juce::Slider slider;

    slider.setSize (340, 43);
    auto layout = lookAndFeel.getSliderLayout (slider);
    EXPECT_EQ (layout.sliderBounds, juce::Rectangle<int> (30, 0, 280, 43));
    EXPECT_TRUE (layout.textBoxBounds.isEmpty());

    // Narrower than the two margins together: 50 - 60 would be -10, and the width must come out as
    // 0, not negative.
    slider.setSize (50, 10);
    layout = lookAndFeel.getSliderLayout (slider);
    EXPECT_EQ (layout.sliderBounds, juce::Rectangle<int> (30, 0, 0, 10));
}

TEST (MyPanelLookAndFeel, FullBarCoversTheSliderAreaBelowRow19WithTheGradient)
{
    PageSlider page (false);
    // At 100 the moving edge is 30 + 280 = 310: the bar fills columns 30 to 309, the marker takes
    // column 310, and 311 is clear again.
    const auto image = page.paintAt (100.0);

    // Edges of the bar.
    EXPECT_TRUE (isBlank (image.getPixelAt (29, 30)));
    EXPECT_TRUE (isBlank (image.getPixelAt (100, 18)));
    EXPECT_FALSE (isBlank (image.getPixelAt (100, 19)));
    EXPECT_FALSE (isBlank (image.getPixelAt (100, 42)));
    EXPECT_TRUE (isBlank (image.getPixelAt (311, 30)));

    // The gradient runs from x = 0 to x = 280 of the slider, so its start colour is already
    // left behind at the bar's start and its end colour fills the bar's last 30 pixels.
    // (Colours of faint pixels lose precision when read back unpremultiplied.)
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (30, 30), kBarStart.withAlpha (static_cast<juce::uint8> (80)), 6));
    // Alpha climbs from 63 to 217 over 280 pixels: 63 + 154 * 30 / 280 is about 80 at x = 30, and
    // 63 + 77 = 140 at the halfway point.
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (140, 30), kBarStart.withAlpha (static_cast<juce::uint8> (140)), 4));
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (285, 30), kBarEnd));
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (305, 30), kBarEnd));

    // The marker line spans the full height at the moving edge.
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (310, 5), kMarker));
}

// At the lowest value the moving edge equals the area start, so the bar has no width and only the
// one pixel wide marker at column 30 remains.
TEST (MyPanelLookAndFeel, LowestValueDrawsOnlyTheMarkerAtTheAreaStart)
{
    PageSlider page (false);
    const auto image = page.paintAt (0.0);

    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (30, 0), kMarker));
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (30, 30), kMarker));
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (30, 42), kMarker));
    EXPECT_TRUE (isBlank (image.getPixelAt (31, 30)));
    EXPECT_TRUE (isBlank (image.getPixelAt (29, 30)));
    EXPECT_TRUE (isBlank (image.getPixelAt (200, 30)));
}

// The height leaves (43 - 42) / 2 = 0.5 pixels above and below, so rows 0 and 42 are half covered
// and have about half alpha. That is sampled at column 166, inside the thumb but away from the
// marker at 170 and above the bar.
TEST (MyPanelLookAndFeel, ThumbIs12_8By42CentredOnThePosition)
{
    PageSlider page (true);
    const auto image = page.paintAt (50.0); // position 30 + 140 = 170: thumb from 163.6 to 176.4

    // Columns 164 to 175 are fully covered; 163 and 176 are only partly covered and are left out.
    // Column 170 also holds the marker, so finding the thumb colour there shows that the thumb is
    // painted on top.
    for (auto [x, y] : { std::pair { 170, 21 }, { 164, 21 }, { 175, 21 }, { 170, 1 }, { 170, 41 } })
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (x, y), kThumbColour, 3)) << x << ", " << y;

    for (auto [x, y] : { std::pair { 162, 21 }, { 178, 21 }, { 162, 5 } })
        EXPECT_FALSE (kvtest::colourNear (image.getPixelAt (x, y), kThumbColour, 60)) << x << ", " << y;

    // Half-covered rows at the top and bottom (0.5 and 42.5).
    EXPECT_NEAR (image.getPixelAt (166, 0).getAlpha(), 128, 4);
}

TEST (MyPanelLookAndFeel, ThumbRadiusFollowsThePictureForLinearStylesOnly)
{
    PageSlider page (true);

    // The radius follows the slider's current style, so changing the style in place is enough.
    // Horizontal uses half the scaled picture width, vertical half its height.
    page.slider.setSliderStyle (juce::Slider::LinearHorizontal);
    EXPECT_EQ (page.lookAndFeel.getSliderThumbRadius (page.slider), 6);  // 12.8 / 2, fraction dropped
    page.slider.setSliderStyle (juce::Slider::LinearVertical);
    EXPECT_EQ (page.lookAndFeel.getSliderThumbRadius (page.slider), 21); // 42 / 2
    page.slider.setSliderStyle (juce::Slider::LinearBar);
    EXPECT_EQ (page.lookAndFeel.getSliderThumbRadius (page.slider), 9);  // the framework's
}

TEST (MyPanelLookAndFeel, WithoutAThumbPictureTheRadiusIsTheFrameworksAndNothingIsDrawn)
{
    // This style has neither bar nor marker, so without a picture the snapshot must be empty.
    PageSlider page (false, juce::Slider::LinearHorizontal);

    EXPECT_EQ (page.lookAndFeel.getSliderThumbRadius (page.slider), 9);

    EXPECT_TRUE (kvtest::isTransparent (page.paintAt (50.0)));
}

TEST (MyPanelLookAndFeel, VerticalBarHasBarAndMarkerButNoThumb)
{
    // Here the range runs along the height, with the bar filling from the value's position down to
    // the bottom.
    PageSlider page (true, juce::Slider::LinearBarVertical, 100, 200);
    const auto image = page.paintAt (50.0); // slider area (30, 0, 40, 200), position y = 100

    // The gradient still runs from left to right, now over the area's width of 40.
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (50, 150), kBarEnd)); // past x = 40: end colour
    // The bar includes row 100, so the marker lies over it and the two alphas, 217 and 127,
    // combine to about 236. On the horizontal bar the marker sits just past the fill and keeps its
    // own alpha.
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (50, 100), kBarEnd.overlaidWith (kMarker), 3));
    EXPECT_TRUE (isBlank (image.getPixelAt (50, 99)));

    // ASSERT stops at the first hit; EXPECT could report up to 20,000 pixels.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_FALSE (kvtest::colourNear (image.getPixelAt (x, y), kThumbColour, 60)) << x << ", " << y;
}

TEST (MyPanelLookAndFeel, TwoValueSliderShowsOnlyItsBackground)
{
    // A thumb picture is set, so its absence below is due to the style and not to a missing
    // picture.
    PageSlider page (true, juce::Slider::TwoValueHorizontal);
    page.slider.setColour (juce::Slider::backgroundColourId, juce::Colours::navy);
    page.slider.setMinAndMaxValues (20.0, 80.0, juce::dontSendNotification);

    const auto image = kvtest::snapshot (page.slider);

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ (image.getPixelAt (x, y), juce::Colours::navy) << x << ", " << y;
}

// An idle button that is off is drawn at 0.9 of its colour's alpha: 255 gives 230 and 200 gives
// 180. Hovering restores the full alpha, and pressing without hovering has no effect. When toggled
// on, the on colour is used as it is, whatever the mouse does.
TEST (MyPanelLookAndFeel, ButtonBackgroundFillsWithTheStateColourAndNoOutline)
{
    struct Case
    {
        bool toggledOn, mouseOver, down;
        juce::uint8 offAlpha;
        juce::uint8 expectedAlpha;
        bool expectOnColour;
    };

    const Case cases[] = {
        { false, false, false, 255, 230, false },
        { false, false, true,  255, 230, false }, // pressing changes nothing
        { false, false, false, 200, 180, false },
        { false, true,  false, 200, 200, false },
        { false, true,  true,  255, 255, false },
        { true,  false, false, 255, 128, true },  // on: its own colour at its own alpha
        { true,  true,  true,  255, 128, true },
    };

    const auto offColour = juce::Colour (0xFF2060A0);
    const auto onColour = juce::Colour (0x80A06020);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("on " + juce::String (int (c.toggledOn)) + " over " + juce::String (int (c.mouseOver))
                      + " down " + juce::String (int (c.down)) + " alpha " + juce::String (c.offAlpha));

        // Look and feel and button are new for each case, so no toggle state or colour carries
        // over.
        MyPanelLookAndFeel lookAndFeel;
        juce::TextButton button;
        button.setSize (40, 20);
        button.setToggleState (c.toggledOn, juce::dontSendNotification);
        button.setColour (juce::TextButton::buttonColourId, offColour.withAlpha (c.offAlpha));
        button.setColour (juce::TextButton::buttonOnColourId, onColour);

        const auto image = kvtest::draw (40, 20, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, c.mouseOver, c.down);
        });

        const auto expected = (c.expectOnColour ? onColour : offColour).withAlpha (c.expectedAlpha);
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (20, 10), expected, 3));
        // Opposite corners equal to the centre mean one flat fill right up to the edges.
        EXPECT_EQ (image.getPixelAt (0, 0), image.getPixelAt (20, 10)) << "outline visible";
        EXPECT_EQ (image.getPixelAt (39, 19), image.getPixelAt (20, 10)) << "outline visible";
    }
}

// The button has no colour of its own, so the lookup falls to its look and feel. The parent's red
// would win if the lookup also went through parents.
TEST (MyPanelLookAndFeel, ButtonColourComesFromButtonOrLookAndFeelNotFromParents)
{
    MyPanelLookAndFeel lookAndFeel;
    lookAndFeel.setColour (juce::TextButton::buttonColourId, juce::Colours::green);

    juce::Component parent;
    parent.setColour (juce::TextButton::buttonColourId, juce::Colours::red);

    juce::TextButton button;
    parent.addAndMakeVisible (button);
    button.setLookAndFeel (&lookAndFeel);
    button.setSize (10, 10);

    // Drawn as hovered so that the alpha isn't reduced to 0.9, which would break the exact
    // comparison with opaque green.
    const auto image = kvtest::draw (10, 10, [&] (juce::Graphics& g)
    {
        lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, true, false);
    });

    EXPECT_EQ (image.getPixelAt (5, 5), juce::Colours::green);
    button.setLookAndFeel (nullptr);
}

// The alpha is 0, so the outline doesn't show, yet the comparison covers all four channels and the
// grey part must match too.
TEST (MyPanelLookAndFeel, TextBoxOutlineColourIsTransparentGrey)
{
    MyPanelLookAndFeel lookAndFeel;
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::textBoxOutlineColourId), juce::Colour (0x00555555));
}
