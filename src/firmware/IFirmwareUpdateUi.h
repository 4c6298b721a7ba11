#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

/** One dialog of the firmware update: a modal alert with its message, buttons and an optional
    progress bar. */
struct FirmwareUpdateDialog
{
    static constexpr int kReturnKey = 13;
    static constexpr int kEscapeKey = 27;

    struct Button
    {
        juce::String text;
        int result = 0;             ///< handed to the result callback when pressed
        int key = 0;                ///< kReturnKey or kEscapeKey
        bool operator== (const Button&) const = default;
    };

    juce::String title;
    juce::String message;
    std::vector<Button> buttons;
    bool progressBar = false;       ///< bound to the updater's progress
};

/** What the firmware update needs of the user interface: its modal dialogs and quitting the
    program. The program's own (app/FirmwareUpdateAlerts) shows real alert windows and quits the
    application; tests put in their own. Message thread. */
class IFirmwareUpdateUi
{
public:
    virtual ~IFirmwareUpdateUi() = default;

    /** Shows `dialog` modally and returns its id. `onResult` is called once with the result of
        the button pressed, or with 0 when the dialog is closed by closeDialog(). `progress` is read
        while the dialog shows its progress bar; the dialog keeps it for as long as it reads it. */
    virtual int showDialog (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> progress,
                            std::function<void (int result)> onResult) = 0;

    /** Closes the dialog if it is still open. */
    virtual void closeDialog (int id) = 0;

    /** Asks the application to quit. */
    virtual void quitApplication() = 0;

    /** The user interface installed by the application for every play model without its own;
        null until one is installed. */
    static IFirmwareUpdateUi* getInstalled() noexcept;
    static void install (IFirmwareUpdateUi* ui) noexcept;
};
