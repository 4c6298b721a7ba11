#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "link/KvUsbDeviceSystem.h"

namespace kvsim
{
    /** The machine's USB bus as the tests make it: devices plugged in and pulled out by vendor and
        product ID.

        Installs itself as the USB bus for its lifetime. Like the platform's monitor, a watch lists
        the matching devices attached when it starts, at once, and hears of every later plug and
        unplug of a matching device in order, on the message thread.
        Plug and unplug from any thread; create and destroy it, and start and stop watches, on the
        message thread. It must outlive the watches.
    */
    class SimUsbDevices final : public KvUsbDeviceSystem
    {
    public:
        SimUsbDevices();
        ~SimUsbDevices() override;

        /** Attaches a device and returns its key (the platform's name for it). */
        juce::String plugIn (int vendorId, int productId);

        /** Detaches the device; false when it is not attached. */
        bool unplug (const juce::String& key);

        /** Runs `action` inside the next watch start, after its monitor listens and before it
            lists the attached devices: the moment a real plug or unplug races the listing. */
        void duringNextWatchStart (std::function<void()> action);

        /** Fault knob: starting a watch fails (returns null) until cleared. */
        void setWatchStartFails (bool fails);

        /** Watches started and not yet stopped. */
        int numRunningWatches() const;

        std::unique_ptr<Watch> startWatch (int vendorId, int productId, IKvUsbWatchClient& client) override;

        class SimWatch;

    private:
        struct Device
        {
            KvUsbDeviceInfo info;
            int vendorId = 0;
            int productId = 0;
        };

        void tellWatches (const Device& device, bool arrived); // mutex_ held
        void stopWatch (SimWatch* watch);

        mutable std::mutex mutex_;
        std::vector<Device> attached_;
        std::vector<SimWatch*> watches_;
        std::function<void()> duringNextStart_;
        bool startFails_ = false;
        int devicesPlugged_ = 0;
    };
}
