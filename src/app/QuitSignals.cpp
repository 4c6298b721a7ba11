#include "app/QuitSignals.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    // Read by the handler, which may run on any thread at any moment.
    std::atomic<int> signalPipe { -1 };

    void requestQuit (int)
    {
        const auto savedErrno = errno;
        const char byte = 1;

        // A full pipe already holds requests that have not been read: nothing is lost.
        if (const auto fd = signalPipe.load(); fd >= 0 && ::write (fd, &byte, 1) < 0)
            errno = savedErrno;

        errno = savedErrno;
    }
}

QuitSignals::QuitSignals (std::function<void()> onQuitRequest)
    : onQuitRequest_ (std::move (onQuitRequest))
{
    jassert (signalPipe.load() < 0);

    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    signalPipe = writeEnd_;

    juce::LinuxEventLoop::registerFdCallback (readEnd_, [this] (int) { readPipe(); });

    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (SIGTERM, &action, &previousTerm_);
    sigaction (SIGHUP, &action, &previousHangUp_);
}

QuitSignals::~QuitSignals()
{
    if (! isActive())
        return;

    sigaction (SIGTERM, &previousTerm_, nullptr);
    sigaction (SIGHUP, &previousHangUp_, nullptr);
    signalPipe = -1;

    juce::LinuxEventLoop::unregisterFdCallback (readEnd_);
    ::close (readEnd_);
    ::close (writeEnd_);
}

void QuitSignals::readPipe()
{
    char bytes[16];
    ssize_t count = 0;

    while ((count = ::read (readEnd_, bytes, sizeof (bytes))) > 0)
        for (ssize_t i = 0; i < count; ++i)
            if (onQuitRequest_ != nullptr)
                onQuitRequest_();
}
