#include "link/KvUsbDevice.h"

#include <cstdio>

#include <juce_events/juce_events.h>

#include "link/KvHardwareIds.h"
#include "link/KvMidiDeviceSystem.h"

//==============================================================================
KvUsbDevice::KvUsbDevice (NotificationHost* host, juce::int32 vendorId, juce::int32 productId)
    : host_ (host), vendorId_ (vendorId), productId_ (productId)
{
}

// The watch goes first, so that nothing reaches a half-destroyed record.
KvUsbDevice::~KvUsbDevice()
{
    watch_.reset();
}

void KvUsbDevice::open()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (opened_)
        return;

    // A trace for the communication log, not the console: it is said at every start.
    if (host_ != nullptr)
        host_->addToComLog (juce::String::formatted ("KvUsbDevice::open() Looking for Kelvarin devices matching vendor ID=%d and product ID=%d.",
                                                     static_cast<int> (vendorId_), static_cast<int> (productId_)));

    watch_ = KvUsbDeviceSystem::current().startWatch (vendorId_, productId_, *this);

    if (watch_ == nullptr)
    {
        std::fputs ("KvUsbDevice::open() The USB device watch could not be started.\n", stderr);
        return;
    }

    opened_ = true;
}

int KvUsbDevice::indexOfAttached (const juce::String& key) const
{
    for (int i = 0; i < attached_.size(); ++i)
        if (attached_.getUnchecked (i)->deviceKey_ == key)
            return i;

    return -1;
}

void KvUsbDevice::usbDeviceArrived (const KvUsbDeviceInfo& device)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The platform's monitor can tell of a device that its start-up listing already found.
    if (indexOfAttached (device.key_) >= 0)
        return;

    attached_.add (new KvUsbDeviceNotification { device.key_, device.locationId_, this });
    KvMidiDeviceSystem::listsChanged();

    if (host_ != nullptr)
        host_->handleUsbDeviceNotification (this, NotificationHost::eUsbDeviceAdded);
}

void KvUsbDevice::usbDeviceRemoved (const juce::String& key)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // A device that left while the watch started was never reported, so its removal is not either.
    const auto index = indexOfAttached (key);

    if (index < 0)
        return;

    attached_.remove (index);
    KvMidiDeviceSystem::listsChanged();

    if (host_ != nullptr)
        host_->handleUsbDeviceNotification (this, NotificationHost::eUsbDeviceRemoved);
}

//==============================================================================
KvUsbDevices::KvUsbDevices (NotificationHost* host)
{
    devices_.add (new KvUsbDevice (host, kKvUsbVendorId, 1));
    devices_.add (new KvUsbDevice (host, kKvUsbVendorId, 2));
}

KvUsbDevices::~KvUsbDevices()
{
    for (auto i = devices_.size(); --i >= 0;)
        devices_.remove (i);
}

void KvUsbDevices::openAll()
{
    for (auto* device : devices_)
        if (! device->isOpened())
            device->open();
}
