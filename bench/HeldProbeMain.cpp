// The benchmarks' floor: reads the clock until told to stop, keeping in the memory it shares with
// the benchmark the longest it was kept from doing so.
#include <csignal>
#include <ctime>

#include <sys/mman.h>
#include <sys/prctl.h>

#include "ProbeShared.h"

namespace
{
    double nowMs() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return static_cast<double> (now.tv_sec) * 1000.0 + static_cast<double> (now.tv_nsec) / 1.0e6;
    }
}

int main()
{
    // Never outlives a benchmark that ended without stopping it.
    prctl (PR_SET_PDEATHSIG, SIGKILL);

    void* mapped = mmap (nullptr, sizeof (kvbench::HeldProbeShared), PROT_READ | PROT_WRITE, MAP_SHARED,
                         kvbench::kProbeSharedFd, 0);

    if (mapped == MAP_FAILED)
        return 1;

    auto& shared = *static_cast<kvbench::HeldProbeShared*> (mapped);
    auto last = nowMs();
    auto longest = 0.0;

    while (! shared.stop.load (std::memory_order_relaxed))
    {
        const auto now = nowMs();

        if (now - last > longest)
            shared.longestHeldMs = longest = now - last;

        last = now;
    }

    return 0;
}
