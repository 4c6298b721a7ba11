/*
 * Checks the two typefaces built into the look and feel, a regular and a heavy one, through the
 * functions that return them as fonts. A table of both faces lets the same checks run on each:
 * names and height limits, sharing of the decoded typeface and a glyph for each printable
 * character. The last tests draw or measure real text to compare the weights and to see that
 * kerning works.
 */
#include <set>

#include <gtest/gtest.h>

#include "lookandfeel/KvGlowyLookAndFeel.h"

namespace
{
    using FontGetter = juce::Font (*) (float, int);

    // Pairs each getter with the family name it must report, so that a further face needs just one
    // more row.
    struct Face
    {
        const char* label;
        FontGetter get;
        const char* familyName;
    };

    const Face kFaces[] = {
        { "regular", &KvGlowyLookAndFeel::getRegularFont, "DejaVu Sans" },
        { "heavy", &KvGlowyLookAndFeel::getHeavyFont, "DejaVu Sans Bold" },
    };

    /** The characters of 9 to 255 that text can use: the printable ASCII and Latin-1 ranges. */
    juce::Array<juce::juce_wchar> printableCharacters()
    {
        juce::Array<juce::juce_wchar> result;

        for (juce::juce_wchar c = 9; c <= 255; ++c)
            if ((c >= 32 && c <= 126) || c >= 160)
                result.add (c);

        return result;
    }

    /** How many pixels a black text leaves dark on a white image. */
    int inkOf (const juce::Font& font, const juce::String& text)
    {
        // The image is RGB and painted white first, so brightness alone tells text from
        // background. Smoothed edge pixels count when they are darker than half.
        juce::Image image (juce::Image::RGB, 200, 60, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        g.setColour (juce::Colours::black);
        g.setFont (font);
        g.drawText (text, image.getBounds(), juce::Justification::centred, false);

        int dark = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() < 0.5f)
                    ++dark;

        return dark;
    }
}

TEST (EmbeddedTypefaces, HeightIsLimitedAndTheIntegerIgnored)
{
    // Heights are held between 0.1 and 10000, so zero and negative requests still give a usable
    // font.
    const struct { float requested; float expected; } cases[] = {
        { 16.0f, 16.0f }, { 0.0f, 0.1f }, { -3.0f, 0.1f }, { 20000.0f, 10000.0f }, { 10000.0f, 10000.0f },
    };

    for (const auto& face : kFaces)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (face.label) + " at " + juce::String (c.requested));

            for (int ignored : { 0, 1, -7, 0x7fffffff })
            {
                const auto font = face.get (c.requested, ignored);
                EXPECT_FLOAT_EQ (font.getHeight(), c.expected);
                EXPECT_EQ (font.getTypefaceName(), face.familyName);
                // The heavy face is a family of its own in the "Regular" style. It is therefore
                // plain, not bold, and its weight comes from the typeface itself.
                EXPECT_EQ (font.getTypefaceStyle(), "Regular");
                EXPECT_EQ (font.getStyleFlags(), juce::Font::plain);
                EXPECT_FLOAT_EQ (font.getHorizontalScale(), 1.0f);
                EXPECT_FLOAT_EQ (font.getExtraKerningFactor(), 0.0f);
            }
        }
    }
}

TEST (EmbeddedTypefaces, EachTypefaceIsDecodedOnceAndShared)
{
    const auto regular = KvGlowyLookAndFeel::getRegularFont (16.0f, 0);
    const auto heavy = KvGlowyLookAndFeel::getHeavyFont (16.0f, 0);

    ASSERT_NE (regular.getTypefacePtr(), nullptr);
    ASSERT_NE (heavy.getTypefacePtr(), nullptr);
    // Typeface pointers compare by address. A different height or integer must give the same
    // object, or each call would decode the font data again.
    EXPECT_EQ (regular.getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (40.0f, 3).getTypefacePtr());
    EXPECT_EQ (heavy.getTypefacePtr(), KvGlowyLookAndFeel::getHeavyFont (18.0f, 0).getTypefacePtr());
    EXPECT_NE (regular.getTypefacePtr(), heavy.getTypefacePtr());
}

TEST (EmbeddedTypefaces, EveryPrintableCharacterHasItsOwnGlyph)
{
    const auto characters = printableCharacters();

    for (const auto& face : kFaces)
    {
        SCOPED_TRACE (face.label);
        auto typeface = face.get (16.0f, 0).getTypefacePtr();
        ASSERT_NE (typeface, nullptr);

        std::set<int> glyphsSeen;

        for (auto c : characters)
        {
            SCOPED_TRACE (static_cast<int> (c));
            juce::Array<int> glyphs;
            juce::Array<float> offsets;
            // The offsets hold one entry more than the glyphs, so for a single character
            // `offsets[1]` is its advance width.
            typeface->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

            ASSERT_EQ (glyphs.size(), 1);
            EXPECT_GT (offsets[1], 0.0f) << "no advance";
            // A missing character would borrow the default character's glyph.
            EXPECT_TRUE (glyphsSeen.insert (glyphs[0]).second) << "glyph shared with another character";

            // The space and the no-break space rightly have no outline, but they still need an
            // advance and a glyph of their own.
            if (c != ' ' && c != 0xa0)
            {
                juce::Path outline;
                typeface->getOutlineForGlyph (glyphs[0], outline);
                EXPECT_FALSE (outline.isEmpty()) << "no outline";
            }
        }
    }
}

TEST (EmbeddedTypefaces, TextDrawsInBothWeightsAndTheHeavyOneIsDarker)
{
    // The accented letters make the drawing go beyond ASCII.
    const auto text = juce::String (juce::CharPointer_UTF8 ("Kelvarin \xc3\x84\xc3\xa9\xc3\xb8"));

    const auto regularInk = inkOf (KvGlowyLookAndFeel::getRegularFont (24.0f, 0), text);
    const auto heavyInk = inkOf (KvGlowyLookAndFeel::getHeavyFont (24.0f, 0), text);

    // The first limit shows that something was drawn at all; without it, the ratio below would say
    // little. The heavy text has to be over a quarter darker.
    EXPECT_GT (regularInk, 100);
    EXPECT_GT (heavyInk, regularInk * 5 / 4);
}

TEST (EmbeddedTypefaces, RegularTypefaceKeepsItsKerning)
{
    const auto font = KvGlowyLookAndFeel::getRegularFont (100.0f, 0);

    // Measured apart, A and V cannot be kerned, so the pair must come out narrower than the sum of
    // the two.
    EXPECT_LT (font.getStringWidthFloat ("AV"), font.getStringWidthFloat ("A") + font.getStringWidthFloat ("V"));
}
