/*
 * Renders controls through KvGlowyLookAndFeel into small images and compares chosen pixels with
 * expected colours, and also checks the fonts, editors and child components it supplies. The
 * drawing tests call a draw method inside kvtest::draw and pass size and mouse state as arguments,
 * so no window or real mouse is involved. The inc/dec slider test instead attaches the look and
 * feel to a slider and takes a snapshot of the whole component. A look and feel is created inside
 * the test that uses it, so a button style set in one test doesn't reach the next.
 */
#include <gtest/gtest.h>

#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "lookandfeel/SliderButton.h"
#include "lookandfeel/GlowyPalette.h"
#include "support/Pixels.h"

using namespace kvtest::glowy;

namespace
{
    // Red and blue are equal here, which is what lets the progress bar test tell the blue bar from
    // this background.
    const juce::Colour kProgressBackground { 0x99D3D3D3 };
}

// The number of lit blocks is the level times seven, rounded: 0.8 gives 5.6, so six are lit. Only
// the last block is red, and only once it is lit.
TEST (KvGlowyLookAndFeel, LevelMeterLightsRoundedSeventhsGreenThenRed)
{
    KvGlowyLookAndFeel lookAndFeel;

    // 146 wide: blocks of 20 from x = 3, each drawn 16 wide from 2 pixels in.
    const struct { float level; const char* blocks; } cases[] = {
        { 0.0f, "-------" },
        { 0.5f, "gggg---" }, // round (3.5) = 4
        { 0.8f, "gggggg-" },
        { 1.0f, "ggggggr" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.level);
        const auto image = kvtest::draw (146, 20, [&] (juce::Graphics& g) { lookAndFeel.drawLevelMeter (g, 146, 20, c.level); });

        for (int i = 0; i < 7; ++i)
        {
            // A character other than g or r, here the dash, stands for an unlit block.
            const auto expected = c.blocks[i] == 'g' ? kGreen : c.blocks[i] == 'r' ? kRed : kDarkGrey;
            // Samples the middle of the block, then its leading gap. For i = 2 the block is drawn
            // from x = 45 to 61, so column 53 is its middle and column 44 is still in the gap.
            EXPECT_EQ (image.getPixelAt (13 + 20 * i, 10), expected) << "block " << i;
            EXPECT_EQ (image.getPixelAt (4 + 20 * i, 10).getAlpha(), 0) << "gap before block " << i;
        }

        // Column 13 is inside the first block, so a clear pixel here shows that the blocks stop
        // short of the top and that nothing is filled behind them.
        EXPECT_EQ (image.getPixelAt (13, 1).getAlpha(), 0) << "no background";
    }
}

// Pressing counts only together with hovering: the first two cases expect the same picture
// although one is down. The red handed in as background colour appears in none of the expected
// values.
TEST (KvGlowyLookAndFeel, DomeButtonCentreAndEdgeColoursFollowTheMouse)
{
    // The outline straddles x = 1, so the coverage of column 0 shows its width: half of 1 pixel,
    // 0.7 of 1.4 pixels. The edge sample at (2, 20) is 0.89 of the way to where the base colour lies.
    const struct { bool over, down; juce::uint32 centre, edge; int outlineAlpha; } cases[] = {
        { false, false, 0xFFDDDDDD, 0xFFBFBFBF, 128 },
        { false, true,  0xFFDDDDDD, 0xFFBFBFBF, 128 },
        { true,  false, 0xFFD3D3D3, 0xFFADADAD, 179 },
        { true,  true,  0xFFE6E6E6, 0xFFD1D1D1, 179 },
    };

    KvGlowyLookAndFeel lookAndFeel;
    juce::TextButton button;
    button.setSize (100, 40);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (int (c.over)) + juce::String (int (c.down)));
        const auto image = kvtest::draw (100, 40, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, c.over, c.down);
        });

        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (50, 20), juce::Colour (c.centre), 1));
        // Column 2 is the first one free of the outline, which reaches x = 1.7 at its widest (1 +
        // 1.4 / 2).
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (2, 20), juce::Colour (c.edge), 6));
        // The outline covers 0.5 or 0.7 of column 1 and the fill shows through the rest, so the
        // check asks for a dark pixel, not a pure black one.
        EXPECT_LT (image.getPixelAt (1, 20).getBrightness(), 0.5f) << "black outline";
        // Coverage times 255 gives the expected alpha: 0.5 gives 127.5, so 128, and 0.7 gives
        // 178.5, so 179.
        EXPECT_NEAR (image.getPixelAt (0, 20).getAlpha(), c.outlineAlpha, 8) << "outline width";
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "rounded corner";
    }
}

// Disabled outranks pressed, and pressed outranks hovered: the last case sets both mouse flags and
// still expects the disabled grey.
TEST (KvGlowyLookAndFeel, OutlineStyleColourFollowsState)
{
    KvGlowyLookAndFeel lookAndFeel;
    lookAndFeel.setButtonStyle (1);

    juce::TextButton button;
    button.setSize (60, 24);

    const struct { bool enabled, over, down; juce::Colour colour; } cases[] = {
        { true, false, false, kBlue },
        { true, true, false, kHoverBlue },
        { true, true, true, kPressedBlue },
        { false, true, true, kDarkGrey },
    };

    for (const auto& c : cases)
    {
        // One button serves all cases, so its enabled state has to be set each time. The mouse
        // flags are plain arguments and leave nothing behind.
        button.setEnabled (c.enabled);
        const auto image = kvtest::draw (60, 24, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, c.over, c.down);
        });

        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (1, 12), c.colour, 1)) << c.colour.toDisplayString (true);
        EXPECT_EQ (image.getPixelAt (30, 12).getAlpha(), 0) << "no fill";
    }
}

TEST (KvGlowyLookAndFeel, PictureStyleTintsOnlyAHoveredButtonThatIsNeitherDownNorOn)
{
    KvGlowyLookAndFeel lookAndFeel;
    lookAndFeel.setButtonStyle (2);

    juce::TextButton button;
    button.setSize (131, 26);

    // Captures the button by reference, so a toggle state set later in the test shows in the next
    // paint.
    const auto paint = [&] (bool over, bool down)
    {
        return kvtest::draw (131, 26, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, over, down);
        });
    };

    // Reference picture for the comparisons below. The opaque centre proves that something was
    // painted; without it two blank images would also count as the same.
    const auto plain = paint (false, false);
    EXPECT_EQ (plain.getPixelAt (65, 13).getAlpha(), 255) << "picture drawn";

    const auto hovered = paint (true, false);
    EXPECT_FALSE (kvtest::sameImage (hovered, plain));
    EXPECT_GT (hovered.getPixelAt (65, 13).getBrightness(), plain.getPixelAt (65, 13).getBrightness());

    EXPECT_TRUE (kvtest::sameImage (paint (true, true), plain));

    // Comes last because the toggle state stays on the button and would alter the earlier paints.
    button.setToggleState (true, juce::dontSendNotification);
    EXPECT_TRUE (kvtest::sameImage (paint (true, false), plain));
}

TEST (KvGlowyLookAndFeel, TextButtonFontIsTheRegularTypefaceSizedByStyle)
{
    KvGlowyLookAndFeel lookAndFeel;
    juce::TextButton button;

    // Read before setButtonStyle is called, so this is the size of the default style. The height
    // argument stays at 30 throughout, so the change to 16 comes from the style alone.
    EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (button, 30).getHeight(), 14.0f);

    for (int style : { 1, 2, 3, 7 })
    {
        lookAndFeel.setButtonStyle (style);
        const auto font = lookAndFeel.getTextButtonFont (button, 30);
        EXPECT_FLOAT_EQ (font.getHeight(), 16.0f) << style;
        // Compares the typeface objects by pointer, so both fonts must resolve to the same shared
        // typeface; the height is checked separately.
        EXPECT_EQ (font.getTypefacePtr(), KvGlowyLookAndFeel::getRegularFont (16.0f, 0).getTypefacePtr());
    }
}

// Unwanted characters are dropped first, then the text is cut to the length of the longer limit.
// With 0 to 100, "-1a2345" loses the minus and the letter, and 12345 is cut to three characters,
// 123. The value itself isn't checked: "-12" is kept although the range starts at -10.
TEST (KvGlowyLookAndFeel, SliderValueBoxAcceptsOnlyWhatTheRangeCanHold)
{
    // Reaches the editor the label would show, without a window to give it focus in.
    struct ValueBox : KvGlowyLookAndFeel::SliderLabelComp
    {
        using SliderLabelComp::SliderLabelComp;
        using SliderLabelComp::createEditorComponent;
    };

    const struct { double minimum, maximum; const char* typed; const char* kept; } cases[] = {
        { -10.0, 10.0, "-12x5", "-12" },
        { 0.0, 100.0, "-1a2345", "123" },
        { 0.0, 9.0, "42", "4" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        juce::Slider slider;
        slider.setRange (c.minimum, c.maximum, 1.0);

        ValueBox valueBox (slider);
        // The new editor has not been added to a parent, so the test must delete it. Being
        // declared after valueBox, it is destroyed before it.
        std::unique_ptr<juce::TextEditor> editor (valueBox.createEditorComponent());
        ASSERT_NE (editor, nullptr);

        // Inserting at the caret sends the text through the editor's input filter, as typing does.
        editor->insertTextAtCaret (c.typed);
        EXPECT_EQ (editor->getText(), c.kept);
        EXPECT_EQ (editor->findColour (juce::TextEditor::backgroundColourId), juce::Colour (0xFF00008B));
        EXPECT_EQ (editor->findColour (juce::TextEditor::highlightedTextColourId), kPressedBlue);
    }
}

// Bar styles get a clear label background, while the editor keeps the slider's colour with its
// alpha replaced, not multiplied: 0x40405060 becomes 0xB3405060 for a bar and 0xFF405060
// otherwise.
TEST (KvGlowyLookAndFeel, SliderValueBoxTakesItsColoursFromTheSlider)
{
    // A translucent background shows which alpha the editor's copy is given.
    const juce::Colour text { 0xFF102030 }, background { 0x40405060 }, outline { 0xFF708090 };

    const struct { juce::Slider::SliderStyle style; juce::Colour labelBackground; juce::uint8 editorAlpha; } cases[] = {
        { juce::Slider::LinearHorizontal,  background,                     0xFF },
        { juce::Slider::LinearBar,         juce::Colours::transparentBlack, 0xB3 },
        { juce::Slider::LinearBarVertical, juce::Colours::transparentBlack, 0xB3 },
    };

    KvGlowyLookAndFeel lookAndFeel;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (static_cast<int> (c.style));
        juce::Slider slider (c.style, juce::Slider::TextBoxLeft);
        slider.setColour (juce::Slider::textBoxTextColourId, text);
        slider.setColour (juce::Slider::textBoxBackgroundColourId, background);
        slider.setColour (juce::Slider::textBoxOutlineColourId, outline);

        std::unique_ptr<juce::Label> label (lookAndFeel.createSliderTextBox (slider));
        // A null label fails this cast too, so the assertion also guards the dereferences below.
        ASSERT_NE (dynamic_cast<KvGlowyLookAndFeel::SliderLabelComp*> (label.get()), nullptr);

        EXPECT_EQ (label->getJustificationType(), juce::Justification::centred);
        EXPECT_EQ (label->findColour (juce::Label::textColourId), text);
        EXPECT_EQ (label->findColour (juce::Label::outlineColourId), outline);
        EXPECT_EQ (label->findColour (juce::TextEditor::textColourId), text);
        EXPECT_EQ (label->findColour (juce::TextEditor::outlineColourId), outline);
        EXPECT_EQ (label->findColour (juce::Label::backgroundColourId), c.labelBackground);
        EXPECT_EQ (label->findColour (juce::TextEditor::backgroundColourId), background.withAlpha (c.editorAlpha));
    }
}

TEST (KvGlowyLookAndFeel, IncDecSliderGetsTheGlowyButtonsAndValueBox)
{
    KvGlowyLookAndFeel lookAndFeel;
    juce::Slider slider (juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft);
    // The slider rebuilds its buttons and value box through the new look and feel, so this has to
    // come before the children are counted.
    slider.setLookAndFeel (&lookAndFeel);
    slider.setBounds (0, 0, 120, 24);

    int sliderButtons = 0;
    int valueBoxes = 0;

    for (auto* child : slider.getChildren())
    {
        sliderButtons += dynamic_cast<SliderButton*> (child) != nullptr ? 1 : 0;
        valueBoxes += dynamic_cast<KvGlowyLookAndFeel::SliderLabelComp*> (child) != nullptr ? 1 : 0;
    }

    EXPECT_EQ (sliderButtons, 2);
    EXPECT_EQ (valueBoxes, 1);

    const auto image = kvtest::snapshot (slider);
    bool anyBlue = false;

    // Searches the whole image, so the result doesn't depend on where the slider places its
    // buttons.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            anyBlue = anyBlue || kvtest::colourNear (image.getPixelAt (x, y), kBlue, 2);

    EXPECT_TRUE (anyBlue) << "step buttons drawn in blue";
    // Ends the slider's reference to the look and feel before both go out of scope.
    slider.setLookAndFeel (nullptr);
}

TEST (KvGlowyLookAndFeel, ProgressBarShowsALozengeForKnownProgressAndStripesOtherwise)
{
    KvGlowyLookAndFeel lookAndFeel;
    // The progress bar keeps a reference to this variable, so it must be declared first and
    // outlive the bar. The amount drawn is the argument of drawProgressBar, not this value.
    double progress = 0.5;
    juce::ProgressBar bar (progress);
    bar.setSize (102, 20);

    // Half of 102 puts the end of the lozenge near column 51: column 49 is still inside it and
    // column 53 is background.
    const auto half = kvtest::draw (102, 20, [&] (juce::Graphics& g) { lookAndFeel.drawProgressBar (g, bar, 102, 20, 0.5, {}); });

    EXPECT_GT (half.getPixelAt (25, 10).getBlue(), half.getPixelAt (25, 10).getRed() + 40) << "lozenge";
    EXPECT_GT (half.getPixelAt (49, 10).getBlue(), half.getPixelAt (49, 10).getRed() + 40) << "lozenge end";
    EXPECT_TRUE (kvtest::colourNear (half.getPixelAt (53, 10), kProgressBackground, 1)) << "past half the inner width";
    EXPECT_TRUE (kvtest::colourNear (half.getPixelAt (90, 10), kProgressBackground, 1));

    // A progress outside 0 to 1 means unknown. Pixels are counted along a row, not checked at
    // fixed columns, so the stripes may start anywhere.
    const auto unknown = kvtest::draw (102, 20, [&] (juce::Graphics& g) { lookAndFeel.drawProgressBar (g, bar, 102, 20, -1.0, {}); });
    int bluish = 0;
    int plain = 0;

    for (int x = 0; x < 102; ++x)
    {
        const auto pixel = unknown.getPixelAt (x, 10);
        bluish += pixel.getBlue() > pixel.getRed() + 40 ? 1 : 0;
        plain += kvtest::colourNear (pixel, kProgressBackground, 1) ? 1 : 0;
    }

    EXPECT_GT (bluish, 20) << "stripes";
    EXPECT_GT (plain, 20) << "gaps between stripes";
}

TEST (KvGlowyLookAndFeel, DisabledGroupDrawsOutlineAndTitleAtHalfAlpha)
{
    KvGlowyLookAndFeel lookAndFeel;
    juce::GroupComponent group ("group", "Strings");
    group.setSize (200, 100);

    // Returns the highest alpha among the first eight columns of row 60, so the test needn't know
    // the outline's exact column or how antialiasing spreads it.
    const auto strongestAlphaOnLeftEdge = [&]
    {
        const auto image = kvtest::draw (200, 100, [&] (juce::Graphics& g)
        {
            lookAndFeel.drawGroupComponentOutline (g, 200, 100, "Strings", juce::Justification::left, group);
        });

        int strongest = 0;

        for (int x = 0; x < 8; ++x)
        {
            const auto pixel = image.getPixelAt (x, 60);
            // Setting the alpha to full leaves only the colour to compare, so partly covered
            // pixels of the line pass too.
            EXPECT_TRUE (pixel.getAlpha() == 0 || kvtest::colourNear (pixel.withAlpha (1.0f), kLightGrey, 2));
            strongest = juce::jmax (strongest, static_cast<int> (pixel.getAlpha()));
        }

        return strongest;
    };

    const auto enabled = strongestAlphaOnLeftEdge();
    group.setEnabled (false);
    const auto disabled = strongestAlphaOnLeftEdge();

    // Without this check the next one would pass with nothing drawn, as 0 * 2 equals 0.
    EXPECT_GT (enabled, 100);
    // For example 255 enabled and 128 disabled gives 256, within the tolerance for rounding.
    EXPECT_NEAR (disabled * 2, enabled, 4);
}
