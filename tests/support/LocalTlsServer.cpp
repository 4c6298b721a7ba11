/*
 * Serves canned HTTPS answers, looked up by path, from a background thread that takes one
 * connection through handshake, request, reply and close before the next. The constructor does the
 * certificate work first: it makes an authority, signs a server certificate with it, loads that
 * into credentials_ and writes the authority's certificate to a file for clients to trust. Then it
 * listens and starts the thread. Tests fill answers_ through serve() and redirect() while the
 * thread reads it through answerFor(), both under lock_. The sessions use credentials_, which
 * therefore has to outlive the thread.
 */
#include "LocalTlsServer.h"

#include <ctime>
#include <stdexcept>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace kvtest
{
    namespace
    {
        // GnuTLS reports failure as a negative number, so zero and positive results pass. `what`
        // completes the sentence of the message: "make a key" gives "the local TLS server could
        // not make a key: ...".
        void tlsCheck (int result, const char* what)
        {
            if (result < 0)
                throw std::runtime_error (std::string ("the local TLS server could not ") + what + ": " + gnutls_strerror (result));
        }

        /** A key and its certificate, given back to GnuTLS however the test ends. */
        struct KeyAndCertificate
        {
            KeyAndCertificate()
            {
                tlsCheck (gnutls_x509_privkey_init (&key), "make a key");
                tlsCheck (gnutls_x509_crt_init (&certificate), "make a certificate");
                // A P-256 key: made in a moment, unlike an RSA key of a size clients accept.
                tlsCheck (gnutls_x509_privkey_generate (key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS (GNUTLS_ECC_CURVE_SECP256R1), 0),
                       "generate a key");
            }

            ~KeyAndCertificate()
            {
                // Both handles belong to this object, which is why it cannot be copied: a copy
                // would release them a second time.
                gnutls_x509_crt_deinit (certificate);
                gnutls_x509_privkey_deinit (key);
            }

            /** What both certificates hold: valid from an hour ago for a day (clocks differ a
                little), a random serial number, `name`, the key. */
            void describe (const char* name)
            {
                const auto now = std::time (nullptr);
                unsigned char serial[16];

                for (auto& byte : serial)
                    byte = static_cast<unsigned char> (juce::Random::getSystemRandom().nextInt (256));

                // The serial number is a signed integer in the certificate, so its top bit has to
                // be clear: a first byte of 0xC3 becomes 0x43.
                serial[0] &= 0x7f;   // a positive number
                const char* error = nullptr;
                tlsCheck (gnutls_x509_crt_set_version (certificate, 3), "set a version");
                tlsCheck (gnutls_x509_crt_set_serial (certificate, serial, sizeof (serial)), "set a serial number");
                tlsCheck (gnutls_x509_crt_set_activation_time (certificate, now - 3600), "set a start");
                tlsCheck (gnutls_x509_crt_set_expiration_time (certificate, now + 86400), "set an end");
                tlsCheck (gnutls_x509_crt_set_dn (certificate, name, &error), "set a name");
                // Puts the public half of the key into the certificate. The key id taken in the
                // constructor is computed from it, so describe() has to run before that.
                tlsCheck (gnutls_x509_crt_set_key (certificate, key), "set a key");
            }

            gnutls_x509_privkey_t key = nullptr;
            gnutls_x509_crt_t certificate = nullptr;

            JUCE_DECLARE_NON_COPYABLE (KeyAndCertificate)
        };
    }

    /** The server's certificate and key, as every session takes them. */
    struct LocalTlsServer::Credentials
    {
        Credentials()   { tlsCheck (gnutls_certificate_allocate_credentials (&credentials), "allocate credentials"); }
        ~Credentials()  { gnutls_certificate_free_credentials (credentials); }

        // Shared by the sessions, which refer to it without a copy of their own.
        gnutls_certificate_credentials_t credentials = nullptr;

        JUCE_DECLARE_NON_COPYABLE (Credentials)
    };

    LocalTlsServer::LocalTlsServer()
        : juce::Thread ("LocalTlsServer"), credentials_ (std::make_unique<Credentials>())
    {
        // Lives until the constructor returns, and its private key with it, so no further
        // certificate can be signed by this authority later.
        KeyAndCertificate authority;
        authority.describe ("CN=Throw-away test authority");
        // The 1 marks a certificate that may sign others, and -1 sets no limit on the length of
        // the chain below it. The server's certificate gets 0 instead.
        tlsCheck (gnutls_x509_crt_set_basic_constraints (authority.certificate, 1, -1), "mark the authority");
        tlsCheck (gnutls_x509_crt_set_key_usage (authority.certificate, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "set the authority's use");

        unsigned char keyId[64];
        // Holds the buffer's capacity going in and the id's length coming out: 64 becomes 32 for a
        // SHA-256 id.
        size_t keyIdSize = sizeof (keyId);
        tlsCheck (gnutls_x509_crt_get_key_id (authority.certificate, GNUTLS_KEYID_USE_SHA256, keyId, &keyIdSize), "identify the authority's key");
        tlsCheck (gnutls_x509_crt_set_subject_key_id (authority.certificate, keyId, keyIdSize), "set the authority's key id");
        // Issuer and subject are the same here, which makes the authority self-signed. Signing
        // comes last because the signature covers the fields set before it.
        tlsCheck (gnutls_x509_crt_sign2 (authority.certificate, authority.certificate, authority.key, GNUTLS_DIG_SHA256, 0), "sign the authority");

        KeyAndCertificate server;
        server.describe ("CN=127.0.0.1");
        const unsigned char loopback[] = { 127, 0, 0, 1 };
        tlsCheck (gnutls_x509_crt_set_subject_alt_name (server.certificate, GNUTLS_SAN_IPADDRESS, loopback, sizeof (loopback), GNUTLS_FSAN_APPEND),
               "name the address");
        // The length 9 leaves out the terminating zero, and appending keeps the address set just
        // before.
        tlsCheck (gnutls_x509_crt_set_subject_alt_name (server.certificate, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "name the host");
        tlsCheck (gnutls_x509_crt_set_basic_constraints (server.certificate, 0, -1), "mark the server");
        tlsCheck (gnutls_x509_crt_set_key_usage (server.certificate, GNUTLS_KEY_DIGITAL_SIGNATURE), "set the server's use");
        tlsCheck (gnutls_x509_crt_set_key_purpose_oid (server.certificate, GNUTLS_KP_TLS_WWW_SERVER, 0), "set the server's purpose");
        // The same id as the authority's own subject key id, by which a client can match this
        // certificate to its issuer.
        tlsCheck (gnutls_x509_crt_set_authority_key_id (server.certificate, keyId, keyIdSize), "name the authority's key");
        tlsCheck (gnutls_x509_crt_sign2 (server.certificate, authority.certificate, authority.key, GNUTLS_DIG_SHA256, 0), "sign the server");

        // Copied in: the keys themselves go with the objects above.
        tlsCheck (gnutls_certificate_set_x509_key (credentials_->credentials, &server.certificate, 1, server.key), "take its certificate");

        gnutls_datum_t pem {};
        tlsCheck (gnutls_x509_crt_export2 (authority.certificate, GNUTLS_X509_FMT_PEM, &pem), "write the authority");
        authorityFile_ = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kv-test-authority", ".pem", false);
        // The result is kept and checked after the buffer is freed, so that a failed write does
        // not leak it. GnuTLS allocated the buffer, so gnutls_free has to release it.
        const auto written = authorityFile_.replaceWithData (pem.data, pem.size);
        gnutls_free (pem.data);

        if (! written)
            throw std::runtime_error ("the local TLS server could not write its authority's file");

        if (! listener_.createListener (0, "127.0.0.1"))
            throw std::runtime_error ("the local TLS server could not listen");

        // Started last, since run() uses the listener and the credentials at once.
        startThread();
    }

    LocalTlsServer::~LocalTlsServer()
    {
        signalThreadShouldExit();
        listener_.close();
        // The thread has to end before the members go, as a session may still be using
        // credentials_. Its waits on a client are limited to 2 seconds each, within the 5 allowed
        // here.
        stopThread (5000);
        authorityFile_.deleteFile();
    }

    void LocalTlsServer::serve (const juce::String& path, int status, const juce::String& body)
    {
        const std::lock_guard<std::mutex> guard (lock_);
        // Replaces whatever the path had before, a redirect included. Paths are compared exactly
        // as the client sends them, so a query string is part of the key.
        answers_[path] = { status, {}, body };
    }

    void LocalTlsServer::redirect (const juce::String& path, const juce::String& location)
    {
        const std::lock_guard<std::mutex> guard (lock_);
        answers_[path] = { 302, location, {} };
    }

    juce::String LocalTlsServer::address (const juce::String& path) const
    {
        return "https://127.0.0.1:" + juce::String (listener_.getBoundPort()) + path;
    }

    LocalTlsServer::Answer LocalTlsServer::answerFor (const juce::String& path)
    {
        const std::lock_guard<std::mutex> guard (lock_);
        const auto found = answers_.find (path);
        // Returned as a copy, so that the reply can be sent without the lock while a test sets
        // another. An unknown path gets the default Answer: 404 with an empty body.
        return found != answers_.end() ? found->second : Answer {};
    }

    void LocalTlsServer::run()
    {
        while (! threadShouldExit())
        {
            // Polled so that closing the listener is not the only way out.
            if (listener_.waitUntilReady (true, 100) != 1)
                continue;

            // Owns the socket for the whole of answer(), which borrows the raw handle. The
            // connection closes when this goes out of scope.
            const std::unique_ptr<juce::StreamingSocket> client (listener_.waitForNextConnection());

            if (client != nullptr)
                answer (client->getRawSocketHandle());
        }
    }

    void LocalTlsServer::answer (int socket)
    {
        gnutls_session_t session = nullptr;

        // No SIGPIPE: a client that hangs up early only ends its own answer.
        if (gnutls_init (&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0)
            return;

        // Frees the session on each return below, before run() closes the socket under it.
        const std::unique_ptr<gnutls_session_int, decltype (&gnutls_deinit)> owned (session, gnutls_deinit);

        // Bounded, so that a client that stops talking cannot keep the server from ending.
        constexpr unsigned int kWaitMs = 2000;

        if (gnutls_set_default_priority (session) < 0
            || gnutls_credentials_set (session, GNUTLS_CRD_CERTIFICATE, credentials_->credentials) < 0)
            return;

        gnutls_transport_set_int (session, socket);
        gnutls_handshake_set_timeout (session, kWaitMs);
        gnutls_record_set_timeout (session, kWaitMs);

        int result = 0;

        // Results that are not fatal, such as an interrupted call, are tried again. A client that
        // rejects the certificate ends the handshake with a fatal error, so its attempt is not
        // counted in requests_.
        do
            result = gnutls_handshake (session);
        while (result < 0 && gnutls_error_is_fatal (result) == 0);

        if (result < 0)
            return;

        // The request's header, up to the blank line that ends it.
        juce::MemoryBlock request;
        char buffer[1024];

        while (! request.toString().contains ("\r\n\r\n") && ! threadShouldExit())
        {
            const auto got = gnutls_record_recv (session, buffer, sizeof (buffer));

            // These two are negative as well, so they have to be told apart before the test below,
            // where 0 is the client's end and the rest are failures.
            if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED)
                continue;

            if (got <= 0)
                return;

            request.append (buffer, static_cast<size_t> (got));
        }

        // Counted before the reply is sent: a client that has its answer is already in the count.
        ++requests_;
        const auto line = request.toString().upToFirstOccurrenceOf ("\r\n", false, false);
        // The text between the first two spaces: "GET /a.xml HTTP/1.1" gives "/a.xml". The method
        // is not looked at.
        const auto path = line.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
        const auto reply = answerFor (path);

        const auto body = reply.body.toUTF8();
        // Without the terminating zero, so an empty body announces a length of 0.
        const auto size = body.sizeInBytes() - 1;
        const auto reason = reply.status == 200 ? " OK" : reply.status == 302 ? " Found" : " Error";
        auto header = "HTTP/1.1 " + juce::String (reply.status) + reason + "\r\n";

        if (reply.location.isNotEmpty())
            header << "Location: " << reply.location << "\r\n";

        header << "Content-Type: text/xml\r\nContent-Length: " << juce::String (size) << "\r\nConnection: close\r\n\r\n";

        // With an empty body, as a redirect has, the header is the whole reply.
        if (gnutls_record_send (session, header.toRawUTF8(), header.getNumBytesAsUTF8()) < 0
            || (size > 0 && gnutls_record_send (session, body.getAddress(), size) < 0))
            return;

        // Tells the client that the reply ended here and was not cut off. GNUTLS_SHUT_WR does not
        // wait for the client's own closing message, so a slow client does not hold up the next
        // connection.
        gnutls_bye (session, GNUTLS_SHUT_WR);
    }
}
