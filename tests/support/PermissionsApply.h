#pragma once

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvtest
{
    /** Takes from this thread, and from the threads it starts from now on, a super-user's power
        to read and write where permissions forbid it, so that a folder made read-only stops the
        settings' writer, and a file without read permission a reader, as they stop a user's
        program. (Capabilities belong to each thread; a new thread takes those of the thread that
        starts it.) Without it, a process of the super-user, as the tests run here, writes into a
        read-only folder and reads a file of mode 000 all the same. */
    class PermissionsApply
    {
    public:
        PermissionsApply()
        {
            if (geteuid() != 0)
            {
                applies_ = true;
                return;
            }

            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };

            if (syscall (SYS_capget, &header, saved_) != 0)
                return;

            // access() answers the super-user with the powers it is permitted, not those in
            // effect; with this bit, with those in effect (File::exists() asks it).
            if (const auto bits = prctl (PR_GET_SECUREBITS);
                bits >= 0 && prctl (PR_SET_SECUREBITS, static_cast<unsigned long> (bits) | SECBIT_NO_SETUID_FIXUP) == 0)
                savedBits_ = bits;

            __user_cap_data_struct reduced[2] { saved_[0], saved_[1] };
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped_ = syscall (SYS_capset, &header, reduced) == 0;
            applies_ = dropped_;
        }

        ~PermissionsApply()
        {
            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };

            if (dropped_)
                syscall (SYS_capset, &header, saved_);

            if (savedBits_ >= 0)
                prctl (PR_SET_SECUREBITS, static_cast<unsigned long> (savedBits_));
        }

        bool applies() const noexcept   { return applies_; }

        PermissionsApply (const PermissionsApply&) = delete;
        PermissionsApply& operator= (const PermissionsApply&) = delete;

    private:
        __user_cap_data_struct saved_[2] {};
        int savedBits_ = -1;
        bool dropped_ = false, applies_ = false;
    };
}
