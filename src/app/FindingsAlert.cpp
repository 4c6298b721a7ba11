#include "app/FindingsAlert.h"

#include <functional>

#include "app/MainAppWindow.h"
#include "app/MainComponent.h"

namespace
{
    constexpr int kIconTop = 12;
    constexpr int kIconSize = 48;
    constexpr int kTitleGap = 12;
    constexpr int kMessageTop = kIconTop + kIconSize + 6;
    constexpr int kButtonWidth = 80;
    constexpr int kButtonHeight = 28;
    constexpr int kGap = 12;
    constexpr int kMinWidth = 200;
    constexpr int kScrollBarWidth = 10;
    constexpr int kOutsideGap = 10;     // between the alert and its window's edges

    // The framework draws a scroll bar's thumb only from 32 pixels and twice its thickness on:
    // a message area lower than that would scroll with nothing to show that it does.
    constexpr int kMinMessageHeight = 80;

    /** `text` in pieces that each end after a path's separator, the last one with the rest. The
        root stays with the first name: a line ending in a lone "/" reads as no path at all. */
    juce::StringArray piecesOfPath (const juce::String& text)
    {
        juce::StringArray pieces;
        int start = 0;

        for (int i = text.indexOfChar ('/'); i >= 0; i = text.indexOfChar (i + 1, '/'))
        {
            if (text.substring (start, i).trimCharactersAtStart ("(\"'").isEmpty())
                continue;

            pieces.add (text.substring (start, i + 1));
            start = i + 1;
        }

        if (start < text.length())
            pieces.add (text.substring (start));

        return pieces;
    }

    juce::String withoutPunctuation (const juce::String& word)
    {
        return word.trimCharactersAtStart ("(\"'").trimCharactersAtEnd (".,;:)\"'");
    }

    bool startsAPath (const juce::String& word)
    {
        return withoutPunctuation (word).startsWithChar ('/');
    }

    /** Whether `word` ends a file's name: it has an extension. */
    bool endsAName (const juce::String& word)
    {
        return withoutPunctuation (word).fromLastOccurrenceOf ("/", false, false).containsChar ('.');
    }

    // A path with spaces in its names (the settings file's own has one) runs on over the words
    // after it to the next one that goes on with the path (a separator) or ends the file's name
    // (an extension), up to this many words on.
    constexpr int kMostWordsOfAName = 4;

    /** Where the path that `words[first]` starts ends: that word's index or a later one's. */
    int endOfPath (const juce::StringArray& words, int first)
    {
        auto last = first;

        while (! endsAName (words[last]) && ! withoutPunctuation (words[last]).endsWithChar ('/'))
        {
            auto goesOn = -1;

            for (int next = last + 1; next < juce::jmin (words.size(), last + 1 + kMostWordsOfAName) && goesOn < 0; ++next)
                if (! startsAPath (words[next]) && (words[next].containsChar ('/') || endsAName (words[next])))
                    goesOn = next;

            if (goesOn < 0)
                break;

            last = goesOn;
        }

        return last;
    }

    /** The paragraph's words, each path with its spaces in one. */
    juce::StringArray wordsAndPaths (const juce::String& paragraph)
    {
        juce::StringArray words;

        for (const auto& word : juce::StringArray::fromTokens (paragraph, " \t", {}))
            if (word.isNotEmpty())
                words.add (word);

        juce::StringArray units;

        for (int i = 0; i < words.size(); ++i)
        {
            const auto last = startsAPath (words[i]) ? endOfPath (words, i) : i;
            units.add (juce::StringArray (words.begin() + i, last - i + 1).joinIntoString (" "));
            i = last;
        }

        return units;
    }
}

//==============================================================================
juce::StringArray FindingsAlert::breakIntoLines (const juce::String& text, const juce::Font& font, float width)
{
    juce::StringArray lines;
    juce::String line;

    const auto fits = [&] (const juce::String& s) { return font.getStringWidthFloat (s) <= width; };

    const auto place = [&] (const juce::String& piece, bool afterASpace)
    {
        const auto joined = line + (afterASpace && line.isNotEmpty() ? " " : "") + piece;

        if (line.isEmpty() || fits (joined))
        {
            line = joined;
        }
        else
        {
            lines.add (line);
            line = piece;
        }
    };

    // What does not fit on a line breaks after its path's separators; only a piece between two
    // that is wider than a line breaks at its spaces, and then anywhere.
    std::function<void (const juce::String&, bool, int)> layIn = [&] (const juce::String& unit, bool afterASpace, int how)
    {
        if (how > 2 || fits (unit))
        {
            place (unit, afterASpace);
            return;
        }

        juce::StringArray parts;

        if (how == 0)
        {
            parts = piecesOfPath (unit);
        }
        else if (how == 1)
        {
            parts = juce::StringArray::fromTokens (unit, " ", {});
        }
        else
        {
            for (auto c = unit.getCharPointer(); ! c.isEmpty();)
                parts.add (juce::String::charToString (c.getAndAdvance()));
        }

        for (int i = 0; i < parts.size(); ++i)
            layIn (parts[i], i == 0 ? afterASpace : how == 1, how + 1);
    };

    for (const auto& paragraph : juce::StringArray::fromLines (text))
    {
        for (const auto& unit : wordsAndPaths (paragraph))
            layIn (unit, true, 0);

        lines.add (line);
        line.clear();
    }

    return lines;
}

//==============================================================================
/** The message in lines of the width it is given, broken between words, and in a path after a
    separator. */
class FindingsAlert::MessageText final : public juce::Component
{
public:
    void set (const juce::String& text, const juce::Font& font, juce::Colour colour, int width)
    {
        colour_ = colour;
        glyphs_.clear();
        lineHeight_ = font.getHeight();
        firstBaseline_ = font.getAscent();
        numLines_ = 0;
        lineStarts_.clearQuick();

        for (const auto& line : breakIntoLines (text, font, static_cast<float> (width)))
        {
            lineStarts_.add (glyphs_.getNumGlyphs());
            glyphs_.addLineOfText (font, line, 0.0f, firstBaseline_ + lineHeight_ * static_cast<float> (numLines_++));
        }

        lineStarts_.add (glyphs_.getNumGlyphs());
        setSize (width, static_cast<int> (std::ceil (lineHeight_ * static_cast<float> (numLines_))) + 2);
    }

    /** Read back from the glyphs, so that what is told is what is drawn. */
    juce::StringArray getLines() const
    {
        juce::StringArray lines;

        for (int i = 0; i < numLines_; ++i)
            lines.add ({});

        for (const auto& glyph : glyphs_)
        {
            const auto row = juce::roundToInt ((glyph.getBaselineY() - firstBaseline_) / lineHeight_);

            if (juce::isPositiveAndBelow (row, numLines_))
                lines.getReference (row) << juce::String::charToString (glyph.getCharacter());
        }

        for (auto& line : lines)
            line = line.trimEnd();

        return lines;
    }

    void paint (juce::Graphics& g) override
    {
        // Only the lines the clip shows: a message of hundreds of findings is thousands of lines,
        // and drawing them all made each step of the scrolling as slow as the whole message.
        const auto clip = g.getClipBounds();
        const auto first = juce::jlimit (0, numLines_, static_cast<int> (static_cast<float> (clip.getY()) / lineHeight_) - 1);
        const auto last = juce::jlimit (0, numLines_, static_cast<int> (std::ceil (static_cast<float> (clip.getBottom()) / lineHeight_)) + 1);

        const juce::Graphics::ScopedSaveState state (g);
        g.setColour (colour_);

        for (int i = lineStarts_[first]; i < lineStarts_[last]; ++i)
            glyphs_.getGlyph (i).draw (g);
    }

private:
    juce::GlyphArrangement glyphs_;
    juce::Array<int> lineStarts_;       // each line's first glyph, and the end
    float lineHeight_ = 1.0f, firstBaseline_ = 0.0f;
    int numLines_ = 0;
    juce::Colour colour_;
};

//==============================================================================
FindingsAlert::FindingsAlert (const juce::String& title, const juce::String& message, juce::Component* window)
    : juce::TopLevelWindow (title, true),
      message_ (message),
      window_ (window),
      text_ (std::make_unique<MessageText>())
{
    setWantsKeyboardFocus (true);

    viewport_.setViewedComponent (text_.get(), false);
    viewport_.setScrollBarsShown (true, false);
    viewport_.setScrollBarThickness (kScrollBarWidth);
    addAndMakeVisible (viewport_);

    ok_.addShortcut (juce::KeyPress (juce::KeyPress::returnKey));
    ok_.onClick = [this] { dismiss(); };
    addAndMakeVisible (ok_);

    layOut();
}

FindingsAlert::~FindingsAlert()
{
    viewport_.setViewedComponent (nullptr, false);
}

juce::Path FindingsAlert::warningIcon (juce::Rectangle<float> square)
{
    juce::Path triangle;
    triangle.addTriangle (square.getCentreX(), square.getY(), square.getRight(), square.getBottom(),
                          square.getX(), square.getBottom());

    auto icon = triangle.createPathWithRoundedCorners (5.0f);

    juce::GlyphArrangement mark;
    mark.addFittedText (juce::Font (0.9f * square.getHeight(), juce::Font::bold), "!",
                        square.getX(), square.getY(), square.getWidth(), square.getHeight(), juce::Justification::centred, 1);
    mark.createPath (icon);

    icon.setUsingNonZeroWinding (false);
    return icon;
}

void FindingsAlert::setMessage (const juce::String& message)
{
    message_ = message;
    layOut();
}

void FindingsAlert::show()
{
    enterModalState (true, nullptr, false);
    ok_.grabKeyboardFocus();
}

void FindingsAlert::dismiss()
{
    if (isCurrentlyModal (false))
        exitModalState (1);

    setVisible (false);
}

juce::StringArray FindingsAlert::getLines() const
{
    return text_->getLines();
}

bool FindingsAlert::showsItsWholeMessage() const
{
    return viewport_.getViewHeight() >= text_->getHeight();
}

bool FindingsAlert::showsAScrollBarWithAThumb()
{
    // As the framework decides whether to draw the thumb.
    auto& bar = viewport_.getVerticalScrollBar();
    return bar.isVisible() && bar.getHeight() >= 32 + bar.getLookAndFeel().getMinimumScrollbarThumbSize (bar);
}

juce::Rectangle<int> FindingsAlert::areaFor (juce::Rectangle<int> window, juce::Rectangle<int> screen)
{
    // A window lower than the main window can be (the second copy's notice) leaves the alert the
    // room the main window gives at its first size, around its centre.
    if (window.getHeight() >= MainAppWindow::kMinimumSize.y)
        return window;

    const auto area = window.withSizeKeepingCentre (juce::jmax (window.getWidth(), MainComponent::kCanvasWidth),
                                                    juce::jmax (window.getHeight(), MainComponent::kContentHeight));
    return area.constrainedWithin (screen).getIntersection (screen);
}

void FindingsAlert::layOut()
{
    auto& lf = getLookAndFeel();
    const auto* display = window_ != nullptr ? juce::Desktop::getInstance().getDisplays().getDisplayForRect (window_->getScreenBounds())
                                             : nullptr;
    const auto screen = display != nullptr ? display->userArea : getParentMonitorArea();
    const auto area = window_ != nullptr ? areaFor (window_->getScreenBounds(), screen) : screen;
    const auto width = juce::jlimit (kMinWidth, kMaxWidth, area.getWidth() - 2 * kOutsideGap);

    text_->set (message_, lf.getAlertWindowMessageFont(), findColour (juce::AlertWindow::textColourId),
                width - 2 * kMargin - kScrollBarWidth);

    // Within that height too: a longer message scrolls.
    const auto chrome = kMessageTop + kGap + kButtonHeight + kGap;
    const auto maxHeight = juce::jmax (chrome + kMinMessageHeight, area.getHeight() - 2 * kOutsideGap);
    const auto height = juce::jmin (maxHeight, chrome + text_->getHeight());

    icon_ = warningIcon (juce::Rectangle<int> (kMargin, kIconTop, kIconSize, kIconSize).toFloat());
    setDescription (getName() + ". " + message_);

    if (isVisible())
        setBounds (getBounds().withSizeKeepingCentre (width, height));
    else
        centreAroundComponent (window_, width, height);

    repaint();
}

void FindingsAlert::resized()
{
    const auto messageHeight = getHeight() - kMessageTop - kGap - kButtonHeight - kGap;
    viewport_.setBounds (kMargin, kMessageTop, getWidth() - 2 * kMargin, messageHeight);
    ok_.setBounds ((getWidth() - kButtonWidth) / 2, getHeight() - kGap - kButtonHeight, kButtonWidth, kButtonHeight);
}

void FindingsAlert::paint (juce::Graphics& g)
{
    auto& lf = getLookAndFeel();
    const auto bounds = getLocalBounds().toFloat();

    g.setColour (findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds, 4.0f);
    g.setColour (findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 4.0f, 1.0f);

    g.setColour (juce::Colour (0x66ff2a00));
    g.fillPath (icon_);

    g.setColour (findColour (juce::AlertWindow::textColourId));
    g.setFont (lf.getAlertWindowTitleFont());
    g.drawFittedText (getName(), kMargin + kIconSize + kTitleGap, kIconTop, getWidth() - 2 * kMargin - kIconSize - kTitleGap,
                      kIconSize, juce::Justification::centredLeft, 2);
}

bool FindingsAlert::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress::returnKey || key == juce::KeyPress::escapeKey)
    {
        dismiss();
        return true;
    }

    return false;
}
