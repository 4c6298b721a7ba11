// The benchmarks' floor: reads the clock until told to stop, keeping in the memory it shares with
// the benchmark the longest it was kept from doing so.
#include "ProbeShared.h"

namespace
{
    double nowMs() noexcept     { return kvbench::clockMs (CLOCK_MONOTONIC); }
}

int main()
{
    auto* shared = kvbench::sharedWithTheBenchmark<kvbench::HeldProbeShared>();

    if (shared == nullptr)
        return 1;

    auto last = nowMs();
    auto longest = 0.0;
    shared->ready = true;

    while (! shared->stop.load (std::memory_order_relaxed))
    {
        const auto now = nowMs();

        if (now - last > longest)
            shared->longestHeldMs = longest = now - last;

        last = now;
    }

    return 0;
}
