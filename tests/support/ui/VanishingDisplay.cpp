/*
 * Listens on a display socket of its own and relays the first connection to a real display server
 * behind it, on a background thread. The constructor binds the socket and starts the thread, which
 * accepts one client, unlinks the socket file and passes bytes both ways. It counts what the
 * server sends until the setup answer is complete, then closes both ends. The destructor wakes and
 * joins that thread before it closes the listener. Only the cut flag changes while both threads
 * run, and it is atomic.
 */
#include "support/ui/VanishingDisplay.h"

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvtest
{
    namespace
    {
        const juce::File kSocketFolder ("/tmp/.X11-unix");

        /** Waits up to `ms` for `fd` to have something to read (or to be closed). */
        bool readable (int fd, int ms)
        {
            pollfd p { fd, POLLIN, 0 };
            // A timeout gives 0 and an error gives -1, and both count as not readable.
            return ::poll (&p, 1, ms) > 0;
        }

        int connectTo (const juce::File& socketFile)
        {
            const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The address starts zeroed and its last byte is never written, so the path stays
            // terminated even if it is cut short.
            std::strncpy (address.sun_path, socketFile.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);

            if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
                return fd;

            if (fd >= 0)
                ::close (fd);

            return -1;
        }
    }

    VanishingDisplay::VanishingDisplay()
    {
        // The thread starts only after listen() has filled in the listener and the socket file,
        // which it reads without a lock. If either condition fails there is no thread and the name
        // stays empty.
        if (server_.number() >= 0 && listen())
            thread_ = std::thread ([this] { serveFirstConnection(); });
    }

    VanishingDisplay::~VanishingDisplay()
    {
        // Shutting the listener down wakes a thread that is still waiting for a client, so the
        // join need not sit out the full minute. The descriptor is closed only after the join, so
        // its number can't be reused while the thread still holds it.
        if (listener_ >= 0)
            ::shutdown (listener_, SHUT_RDWR);

        if (thread_.joinable())
            thread_.join();

        if (listener_ >= 0)
            ::close (listener_);

        // Unlinked: the framework's deleteFile left the socket in place.
        if (socketFile_ != juce::File())
            ::unlink (socketFile_.getFullPathName().toRawUTF8());
    }

    bool VanishingDisplay::listen()
    {
        for (int number = 600; number < 700; ++number)
        {
            const auto file = kSocketFolder.getChildFile ("X" + juce::String (number));

            // A number is skipped if either its socket or its lock file exists. Should another
            // process take it after this check, the bind fails and the loop goes on to the next
            // number.
            if (file.exists() || juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
                continue;

            const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, file.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);

            if (fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0 && ::listen (fd, 4) == 0)
            {
                listener_ = fd;
                socketFile_ = file;
                name_ = ":" + juce::String (number);
                return true;
            }

            if (fd >= 0)
                ::close (fd);
        }

        return false;
    }

    void VanishingDisplay::serveFirstConnection()
    {
        // No client within a minute, or a listener shut down by the destructor, gives -1, and then
        // no connection to the server is tried either.
        const auto client = readable (listener_, 60'000) ? ::accept4 (listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;

        // Gone for every later connection.
        ::unlink (socketFile_.getFullPathName().toRawUTF8());

        const auto server = client >= 0 ? connectTo (kSocketFolder.getChildFile ("X" + juce::String (server_.number()))) : -1;

        if (server < 0)
        {
            if (client >= 0)
                ::close (client);

            return;
        }

        // The setup's answer: 8 bytes, then as many 4-byte units as its bytes 6 and 7 say, in the
        // byte order the client's first byte named.
        bool littleEndian = true;
        // An answer length of 0 means that it is not known yet.
        size_t toClient = 0, answerLength = 0;
        unsigned char buffer[4096];

        for (;;)
        {
            pollfd both[2] { { client, POLLIN, 0 }, { server, POLLIN, 0 } };

            if (::poll (both, 2, 10'000) <= 0)
                break;

            // A hang-up is handled like data: the read then returns 0 or less and ends the relay.
            if ((both[0].revents & (POLLIN | POLLHUP)) != 0)
            {
                const auto count = ::read (client, buffer, sizeof (buffer));

                if (count <= 0)
                    break;

                if (toClient == 0 && answerLength == 0)
                    littleEndian = buffer[0] == 'l';

                // Without MSG_NOSIGNAL, writing to an end that has closed would raise SIGPIPE and
                // could end the whole test process.
                if (::send (server, buffer, static_cast<size_t> (count), MSG_NOSIGNAL) != count)
                    break;
            }

            if ((both[1].revents & (POLLIN | POLLHUP)) != 0)
            {
                const auto count = ::read (server, buffer, sizeof (buffer));

                if (count <= 0)
                    break;

                if (toClient == 0 && count >= 8)
                {
                    // With bytes 6 and 7 as 0x10 and 0x02, a little-endian client gives 16 + 2 *
                    // 256 = 528 units, so the answer is 8 + 4 * 528 = 2120 bytes long.
                    const auto units = littleEndian ? buffer[6] | (buffer[7] << 8) : (buffer[6] << 8) | buffer[7];
                    answerLength = 8 + 4 * static_cast<size_t> (units);
                }

                toClient += static_cast<size_t> (count);

                if (::send (client, buffer, static_cast<size_t> (count), MSG_NOSIGNAL) != count)
                    break;

                // The check follows the send, so the client has the whole answer before it loses
                // the connection. The total runs over several reads because an answer can be
                // longer than the buffer. Timeouts and early closes leave the loop elsewhere and
                // don't count as a cut.
                if (answerLength > 0 && toClient >= answerLength)
                {
                    cut_ = true;
                    break;
                }
            }
        }

        ::shutdown (client, SHUT_RDWR);
        ::close (client);
        ::close (server);
    }
}
