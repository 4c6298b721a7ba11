#include "app/MainAppWindow.h"

namespace
{
    constexpr int kWindowWidth = 440;
    constexpr int kWindowHeight = 822;
}

MainAppWindow::MainAppWindow (const juce::String& title, std::function<void()> onClose)
    : DocumentWindow (title, juce::Colours::darkgrey,
                      DocumentWindow::minimiseButton | DocumentWindow::closeButton),
      onClose_ (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    centreWithSize (kWindowWidth, kWindowHeight);
    setVisible (true);
}

void MainAppWindow::closeButtonPressed()
{
    if (onClose_ != nullptr)
        onClose_();
    else
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
