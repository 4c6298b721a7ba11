#include "support/ui/DisplayServer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    /** A raw connection to a display's socket, which sends nothing until told to. */
    struct RawClient
    {
        explicit RawClient (int number)
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf (address.sun_path, sizeof (address.sun_path), "/tmp/.X11-unix/X%d", number);

            if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            {
                ::close (fd);
                fd = -1;
            }
        }

        ~RawClient()
        {
            if (fd >= 0)
                ::close (fd);
        }

        bool readable() const
        {
            pollfd p { fd, POLLIN, 0 };
            return ::poll (&p, 1, 20'000) > 0;
        }

        /** Sends a client's setup (little-endian, protocol 11.0, no authorisation, which the test's
            server asks for none of) and reads the answer's first byte: 1 when served, 0 refused,
            -1 when the connection was dropped. */
        int setUp() const
        {
            const unsigned char setup[12] = { 'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
            unsigned char first = 0;

            if (::send (fd, setup, sizeof (setup), MSG_NOSIGNAL) != static_cast<ssize_t> (sizeof (setup)))
                return -1;

            return readable() && ::recv (fd, &first, 1, 0) == 1 ? first : -1;
        }

        /** Leaves, and waits until the server has closed the connection. */
        void leave() const
        {
            char rest[4096];
            ::shutdown (fd, SHUT_WR);

            while (readable() && ::recv (fd, rest, sizeof (rest), 0) > 0)
            {
            }
        }

        int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    };
}

// A server that resets as its last client leaves drops one whose connection it had taken by then.
TEST (DisplayServer, ServesAClientThatConnectedAsItsLastClientLeft)
{
    kvtest::DisplayServer server;
    ASSERT_GE (server.number(), 0);

    RawClient waiting (server.number());
    RawClient last (server.number());
    ASSERT_GE (waiting.fd, 0);
    ASSERT_GE (last.fd, 0);
    ASSERT_EQ (last.setUp(), 1);

    // Once the server has closed the last client's connection, it has decided whether to reset.
    last.leave();
    EXPECT_EQ (waiting.setUp(), 1) << "the client that connected as the last one left was dropped";
}
