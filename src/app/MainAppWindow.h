#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/X11Display.h"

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

// The window's size limits lean on how this version of the framework writes the window manager's
// hints and hands its window the constrainer (MainAppWindow::applySizeLimits): another version must
// be checked against them before it is taken, and this stops the build until it is.
static_assert (JUCE_MAJOR_VERSION == 7 && JUCE_MINOR_VERSION == 0 && JUCE_BUILDNUMBER == 5,
               "MainAppWindow's size limits were made for JUCE 7.0.5: check applySizeLimits() against this version first");

/** The program's one window: the main component, or the notice in a second process. Closing it
    puts the controller back into its simple mode and quits. Message thread only. */
class MainAppWindow : public juce::DocumentWindow,
                      private juce::ComponentPeer::VBlankListener
{
public:
    /** The least the main window is made, by its user or to fit a small screen. */
    static constexpr juce::Point<int> kMinimumSize { 220, 400 };

    /** The audio model is not owned; it outlives the window. */
    MainAppWindow (const juce::String& title, AudioModel* audioModel);
    ~MainAppWindow() override;

    /** The close path: the channels stop sending their queues, the controller goes back to its
        simple mode, and the application is asked to quit. */
    void closeButtonPressed() override;

    /** Puts the window on the desktop, with the title bar, size and resizing set so far, and shows
        it. (It is off the desktop until then.) */
    void show();

    /** Shows the notice at its own size (plus the title bar), not resizable. */
    void showNotice();

    configAlert* getNotice() const noexcept             { return notice_.get(); }

    /** The sizes the window may take, and the ratio of width to height it keeps (`aspect`'s
        width to its height). The framework's constrainer takes them, and so does the window
        manager, which the framework tells of the limits only now and then and never of the
        ratio. The maximum is kept within the screen the window is on (less its frame), at the
        ratio. The window is resized to fit them. */
    void setSizeLimits (juce::Point<int> minimum, juce::Point<int> maximum, juce::Point<int> aspect);

    /** The limits in force for the screen the window is on now, as given to the window manager
        (unscaled); all zero before setSizeLimits(). */
    const X11Display::SizeHints& getSizeHints() const noexcept  { return hints_; }

    void moved() override;
    void resized() override;
    void paint (juce::Graphics&) override;
    void lookAndFeelChanged() override;

private:
    /** Works out the limits for the window's screen, hands them to the constrainer and tells the
        window manager. */
    void applySizeLimits();

    /** Each frame: events the framework's connection read but left waiting are handed over, so
        that a close that came in the middle of a paint is not left for the next event. */
    void onVBlank() override;

    AudioModel* audioModel_;
    std::unique_ptr<configAlert> notice_;

    X11Display display_;
    X11Display::SizeHints limits_, hints_;
    void* paintedWindow_ = nullptr;     // the native window painted last

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAppWindow)
};
