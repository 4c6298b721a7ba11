#include "app/FirmwareUpdateAlerts.h"

namespace
{
    struct ProgressHolder
    {
        std::shared_ptr<const double> progress;
    };

    /** An alert window that keeps the value its progress bar reads: the window goes some time
        after it is closed, when the framework gets round to it, and its bar reads until then.
        The holder comes first among the bases, so it goes after the window. */
    class FirmwareAlertWindow final : private ProgressHolder,
                                      public juce::AlertWindow
    {
    public:
        FirmwareAlertWindow (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> value)
            : ProgressHolder { std::move (value) },
              juce::AlertWindow (dialog.title, dialog.message, juce::MessageBoxIconType::WarningIcon)
        {
            // The bar only reads the value, on its own timer.
            if (dialog.progressBar && progress != nullptr)
                addProgressBarComponent (const_cast<double&> (*progress));
        }
    };
}

FirmwareUpdateAlerts::~FirmwareUpdateAlerts()
{
    *alive_ = false;

    for (auto& [id, window] : windows_)
        if (window != nullptr)
            window->exitModalState (0);
}

int FirmwareUpdateAlerts::showDialog (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> progress,
                                      std::function<void (int result)> onResult)
{
    auto* window = new FirmwareAlertWindow (dialog, std::move (progress));
    window->setColour (juce::AlertWindow::outlineColourId, juce::Colour (kOutlineColour));
    window->setColour (juce::AlertWindow::backgroundColourId, juce::Colour (kBackgroundColour));
    window->setColour (juce::AlertWindow::textColourId, juce::Colour (kTextColour));

    for (auto& button : dialog.buttons)
        window->addButton (button.text, button.result, juce::KeyPress (button.key));

    const auto id = ++lastId_;
    windows_[id] = window;

    window->enterModalState (true, juce::ModalCallbackFunction::create ([this, alive = alive_, id, onResult] (int result)
    {
        if (! *alive)
            return;

        windows_.erase (id);

        if (onResult)
            onResult (result);
    }), true);

    return id;
}

void FirmwareUpdateAlerts::closeDialog (int id)
{
    if (auto* window = getWindow (id))
        window->exitModalState (0);
}

juce::AlertWindow* FirmwareUpdateAlerts::getWindow (int id) const
{
    const auto found = windows_.find (id);
    return found != windows_.end() ? found->second.getComponent() : nullptr;
}

void FirmwareUpdateAlerts::quitApplication()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
