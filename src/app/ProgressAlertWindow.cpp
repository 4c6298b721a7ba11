#include "app/ProgressAlertWindow.h"

ProgressAlertWindow::ProgressAlertWindow (std::function<void (const juce::String&)> onCommand)
    : onCommand_ (std::move (onCommand))
{
}

ProgressAlertWindow::~ProgressAlertWindow() = default;

void ProgressAlertWindow::showAlert (const juce::String& title, const juce::String& message,
                                     const juce::String& buttonText, const juce::String& command,
                                     juce::Colour colour, int maximum)
{
    dropWindow();
    progress_ = 0.0;
    maximum_ = maximum;

    window_ = std::make_unique<juce::AlertWindow> (title, message, juce::MessageBoxIconType::NoIcon);
    window_->setColour (juce::AlertWindow::outlineColourId, colour);

    if (maximum > 0)
        window_->addProgressBarComponent (progress_);

    if (buttonText.isNotEmpty())
    {
        window_->addButton (buttonText, 1, juce::KeyPress (juce::KeyPress::escapeKey));

        // The alert does not run modally, so the button is ours rather than a modal result.
        for (auto* child : window_->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                button->onClick = [this, command] { buttonPressed (command); };
    }

    // An alert box's own flags: a top-level window given others is made again with its own.
    window_->addToDesktop (window_->getLookAndFeel().getAlertBoxWindowFlags());
    window_->centreWithSize (window_->getWidth(), window_->getHeight());
    window_->setVisible (true);
}

void ProgressAlertWindow::setAlertProgress (int progress)
{
    if (window_ != nullptr && maximum_ > 0)
    {
        progress_ = juce::jlimit (0.0, 1.0, progress / static_cast<double> (maximum_));
        window_->repaint();
    }
}

void ProgressAlertWindow::setAlertWindowMessage (const juce::String& message)
{
    if (window_ != nullptr)
        window_->setMessage (message);
}

void ProgressAlertWindow::closeAlert()
{
    dropWindow();
}

void ProgressAlertWindow::dropWindow()
{
    // The window whose button is being handled lives on until that click has returned.
    if (inButton_ && window_ != nullptr)
    {
        window_->setVisible (false);
        retired_ = std::move (window_);
        return;
    }

    window_.reset();

    if (! inButton_)
        retired_.reset();
}

void ProgressAlertWindow::buttonPressed (const juce::String& command)
{
    // Hidden, not deleted: the click that got here is still running inside the window.
    window_->setVisible (false);

    const juce::ScopedValueSetter<bool> inButton (inButton_, true);

    if (onCommand_ != nullptr && command.isNotEmpty())
        onCommand_ (command);
}
