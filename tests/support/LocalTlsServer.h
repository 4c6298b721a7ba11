#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A small HTTPS server on the loopback address for as long as this object lives. Its
        certificate, for 127.0.0.1 and localhost, is signed by a certificate authority made for
        this server alone as it starts: nothing trusts that authority but a client handed
        authorityFile(), and its key never leaves the process. It answers each GET by its path:
        with a document, a redirect, or 404 for a path it was not given. One connection at a
        time, each closed after its answer. */
    class LocalTlsServer : private juce::Thread
    {
    public:
        LocalTlsServer();
        ~LocalTlsServer() override;

        /** Answers a GET of `path` with this status and body. */
        void serve (const juce::String& path, int status, const juce::String& body);

        /** Answers a GET of `path` with 302 and this address as its "Location". */
        void redirect (const juce::String& path, const juce::String& location);

        /** "https://127.0.0.1:<port><path>". */
        juce::String address (const juce::String& path) const;

        /** The authority's certificate, a PEM file, removed with the server. */
        juce::String authorityFile() const      { return authorityFile_.getFullPathName(); }

        /** The requests read after a completed handshake. */
        int requestCount() const noexcept       { return requests_.load(); }

    private:
        struct Credentials;
        struct Answer
        {
            int status = 404;
            juce::String location, body;
        };

        void run() override;
        void answer (int socket);
        Answer answerFor (const juce::String& path);

        std::unique_ptr<Credentials> credentials_;
        juce::File authorityFile_;
        juce::StreamingSocket listener_;
        std::mutex lock_;
        std::map<juce::String, Answer> answers_;
        std::atomic<int> requests_ { 0 };
    };
}
