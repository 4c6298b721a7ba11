#include "app/MainAppWindow.h"

#include "app/FindingsAlert.h"
#include "core/AudioModel.h"
#include "core/KvAudioProcessor.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "play/PlayModel.h"

namespace
{
    constexpr int kTitleBarHeight = 24;

    /** The notice's warning icon, from its height: larger than the notice, which clips it. */
    juce::Path warningIcon (int height)
    {
        const auto s = juce::jmin (height + 20, 130);
        const auto m = s / -10;
        return FindingsAlert::warningIcon (juce::Rectangle<int> (m, m, s, s).toFloat());
    }
}

//==============================================================================
configAlert::configAlert()
{
    setSize (kWidth, kHeight);
    icon_ = warningIcon (getHeight());
}

void configAlert::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    g.setColour (juce::Colour (0xFFF5911E));
    g.drawRect (getLocalBounds(), 1);

    g.setColour (juce::Colours::white);
    g.setFont (KvGlowyLookAndFeel::getHeavyFont (18.0f, 0));
    g.drawText (title_, 0, 10, getWidth(), 24, juce::Justification::centred, true);

    g.setFont (KvGlowyLookAndFeel::getRegularFont (18.0f, 0));
    g.drawFittedText (message_, 10, 10, getWidth() - 20, getHeight() - 20, juce::Justification::centred, 2);

    if (! icon_.isEmpty())
    {
        g.setColour (juce::Colour (0x55FF5555));
        g.fillPath (icon_);
    }
}

//==============================================================================
MainAppWindow::MainAppWindow (const juce::String& title, AudioModel* audioModel)
    : DocumentWindow (title, juce::Colours::darkgrey, DocumentWindow::minimiseButton | DocumentWindow::closeButton, false),
      audioModel_ (audioModel)
{
}

MainAppWindow::~MainAppWindow()
{
    if (auto* peer = getPeer(); peer != nullptr && peer->getNativeHandle() == paintedWindow_)
        peer->removeVBlankListener (this);

    // The notice goes before the framework takes the window apart; the window owns nothing else.
    if (notice_ != nullptr && getContentComponent() == notice_.get())
        clearContentComponent();

    notice_.reset();
}

void MainAppWindow::closeButtonPressed()
{
    auto* core = audioModel_ != nullptr ? audioModel_->getProcessor() : nullptr;

    if (core != nullptr)
    {
        core->quitting_ = true;

        if (auto* model = core->getPlayModel())
            model->cleanupBeforeQuit();
    }

    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void MainAppWindow::show()
{
    // Its one native window, made once with the title bar and the resizing it keeps: a window made
    // and then remade for them could be the one a close the moment it appears goes to.
    addToDesktop (getDesktopWindowStyleFlags());
    setVisible (true);
}

void MainAppWindow::showNotice()
{
    notice_ = std::make_unique<configAlert>();
    centreWithSize (notice_->getWidth(), notice_->getHeight() + kTitleBarHeight);
    show();
    setContentNonOwned (notice_.get(), false);
}

void MainAppWindow::setSizeLimits (juce::Point<int> minimum, juce::Point<int> maximum, juce::Point<int> aspect)
{
    limits_ = { minimum.x, minimum.y, maximum.x, maximum.y, aspect.x, aspect.y };

    setResizeLimits (minimum.x, minimum.y, maximum.x, maximum.y);
    getConstrainer()->setFixedAspectRatio (static_cast<double> (aspect.x) / static_cast<double> (aspect.y));
    applySizeLimits();
    setBoundsConstrained (getBounds());
}

void MainAppWindow::applySizeLimits()
{
    if (limits_.maxWidth <= 0 || limits_.aspectWidth <= 0 || limits_.aspectHeight <= 0)
        return;

    // A window larger than its screen cannot be seen whole; the frame the window manager puts
    // round it takes its share.
    auto maxWidth = limits_.maxWidth;
    auto maxHeight = limits_.maxHeight;
    auto* peer = getPeer();

    if (const auto* screen = juce::Desktop::getInstance().getDisplays().getDisplayForRect (getScreenBounds()))
    {
        auto area = screen->userArea;

        if (peer != nullptr)
            if (const auto frame = peer->getFrameSizeIfPresent())
                area = frame->subtractedFrom (area);

        maxWidth = juce::jmin (maxWidth, area.getWidth());
        maxHeight = juce::jmin (maxHeight, area.getHeight());
    }

    // The largest size of the ratio within both.
    if (static_cast<juce::int64> (maxWidth) * limits_.aspectHeight > static_cast<juce::int64> (maxHeight) * limits_.aspectWidth)
        maxWidth = maxHeight * limits_.aspectWidth / limits_.aspectHeight;
    else
        maxHeight = maxWidth * limits_.aspectHeight / limits_.aspectWidth;

    hints_ = { limits_.minWidth, limits_.minHeight,
               juce::jmax (limits_.minWidth, maxWidth), juce::jmax (limits_.minHeight, maxHeight),
               limits_.aspectWidth, limits_.aspectHeight };

    getConstrainer()->setSizeLimits (hints_.minWidth, hints_.minHeight, hints_.maxWidth, hints_.maxHeight);

    if (peer == nullptr)
        return;

    // Here the framework's window uses its constrainer only to write the window manager's hints:
    // at every report of the window manager, without the ratio, over the ones written below.
    peer->setConstrainer (nullptr);

    if (! display_.isOpen())
        return;

    // In physical pixels, as the window manager counts them.
    const auto factor = peer->getPlatformScaleFactor();
    const auto physical = [factor] (int v) { return juce::roundToInt (factor * v); };

    // A round trip on the framework's own connection first: hints it has written and not yet sent
    // would otherwise reach the display after these, and replace them.
    [[maybe_unused]] const auto minimised = peer->isMinimised();

    display_.setSizeHints (*peer, { physical (hints_.minWidth), physical (hints_.minHeight),
                                    physical (hints_.maxWidth), physical (hints_.maxHeight),
                                    hints_.aspectWidth, hints_.aspectHeight });
}

// The framework writes the window manager's hints again whenever it moves or resizes the window,
// and gives the window its constrainer again; each ends in one of these.
void MainAppWindow::moved()
{
    DocumentWindow::moved();
    applySizeLimits();
}

void MainAppWindow::resized()
{
    DocumentWindow::resized();
    applySizeLimits();
}

void MainAppWindow::paint (juce::Graphics& g)
{
    DocumentWindow::paint (g);

    // A new window's first paint makes the framework place it once more, which writes its hints
    // without telling the window of a move.
    if (auto* peer = getPeer(); peer != nullptr && peer->getNativeHandle() != paintedWindow_)
    {
        paintedWindow_ = peer->getNativeHandle();
        peer->addVBlankListener (this);
        applySizeLimits();
    }
}

void MainAppWindow::onVBlank()
{
    X11Display::handOverQueuedEvents();
}

void MainAppWindow::lookAndFeelChanged()
{
    DocumentWindow::lookAndFeelChanged();
    applySizeLimits();
}
