/*
 * Draws combo boxes and fits their text by wrapping and squeezing it. Positioning the text gives
 * the box's label its bounds and font; drawing the label later reads both back, works out how many
 * lines fit and passes the text to the layout helper. The helper returns the lines and one common
 * horizontal scale, which is applied to the graphics context line by line. Some base class drawing
 * is replaced by empty methods.
 */
#include "lookandfeel/UtilityAppComboBoxLookAndFeel.h"

#include "lookandfeel/KvGlowyLookAndFeel.h"

namespace
{
    const juce::Colour kBoxFillColour { 0xFF111111 };
    const juce::Colour kBoxOutlineColour { 0xFFF5911E };

    constexpr float kBoxFontHeight = 15.0f;
    constexpr float kMenuFontHeight = 17.5f;

    // Gives the index of the widest line, the first one among equals, or -1 when there are no
    // lines.
    int widestLine (const juce::StringArray& lines, const juce::Font& font)
    {
        int widest = -1;
        auto widestWidth = 0.0f;

        for (int i = 0; i < lines.size(); ++i)
        {
            const auto width = font.getStringWidthFloat (lines[i]);

            if (widest < 0 || width > widestWidth)
            {
                widest = i;
                widestWidth = width;
            }
        }

        return widest;
    }

    /** The line split at the blank that leaves the wider of its two parts narrowest; nothing
        when it has no blank between words. */
    juce::StringArray splitAtBestBlank (const juce::String& line, const juce::Font& font)
    {
        juce::StringArray best;
        auto bestWidth = 0.0f;

        for (int i = line.indexOfChar (' '); i >= 0; i = line.indexOfChar (i + 1, ' '))
        {
            // Trimming keeps a run of several blanks from ending up at the end of one line or the
            // start of the next.
            const auto first = line.substring (0, i).trimEnd();
            const auto second = line.substring (i + 1).trimStart();

            // A blank at the start or end of the line would leave an empty part, so it is no place
            // to split.
            if (first.isEmpty() || second.isEmpty())
                continue;

            // If every character is 10 wide, "aa bb cccc" gives 70 when split at the first blank
            // and 50 at the second, so the second wins. On a tie the earlier blank stays.
            const auto width = juce::jmax (font.getStringWidthFloat (first), font.getStringWidthFloat (second));

            if (best.isEmpty() || width < bestWidth)
            {
                best = { first, second };
                bestWidth = width;
            }
        }

        return best;
    }

    // The scale applies to all lines alike, so that the letters of one box keep the same shape.
    struct BoxText
    {
        juce::StringArray lines;
        float horizontalScale = 1.0f;
    };

    BoxText layOut (const juce::String& text, const juce::Font& font, float width, int maxLines, float minimumScale)
    {
        BoxText result { juce::StringArray::fromLines (text) };

        // Each pass adds one line, so the loop ends at the limit at the latest. Text that already
        // has that many line breaks or more is not wrapped, and none of its lines is dropped.
        while (result.lines.size() < maxLines)
        {
            const auto widest = widestLine (result.lines, font);

            // Wrapping starts only where squeezing alone is not enough. With width 100 and minimum
            // 0.7, a line of 140 shrinks to 98 and stays whole, while one of 150 would still need
            // 105 and is split.
            if (widest < 0 || font.getStringWidthFloat (result.lines[widest]) * minimumScale <= width)
                break;

            const auto parts = splitAtBestBlank (result.lines[widest], font);

            if (parts.isEmpty())
                break;

            result.lines.set (widest, parts[0]);
            result.lines.insert (widest + 1, parts[1]);
        }

        const auto widest = widestLine (result.lines, font);
        const auto widestWidth = widest >= 0 ? font.getStringWidthFloat (result.lines[widest]) : 0.0f;

        // A line still too wide after that keeps the minimum and ends in an ellipsis.
        if (widestWidth > width)
            result.horizontalScale = juce::jmax (minimumScale, width / widestWidth);

        return result;
    }
}

UtilityAppComboBoxLookAndFeel::~UtilityAppComboBoxLookAndFeel() = default;

void UtilityAppComboBoxLookAndFeel::drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool)
{
}

// Empty so that the base class's menu background is not painted.
void UtilityAppComboBoxLookAndFeel::drawPopupMenuBackground (juce::Graphics&, int, int)
{
}

juce::Font UtilityAppComboBoxLookAndFeel::getPopupMenuFont()
{
    return KvGlowyLookAndFeel::getRegularFont (kMenuFontHeight, 0);
}

void UtilityAppComboBoxLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool,
                                                  int, int, int, int, juce::ComboBox&)
{
    // The page shows through outside the rounded box, so the box's background colour stays unused.
    const juce::Rectangle<float> box (0.5f, 0.5f, static_cast<float> (width) - 1.0f, static_cast<float> (height) - 1.0f);

    g.setColour (kBoxFillColour);
    g.fillRoundedRectangle (box, 1.0f);
    g.setColour (kBoxOutlineColour);
    g.drawRoundedRectangle (box, 1.0f, 1.0f);
}

juce::Font UtilityAppComboBoxLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return KvGlowyLookAndFeel::getRegularFont (kBoxFontHeight, 0);
}

void UtilityAppComboBoxLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label fills the box except for the one-pixel outline, since there is no arrow to leave
    // room for.
    label.setBounds (1, 1, box.getWidth() - 2, box.getHeight() - 2);
    // The label drawing takes its font from the label, so the font must be set here for the text
    // to be measured and drawn at the right height.
    label.setFont (getComboBoxFont (box));
}

void UtilityAppComboBoxLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // While the label is being edited the base class does the drawing, so the fitted text is not
    // painted as well.
    if (label.isBeingEdited())
    {
        juce::LookAndFeel_V2::drawLabel (g, label);
        return;
    }

    const auto area = label.getBorderSize().subtractedFrom (label.getLocalBounds()).toFloat();
    const auto font = label.getFont();
    const auto lineHeight = font.getHeight();
    // Only whole lines count: a height of 40 with 15-pixel lines gives 2. At least one line is
    // allowed even in a box lower than the font.
    const auto maxLines = juce::jmax (1, static_cast<int> (area.getHeight() / lineHeight));
    auto minimumScale = label.getMinimumHorizontalScale();

    // Zero on a label means the framework's default. Replacing it also keeps the scale above zero,
    // which the divisions by it below rely on.
    if (minimumScale <= 0.0f)
        minimumScale = juce::Font::getDefaultMinimumHorizontalScaleFactor();

    const auto text = layOut (label.getText(), font, area.getWidth(), maxLines, minimumScale);
    const auto squeeze = text.horizontalScale;

    const auto justification = label.getJustificationType();
    const auto blockHeight = lineHeight * static_cast<float> (text.lines.size());
    // Centring is the default. A block taller than the area sticks out equally at both ends: three
    // lines of 15 in a height of 40 start 2.5 above it.
    auto top = area.getY() + (area.getHeight() - blockHeight) * 0.5f;

    if (justification.testFlags (juce::Justification::top))
        top = area.getY();
    else if (justification.testFlags (juce::Justification::bottom))
        top = area.getBottom() - blockHeight;

    g.fillAll (label.findColour (juce::Label::backgroundColourId));
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (label.isEnabled() ? 1.0f : 0.5f));
    g.setFont (font);

    // Under a transform that scales its axes apart (the pages' own), the framework draws each
    // glyph in the transform's proportions and drops the font's horizontal scale, so that a
    // squeezed font's letters run into each other: the context is squeezed instead.
    const juce::Justification lineJustification (justification.getOnlyHorizontalFlags() | juce::Justification::verticallyCentred);

    for (int i = 0; i < text.lines.size(); ++i)
    {
        const auto line = area.withY (top + lineHeight * static_cast<float> (i)).withHeight (lineHeight);
        // Restores the context after each line; without it the squeezes would multiply from line
        // to line.
        juce::Graphics::ScopedSaveState state (g);

        if (squeeze < 1.0f)
            g.addTransform (juce::AffineTransform::scale (squeeze, 1.0f));

        // Dividing by the scale cancels the transform for the rectangle, so only the letters get
        // narrower. With scale 0.7, a line at 7 with width 70 is passed as 10 and 100 and lands at
        // 7 and 70 again.
        g.drawText (text.lines[i], line.withX (line.getX() / squeeze).withWidth (line.getWidth() / squeeze), lineJustification, true);
    }
}
