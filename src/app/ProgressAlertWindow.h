#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "link/IProgressAlert.h"

/** The alert the engine's transfers show: a window on the desktop with title, message, an
    optional progress bar and an optional button. It does not block: the transfer goes on while
    it shows, and the button hands its command to `onCommand` and hides the alert.

    Message thread. Owns its window; install it on the context, which does not own it.
*/
class ProgressAlertWindow final : public IProgressAlert
{
public:
    explicit ProgressAlertWindow (std::function<void (const juce::String& command)> onCommand);
    ~ProgressAlertWindow() override;

    void showAlert (const juce::String& title, const juce::String& message,
                    const juce::String& buttonText, const juce::String& command,
                    juce::Colour colour, int maximum) override;
    void setAlertProgress (int progress) override;
    void setAlertWindowMessage (const juce::String& message) override;
    void closeAlert() override;

    /** The window while an alert shows, else null. */
    juce::AlertWindow* getWindow() const noexcept       { return isShowing() ? window_.get() : nullptr; }
    bool isShowing() const noexcept                     { return window_ != nullptr && window_->isVisible(); }

    /** Of the progress bar: 0 to 1. */
    double getProgress() const noexcept                 { return progress_; }

private:
    void buttonPressed (const juce::String& command);
    void dropWindow();

    std::function<void (const juce::String&)> onCommand_;
    std::unique_ptr<juce::AlertWindow> window_, retired_;
    double progress_ = 0.0;
    int maximum_ = 0;
    bool inButton_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressAlertWindow)
};
