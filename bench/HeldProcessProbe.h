#pragma once

#include <atomic>
#include <cstdlib>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HeldProbeShared.h"

extern char** environ;

namespace kvbench
{
    /** The machine's own share of a wait: a process of its own (kv_held_probe) that only reads the
        clock, over and over, and keeps the longest it was kept from doing so. Nothing of the
        program's holds it, but the machine does (its kernel writing the file, or, on a virtual
        machine, a host that holds a processor for a while), so it is the floor of the message
        thread's longest wait in the same run. It takes a processor of its own while it runs.

        Not a thread of the process measured: every page the allocator gives back would then have
        to be dropped on the processor that thread never leaves too, which makes each return
        several times dearer than it is beside the program's own threads, which mostly sleep. */
    class HeldProcessProbe
    {
    public:
        HeldProcessProbe()
        {
            const auto fd = memfd_create ("kv-held-probe", 0);

            if (fd < 0)
                return;

            if (ftruncate (fd, sizeof (HeldProbeShared)) == 0)
            {
                if (void* mapped = mmap (nullptr, sizeof (HeldProbeShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); mapped != MAP_FAILED)
                {
                    shared_ = new (mapped) HeldProbeShared();
                    start (fd);
                }
            }

            close (fd);
        }

        ~HeldProcessProbe()
        {
            if (child_ > 0)
            {
                shared_->stop.store (true);
                waitpid (child_, nullptr, 0);
            }

            if (shared_ != nullptr)
                munmap (shared_, sizeof (HeldProbeShared));
        }

        /** Any thread; 0 when the probe could not be started. */
        double longestHeldMs() const noexcept   { return child_ > 0 ? shared_->longestHeldMs.load() : 0.0; }

        HeldProcessProbe (const HeldProcessProbe&) = delete;
        HeldProcessProbe& operator= (const HeldProcessProbe&) = delete;

    private:
        void start (int fd)
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, fd, HeldProbeShared::kFd);
            char path[] = KV_BENCH_HELD_PROBE_PATH;
            char* argv[] = { path, nullptr };

            if (posix_spawn (&child_, path, &actions, nullptr, argv, environ) != 0)
                child_ = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        HeldProbeShared* shared_ = nullptr;
        pid_t child_ = -1;
    };
}
