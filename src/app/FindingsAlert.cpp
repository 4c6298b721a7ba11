#include "app/FindingsAlert.h"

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
}

//==============================================================================
/** The message, broken into lines of the width it is given (a word longer than a line, such as a
    long path, is broken too). */
class FindingsAlert::MessageText final : public juce::Component
{
public:
    void set (const juce::String& text, const juce::Font& font, juce::Colour colour, int width)
    {
        colour_ = colour;
        lines_.clear();
        lines_.addJustifiedText (font, text, 0.0f, font.getAscent(), static_cast<float> (width), juce::Justification::left);
        setSize (width, static_cast<int> (std::ceil (lines_.getBoundingBox (0, -1, true).getBottom())) + 2);
    }

    void paint (juce::Graphics& g) override
    {
        g.setColour (colour_);
        lines_.draw (g);
    }

private:
    juce::GlyphArrangement lines_;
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

void FindingsAlert::layOut()
{
    auto& lf = getLookAndFeel();
    const auto area = window_ != nullptr ? window_->getScreenBounds() : getParentMonitorArea();
    const auto width = juce::jlimit (kMinWidth, kMaxWidth, area.getWidth() - 2 * kOutsideGap);

    text_->set (message_, lf.getAlertWindowMessageFont(), findColour (juce::AlertWindow::textColourId),
                width - 2 * kMargin - kScrollBarWidth);

    // Within the window's height too: a longer message scrolls.
    const auto chrome = kMessageTop + kGap + kButtonHeight + kGap;
    const auto maxHeight = juce::jmax (chrome + 40, area.getHeight() - 2 * kOutsideGap);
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
