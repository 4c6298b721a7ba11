/*
 * Finds USB devices of one vendor and product ID through libudev and reports their comings and
 * goings to a client. start() sets a monitor receiving, lists what is already attached, hands the
 * context and monitor to a UdevWatch and reports the list, all before it returns. Later events
 * wait in the monitor's socket until the message loop calls the watch. Listing and events share
 * one ID test and use the syspath as key, so a removal can be matched to its arrival.
 */
#include "link/KvUdevUsbWatch.h"

#include <vector>

#include <libudev.h>

#include <juce_events/juce_events.h>

namespace KvUdevUsbWatch
{
namespace
{
    template <auto unref>
    struct Unref
    {
        template <typename T>
        void operator() (T* object) const noexcept { unref (object); }
    };

    using UdevPtr = std::unique_ptr<udev, Unref<udev_unref>>;
    using MonitorPtr = std::unique_ptr<udev_monitor, Unref<udev_monitor_unref>>;
    using EnumeratePtr = std::unique_ptr<udev_enumerate, Unref<udev_enumerate_unref>>;
    using DevicePtr = std::unique_ptr<udev_device, Unref<udev_device_unref>>;

    juce::String textOf (const char* text)
    {
        return text != nullptr ? juce::String::fromUTF8 (text) : juce::String();
    }

    // Checked before conversion because getHexValue32() skips characters that are not hex digits
    // instead of failing.
    bool isHexNumber (const juce::String& text, int maxDigits)
    {
        return text.isNotEmpty() && text.length() <= maxDigits && text.containsOnly ("0123456789abcdefABCDEF");
    }

    bool isDecimalNumber (const juce::String& text, int maxDigits)
    {
        return text.isNotEmpty() && text.length() <= maxDigits && text.containsOnly ("0123456789");
    }

    // Reads the PRODUCT property rather than a sysfs attribute: a removed device's sysfs files are
    // gone, but its event still carries the property. The release field is not compared.
    bool matches (udev_device* device, UsbIds wanted)
    {
        const auto ids = idsOfProductProperty (textOf (udev_device_get_property_value (device, "PRODUCT")));
        return ids && ids->vendorId == wanted.vendorId && ids->productId == wanted.productId;
    }

    KvUsbDeviceInfo infoOf (udev_device* device)
    {
        return { textOf (udev_device_get_syspath (device)),
                 locationIdOfSysName (textOf (udev_device_get_sysname (device))).value_or (0) };
    }

    /** The matching devices attached now; nothing when the system's list cannot be read. */
    std::optional<std::vector<KvUsbDeviceInfo>> listAttached (udev& context, UsbIds wanted)
    {
        EnumeratePtr enumerate (udev_enumerate_new (&context));

        // DEVTYPE leaves out the interfaces, which belong to the usb subsystem too. A scan that
        // finds nothing is no failure: it gives an empty vector, not nullopt.
        if (enumerate == nullptr
            || udev_enumerate_add_match_subsystem (enumerate.get(), "usb") < 0
            || udev_enumerate_add_match_property (enumerate.get(), "DEVTYPE", "usb_device") < 0
            || udev_enumerate_scan_devices (enumerate.get()) < 0)
            return std::nullopt;

        std::vector<KvUsbDeviceInfo> attached;
        udev_list_entry* entry = nullptr;

        udev_list_entry_foreach (entry, udev_enumerate_get_list_entry (enumerate.get()))
        {
            const DevicePtr device (udev_device_new_from_syspath (&context, udev_list_entry_get_name (entry)));

            // A device that left since the scan is simply not there.
            if (device != nullptr && matches (device.get(), wanted))
                attached.push_back (infoOf (device.get()));
        }

        return attached;
    }

    class UdevWatch final : public KvUsbDeviceSystem::Watch
    {
    public:
        UdevWatch (UdevPtr context, MonitorPtr monitor, UsbIds wanted, IKvUsbWatchClient& client)
            : context_ (std::move (context)),
              monitor_ (std::move (monitor)),
              fd_ (udev_monitor_get_fd (monitor_.get())),
              wanted_ (wanted),
              client_ (client)
        {
            // The loop may call a callback it collected before it was unregistered (another one
            // of the same round may have stopped this watch), so the callback goes through self_.
            juce::LinuxEventLoop::registerFdCallback (fd_, [weakSelf = std::weak_ptr<UdevWatch*> (self_)] (int)
            {
                if (const auto self = weakSelf.lock())
                    (*self)->readEvents();
            });
        }

        // Unregisters while the descriptor is still open; monitor_, destroyed after this body,
        // closes it.
        ~UdevWatch() override
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd_);
        }

    private:
        void readEvents()
        {
            const std::weak_ptr<UdevWatch*> alive (self_);

            while (const DevicePtr device { udev_monitor_receive_device (monitor_.get()) })
            {
                if (! matches (device.get(), wanted_))
                    continue;

                const auto action = textOf (udev_device_get_action (device.get()));

                // A removal passes just the syspath, the key that infoOf() gave on arrival. Other
                // actions, such as change or bind, are skipped.
                if (action == "add")
                    client_.usbDeviceArrived (infoOf (device.get()));
                else if (action == "remove")
                    client_.usbDeviceRemoved (textOf (udev_device_get_syspath (device.get())));
                else
                    continue;

                if (alive.expired()) // the client stopped this watch
                    return;
            }
        }

        // Declared before monitor_ so that it is released after the monitor made from it.
        UdevPtr context_;
        MonitorPtr monitor_;
        const int fd_;
        const UsbIds wanted_;
        IKvUsbWatchClient& client_;
        std::shared_ptr<UdevWatch*> self_ = std::make_shared<UdevWatch*> (this);

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UdevWatch)
    };
}

std::optional<UsbIds> idsOfProductProperty (const juce::String& text)
{
    const auto fields = juce::StringArray::fromTokens (text, "/", {});

    // "f055/1/100" passes and gives vendor 0xf055 (61525) and product 1. At most four digits keep
    // each field within 16 bits, and an empty field is refused.
    if (fields.size() != 3 || ! isHexNumber (fields[0], 4) || ! isHexNumber (fields[1], 4) || ! isHexNumber (fields[2], 4))
        return std::nullopt;

    return UsbIds { fields[0].getHexValue32(), fields[1].getHexValue32() };
}

std::optional<juce::uint32> locationIdOfSysName (const juce::String& sysName)
{
    const auto bus = sysName.upToFirstOccurrenceOf ("-", false, false);
    const auto ports = juce::StringArray::fromTokens (sysName.fromFirstOccurrenceOf ("-", false, false), ".", {});

    // Six hub levels fill the 24 bits below the bus number, one nibble each.
    if (! sysName.contains ("-") || ! isDecimalNumber (bus, 3) || bus.getIntValue() > 0xff
        || ports.isEmpty() || ports.size() > 6)
        return std::nullopt;

    // Cast before the shift: a bus number above 127 would not fit a signed int once moved up 24
    // bits.
    auto location = static_cast<juce::uint32> (bus.getIntValue()) << 24;
    auto shift = 20;

    for (const auto& port : ports)
    {
        // Port 0 is refused because a zero nibble means no further hub level, and 16 would spill
        // into the nibble above. An interface name such as "1-4:1.0" fails here on its part "4:1".
        if (! isDecimalNumber (port, 2) || port.getIntValue() < 1 || port.getIntValue() > 15)
            return std::nullopt;

        // "1-4.12" starts as 0x01000000, becomes 0x01400000 with port 4 at shift 20, then
        // 0x014c0000 with port 12 at shift 16.
        location |= static_cast<juce::uint32> (port.getIntValue()) << shift;
        shift -= 4;
    }

    return location;
}

std::unique_ptr<KvUsbDeviceSystem::Watch> start (int vendorId, int productId, IKvUsbWatchClient& client)
{
    const UsbIds wanted { vendorId, productId };
    UdevPtr context (udev_new());

    if (context == nullptr)
        return {};

    // "udev" selects the events sent out after the udev daemon has processed them, not the raw
    // kernel ones.
    MonitorPtr monitor (udev_monitor_new_from_netlink (context.get(), "udev"));

    if (monitor == nullptr
        || udev_monitor_filter_add_match_subsystem_devtype (monitor.get(), "usb", "usb_device") < 0
        || udev_monitor_enable_receiving (monitor.get()) < 0
        || udev_monitor_get_fd (monitor.get()) < 0)
        return {};

    // The monitor receives before the list is read, so no arrival falls between the two; one
    // that races the listing is reported twice, and the client keeps it once.
    auto attached = listAttached (*context, wanted);

    if (! attached)
        return {};

    // The constructor registers the socket callback, but events are read once control returns to
    // the message loop, after the arrivals reported below.
    auto watch = std::make_unique<UdevWatch> (std::move (context), std::move (monitor), wanted, client);

    for (const auto& device : *attached)
        client.usbDeviceArrived (device);

    return watch;
}
}
