#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** The process's umask, for as long as this object lives. */
    class ScopedUmask
    {
    public:
        explicit ScopedUmask (mode_t mask) : previous_ (::umask (mask)) {}
        ~ScopedUmask()      { ::umask (previous_); }

        ScopedUmask (const ScopedUmask&) = delete;
        ScopedUmask& operator= (const ScopedUmask&) = delete;

    private:
        const mode_t previous_;
    };

    /** A file's permission bits (with the set-ID and sticky bits), at the end of its links; 0 when
        there is none. */
    inline mode_t modeOf (const juce::File& file)
    {
        struct stat status {};
        return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    /** A file's group, at the end of its links. */
    inline gid_t groupOf (const juce::File& file)
    {
        struct stat status {};
        return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 ? status.st_gid : static_cast<gid_t> (-1);
    }

    /** The groups this process is a member of. */
    inline std::vector<gid_t> groupsOfThisProcess()
    {
        std::vector<gid_t> groups (static_cast<size_t> (juce::jmax (0, ::getgroups (0, nullptr))));
        groups.resize (static_cast<size_t> (juce::jmax (0, ::getgroups (static_cast<int> (groups.size()), groups.data()))));
        groups.push_back (::getegid());
        return groups;
    }

    /** A group this process may give a file other than its own: any for the super-user, else one
        it is a member of besides. */
    inline std::optional<gid_t> otherGroup()
    {
        if (::geteuid() == 0)
            return ::getegid() == 65534 ? 65533 : 65534;

        for (const auto group : groupsOfThisProcess())
            if (group != ::getegid())
                return group;

        return std::nullopt;
    }

    /** Takes from this thread, and from the threads it starts from now on, a super-user's power to
        give a file any group: a file's group that it is no member of (foreignGroup, which only it
        can give a file before) then cannot be given, as for any other user. A process of another
        user cannot make such a file, so that applies() is false for it. */
    class GroupsApply
    {
    public:
        GroupsApply()
        {
            if (::geteuid() != 0)
                return;

            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };

            if (::syscall (SYS_capget, &header, saved_) != 0)
                return;

            __user_cap_data_struct reduced[2] { saved_[0], saved_[1] };
            reduced[0].effective &= ~(1u << CAP_CHOWN);
            dropped_ = ::syscall (SYS_capset, &header, reduced) == 0;
        }

        ~GroupsApply()
        {
            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };

            if (dropped_)
                ::syscall (SYS_capset, &header, saved_);
        }

        bool applies() const noexcept   { return dropped_; }

        /** A group this process is no member of. */
        static gid_t foreignGroup()
        {
            const auto groups = groupsOfThisProcess();

            for (gid_t group = 65534;; --group)
                if (std::find (groups.begin(), groups.end(), group) == groups.end())
                    return group;
        }

        GroupsApply (const GroupsApply&) = delete;
        GroupsApply& operator= (const GroupsApply&) = delete;

    private:
        __user_cap_data_struct saved_[2] {};
        bool dropped_ = false;
    };
}
