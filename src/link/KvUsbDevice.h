#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "link/KvUsbDeviceSystem.h"
#include "link/NotificationHost.h"

class KvUsbDevice;

/** One attached device that a watch record found, kept from its arrival to its removal. */
struct KvUsbDeviceNotification
{
    /** The platform's name for the device; its removal is matched by it. */
    juce::String deviceKey_;
    juce::uint32 locationId_ = 0;
    KvUsbDevice* owner_ = nullptr;
};

/** A watch for the maker's USB devices of one product ID: reports each matching device's
    arrival and removal to the host as eUsbDeviceAdded and eUsbDeviceRemoved, once each, however
    the platform's listing and monitor overlap.

    Message thread throughout: opened by its owner's start-up, reports delivered from the
    message loop. Does not own the host. Destroying the record ends its watch and reports nothing.
*/
class KvUsbDevice : private IKvUsbWatchClient
{
public:
    KvUsbDevice (NotificationHost* host, juce::int32 vendorId, juce::int32 productId);
    ~KvUsbDevice() override;

    /** Starts the watch once: the devices already attached are reported at once, before the
        record counts as opened. When the platform cannot watch, the record stays unopened. */
    void open();

    bool isOpened() const noexcept                  { return opened_; }
    NotificationHost* getHost() const noexcept      { return host_; }
    juce::int32 getVendorId() const noexcept        { return vendorId_; }
    juce::int32 getProductId() const noexcept       { return productId_; }

    /** The devices of this record attached now, oldest first. */
    const juce::OwnedArray<KvUsbDeviceNotification>& getAttached() const noexcept { return attached_; }

private:
    void usbDeviceArrived (const KvUsbDeviceInfo& device) override;
    void usbDeviceRemoved (const juce::String& key) override;

    int indexOfAttached (const juce::String& key) const;

    NotificationHost* const host_;
    const juce::int32 vendorId_;
    const juce::int32 productId_;
    bool opened_ = false;

    juce::OwnedArray<KvUsbDeviceNotification> attached_;
    std::unique_ptr<KvUsbDeviceSystem::Watch> watch_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvUsbDevice)
};

/** The processor core's two watch records: the maker's vendor ID with product 1, then with
    product 2, both reporting to one host. Message thread. */
class KvUsbDevices
{
public:
    explicit KvUsbDevices (NotificationHost* host);

    /** Deletes the records from the last to the first. */
    ~KvUsbDevices();

    /** Opens every record not yet opened. */
    void openAll();

    int size() const noexcept                       { return devices_.size(); }
    KvUsbDevice* operator[] (int index) const       { return devices_[index]; }
    KvUsbDevice* const* begin() const noexcept      { return devices_.begin(); }
    KvUsbDevice* const* end() const noexcept        { return devices_.end(); }

private:
    juce::OwnedArray<KvUsbDevice> devices_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvUsbDevices)
};
