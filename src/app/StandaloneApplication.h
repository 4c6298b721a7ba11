#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/FindingsAlert.h"
#include "app/FirmwareUpdateAlerts.h"
#include "base/KvFindings.h"
#include "base/MultipleInstanceHandler.h"
#include "core/AudioModel.h"

class MainAppWindow;
class ProgressAlertWindow;
class QuitSignals;

/** The picture shown while the engine is built: the artwork with the version showing through
    its window. Message thread only. */
class Splash : public juce::AlertWindow
{
public:
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 800;

    Splash();
    ~Splash() override;

    void paint (juce::Graphics&) override;

    /** The desktop's close (its window manager, a task bar) ends the program, as the main
        window's close does; Escape only hides the splash. */
    void userTriedToCloseWindow() override;

    juce::DrawableButton& getImageButton() noexcept     { return *imageButton_; }

private:
    std::unique_ptr<juce::DrawableButton> imageButton_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Splash)
};

/** The program's entry into the framework's application model: a splash for a second, then the
    audio model (which builds the processor core) and the one window, holding the main component
    in the process that has the single-instance lock and a notice in any other. It owns the quit
    path and the order in which the window, the splash and the engine go.

    Without a display it says so and ends before any window is made. SIGTERM, SIGHUP and SIGINT
    reach it as the system's quit request. What the engine found wrong with the user's files
    (KvFindings) is told in one alert over the window once it is shown, and later findings in
    another.
    Message thread only. */
class standaloneApplication : public juce::JUCEApplication,
                              private juce::Timer
{
public:
    static constexpr int kStartUpDelayMs = 1000;

    /** The exit status without a display: none could be opened, or it was lost while the program ran. */
    static constexpr int kNoDisplayStatus = 1;

    /** The exit status when the settings file could not be written as the program ended (its
        write failed twice, or made no progress for KvSettingsWriter::kStallLimitMs): what
        changed since its last save is lost; and when any other write into the settings folder
        (a kept copy, a plug-in state, the plug-ins being loaded, a library file) was given up on
        as the program ran, and not made since. */
    static constexpr int kSettingsNotSavedStatus = 2;

    /** What a test sets; the program leaves both at their defaults. */
    struct Options
    {
        /** The audio model's single-instance words, device types and clock. */
        AudioModel::Options audio;

        /** How the application quits; the framework's quit when empty. */
        std::function<void()> quit;

        /** Whether a display can be opened; asks the X display itself when empty. */
        std::function<bool()> hasDisplay;

        /** How the process ends, with the given status, when a quit does not wait for a piece of
            work that still runs, or for a write of the settings it gave up; `_exit` when empty. */
        std::function<void (int)> endProcess;
    };

    standaloneApplication();
    explicit standaloneApplication (Options options);
    ~standaloneApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void unhandledException (const std::exception* e, const juce::String& sourceFilename, int lineNumber) override;

    /** The one start-up tick: the engine, then the splash goes, then the window comes. */
    void timerCallback() override;

    AudioModel* getAudioModel() const noexcept          { return audioModel_.get(); }
    MainAppWindow* getMainWindow() const noexcept       { return mainWindow_.get(); }
    Splash* getSplash() const noexcept                  { return splash_.get(); }

    /** The alert telling what was found wrong with the user's files; null until there was some. */
    FindingsAlert* getFindingsAlert() const noexcept    { return findingsAlert_.get(); }
    using juce::Timer::isTimerRunning;
    using juce::Timer::getTimerInterval;

    /** The unhandled-exception alert's message for an exception, or for none. */
    static juce::String unhandledExceptionMessage (const std::exception* e);

    /** The findings alert's message: every text, one after another (the alert scrolls). */
    static juce::String findingsMessage (const juce::StringArray& findings);

private:
    void showMainComponent();
    void showFindings();
    void quitNow();

    /** The quit's end while a progress window's work still runs, which it leaves behind: what is
        still to be saved is written and the process ends. Does not return. */
    void quitLeavingTheWorkBehind();

    /** Ends the process with the application's return value, without the static objects'
        teardown, which would wait for what still runs. Does not return. */
    void endWithoutTeardown();

    /** The windows, then the engine, whose settings store writes what is still to be saved; with a
        piece of work left behind, only what is still to be saved. */
    void tearDown();

    Options options_;
    bool quitRequested_ = false;
    bool workLeftBehind_ = false;
    KvFindings findings_ { [this] { showFindings(); } };
    std::unique_ptr<QuitSignals> quitSignals_;
    std::unique_ptr<FindingsAlert> findingsAlert_;
    juce::StringArray findingsShown_;
    std::unique_ptr<AudioModel> audioModel_;
    std::shared_ptr<const ::MultipleInstanceHandler> instanceLock_;   // the engine's, from its teardown to the final save
    std::unique_ptr<MainAppWindow> mainWindow_;
    std::unique_ptr<Splash> splash_;
    std::unique_ptr<ProgressAlertWindow> progressAlert_;
    FirmwareUpdateAlerts firmwareUpdateAlerts_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (standaloneApplication)
};
