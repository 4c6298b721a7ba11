#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/FirmwareUpdateAlerts.h"
#include "core/AudioModel.h"

class MainAppWindow;
class ProgressAlertWindow;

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

    juce::DrawableButton& getImageButton() noexcept     { return *imageButton_; }

private:
    std::unique_ptr<juce::DrawableButton> imageButton_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Splash)
};

/** The program's entry into the framework's application model: a splash for a second, then the
    audio model (which builds the processor core) and the one window, holding the main component
    in the process that has the single-instance lock and a notice in any other. It owns the quit
    path and the order in which the window, the splash and the engine go. Message thread only. */
class standaloneApplication : public juce::JUCEApplication,
                              private juce::Timer
{
public:
    static constexpr int kStartUpDelayMs = 1000;

    /** What a test sets; the program leaves both at their defaults. */
    struct Options
    {
        /** The audio model's single-instance words, device types and clock. */
        AudioModel::Options audio;

        /** How the application quits; the framework's quit when empty. */
        std::function<void()> quit;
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
    using juce::Timer::isTimerRunning;
    using juce::Timer::getTimerInterval;

    /** The unhandled-exception alert's message for an exception, or for none. */
    static juce::String unhandledExceptionMessage (const std::exception* e);

private:
    void showMainComponent();

    Options options_;
    std::unique_ptr<AudioModel> audioModel_;
    std::unique_ptr<MainAppWindow> mainWindow_;
    std::unique_ptr<Splash> splash_;
    std::unique_ptr<ProgressAlertWindow> progressAlert_;
    FirmwareUpdateAlerts firmwareUpdateAlerts_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (standaloneApplication)
};
