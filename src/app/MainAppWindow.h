#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's one main window. */
class MainAppWindow : public juce::DocumentWindow
{
public:
    /** `onClose` runs when the user closes the window. */
    MainAppWindow (const juce::String& title, std::function<void()> onClose);

    void closeButtonPressed() override;

private:
    std::function<void()> onClose_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAppWindow)
};
