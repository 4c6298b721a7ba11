/*
 * Checks how the glowy look and feel draws its controls and how its alert windows answer keys. The
 * drawing tests paint one control into an image and probe single pixels: an alpha of 0 means
 * nothing was drawn there, and the other pixels are compared with the palette. Probe positions
 * follow from the geometry given in each test, so a changed proportion moves them. The alert tests
 * enter a modal state and run the message loop, because a window's result arrives through a
 * callback later than the key press.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "lookandfeel/SliderButton.h"
#include "lookandfeel/GlowyPalette.h"
#include "support/MessageLoop.h"
#include "support/Pixels.h"

using namespace kvtest::glowy;

namespace
{
    /** The colour a pixel was drawn in, whatever its coverage. */
    juce::Colour inkOf (juce::Colour pixel)     { return pixel.withAlpha (static_cast<juce::uint8> (0xFF)); }

    // Looks at direct children only and returns the first button with exactly this text, or null
    // when there is none.
    juce::Button* buttonNamed (juce::AlertWindow& window, const juce::String& text)
    {
        for (auto* child : window.getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == text)
                return button;

        return nullptr;
    }

    /** The result an alert window ends with when the key is pressed, or nothing when no button
        takes the key. */
    std::optional<int> resultOfKey (juce::AlertWindow& window, const juce::KeyPress& key)
    {
        std::optional<int> result;
        // The window is not told to delete itself when dismissed, so it stays with the caller's
        // `unique_ptr`.
        window.enterModalState (false, juce::ModalCallbackFunction::create ([&result] (int r) { result = r; }));

        // As the window's peer hands it a key press (the override is protected).
        if (! static_cast<juce::Component&> (window).keyPressed (key))
        {
            // Nothing took the key, so the modal state is ended by hand. The callback writes to
            // the local `result` by reference and therefore has to run before this function
            // returns; its -1 is thrown away.
            window.exitModalState (-1);
            kvtest::runUntil ([&] { return result.has_value(); });
            return std::nullopt;
        }

        EXPECT_TRUE (kvtest::runUntil ([&] { return result.has_value(); }));
        return result;
    }
}

//==============================================================================
TEST (KvGlowyAlertWindow, ButtonsAnswerTheirKeysWithTheirResults)
{
    const juce::KeyPress escape (juce::KeyPress::escapeKey), enter (juce::KeyPress::returnKey);
    const auto letter = [] (char c) { return juce::KeyPress (c); };

    // One set of buttons with the keys to try on it. `numButtons` says how many of the three texts
    // are in use, and an empty expected result means that no button takes the key.
    struct Case
    {
        int numButtons;
        const char* buttons[3];
        std::vector<std::pair<juce::KeyPress, std::optional<int>>> keys;
    };

    // With one button the result is 0. With two, the first gives 1 and the second 0; with three,
    // the results are 1, 2 and 0. Escape thus gives 0 in each row, while return is not taken when
    // there are three buttons.
    const Case cases[] {
        { 1, { "OK", "", "" },             { { enter, 0 }, { escape, 0 }, { letter ('o'), std::nullopt } } },
        { 2, { "Yes", "No", "" },          { { enter, 1 }, { letter ('y'), 1 }, { letter ('Y'), 1 }, { escape, 0 }, { letter ('n'), 0 } } },
        // The second text begins with the first one's letter in the other case: only the first takes it.
        { 2, { "Save", "skip", "" },       { { letter ('s'), 1 }, { escape, 0 } } },
        { 3, { "Yes", "No", "Cancel" },    { { letter ('y'), 1 }, { letter ('n'), 2 }, { escape, 0 },
                                             { letter ('c'), std::nullopt }, { enter, std::nullopt } } },
        { 3, { "Keep", "keep all", "Cancel" }, { { letter ('k'), 1 }, { escape, 0 } } },
    };

    KvGlowyLookAndFeel lookAndFeel;

    for (const auto& c : cases)
    {
        for (const auto& [key, expected] : c.keys)
        {
            SCOPED_TRACE (juce::String (c.buttons[0]) + "/" + c.buttons[1] + "/" + c.buttons[2] + ": " + key.getTextDescription());
            // A new window for each key, since the previous one has already ended its modal state.
            // `createAlertWindow` hands over ownership, which the `unique_ptr` takes.
            std::unique_ptr<juce::AlertWindow> window (lookAndFeel.createAlertWindow ("Title", "Message", c.buttons[0], c.buttons[1], c.buttons[2],
                                                                                      juce::MessageBoxIconType::NoIcon, c.numButtons, nullptr));
            ASSERT_EQ (window->getNumButtons(), c.numButtons);
            EXPECT_EQ (resultOfKey (*window, key), expected);
        }
    }

    // Where both texts begin with one letter, the second button has no letter key of its own.
    for (auto [numButtons, first, second] : { std::tuple (2, "Save", "skip"), std::tuple (3, "Keep", "keep all") })
    {
        std::unique_ptr<juce::AlertWindow> window (lookAndFeel.createAlertWindow ("Title", "Message", first, second, "Cancel",
                                                                                  juce::MessageBoxIconType::NoIcon, numButtons, nullptr));
        auto* button = buttonNamed (*window, second);
        ASSERT_NE (button, nullptr) << second;
        // Both cases of the letter are tried. The key tests above would not show a shortcut left
        // on the second button if the first one simply answered before it.
        EXPECT_FALSE (button->isRegisteredForShortcut (letter (first[0]))) << second;
        EXPECT_FALSE (button->isRegisteredForShortcut (letter (second[0]))) << second;
    }
}

TEST (KvGlowyAlertWindow, IsBlackWithLightGreyTextAndOtherButtonCountsGetNoButtons)
{
    KvGlowyLookAndFeel lookAndFeel;

    // Buttons are made for counts of 1 to 3; 0 and 4 lie just outside and must still give a window
    // with the right colours.
    for (int numButtons : { 0, 4 })
    {
        std::unique_ptr<juce::AlertWindow> window (lookAndFeel.createAlertWindow ("Title", "Message", "A", "B", "C",
                                                                                  juce::MessageBoxIconType::WarningIcon, numButtons, nullptr));
        EXPECT_EQ (window->getNumButtons(), 0) << numButtons;
        EXPECT_EQ (window->findColour (juce::AlertWindow::backgroundColourId), juce::Colour (0xFF000000));
        EXPECT_EQ (window->findColour (juce::AlertWindow::textColourId), kLightGrey);
    }
}

//==============================================================================
TEST (KvGlowyLookAndFeel, ScrollBarButtonIsAnOutlinedSquareWithAChevronOfItsDirection)
{
    // 20 wide and 40 high: the square takes its size from the width, the chevron its rows from the height.
    constexpr int w = 20, h = 40;
    // Directions 1 and 2 both draw the chevron pointing down; 0 points up. The third row has
    // `over` and `down` set together and expects the pressed colour, so down takes precedence.
    const struct { int direction; bool over, down; juce::Colour colour; int apexY, endY; } cases[] = {
        { 0, false, false, kBlue,        14, 22 },
        { 0, true,  false, kHoverBlue,   14, 22 },
        { 2, true,  true,  kPressedBlue, 22, 14 },
        { 1, false, false, kBlue,        22, 14 },
    };

    KvGlowyLookAndFeel lookAndFeel;
    juce::ScrollBar bar (true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.direction) + (c.over ? " over" : "") + (c.down ? " down" : ""));
        const auto image = kvtest::draw (w, h, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawScrollbarButton (g, bar, w, h, c.direction, true, c.over, c.down);
        });

        // The two alpha checks below tell the square's size: it is 20 by 20, so row 10 lies on its
        // side and row 30 is already outside it.
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (1, 10), c.colour, 1)) << "the square's side, 2 pixels wide";
        EXPECT_EQ (image.getPixelAt (1, 30).getAlpha(), 0) << "the square ends at the width";
        EXPECT_EQ (image.getPixelAt (10, 5).getAlpha(), 0) << "nothing filled";
        EXPECT_GT (image.getPixelAt (10, c.apexY).getAlpha(), 0) << "apex";
        // At the height of the ends, the middle column is empty and x = 5 is drawn. With the apex
        // check, this tells a chevron from a filled triangle and gives its direction.
        EXPECT_EQ (image.getPixelAt (10, c.endY).getAlpha(), 0) << "between the chevron's ends";
        EXPECT_GT (image.getPixelAt (5, c.endY).getAlpha(), 0) << "left end";
    }
}

//==============================================================================
TEST (KvGlowyLookAndFeel, TickBoxFillsByStateAndTicksInBlueOrGrey)
{
    // A 90 x 90 area: ten pixels per unit of the 9 x 9 design square. The box is (0, 20, 60, 60),
    // its outline 2 pixels wide; the tick runs from (15, 30) to (30, 60) to (60, 0).
    const struct { bool enabled, down; juce::Colour fill, tick; } cases[] = {
        { true,  false, juce::Colour (0x190000FF), kBlue },
        { true,  true,  juce::Colour (0x4C0000FF), kBlue },
        { false, true,  juce::Colour (0x19D3D3D3), kGrey },
    };

    KvGlowyLookAndFeel lookAndFeel;
    juce::Component component;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.enabled ? "enabled" : "disabled") + (c.down ? " down" : ""));
        const auto paint = [&] (bool ticked, bool over)
        {
            return kvtest::draw (90, 90, [&] (juce::Graphics& g)
            {
                lookAndFeel.drawTickBox (g, component, 0.0f, 0.0f, 90.0f, 90.0f, ticked, c.enabled, over, c.down);
            });
        };

        const auto empty = paint (false, false);
        // With an alpha of 0x19, or 25, a grey of 211 is stored as 20 or 21 and reads back as
        // about 204 or 214. The tolerance of 10 allows for that loss.
        EXPECT_TRUE (kvtest::colourNear (empty.getPixelAt (30, 45), c.fill, 10)) << "fill (faint, so coarsely stored)";
        // A 2 pixel line centred on the box's right edge at x = 60 covers columns 59 and 60.
        // Column 58 must then be fill and 61 empty.
        EXPECT_EQ (empty.getPixelAt (59, 50), kGrey) << "outline";
        EXPECT_EQ (empty.getPixelAt (60, 50), kGrey) << "outline";
        EXPECT_EQ (empty.getPixelAt (61, 50).getAlpha(), 0) << "the outline is 2 pixels wide, whatever the scale";
        EXPECT_TRUE (kvtest::colourNear (empty.getPixelAt (58, 50), c.fill, 10)) << "the outline is 2 pixels wide, whatever the scale";
        EXPECT_EQ (empty.getPixelAt (75, 50).getAlpha(), 0) << "the box is six units wide";
        EXPECT_TRUE (kvtest::sameImage (paint (false, true), empty)) << "the mouse does not matter";

        const auto ticked = paint (true, false);
        EXPECT_EQ (ticked.getPixelAt (25, 50), c.tick) << "tick";
        // The box starts at y = 20, so row 8 is reached only by the tick's long stroke, which
        // passes x = 56 there.
        EXPECT_EQ (ticked.getPixelAt (55, 8), c.tick) << "the tick reaches above the box";
    }
}

TEST (KvGlowyLookAndFeel, ToggleButtonDrawsItsTickBoxThroughTheLookAndFeelAndARadioButtonACircle)
{
    // Notes the area and the ticked state it is asked for and then draws as usual. This shows that
    // `drawToggleButton` goes through the virtual `drawTickBox`, so a derived look and feel can
    // replace the box.
    struct RecordingLookAndFeel : KvGlowyLookAndFeel
    {
        void drawTickBox (juce::Graphics& g, juce::Component& c, float x, float y, float w, float h,
                          bool ticked, bool isEnabled, bool isMouseOver, bool isDown) override
        {
            area = { x, y, w, h };
            tickedAsked = ticked;
            KvGlowyLookAndFeel::drawTickBox (g, c, x, y, w, h, ticked, isEnabled, isMouseOver, isDown);
        }

        std::optional<juce::Rectangle<float>> area;
        bool tickedAsked = false;
    } lookAndFeel;

    juce::ToggleButton button ("Hold");
    button.setSize (100, 20);
    button.setToggleState (true, juce::dontSendNotification);

    // The font is at most 15, the tick area 1.1 times that, vertically centred 4 pixels in.
    const auto expectTickArea = [&] (float y, float size)
    {
        // The assertion leaves the lambda only, not the test, but that is enough to keep an empty
        // `area` from being read.
        ASSERT_TRUE (lookAndFeel.area.has_value());
        EXPECT_FLOAT_EQ (lookAndFeel.area->getX(), 4.0f);
        EXPECT_NEAR (lookAndFeel.area->getY(), y, 1.0e-4);
        EXPECT_NEAR (lookAndFeel.area->getWidth(), size, 1.0e-4);
        EXPECT_NEAR (lookAndFeel.area->getHeight(), size, 1.0e-4);
    };

    kvtest::draw (100, 20, [&] (juce::Graphics& g) { lookAndFeel.drawToggleButton (g, button, false, false); });
    // The font is 0.75 * 20 = 15, the tick area 15 * 1.1 = 16.5 and its top (20 - 16.5) / 2 =
    // 1.75. The image itself is not looked at.
    expectTickArea (1.75f, 16.5f);
    EXPECT_TRUE (lookAndFeel.tickedAsked);

    button.setSize (100, 12);   // a font of 0.75 h
    kvtest::draw (100, 12, [&] (juce::Graphics& g) { lookAndFeel.drawToggleButton (g, button, false, false); });
    // Here the font is 0.75 * 12 = 9, which gives 9 * 1.1 = 9.9 and (12 - 9.9) / 2 = 1.05.
    expectTickArea (1.05f, 9.9f);

    // In a radio group: a grey ring with a blue dot when on (grey when disabled), no tick box.
    lookAndFeel.area.reset();
    button.setSize (100, 20);
    button.setRadioGroupId (1);

    const struct { bool on, enabled; std::optional<juce::Colour> dot; } cases[] = {
        { true, true, kBlue }, { true, false, kGrey }, { false, true, std::nullopt },
    };

    for (const auto& c : cases)
    {
        button.setToggleState (c.on, juce::dontSendNotification);
        button.setEnabled (c.enabled);
        const auto image = kvtest::draw (100, 20, [&] (juce::Graphics& g) { lookAndFeel.drawToggleButton (g, button, false, false); });

        // Ring (4, 3.4, 13.2, 13.2) two pixels wide; dot (6, 5.4, 9.2, 9.2).
        EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (4, 10)), kGrey, 1)) << "ring";
        if (c.dot)
            EXPECT_EQ (image.getPixelAt (10, 10), *c.dot) << "dot";
        else
            EXPECT_EQ (image.getPixelAt (10, 10).getAlpha(), 0) << "no dot";
    }

    EXPECT_FALSE (lookAndFeel.area.has_value());
}

TEST (KvGlowyLookAndFeel, ToggleButtonLabelStartsPastTheTickInItsTextColourAtHalfAlphaWhenDisabled)
{
    KvGlowyLookAndFeel lookAndFeel;
    // Far from the grey of the tick box's outline, so matching this colour picks out the label
    // alone.
    const juce::Colour textColour { 0xFFFF2000 };
    juce::ToggleButton button ("WWWW");
    button.setSize (100, 20);
    button.setColour (juce::ToggleButton::textColourId, textColour);

    // Returns the highest alpha among the pixels in the text colour between the two columns, or 0
    // when there are none. The highest one comes from a pixel the letters cover almost fully, so
    // it shows the alpha of the text itself and not that of a smoothed edge.
    const auto strongestText = [&] (int fromX, int toX)
    {
        const auto image = kvtest::draw (100, 20, [&] (juce::Graphics& g) { lookAndFeel.drawToggleButton (g, button, false, false); });
        int strongest = 0;

        for (int y = 0; y < 20; ++y)
            for (int x = fromX; x < toX; ++x)
                if (const auto pixel = image.getPixelAt (x, y); pixel.getAlpha() > 0 && kvtest::colourNear (inkOf (pixel), textColour, 8))
                    strongest = juce::jmax (strongest, static_cast<int> (pixel.getAlpha()));

        return strongest;
    };

    // The tick area's width of 16.5 is cut to 16 before 5 is added, so the label starts at x = 21.
    EXPECT_EQ (strongestText (0, 21), 0) << "nothing of the label before x = (int) 16.5 + 5";
    const auto enabled = strongestText (21, 100);
    button.setEnabled (false);
    const auto disabled = strongestText (21, 100);

    EXPECT_GT (enabled, 200);
    // Doubling the disabled alpha avoids a fraction; the tolerance of 6 takes up the rounding.
    EXPECT_NEAR (disabled * 2, enabled, 6);
}

//==============================================================================
TEST (KvGlowyLookAndFeel, ComboBoxIsFlatWithAnArrowThatSwapsColoursWhenDown)
{
    // A 100 x 30 box with its button at (70, 0, 30, 30): the arrow spans (76..94, 11.5..26.5).
    const juce::Colour background { 0xFF203040 }, button { 0xFFC0A000 }, outline { 0xFF10E010 };

    const struct { bool enabled, down; juce::Colour buttonArea; std::optional<juce::Colour> arrow; } cases[] = {
        { true,  false, background, button },
        { true,  true,  button,     background },
        { false, false, background, std::nullopt },
    };

    KvGlowyLookAndFeel lookAndFeel;
    juce::ComboBox box;
    box.setColour (juce::ComboBox::backgroundColourId, background);
    box.setColour (juce::ComboBox::buttonColourId, button);
    box.setColour (juce::ComboBox::outlineColourId, outline);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.enabled ? "enabled" : "disabled") + (c.down ? " down" : ""));
        box.setEnabled (c.enabled);
        const auto image = kvtest::draw (100, 30, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawComboBox (g, 100, 30, c.down, 70, 0, 30, 30, box);
        });

        EXPECT_EQ (image.getPixelAt (20, 15), background);
        EXPECT_EQ (image.getPixelAt (0, 15), outline);
        EXPECT_EQ (image.getPixelAt (99, 15), outline);
        EXPECT_EQ (image.getPixelAt (73, 4), c.buttonArea);
        // A disabled box has no arrow, so the same pixel then shows the button area behind it.
        EXPECT_EQ (image.getPixelAt (85, 16), c.arrow.value_or (c.buttonArea)) << "arrow";
        // 0.55 * 30 - 5 = 11.5, so row 9 lies above the arrow and row 16 inside it.
        EXPECT_EQ (image.getPixelAt (85, 9), c.buttonArea) << "the arrow's top edge is 0.55 of the button down, less 5";
    }
}

//==============================================================================
TEST (KvGlowyLookAndFeel, LinearSliderIsAnOutlinedTrackWithAThumbAtThePositionLessX)
{
    // x = 10, y = 5, 100 x 20, position 60: the track is (5, 10, 105, 7), the thumb (50, 5, 10, 15).
    KvGlowyLookAndFeel lookAndFeel;
    juce::Slider slider;

    // Only the style varies between calls; position and range stay the same, so the images can be
    // compared directly.
    const auto paint = [&] (juce::Slider::SliderStyle style)
    {
        return kvtest::draw (130, 30, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawLinearSlider (g, 10, 5, 100, 20, 60.0f, 10.0f, 110.0f, style, slider);
        });
    };

    const auto image = paint (juce::Slider::LinearHorizontal);
    // The thumb starts at the position less x, 60 - 10 = 50, and is 10 wide. It ends at 60, which
    // is why column 62 below is empty.
    EXPECT_EQ (image.getPixelAt (55, 12), kBlue) << "thumb";
    EXPECT_EQ (image.getPixelAt (62, 12).getAlpha(), 0) << "not at the position itself";
    EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (30, 10)), kGrey, 1)) << "track outline";
    EXPECT_EQ (image.getPixelAt (30, 13).getAlpha(), 0) << "the track is not filled";
    EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (5, 13)), kGrey, 1)) << "the track starts 5 before x";

    EXPECT_TRUE (kvtest::sameImage (paint (juce::Slider::LinearVertical), image)) << "every style is drawn alike";

    slider.setEnabled (false);
    EXPECT_EQ (paint (juce::Slider::LinearHorizontal).getPixelAt (55, 12), kDarkGrey);
}

TEST (KvGlowyLookAndFeel, SliderStepButtonsAreOppositeHalvesOfOneBoxWithAChevronEach)
{
    // 20 x 20 buttons: the increment's box runs out to the left, so its rounded corners are on the
    // right and the dividing line on its left edge; the decrement the other way round. Chevrons:
    // up with its apex at (9, 7), down with its apex at (10, 12).
    const struct { bool increment, enabled; juce::Colour colour; int roundX, straightX, lineX; juce::Point<int> apex, inside; } cases[] = {
        { true,  true,  kBlue,     19, 1,  0,  { 9, 7 },  { 9, 11 } },
        { false, true,  kBlue,     0,  18, 19, { 10, 12 }, { 10, 7 } },
        { true,  false, kDarkGrey, 19, 1,  0,  { 9, 7 },  { 9, 11 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.increment ? "increment" : "decrement") + (c.enabled ? "" : ", disabled"));
        SliderButton button (c.increment);
        button.setSize (20, 20);
        button.setEnabled (c.enabled);
        // The button paints itself here, so the test also covers how it chooses its side and its
        // colour from its own state.
        const auto image = kvtest::snapshot (button);

        EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (c.straightX, 0)), c.colour, 1)) << "straight top edge";
        // A square corner would colour this pixel; with the rounding it stays fully transparent.
        EXPECT_EQ (image.getPixelAt (c.roundX, 0).getAlpha(), 0) << "rounded corner";
        EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (c.lineX, 10)), c.colour, 1)) << "dividing line";
        EXPECT_TRUE (kvtest::colourNear (inkOf (image.getPixelAt (c.apex.x, c.apex.y)), c.colour, 1)) << "chevron apex";
        EXPECT_EQ (image.getPixelAt (c.inside.x, c.inside.y).getAlpha(), 0) << "open side of the chevron";
    }
}
