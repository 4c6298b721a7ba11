#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

class KvMidiPort;
class KvUsbDevice;
class KvMessage;

/** Where MIDI ports and the USB watch report their events, and where every link writes its
    communication-log lines.

    Port and USB events arrive on the message thread. The log operations are called from the
    message thread and from the block-processing thread, so implementations must accept both.
*/
class NotificationHost
{
public:
    enum NotificationIds
    {
        eUsbDeviceAdded = 0,
        eUsbDeviceRemoved = 1,
        eMidiOutputOpened = 2,
        eMidiOutputClosed = 3,
        eMidiInputOpened = 4,
        eMidiInputClosed = 5
    };

    virtual ~NotificationHost() = default;

    virtual void handleMidiPortNotification (KvMidiPort* port, NotificationIds id) = 0;
    virtual void handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id) = 0;

    virtual void addMidiToComLog (juce::MidiMessage* message, const juce::String& text) = 0;
    virtual void addKvMessageToComLog (KvMessage* message, const juce::String& text) = 0;
    virtual void addToComLog (const juce::String& text) = 0;
    virtual bool comLogEnabled() = 0;
};
