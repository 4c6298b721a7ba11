#include "support/ui/DisplayServer.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest
{
    DisplayServer::DisplayServer (const char* screen)
    {
        int ends[2];

        if (! juce::File ("/usr/bin/Xvfb").existsAsFile() || ::pipe2 (ends, O_CLOEXEC) != 0)
            return;

        const auto parent = ::getpid();
        pid_ = ::fork();

        if (pid_ == 0)
        {
            // The server goes with the thread that started it, however that ends.
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);

            if (::getppid() != parent)
                ::_exit (1);

            const auto quiet = ::open ("/dev/null", O_WRONLY);
            ::dup2 (quiet, STDOUT_FILENO);
            ::dup2 (quiet, STDERR_FILENO);
            ::dup2 (ends[1], 3);
            // -noreset: it would otherwise reset as its last client leaves, and drop a client whose
            // connection it had taken by then.
            ::execl ("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen, nullptr);
            ::_exit (127);
        }

        ::close (ends[1]);

        // The server writes its display's number once it takes connections.
        char text[16] {};
        size_t length = 0;
        pollfd p { ends[0], POLLIN, 0 };

        while (pid_ > 0 && length < sizeof (text) - 1 && ::poll (&p, 1, 10'000) > 0)
        {
            const auto count = ::read (ends[0], text + length, sizeof (text) - 1 - length);

            if (count <= 0)
                break;

            length += static_cast<size_t> (count);

            if (std::memchr (text, '\n', length) != nullptr)
                break;
        }

        ::close (ends[0]);

        if (length > 0 && std::memchr (text, '\n', length) != nullptr)
            number_ = juce::String (text).getIntValue();
    }

    DisplayServer::~DisplayServer()
    {
        if (pid_ > 0)
        {
            ::kill (pid_, SIGTERM);
            ::waitpid (pid_, nullptr, 0);
        }
    }
}
