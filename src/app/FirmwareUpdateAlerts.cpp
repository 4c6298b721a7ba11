#include "app/FirmwareUpdateAlerts.h"

FirmwareUpdateAlerts::~FirmwareUpdateAlerts()
{
    *alive_ = false;

    for (auto& [id, window] : windows_)
        if (window != nullptr)
            window->exitModalState (0);
}

int FirmwareUpdateAlerts::showDialog (const FirmwareUpdateDialog& dialog, const double& progress,
                                      std::function<void (int result)> onResult)
{
    auto* window = new juce::AlertWindow (dialog.title, dialog.message, juce::MessageBoxIconType::WarningIcon);
    window->setColour (juce::AlertWindow::outlineColourId, juce::Colour (kOutlineColour));
    window->setColour (juce::AlertWindow::backgroundColourId, juce::Colour (kBackgroundColour));
    window->setColour (juce::AlertWindow::textColourId, juce::Colour (kTextColour));

    for (auto& button : dialog.buttons)
        window->addButton (button.text, button.result, juce::KeyPress (button.key));

    // The bar only reads the value, on its own timer.
    if (dialog.progressBar)
        window->addProgressBarComponent (const_cast<double&> (progress));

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
