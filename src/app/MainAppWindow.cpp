#include "app/MainAppWindow.h"

#include "core/AudioModel.h"
#include "core/KvAudioProcessor.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "play/PlayModel.h"

namespace
{
    constexpr int kTitleBarHeight = 24;

    /** A warning triangle with the exclamation mark cut out of it, from the notice's height. */
    juce::Path warningIcon (int height)
    {
        const auto s = juce::jmin (height + 20, 130);
        const auto m = s / -10;
        const auto sf = static_cast<float> (s);
        const auto mf = static_cast<float> (m);

        juce::Path triangle;
        triangle.addTriangle (0.5f * sf + mf, mf, sf + mf, sf + mf, mf, sf + mf);

        auto icon = triangle.createPathWithRoundedCorners (5.0f);

        juce::GlyphArrangement mark;
        mark.addFittedText (juce::Font (0.9f * sf, juce::Font::bold), "!", mf, mf, sf, sf,
                            juce::Justification::centred, 1);
        mark.createPath (icon);

        icon.setUsingNonZeroWinding (false);
        return icon;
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
    : DocumentWindow (title, juce::Colours::darkgrey, DocumentWindow::minimiseButton | DocumentWindow::closeButton),
      audioModel_ (audioModel)
{
}

MainAppWindow::~MainAppWindow()
{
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

void MainAppWindow::showNotice()
{
    notice_ = std::make_unique<configAlert>();
    centreWithSize (notice_->getWidth(), notice_->getHeight() + kTitleBarHeight);
    setVisible (true);
    setContentNonOwned (notice_.get(), false);
}
