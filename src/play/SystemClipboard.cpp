/*
 * Gives callers one shared clipboard object, made on first use, that passes text to JUCE's system
 * clipboard.
 */
#include "play/CommunicationLog.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    class SystemClipboardSink final : public IClipboard
    {
    public:
        void copyText (const juce::String& text) override   { juce::SystemClipboard::copyTextToClipboard (text); }
    };
}

IClipboard& getSystemClipboard()
{
    static SystemClipboardSink clipboard;
    return clipboard;
}
