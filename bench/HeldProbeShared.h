#pragma once

#include <atomic>

namespace kvbench
{
    /** What the floor probe's process and the benchmark share: memory both map, handed to the
        probe as this descriptor. */
    struct HeldProbeShared
    {
        static constexpr int kFd = 3;

        std::atomic<double> longestHeldMs { 0.0 };
        std::atomic<bool> stop { false };

        static_assert (std::atomic<double>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                       "shared between processes");
    };
}
