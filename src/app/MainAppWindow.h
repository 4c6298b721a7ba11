#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's one main window. */
class MainAppWindow : public juce::DocumentWindow
{
public:
    explicit MainAppWindow (const juce::String& title);

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAppWindow)
};
