#pragma once

#include <optional>

#include "link/KvUsbDeviceSystem.h"

/** The machine's USB watch on Linux: a libudev monitor for USB devices, its socket served by
    the message loop, and a listing of the devices already attached. */
namespace KvUdevUsbWatch
{
    struct UsbIds
    {
        int vendorId = 0;
        int productId = 0;
    };

    /** The IDs in a USB device's "PRODUCT" property ("f055/1/100": vendor, product, release, in
        hexadecimal); nothing when the text is not of that form. */
    std::optional<UsbIds> idsOfProductProperty (const juce::String& text);

    /** The location ID of a USB device from its kernel name ("3-1.2": bus 3, port 1, then port 2
        of the hub there, gives 0x03120000); nothing for root hubs, interfaces, and locations
        that do not fit. */
    std::optional<juce::uint32> locationIdOfSysName (const juce::String& sysName);

    /** Starts a monitor for devices with these IDs and lists those already attached. Null when
        libudev cannot make or start the monitor. Message thread. */
    std::unique_ptr<KvUsbDeviceSystem::Watch> start (int vendorId, int productId, IKvUsbWatchClient& client);
}
