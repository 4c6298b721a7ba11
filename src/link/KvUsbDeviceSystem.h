#pragma once

#include <memory>

#include <juce_core/juce_core.h>

/** One attached USB device, as a watch reports it. */
struct KvUsbDeviceInfo
{
    /** The platform's name for the device, unique while it stays attached. */
    juce::String key_;

    /** Bus number in the top byte, then one nibble per hub port from the root down; 0 when the
        platform could not tell. */
    juce::uint32 locationId_ = 0;
};

/** Told by a watch about the devices that match it. Message thread. */
class IKvUsbWatchClient
{
public:
    virtual ~IKvUsbWatchClient() = default;

    virtual void usbDeviceArrived (const KvUsbDeviceInfo& device) = 0;
    virtual void usbDeviceRemoved (const juce::String& key) = 0;
};

/** The machine's USB bus, as the device watch sees it.

    The program watches the system's devices (through libudev); tests install a simulated bus in
    its place. A watch reports, for one vendor and product ID, the devices already attached
    (at once, before startWatch returns) and then each arrival and removal on the message thread.
    Like the platform's own monitor it is not exact at its start: a device that arrives while
    the watch starts can be reported twice, and one that leaves then can be reported removed
    without ever having been reported; the client keeps each device's state (KvUsbDevice).
*/
class KvUsbDeviceSystem
{
public:
    /** A running watch; destroying it ends its reports, also those already on their way. */
    class Watch
    {
    public:
        virtual ~Watch() = default;
    };

    virtual ~KvUsbDeviceSystem() = default;

    /** Starts watching for devices with these IDs; null when the platform cannot watch.
        The client must outlive the watch. Message thread. */
    virtual std::unique_ptr<Watch> startWatch (int vendorId, int productId, IKvUsbWatchClient& client) = 0;

    /** The USB bus in use: the machine's own unless another one is installed. */
    static KvUsbDeviceSystem& current();

    /** Replaces the USB bus (nullptr restores the machine's own). The installed object must
        outlive its installation. Message thread, while no watch is being started. */
    static void install (KvUsbDeviceSystem* system);
};
