#pragma once

#include <csignal>

#include <sys/resource.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** While it exists, this process cannot make a file grow beyond `bytes`: a write that would
        fails (EFBIG) instead of raising SIGXFSZ. Shows what a save cut off partway leaves behind. */
    class ScopedFileSizeLimit
    {
    public:
        explicit ScopedFileSizeLimit (juce::int64 bytes)
        {
            previousHandler_ = std::signal (SIGXFSZ, SIG_IGN);
            getrlimit (RLIMIT_FSIZE, &previous_);
            auto limit = previous_;
            limit.rlim_cur = static_cast<rlim_t> (bytes);
            setrlimit (RLIMIT_FSIZE, &limit);
        }

        ~ScopedFileSizeLimit()
        {
            setrlimit (RLIMIT_FSIZE, &previous_);
            std::signal (SIGXFSZ, previousHandler_);
        }

        ScopedFileSizeLimit (const ScopedFileSizeLimit&) = delete;
        ScopedFileSizeLimit& operator= (const ScopedFileSizeLimit&) = delete;

    private:
        rlimit previous_ {};
        void (*previousHandler_) (int) = SIG_DFL;
    };
}
