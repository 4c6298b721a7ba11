#pragma once

#include <map>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "firmware/IFirmwareUpdateUi.h"

/** The firmware update's dialogs as the user sees them: modal alert windows with the warning
    icon, the update's orange outline on black and light grey text; quitting asks the running
    application to quit. Message thread. */
class FirmwareUpdateAlerts : public IFirmwareUpdateUi
{
public:
    FirmwareUpdateAlerts() = default;
    ~FirmwareUpdateAlerts() override;

    int showDialog (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> progress,
                    std::function<void (int result)> onResult) override;
    void closeDialog (int id) override;
    void quitApplication() override;

    /** The window of an open dialog (null once it is gone). */
    juce::AlertWindow* getWindow (int id) const;

    static constexpr juce::uint32 kOutlineColour = 0xFFF5911E;
    static constexpr juce::uint32 kBackgroundColour = 0xFF000000;
    static constexpr juce::uint32 kTextColour = 0xFFD3D3D3;

private:
    std::map<int, juce::Component::SafePointer<juce::AlertWindow>> windows_;
    int lastId_ = 0;

    // A dismissed window reports after its dialog object may have gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdateAlerts)
};
