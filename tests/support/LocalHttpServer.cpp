/*
 * Answers HTTP requests on a thread of its own, one connection at a time, in whichever way was
 * chosen last: a fixed response, silence, or a slow trickle of bytes. The setters store that
 * choice under lock_, and answer() copies it out once a request's header has been read, so a
 * change reaches the next request and not a reply already under way. A connection still open after
 * answer() moves into held_, which has its own mutex because openConnections() probes it from the
 * caller's thread.
 */
#include "LocalHttpServer.h"

#include <cerrno>

#include <sys/socket.h>

namespace kvtest
{
    LocalHttpServer::LocalHttpServer() : juce::Thread ("LocalHttpServer")
    {
        // Port 0 lets the system pick a free port, which address() reads back, so servers running
        // side by side do not clash.
        if (! listener_.createListener (0, "127.0.0.1"))
            throw std::runtime_error ("the local HTTP server could not listen");

        startThread();
    }

    LocalHttpServer::~LocalHttpServer()
    {
        // The flag comes first so that run() leaves its loop once the wait ends. The 5 seconds
        // outlast the 2 seconds answer() may wait for a silent client.
        signalThreadShouldExit();
        listener_.close();
        stopThread (5000);
    }

    void LocalHttpServer::serve (int status, const juce::String& body)
    {
        const std::lock_guard<std::mutex> guard (lock_);
        status_ = status;
        body_ = body;
        quiet_ = false;
        trickleMs_ = 0;
    }

    void LocalHttpServer::stayQuiet()
    {
        const std::lock_guard<std::mutex> guard (lock_);
        quiet_ = true;
        trickleMs_ = 0;
    }

    void LocalHttpServer::trickle (int intervalMs)
    {
        const std::lock_guard<std::mutex> guard (lock_);
        quiet_ = false;
        // A trickleMs_ of 0 means no trickling, so an interval of 0 or less becomes 1 ms.
        trickleMs_ = juce::jmax (1, intervalMs);
    }

    juce::String LocalHttpServer::address (const juce::String& path) const
    {
        return "http://127.0.0.1:" + juce::String (listener_.getBoundPort()) + path;
    }

    void LocalHttpServer::run()
    {
        while (! threadShouldExit())
        {
            // Polled so that closing the listener is not the only way out.
            if (listener_.waitUntilReady (true, 100) != 1)
                continue;

            std::unique_ptr<juce::StreamingSocket> client (listener_.waitForNextConnection());

            if (client == nullptr)
                continue;

            // Counted before the request is read: a client that connects and sends nothing counts
            // too.
            ++requests_;
            answer (*client);

            // A quiet server keeps the connection open, as a stuck server would.
            if (client->isConnected())
            {
                const std::lock_guard<std::mutex> guard (heldLock_);
                held_.add (client.release());
            }
        }

        const std::lock_guard<std::mutex> guard (heldLock_);
        held_.clear();
    }

    int LocalHttpServer::openConnections()
    {
        const std::lock_guard<std::mutex> guard (heldLock_);
        int open = 0;

        // What the client sent is dropped (nobody answers it); then a closed connection reads as
        // its end, an open one as nothing yet.
        for (auto* client : held_)
        {
            char bytes[256];
            ssize_t got = 0;

            while ((got = ::recv (client->getRawSocketHandle(), bytes, sizeof (bytes), MSG_DONTWAIT)) > 0) {}

            // A read of 0 is the client's orderly end; an error other than "nothing yet", such as
            // a reset, also counts as closed.
            open += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
        }

        return open;
    }

    void LocalHttpServer::answer (juce::StreamingSocket& client)
    {
        juce::MemoryBlock request;
        char buffer[1024];

        // The request's header, up to the blank line that ends it.
        while (! request.toString().contains ("\r\n\r\n") && ! threadShouldExit())
        {
            if (client.waitUntilReady (true, 2000) != 1)
                return;

            const auto got = client.read (buffer, sizeof (buffer), false);

            if (got <= 0)
                return;

            // Gathered in one block because the blank line may be split between two reads.
            request.append (buffer, static_cast<size_t> (got));
        }

        // Copied under the lock and used without it, so that a slow client does not block a test
        // calling serve().
        int status = 0, trickleMs = 0;
        juce::String body;
        {
            const std::lock_guard<std::mutex> guard (lock_);

            if (quiet_)
                return;

            status = status_;
            body = body_;
            trickleMs = trickleMs_;
        }

        if (trickleMs > 0)
        {
            trickleTo (client, trickleMs);
            return;
        }

        const auto bytes = body.toUTF8();
        // sizeInBytes() includes the terminating zero: "abc" gives 4, so 3 is announced and sent.
        const auto size = static_cast<int> (bytes.sizeInBytes() - 1);
        const auto header = "HTTP/1.1 " + juce::String (status) + (status == 200 ? " OK" : " Error")
                          + "\r\nContent-Type: text/xml\r\nContent-Length: " + juce::String (size)
                          + "\r\nConnection: close\r\n\r\n";

        client.write (header.toRawUTF8(), static_cast<int> (header.getNumBytesAsUTF8()));
        client.write (bytes.getAddress(), size);
        client.close();
    }

    void LocalHttpServer::trickleTo (juce::StreamingSocket& client, int intervalMs)
    {
        // Sent without SIGPIPE: the client hanging up is how this ends.
        const auto send = [&client] (const char* bytes, size_t size)
        {
            return ::send (client.getRawSocketHandle(), bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t> (size);
        };

        // At 20 ms a byte, the million bytes announced would take 20,000 seconds, over five hours.
        const juce::String header = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000000\r\n\r\n";

        if (! send (header.toRawUTF8(), header.getNumBytesAsUTF8()))
            return;

        // stopThread() wakes this wait, so a long interval does not delay the destructor. Until
        // the trickle ends, the thread accepts no other connection.
        while (! threadShouldExit() && send (" ", 1))
            wait (intervalMs);

        client.close();
    }
}
