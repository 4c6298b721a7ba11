#pragma once

#include <juce_graphics/juce_graphics.h>

/** Where the context's alerts appear: a window of the user interface. The engine runs its
    transfers the same way whether one is installed or not.

    Message thread. A button stands for a string command; the alert hands that command back to
    whoever installed it and then disappears.
*/
class IProgressAlert
{
public:
    virtual ~IProgressAlert() = default;

    /** Replaces any alert on show. `buttonText` empty: no button. `maximum` above 0 adds a
        progress bar running from 0 to it. */
    virtual void showAlert (const juce::String& title, const juce::String& message,
                            const juce::String& buttonText, const juce::String& command,
                            juce::Colour colour, int maximum) = 0;

    virtual void setAlertProgress (int progress) = 0;
    virtual void setAlertWindowMessage (const juce::String& message) = 0;

    /** Nothing happens when no alert is shown. */
    virtual void closeAlert() = 0;
};
