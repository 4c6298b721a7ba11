/*
 * Draws combo boxes through UtilityAppComboBoxLookAndFeel into images and judges them by their
 * pixels, fonts and label bounds. SettingsBox supplies a box with the look and feel attached, and
 * Ink reduces a snapshot to lines of text with their extents, which the wrapping and scaling tests
 * compare with measured string widths. The two item tables hold the texts for the squeezing,
 * screenshot and transform tests. A box has to be detached from its look and feel before that
 * object is destroyed, so SettingsBox and Sheet both do this in their destructors.
 */
#include <gtest/gtest.h>

#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "lookandfeel/UtilityAppComboBoxLookAndFeel.h"
#include "support/Pixels.h"
#include "support/ui/Screenshots.h"

namespace
{
    // The fill is compared exactly and the outline within 3 per channel, as its edge pixels may be
    // blended.
    const juce::Colour kFill { 0xFF111111 };
    const juce::Colour kOutline { 0xFFF5911E };

    // A 200 x 30 box with its own look and feel. The look and feel is declared first, so it is
    // destroyed after the box that points to it.
    struct SettingsBox
    {
        SettingsBox()
        {
            // Red is a marker: the look and feel must ignore this colour, and the first test fails
            // if any of it shows up in the image.
            box.setColour (juce::ComboBox::backgroundColourId, juce::Colours::red);
            box.setColour (juce::ComboBox::textColourId, juce::Colours::white);
            box.setLookAndFeel (&lookAndFeel);
            box.setBounds (0, 0, 200, 30);
        }

        // The box doesn't own its look and feel, so it has to let go of it while the object still
        // exists.
        ~SettingsBox() { box.setLookAndFeel (nullptr); }

        UtilityAppComboBoxLookAndFeel lookAndFeel;
        juce::ComboBox box;
    };

    // The settings page's items: the nine single-button actions (Enter, Exit and double-press
    // boxes, 152 x 34) and the five up/down ones (153 x 48).
    const char* const kButtonActions[] = {
        "Ch. Mode: Multi-Ch, Single Ch", "Bend Mode: Auto, Trigger", "Bend Mode: Auto, Trigger, Step, Smooth",
        "Bend Range:  +/-2, +/-12", "Monitor Hand Position On/Off", "Bend Mode set to Auto",
        "Bend Mode set to Trigger", "Bend Mode set to Smooth", "Bend Mode set to Stepped",
    };

    // Every text has a line break of its own, so each must come out on exactly two lines.
    const char* const kUpDownActions[] = {
        "Up: Program Increment\nDn: Program Decrement", "Up: Transpose Semi Up\nDn: Transpose Semi Dn",
        "Up: Transpose Oct Up\nDn: Transpose Oct Dn", "Up: Range +/-2, +/-12\nDn: Mode Auto, Trigger",
        "Up: Multi-Ch, Single Ch\nDn: Mode Auto, Trigger",
    };

    /** The rows and columns where a box's text is drawn: white pixels, told apart from the
        orange outline and the dark fill. */
    struct Ink
    {
        // All four bounds are inclusive, so a line one pixel high has top equal to bottom.
        struct Line { int top, bottom, left, right; };
        std::vector<Line> lines;    // runs of rows with text, top to bottom

        // Scans row by row, finds the leftmost and rightmost text pixel of each row, and joins
        // adjacent rows with text into one line.
        explicit Ink (const juce::Image& image)
        {
            const auto isText = [&] (int x, int y)
            {
                const auto c = image.getPixelAt (x, y);
                // White has three high channels, whereas the outline's blue is 0x1E and the fill's
                // channels are 0x11, so the smallest channel alone tells text from both. Faint
                // antialiased edges at or below 0x80 don't count.
                return juce::jmin (c.getRed(), c.getGreen(), c.getBlue()) > 0x80;
            };

            for (int y = 0; y < image.getHeight(); ++y)
            {
                int left = -1, right = -1;

                for (int x = 0; x < image.getWidth(); ++x)
                    if (isText (x, y))
                    {
                        if (left < 0)
                            left = x;
                        right = x;
                        ++pixels;
                    }

                // A row without text adds nothing, and this is what ends a line: the next row with
                // text no longer touches the last bottom.
                if (left < 0)
                    continue;

                // With text in rows 8 to 14 and 18 to 24, row 9 extends the first line because its
                // bottom is 8, while row 18 finds 14 instead of 17 and starts a second one.
                if (! lines.empty() && lines.back().bottom == y - 1)
                {
                    auto& line = lines.back();
                    line = { line.top, y, juce::jmin (line.left, left), juce::jmax (line.right, right) };
                }
                else
                {
                    lines.push_back ({ y, y, left, right });
                }
            }
        }

        int pixels = 0;             // how many are text

        // Adds up the widths of the lines; the bounds are inclusive, so a line from 10 to 59
        // counts as 50.
        int totalWidth() const
        {
            int width = 0;
            for (const auto& line : lines)
                width += line.right - line.left + 1;
            return width;
        }
    };

    // Finds the label that the combo box creates as its own child to show the selected text. The
    // box keeps ownership; the result is null if there is no such child.
    juce::Label* labelOf (juce::ComboBox& box)
    {
        for (auto* child : box.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }
}

TEST (UtilityAppComboBoxLookAndFeel, BoxIsADarkRoundedRectangleWithAnOrangeOutline)
{
    SettingsBox settings;
    const auto image = kvtest::snapshot (settings.box);

    EXPECT_EQ (image.getPixelAt (100, 15), kFill);
    // This point and the next mirror each other, two pixels in from opposite corners, so the
    // rounding and the outline must both stay outside them.
    EXPECT_EQ (image.getPixelAt (2, 2), kFill);
    EXPECT_EQ (image.getPixelAt (197, 27), kFill);

    // The middle of each side, on the outermost pixels: the outline has to touch the component's
    // edge.
    for (auto [x, y] : { std::pair { 0, 15 }, { 199, 15 }, { 100, 0 }, { 100, 29 } })
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (x, y), kOutline, 3)) << x << ", " << y;

    // The corners let the page show through, and the box's own background colour is never used.
    EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 255);

    // Looks for the red marker at every pixel. The orange outline doesn't match, since its green
    // of 0x91 is well above the 0x40 limit.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_FALSE (image.getPixelAt (x, y).getBlue() < 0x10 && image.getPixelAt (x, y).getGreen() < 0x40
                          && image.getPixelAt (x, y).getRed() > 0x80) << "red at " << x << ", " << y;
}

TEST (UtilityAppComboBoxLookAndFeel, PressFocusAndEnablementLeaveTheBoxUnchanged)
{
    SettingsBox settings;

    // Calls the drawing method directly, so the pressed flag can be set without a mouse. The
    // button area passed in is the rightmost 30 pixels, 170 to 200.
    const auto drawBox = [&] (bool down)
    {
        return kvtest::draw (200, 30, [&] (juce::Graphics& g)
        {
            settings.lookAndFeel.drawComboBox (g, 200, 30, down, 170, 0, 30, 30, settings.box);
        });
    };

    // The enabled, unpressed box is the reference; each later drawing changes one condition and
    // must match it pixel for pixel.
    const auto reference = drawBox (false);

    EXPECT_TRUE (kvtest::sameImage (drawBox (true), reference));
    settings.box.setEnabled (false);
    EXPECT_TRUE (kvtest::sameImage (drawBox (false), reference));
}

TEST (UtilityAppComboBoxLookAndFeel, TextUsesTheWholeBoxInTheRegularTypefaceAt15)
{
    SettingsBox settings;
    auto* label = labelOf (settings.box);
    // Ends the test here if there is no label, before the pointer is used.
    ASSERT_NE (label, nullptr);

    // One pixel is left free on each side, 200 - 2 by 30 - 2, and no room is set aside for an
    // arrow button.
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (1, 1, 198, 28));
    EXPECT_FLOAT_EQ (label->getFont().getHeight(), 15.0f);
    EXPECT_EQ (label->getFont().getTypefaceName(), KvGlowyLookAndFeel::getRegularFont (15.0f, 0).getTypefaceName());
    // Comparing the pointers shows that both fonts share one typeface object, which is stricter
    // than equal names.
    EXPECT_EQ (label->getFont().getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (15.0f, 0).getTypefacePtr());
}

TEST (UtilityAppComboBoxLookAndFeel, MenuTextIsTheRegularTypefaceAt17_5AndMenuBackgroundAndButtonTextDrawNothing)
{
    UtilityAppComboBoxLookAndFeel lookAndFeel;
    const auto menuFont = lookAndFeel.getPopupMenuFont();

    EXPECT_FLOAT_EQ (menuFont.getHeight(), 17.5f);
    EXPECT_EQ (menuFont.getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (17.5f, 0).getTypefacePtr());

    juce::TextButton button ("Label");
    button.setSize (80, 20);

    // Both methods draw into the same image, so a single pixel from either one makes it fail.
    const auto image = kvtest::draw (80, 20, [&] (juce::Graphics& g)
    {
        lookAndFeel.drawPopupMenuBackground (g, 80, 20);
        lookAndFeel.drawButtonText (g, button, true, true);
    });

    EXPECT_TRUE (kvtest::isTransparent (image));
}

TEST (UtilityAppComboBoxLookAndFeel, ATwoLineItemStaysOnTwoLinesInANarrowBox)
{
    SettingsBox settings;
    settings.box.setBounds (0, 0, 153, 48);
    settings.box.addItem ("Up: Program Increment\nDn: Program Decrement", 1);
    settings.box.setSelectedId (1, juce::dontSendNotification);

    const auto image = kvtest::snapshot (settings.box);
    // Counts bright pixels in rows fromY up to but not including toY. The orange outline is bright
    // as well, so the two outer columns on each side are left out and callers have to avoid the
    // outermost rows.
    const auto textRows = [&image] (int fromY, int toY)
    {
        int bright = 0;

        for (int y = fromY; y < toY; ++y)
            for (int x = 2; x < image.getWidth() - 2; ++x)
                bright += image.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;

        return bright;
    };

    // Wrapped to four lines, the text would run into the box's top and bottom edges.
    EXPECT_GT (textRows (8, 40), 100);
    // Rows 2 to 5 here and 42 to 45 below are mirror images in a box 48 high: inside the outline,
    // but outside the room two lines need.
    EXPECT_EQ (textRows (2, 6), 0);
    EXPECT_EQ (textRows (42, 46), 0);
}

TEST (UtilityAppComboBoxLookAndFeel, EveryActionIsSqueezedNoFurtherThanTheUsualMinimumAndWrapsBeyondIt)
{
    const auto font = KvGlowyLookAndFeel::getRegularFont (15.0f, 0);
    const auto minimum = juce::Font::getDefaultMinimumHorizontalScaleFactor();

    // Draws the text in a box of the given size, checks its squeeze and margins, and returns the
    // number of lines found. Because it returns a value, it can't use the fatal ASSERT macros.
    const auto check = [&] (const juce::String& text, int width, int height) -> size_t
    {
        SCOPED_TRACE (text);
        SettingsBox settings;
        settings.box.setBounds (0, 0, width, height);
        settings.box.addItem (text, 1);
        settings.box.setSelectedId (1, juce::dontSendNotification);

        const Ink ink (kvtest::snapshot (settings.box));
        // ADD_FAILURE doesn't leave the function, so the return is needed: front() and back()
        // below are undefined on an empty vector.
        if (ink.lines.empty())
        {
            ADD_FAILURE() << "no text drawn";
            return 0;
        }

        EXPECT_LE (ink.lines.size(), 2u);

        // Squeezed across by s, the lines' ink is about s times the text's width (less a blank
        // where it wraps and the glyphs' side bearings).
        auto natural = 0.0f;
        // Lines are measured apart and added up, to match totalWidth(), which also adds up the
        // lines.
        for (const auto& line : juce::StringArray::fromLines (text))
            natural += font.getStringWidthFloat (line);
        // With a minimum of 0.7 and a text 200 wide, the ink has to cover at least 134 pixels.
        // Less would mean a tighter squeeze or missing letters.
        EXPECT_GE (static_cast<float> (ink.totalWidth()), minimum * natural - 6.0f);

        // Nothing cut off or run into the outline.
        EXPECT_GE (ink.lines.front().top, 2);
        // In a box 34 high the last row is 33, so text may reach row 31 and leaves two rows free,
        // as at the top.
        EXPECT_LE (ink.lines.back().bottom, height - 3);
        for (const auto& line : ink.lines)
        {
            EXPECT_GE (line.left, 2);
            EXPECT_LE (line.right, width - 3);
        }

        return ink.lines.size();
    };

    for (const auto* text : kButtonActions)
    {
        const auto lines = check (text, 152, 34);
        // A text needs two lines once even the tightest squeeze leaves it wider than 140. At a
        // minimum of 0.7 that is anything over 200 unsqueezed.
        const auto needsTwo = font.getStringWidthFloat (text) * minimum > 140.0f;   // the label's text area
        EXPECT_EQ (lines, needsTwo ? 2u : 1u) << text;
    }

    // States the result for one text outright, so that wrapping is tested even if the width rule
    // above were to pick no text.
    EXPECT_EQ (check (kButtonActions[2], 152, 34), 2u) << "the longest action goes on two lines";

    for (const auto* text : kUpDownActions)
        EXPECT_EQ (check (text, 153, 48), 2u);
}

TEST (UtilityAppComboBoxLookAndFeel, ScreenshotsOfEveryActionInItsBox)
{
    // Each action as the settings page shows it, at the window's two sizes.
    struct Sheet : juce::Component
    {
        // Lays the boxes out in two columns at x = 8 and x = 176, left before right.
        Sheet()
        {
            int y = 8;
            // Captures y by reference, so each box lands on the row that the loops have reached by
            // then.
            const auto add = [&] (const char* text, int width, int height, int x)
            {
                auto& box = *boxes.add (new juce::ComboBox());
                box.setColour (juce::ComboBox::textColourId, juce::Colours::white);
                box.setLookAndFeel (&lookAndFeel);
                box.addItem (text, 1);
                box.setSelectedId (1, juce::dontSendNotification);
                box.setBounds (x, y, width, height);
                addAndMakeVisible (box);
            };

            for (int i = 0; i < 9; ++i)
            {
                add (kButtonActions[i], 152, 34, i % 2 == 0 ? 8 : 176);
                // Moves down only after a right-hand box: 34 for the box and 8 for the gap. The
                // first three boxes go to (8, 8), (176, 8) and (8, 50).
                y += i % 2 == 0 ? 0 : 42;
            }

            // The ninth box stands alone on the left, so the loop hasn't moved past its row. It
            // sits at y = 176, and the taller boxes start at 218.
            y += 42;
            for (int i = 0; i < 5; ++i)
            {
                add (kUpDownActions[i], 153, 48, i % 2 == 0 ? 8 : 176);
                y += i % 2 == 0 ? 0 : 56;
            }

            // The fifth tall box is also alone in its row, at y = 330, so adding 56 covers its 48
            // and a margin of 8.
            setSize (336, y + 56);
        }

        ~Sheet() override
        {
            // The boxes outlive this destructor's body and are deleted with the members, so they
            // are detached here first.
            for (auto* box : boxes)
                box->setLookAndFeel (nullptr);
        }

        void paint (juce::Graphics& g) override     { g.fillAll (juce::Colour (0xFF1E232A)); }

        UtilityAppComboBoxLookAndFeel lookAndFeel;
        juce::OwnedArray<juce::ComboBox> boxes;
    };

    Sheet sheet;
    // Only the writing of the files is checked; how the boxes look is left to whoever opens the
    // images.
    EXPECT_TRUE (kvtest::writeScreenshot (sheet, "settings-boxes-1x").existsAsFile());
    EXPECT_TRUE (kvtest::writeScreenshot (sheet, "settings-boxes-2x", 2.0f).existsAsFile());
}

TEST (UtilityAppComboBoxLookAndFeel, SqueezedLettersKeepTheirSqueezeUnderThePagesTransform)
{
    // A page scales its children by the window's width / 440 and height / 800 apart. Drawn so,
    // a squeezed line's letters must be squeezed as much as their places: its text covers what it
    // covers unscaled, stretched by the height factor alone.
    const auto stretch = 822.0f / 800.0f;

    for (const auto* text : kButtonActions)
    {
        SCOPED_TRACE (text);
        juce::Component page;
        SettingsBox settings;
        // Large enough for the stretched box, which is 152 wide and about 35 high, so nothing is
        // clipped.
        page.setSize (160, 40);
        page.addAndMakeVisible (settings.box);
        settings.box.setBounds (0, 0, 152, 34);
        settings.box.addItem (text, 1);
        settings.box.setSelectedId (1, juce::dontSendNotification);

        const Ink plain (kvtest::snapshot (settings.box));
        settings.box.setTransform (juce::AffineTransform::scale (1.0f, stretch));
        // A parent applies its child's transform when it paints it, so the page is captured here
        // and not the box.
        const Ink scaled (kvtest::snapshot (page));

        // Only the height is scaled, so the text's area should grow by about 1.03. Letters that
        // went back from a squeeze of 0.8 to full width would cover about 1.25 times as much, far
        // outside the tolerance.
        EXPECT_NEAR (static_cast<float> (scaled.pixels) / static_cast<float> (plain.pixels), stretch, 0.08f);
    }
}
