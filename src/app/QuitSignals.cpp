#include "app/QuitSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "base/KvQuitRequests.h"

namespace
{
    enum Phase : int
    {
        eBeforeStart,   // nothing to save yet: a signal ends the program with status 0
        eListening,     // a QuitSignals object turns the signal into the quit request
        eQuitting       // the object is gone, the quit under way: the signal is let go of
    };

    // Read by the handler, which may run on any thread at any moment; the descriptors are set
    // once, before the handlers, and never closed.
    std::atomic<int> phase { eBeforeStart };
    constexpr int kQuitSignals[] { SIGTERM, SIGHUP, SIGINT };
    int readEnd = -1, writeEnd = -1;

    // Those the program was started with ignored (`nohup`, a background job's Ctrl+C): whoever
    // started it asked for that, so they stay ignored. Read once, before anything of the program
    // could change them.
    bool ignoredAtStart[std::size (kQuitSignals)] {};

    void onSignal (int)
    {
        const auto savedErrno = errno;

        switch (phase.load())
        {
            case eBeforeStart:
                ::_exit (0);

            case eListening:
            {
                // A full pipe already holds requests that have not been read: nothing is lost.
                const char byte = 1;
                [[maybe_unused]] const auto written = ::write (writeEnd, &byte, 1);
                break;
            }

            default:
                break;
        }

        errno = savedErrno;
    }
}

void QuitSignals::takeOver()
{
    static std::once_flag once;

    std::call_once (once, []
    {
        int ends[2];

        if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            readEnd = ends[0];
            writeEnd = ends[1];
        }

        for (size_t i = 0; i < std::size (kQuitSignals); ++i)
        {
            struct sigaction was {};
            ignoredAtStart[i] = sigaction (kQuitSignals[i], nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
        }
    });

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;

    // Ignored again, too, when something else took one of them meanwhile.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);

    for (size_t i = 0; i < std::size (kQuitSignals); ++i)
        sigaction (kQuitSignals[i], ignoredAtStart[i] ? &ignore : &action, nullptr);
}

void QuitSignals::takeBackAfter (const std::function<void()>& step)
{
    sigset_t held, before;
    sigemptyset (&held);

    for (const auto sig : kQuitSignals)
        sigaddset (&held, sig);

    pthread_sigmask (SIG_BLOCK, &held, &before);
    step();
    takeOver();
    pthread_sigmask (SIG_SETMASK, &before, nullptr);
}

QuitSignals::QuitSignals (std::function<void()> onQuitRequest)
    : onQuitRequest_ (std::move (onQuitRequest))
{
    takeOver();
    jassert (phase.load() != eListening);

    if (readEnd < 0)
        return;

    active_ = true;
    juce::LinuxEventLoop::registerFdCallback (readEnd, [this] (int) { readPipe(); });

    // Also while the message thread waits for a write on a disk that does not answer.
    KvQuitRequests::install ([this] { readPipe(); });
    phase = eListening;
}

QuitSignals::~QuitSignals()
{
    if (! active_)
        return;

    phase = eQuitting;
    juce::LinuxEventLoop::unregisterFdCallback (readEnd);
    KvQuitRequests::install (nullptr);

    // What the last signals wrote is no request of anybody's now.
    char bytes[16];
    while (::read (readEnd, bytes, sizeof (bytes)) > 0) {}
}

void QuitSignals::readPipe()
{
    char bytes[16];
    ssize_t count = 0;

    while ((count = ::read (readEnd, bytes, sizeof (bytes))) > 0)
        for (ssize_t i = 0; i < count; ++i)
            if (onQuitRequest_ != nullptr)
                onQuitRequest_();
}
