/*
 * Chooses the USB bus that device watches start on: an installed object if there is one, otherwise
 * a libudev-backed one that forwards to KvUdevUsbWatch.
 */
#include "link/KvUsbDeviceSystem.h"

#include <atomic>

#include "link/KvUdevUsbWatch.h"

namespace
{
    class UdevDeviceSystem final : public KvUsbDeviceSystem
    {
    public:
        std::unique_ptr<Watch> startWatch (int vendorId, int productId, IKvUsbWatchClient& client) override
        {
            return KvUdevUsbWatch::start (vendorId, productId, client);
        }
    };

    std::atomic<KvUsbDeviceSystem*> installedSystem { nullptr };
}

KvUsbDeviceSystem& KvUsbDeviceSystem::current()
{
    if (auto* system = installedSystem.load (std::memory_order_acquire))
        return *system;

    // Built on the first call that finds nothing installed, then kept for later calls.
    static UdevDeviceSystem machineBus;
    return machineBus;
}

void KvUsbDeviceSystem::install (KvUsbDeviceSystem* system)
{
    installedSystem.store (system, std::memory_order_release);
}
