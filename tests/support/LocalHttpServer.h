#pragma once

#include <atomic>
#include <mutex>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A small HTTP server on the loopback address for as long as this object lives: it answers
        every GET with the one response set last, or holds the connection open without a word.
        Enough for a client that reads one document. */
    class LocalHttpServer : private juce::Thread
    {
    public:
        LocalHttpServer();
        ~LocalHttpServer() override;

        /** Answers with this status and body (status 200 for a document, 404 for none...). */
        void serve (int status, const juce::String& body);

        /** Accepts connections and reads the requests but never answers them. */
        void stayQuiet();

        /** Answers with a status line and header announcing a large document, then sends its
            body one byte every `intervalMs`, for as long as the client listens: fast enough to
            keep a reader waiting, too slow to ever finish. */
        void trickle (int intervalMs);

        /** "http://127.0.0.1:<port><path>". */
        juce::String address (const juce::String& path = "/software/kelvarin/update_utility.xml") const;

        int requestCount() const noexcept   { return requests_.load(); }

        /** How many of the connections it holds without an answer the client has not closed. */
        int openConnections();

    private:
        void run() override;
        void answer (juce::StreamingSocket& client);
        void trickleTo (juce::StreamingSocket& client, int intervalMs);

        juce::StreamingSocket listener_;
        std::mutex lock_;
        int status_ = 404;
        juce::String body_;
        bool quiet_ = false;
        int trickleMs_ = 0;
        std::atomic<int> requests_ { 0 };
        std::mutex heldLock_;
        juce::OwnedArray<juce::StreamingSocket> held_;
    };
}
