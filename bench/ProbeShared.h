#pragma once

#include <atomic>
#include <csignal>
#include <ctime>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kvbench
{
    /** What a floor probe's process and the benchmark share: memory both map, handed to the probe
        as this descriptor. */
    inline constexpr int kProbeSharedFd = 3;

    static_assert (std::atomic<double>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                   "shared between processes");

    /** A clock's reading, in milliseconds: a processor-time clock's, or the steady one's. */
    inline double clockMs (clockid_t clock)
    {
        timespec now {};
        clock_gettime (clock, &now);
        return static_cast<double> (now.tv_sec) * 1000.0 + static_cast<double> (now.tv_nsec) / 1.0e6;
    }

    /** What every probe shares: the benchmark that started it, whether it measures yet, and
        whether it is to stop. */
    struct ProbeSharedBase
    {
        pid_t benchmark = getpid();
        std::atomic<bool> ready { false }, stop { false };
    };

    /** kv_held_probe's: the longest it was kept from reading the clock. */
    struct HeldProbeShared : ProbeSharedBase
    {
        std::atomic<double> longestHeldMs { 0.0 };
    };

    /** kv_loop_probe's: the framework's message loop doing nothing but serve the probes, seen as
        the benchmark sees the program's (LoopProbes.h). */
    struct LoopProbeShared : ProbeSharedBase
    {
        std::atomic<double> busiestBetweenTurnsMs { 0.0 };
        std::atomic<double> busiestBehindAMessageMs { 0.0 };
    };

    /** kv_walk_probe's: a thread walking through as much memory as the program holds, in steps of
        a millisecond as the tree releaser frees, and the most processor time one step was charged. */
    struct WalkProbeShared : ProbeSharedBase
    {
        std::atomic<double> busiestStepMs { 0.0 };
    };

    /** In a probe's process: the memory the benchmark shares with it, or null. The process never
        outlives its benchmark: one that ended before the death signal was asked for is no longer
        the parent. */
    template <typename Shared>
    Shared* sharedWithTheBenchmark()
    {
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        void* mapped = mmap (nullptr, sizeof (Shared), PROT_READ | PROT_WRITE, MAP_SHARED, kProbeSharedFd, 0);

        if (mapped == MAP_FAILED)
            return nullptr;

        auto* shared = static_cast<Shared*> (mapped);
        return getppid() == shared->benchmark ? shared : nullptr;
    }
}
