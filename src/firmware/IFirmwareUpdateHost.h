#pragma once

#include <juce_core/juce_core.h>

/** What the firmware update asks of the play model, which owns the update state machine and whose
    communication log the download engine writes: the log, the patch transfer an update cancels,
    the flag that says an update runs, and the controller's fresh start after a successful update.

    addToComLog may be called from any thread; the rest from the message thread.
*/
class IFirmwareUpdateHost
{
public:
    virtual ~IFirmwareUpdateHost() = default;

    virtual void addToComLog (const juce::String& text) = 0;
    virtual void enableComLog (bool on) = 0;
    virtual bool isComLogEnabled() const = 0;
    virtual void copyComLogToClipboard() = 0;

    /** Whether an update is in a state other than idle. */
    virtual void setFirmwareUpdating (bool updating) = 0;

    /** The running patch transfer is cancelled in the play model's next refresh pass. */
    virtual void queueTransferCancel() = 0;

    /** After a successful update: the global settings are read again and the controller is
        initialised anew. */
    virtual void reinitAfterFirmwareUpdate() = 0;
};
