/*
 * Plays a USB bus for tests from two lists under one mutex: the attached devices and the running
 * watches. A plug or unplug changes the device list and, in the same locked step, posts an event
 * to the watches with matching IDs; a watch queues it under its own mutex and tells its client
 * later, from the message loop. Starting a watch registers it first, then lists the attached
 * devices straight to the client. Locks are taken bus first, then watch, and neither is held while
 * a client runs.
 */
#include "sim/SimUsbDevices.h"

#include <deque>
#include <memory>

#include <juce_events/juce_events.h>

namespace kvsim
{
    /** A running watch: its own queue of events, like a monitor's socket, delivered on the
        message loop. */
    class SimUsbDevices::SimWatch final : public KvUsbDeviceSystem::Watch,
                                          private juce::AsyncUpdater
    {
    public:
        SimWatch (SimUsbDevices& bus, int vendorId, int productId, IKvUsbWatchClient& client)
            : bus_ (bus), vendorId_ (vendorId), productId_ (productId), client_ (client)
        {
        }

        ~SimWatch() override
        {
            // Waits out a post under way and takes the watch off the bus's list before its queue
            // and mutex are destroyed. Events still queued are dropped with it.
            bus_.stopWatch (this);
        }

        bool matches (const Device& device) const
        {
            return device.vendorId == vendorId_ && device.productId == productId_;
        }

        // Any thread; the bus's mutex is held.
        void post (const KvUsbDeviceInfo& device, bool arrived)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex_);
                events_.push_back ({ device, arrived });
            }

            triggerAsyncUpdate();
        }

    private:
        struct Event
        {
            KvUsbDeviceInfo device;
            bool arrived = false;
        };

        void handleAsyncUpdate() override
        {
            // The client may destroy this watch from inside its call. This weak pointer is on the
            // stack and expires with alive_, so it can be asked afterwards without touching the
            // object.
            const std::weak_ptr<bool> alive (alive_);

            // Triggers coalesce: two posts may bring a single callback, so each callback empties
            // the queue.
            for (;;)
            {
                Event event;

                {
                    // Held only to take one event. A client that plugs a device from its callback
                    // comes back to post(), which locks this same mutex.
                    const std::lock_guard<std::mutex> lock (mutex_);

                    if (events_.empty())
                        return;

                    event = events_.front();
                    events_.pop_front();
                }

                if (event.arrived)
                    client_.usbDeviceArrived (event.device);
                else
                    client_.usbDeviceRemoved (event.device.key_);

                if (alive.expired()) // the client stopped this watch
                    return;
            }
        }

        SimUsbDevices& bus_;
        const int vendorId_, productId_;
        IKvUsbWatchClient& client_;
        std::mutex mutex_;
        std::deque<Event> events_;
        std::shared_ptr<bool> alive_ = std::make_shared<bool> (true);
    };

    SimUsbDevices::SimUsbDevices()
    {
        KvUsbDeviceSystem::install (this);
    }

    SimUsbDevices::~SimUsbDevices()
    {
        // A watch left over would call stopWatch() on a destroyed bus.
        jassert (watches_.empty());
        KvUsbDeviceSystem::install (nullptr);
    }

    juce::String SimUsbDevices::plugIn (int vendorId, int productId)
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        // Each device gets the next port of a fifteen-port hub on the next bus.
        const auto bus = 1 + devicesPlugged_ / 15;
        // The sixteenth plug finds devicesPlugged_ at 15: bus 2, port 1, key ending in "usb2/2-1",
        // location 0x02100000. The count never goes down, so a device plugged in again gets a new
        // key.
        const auto port = 1 + devicesPlugged_ % 15;
        ++devicesPlugged_;

        Device device;
        device.info.key_ = "/sys/devices/sim/usb" + juce::String (bus) + "/" + juce::String (bus) + "-" + juce::String (port);
        device.info.locationId_ = static_cast<juce::uint32> ((bus << 24) | (port << 20));
        device.vendorId = vendorId;
        device.productId = productId;

        attached_.push_back (device);
        // Still under the lock, so events enter the queues in the order the list changed.
        tellWatches (device, true);
        return device.info.key_;
    }

    bool SimUsbDevices::unplug (const juce::String& key)
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        for (auto it = attached_.begin(); it != attached_.end(); ++it)
        {
            if (it->info.key_ == key)
            {
                // Copied because erase() destroys the element that the watches are yet to be told
                // about.
                const auto device = *it;
                attached_.erase (it);
                tellWatches (device, false);
                return true;
            }
        }

        return false;
    }

    void SimUsbDevices::duringNextWatchStart (std::function<void()> action)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        duringNextStart_ = std::move (action);
    }

    void SimUsbDevices::setWatchStartFails (bool fails)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        startFails_ = fails;
    }

    int SimUsbDevices::numRunningWatches() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return static_cast<int> (watches_.size());
    }

    std::unique_ptr<KvUsbDeviceSystem::Watch> SimUsbDevices::startWatch (int vendorId, int productId, IKvUsbWatchClient& client)
    {
        JUCE_ASSERT_MESSAGE_THREAD

        std::function<void()> duringStart;

        {
            const std::lock_guard<std::mutex> lock (mutex_);

            // Checked before the action is taken, so a failed start leaves the action for the next
            // start that succeeds.
            if (startFails_)
                return {};

            duringStart = std::exchange (duringNextStart_, nullptr);
        }

        auto watch = std::make_unique<SimWatch> (*this, vendorId, productId, client);

        {
            // Registered before the listing, so no plug falls between the two. A device plugged in
            // by the action is both listed and queued, and the client hears of it twice; one
            // unplugged there is not listed, yet its removal still arrives.
            const std::lock_guard<std::mutex> lock (mutex_);
            watches_.push_back (watch.get());
        }

        // Run without the mutex, since plugIn() and unplug() lock it themselves.
        if (duringStart)
            duringStart();

        std::vector<KvUsbDeviceInfo> listed;

        {
            const std::lock_guard<std::mutex> lock (mutex_);

            for (const auto& device : attached_)
                if (watch->matches (device))
                    listed.push_back (device.info);
        }

        for (const auto& device : listed)
            client.usbDeviceArrived (device);

        return watch;
    }

    void SimUsbDevices::tellWatches (const Device& device, bool arrived)
    {
        for (auto* watch : watches_)
            if (watch->matches (device))
                watch->post (device.info, arrived);
    }

    void SimUsbDevices::stopWatch (SimWatch* watch)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        watches_.erase (std::remove (watches_.begin(), watches_.end(), watch), watches_.end());
    }
}
