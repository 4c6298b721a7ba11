#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProbeShared.h"

extern char** environ;

namespace kvbench
{
    /** A floor measured beside a benchmark in the same run, by a process of its own that keeps its
        figures in memory both map (`Shared`, a ProbeSharedBase). Started with the object, which
        waits until it measures (at most 10 s); stopped by stopAfterMeasuring() or with the object,
        and killed when it has not ended 10 s later. `argument`, when given, is the process's one
        argument. */
    template <typename Shared>
    class FloorProcess
    {
    public:
        explicit FloorProcess (const char* path, std::string argument = {})
        {
            const auto fd = memfd_create ("kv-floor-probe", 0);

            if (fd < 0)
                return;

            if (ftruncate (fd, sizeof (Shared)) == 0)
            {
                if (void* mapped = mmap (nullptr, sizeof (Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); mapped != MAP_FAILED)
                {
                    shared_ = new (mapped) Shared();
                    start (path, argument, fd);
                }
            }

            close (fd);
        }

        ~FloorProcess()
        {
            if (child_ > 0)
                stop();

            if (shared_ != nullptr)
                munmap (shared_, sizeof (Shared));
        }

        FloorProcess (const FloorProcess&) = delete;
        FloorProcess& operator= (const FloorProcess&) = delete;

        /** Stops the process; whether it measured from the object's start until now: it came up,
            lasted, and ended within the bound when told to (a floor that hung meanwhile would hand
            on figures from before). Its figures stay readable. */
        bool stopAfterMeasuring()
        {
            if (child_ <= 0)
                return false;

            const auto lasted = shared_->ready.load() && ! endsWithin (std::chrono::milliseconds (0));
            return stop() && lasted;
        }

    protected:
        /** Its figures so far: worth reading only once stopAfterMeasuring() said so. */
        const Shared& figures() const noexcept
        {
            static const Shared none;
            return shared_ != nullptr ? *shared_ : none;
        }

    private:
        static constexpr std::chrono::seconds kBound { 10 };

        void start (const char* path, std::string& argument, int fd)
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, fd, kProbeSharedFd);
            char* argv[] = { const_cast<char*> (path), argument.empty() ? nullptr : argument.data(), nullptr };

            if (posix_spawn (&child_, path, &actions, nullptr, argv, environ) != 0)
                child_ = -1;

            posix_spawn_file_actions_destroy (&actions);

            // A floor that began after what it stands beside would leave the start of that out: a
            // loop of the framework takes a good part of a short save to come up.
            const auto deadline = std::chrono::steady_clock::now() + kBound;

            while (child_ > 0 && ! shared_->ready.load() && std::chrono::steady_clock::now() < deadline)
                endsWithin (std::chrono::milliseconds (1));
        }

        /** Tells the process to stop, and kills it when it has not ended within the bound; whether
            it ended when told to. */
        bool stop()
        {
            shared_->stop.store (true);

            if (endsWithin (kBound))
                return true;

            kill (child_, SIGKILL);
            waitpid (child_, nullptr, 0);
            child_ = -1;
            return false;
        }

        /** Whether the process has ended by `bound` from now; one that has is waited for. */
        bool endsWithin (std::chrono::steady_clock::duration bound)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;

            while (child_ > 0)
            {
                if (waitpid (child_, nullptr, WNOHANG) == child_)
                {
                    child_ = -1;
                    return true;
                }

                if (std::chrono::steady_clock::now() >= deadline)
                    return false;

                usleep (1000);
            }

            return true;
        }

        Shared* shared_ = nullptr;
        pid_t child_ = -1;
    };

    /** The machine's own share of a wait: a process (kv_held_probe) that only reads the clock,
        over and over, and keeps the longest it was kept from doing so. Nothing of the program's
        holds it, but the machine does (its kernel writing the file, or, on a virtual machine, a
        host that holds a processor for a while), so it is the floor of the message thread's
        longest wait in the same run. It takes a processor of its own while it runs.

        Not a thread of the process measured: every page the allocator gives back would then have
        to be dropped on the processor that thread never leaves too, which makes each return
        several times dearer than it is beside the program's own threads, which mostly sleep. */
    class HeldProcessProbe : private FloorProcess<HeldProbeShared>
    {
    public:
        HeldProcessProbe() : FloorProcess (KV_BENCH_HELD_PROBE_PATH) {}

        using FloorProcess::stopAfterMeasuring;

        /** Any thread. */
        double longestHeldMs() const noexcept   { return figures().longestHeldMs.load(); }
    };

    /** The floor of the message thread's longest piece of work: the framework's message loop in a
        process of its own (kv_loop_probe) that does nothing but serve the same probes the
        benchmark serves (LoopProbes.h), seen in the same way. What it shows is what the machine
        charges any loop for its turns, its waits and its wakes: on a virtual machine whose host
        holds a processor while its kernel works, a thread's clock runs on meanwhile. */
    class BareLoopProbe : private FloorProcess<LoopProbeShared>
    {
    public:
        /** With `megabytes`, the process holds a block that large, every page in place, as the
            program holds its data: on a virtual machine whose host keeps the guest's page tables,
            a thread is charged for each sleep and wake, and more the more memory its process
            holds, which a loop of the framework alone never shows. */
        explicit BareLoopProbe (int megabytes = 0)
            : FloorProcess (KV_BENCH_LOOP_PROBE_PATH, megabytes > 0 ? std::to_string (megabytes) : std::string()) {}

        using FloorProcess::stopAfterMeasuring;

        /** Any thread. */
        double busiestMs() const noexcept
        {
            return std::max (figures().busiestBetweenTurnsMs.load(), figures().busiestBehindAMessageMs.load());
        }
    };

    /** The floor of a step of the freeing: a thread in a process of its own (kv_walk_probe) that
        touches pages of a block as large as the program's data, at random, in steps of a
        millisecond, as the tree releaser's steps walk a large tree. A step's own work is a
        millisecond's: what a step took beyond it is what the machine charged a thread for reaching
        that much memory (on a virtual machine whose host keeps the guest's page tables, a
        thread's clock runs on while the host works on its pages, and more so the more widely its
        memory is spread). It takes a processor of its own while it runs. */
    class WalkingProcessProbe : private FloorProcess<WalkProbeShared>
    {
    public:
        explicit WalkingProcessProbe (int megabytes)
            : FloorProcess (KV_BENCH_WALK_PROBE_PATH, std::to_string (std::max (1, megabytes))) {}

        using FloorProcess::stopAfterMeasuring;

        /** Any thread. */
        double busiestStepMs() const noexcept   { return figures().busiestStepMs.load(); }
    };
}
