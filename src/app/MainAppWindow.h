#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

class AudioModel;

/** The notice a second process shows instead of the pages: another process holds the
    single-instance lock. Message thread only. */
class configAlert : public juce::Component
{
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 150;

    configAlert();

    void paint (juce::Graphics&) override;

    const juce::String& getTitle() const noexcept       { return title_; }
    const juce::String& getMessage() const noexcept     { return message_; }
    const juce::Path& getIcon() const noexcept          { return icon_; }

private:
    juce::String message_ { "Another Kelvarin software app is already running" };
    juce::String title_ { "Kelvarin In Use" };
    juce::Path icon_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (configAlert)
};

/** The program's one window: the main component, or the notice in a second process. Closing it
    puts the controller back into its simple mode and quits. Message thread only. */
class MainAppWindow : public juce::DocumentWindow
{
public:
    /** The audio model is not owned; it outlives the window. */
    MainAppWindow (const juce::String& title, AudioModel* audioModel);
    ~MainAppWindow() override;

    /** The close path: the channels stop sending their queues, the controller goes back to its
        simple mode, and the application is asked to quit. */
    void closeButtonPressed() override;

    /** Shows the notice at its own size (plus the title bar), not resizable. */
    void showNotice();

    configAlert* getNotice() const noexcept             { return notice_.get(); }

private:
    AudioModel* audioModel_;
    std::unique_ptr<configAlert> notice_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAppWindow)
};
