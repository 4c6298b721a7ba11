#pragma once

class KvMessage;

/** How a generic device channel reports to the object that owns it. Message thread. */
class IKvChannelClient
{
public:
    virtual ~IKvChannelClient() = default;

    virtual void handleKvChannelMidiOutputStatusChange (bool open) = 0;
    virtual void handleKvChannelMidiInputStatusChange (bool open) = 0;

    /** A message to the device failed; `message` is valid only during the call. */
    virtual void flagKvChannelFault (KvMessage* message) = 0;

    virtual void handleKvChannelDeviceRemoved() = 0;
    virtual void handleKvChannelDeviceAdded() = 0;
};
