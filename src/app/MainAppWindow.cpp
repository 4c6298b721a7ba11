#include "app/MainAppWindow.h"

namespace
{
    constexpr int kWindowWidth = 440;
    constexpr int kWindowHeight = 822;
}

MainAppWindow::MainAppWindow (const juce::String& title)
    : DocumentWindow (title, juce::Colours::darkgrey,
                      DocumentWindow::minimiseButton | DocumentWindow::closeButton)
{
    setUsingNativeTitleBar (true);
    centreWithSize (kWindowWidth, kWindowHeight);
    setVisible (true);
}

void MainAppWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
