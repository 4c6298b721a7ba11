/*
 * Checks the update check at two levels against local servers: fetchDownloadURLString called
 * directly, for what it makes of a document, a redirect or a stalled server, and a
 * SoftwareCheckThread that reports to a delegate. The update source is static state, so a test
 * that sets it puts it back with an empty address and a zero time-out, by hand or through
 * UpdateServer. An empty link can mean "nothing to offer" or "nothing read"; the flag passed to
 * the fetch tells the two apart. The last test covers when a check is due.
 */
#include <functional>

#include <gtest/gtest.h>

#include "app/SoftwareCheckThread.h"
#include "support/LocalHttpServer.h"
#include "support/LocalTlsServer.h"
#include "support/MessageLoop.h"
#include "support/Watchdog.h"

namespace
{
    /** Points the update check at a local server for the test's life. */
    struct UpdateServer
    {
        explicit UpdateServer (int timeoutMs = 2000)
        {
            SoftwareCheckThread::setUpdateSourceForTesting (server.address(), timeoutMs);
        }

        // The body of a destructor runs before members are destroyed, so the source is put back
        // while the server still exists.
        ~UpdateServer()     { SoftwareCheckThread::setUpdateSourceForTesting ({}, 0); }

        kvtest::LocalHttpServer server;
    };

    // One platform's entry. The arguments are pasted in unescaped, so they must hold no quotes,
    // ampersands or angle brackets.
    juce::String installer (const juce::String& tag, const juce::String& version, const juce::String& link)
    {
        return "<" + tag + "><installer version=\"" + version + "\" link=\"" + link + "\"/></" + tag + ">";
    }

    juce::String document (const juce::String& entries)
    {
        return "<?xml version=\"1.0\"?><updates>" + entries + "</updates>";
    }

    // Records an empty link as an entry too, so a test can wait for one entry whether the check
    // found something or failed.
    struct RecordingDelegate : SoftwareCheckThreadDelegate
    {
        void softwareCheckThreadCompleted (const juce::String& link) override
        {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            links.add (link);
        }

        juce::StringArray links;
    };

    const juce::String kNew = "https://downloads.example.test/new.tar.gz";
    const juce::String kOther = "https://downloads.example.test/other.tar.gz";
}

TEST (SoftwareCheck, OffersTheLinkOfTheLastNewerInstallerOfThisPlatform)
{
    struct Case
    {
        const char* what;
        juce::String entries;
        juce::String expected;
    };

    const Case cases[] = {
        { "newer",                       installer ("linux", "1.1.30", kNew), kNew },
        { "platform name in capitals",   installer ("LINUX", "1.1.30", kNew), kNew },
        { "platform name mixed case",    installer ("Linux", "1.2", kNew), kNew },
        { "letters in a field count",    installer ("linux", "1.1.29b", kNew), kNew },
        { "a 12-digit field saturates",  installer ("linux", "1.1.999999999999", kNew), kNew },
        { "the second newer wins",       installer ("linux", "1.1.30", kOther) + installer ("linux", "1.1.31", kNew), kNew },
        { "other elements skipped",      "<news/>" + installer ("mac", "9.0", kOther) + installer ("linux", "1.10", kNew), kNew },
        { "another platform's only",     installer ("mac", "1.1.30", kNew) + installer ("MAC", "2.0", kNew), "" },
        { "equal",                       installer ("linux", "1.1.29", kNew), "" },
        { "equal with a further zero",   installer ("linux", "1.1.29.0", kNew), "" },
        { "older",                       installer ("linux", "1.0.99", kNew), "" },
        { "100 is newer than 29",        installer ("linux", "1.1.100", kNew), kNew },
        { "wrong case ends the scan",    installer ("linux", "1.1.30", kOther) + "<linux><Installer version=\"2.0\" link=\"" + kNew + "\"/></linux>"
                                              + installer ("linux", "3.0", kNew), kOther },
        { "empty entry ends the scan",   "<linux/>" + installer ("linux", "1.1.30", kNew), "" },
        { "only the first child read",   "<linux><installer version=\"1.0\" link=\"" + kOther + "\"/><installer version=\"2.0\" link=\"" + kNew + "\"/></linux>", "" },
        { "no link attribute",           "<linux><installer version=\"1.1.30\"/></linux>", "" },
        { "plain http link",             installer ("linux", "1.1.30", "http://downloads.example.test/new.tar.gz"), "" },
        { "script link",                 installer ("linux", "1.1.30", "javascript:alert(1)"), "" },
        { "a bad link replaces a good",  installer ("linux", "1.1.30", kNew) + installer ("linux", "1.1.31", "file:///etc/passwd"), "" },
    };

    UpdateServer update;

    for (const auto& c : cases)
    {
        update.server.serve (200, document (c.entries));
        // Starts as the opposite of what is expected, so a fetch that leaves the flag alone fails
        // the test.
        bool read = false;
        EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), c.expected) << c.what;
        // True even where no link is expected: a document that offers nothing newer was still
        // read.
        EXPECT_TRUE (read) << c.what;
    }
}

TEST (SoftwareCheck, ReadsNoDocumentFromAnErrorOrDamagedText)
{
    struct Case
    {
        const char* what;
        int status;
        juce::String body;
    };

    // The error answers and the cut-short text all offer version 2.0, so ignoring the status or
    // the missing end tags would show up as a link. The entity case would expand to 4 x 8 = 32
    // characters, so it is refused for using entities, not for its size.
    const Case cases[] = {
        { "not found",          404, document (installer ("linux", "2.0", kNew)) },
        { "server error",       500, document (installer ("linux", "2.0", kNew)) },
        { "empty",              200, "" },
        { "not XML",            200, "this is no document" },
        { "cut short",          200, "<updates><linux><installer version=\"2.0\" link=\"" + kNew + "\"/>" },
        { "entity expansion",   200, "<!DOCTYPE u [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><updates v=\"&b;\"/>" },
    };

    UpdateServer update;

    for (const auto& c : cases)
    {
        update.server.serve (c.status, c.body);
        bool read = true;
        EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), "") << c.what;
        EXPECT_FALSE (read) << c.what;
    }

    // Replaces the address of the local server with a port where a connection is refused; the
    // UpdateServer's destructor still resets it.
    SoftwareCheckThread::setUpdateSourceForTesting ("http://127.0.0.1:1/nothing-listens-here", 2000);
    bool read = true;
    EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), "");
    EXPECT_FALSE (read);
}

TEST (SoftwareCheck, AnHttpsSourceIsFollowedOnlyToAnotherHttpsAddress)
{
    // Wherever the redirect leads, a newer version waits there.
    const auto newer = document (installer ("linux", "1.1.30", kNew));
    const juce::String path = "/software/kelvarin/update_utility.xml";

    kvtest::LocalTlsServer secure;
    secure.serve ("/moved.xml", 200, newer);
    kvtest::LocalHttpServer plain;
    plain.serve (200, newer);
    juce::TemporaryFile local (".xml");
    ASSERT_TRUE (local.getFile().replaceWithText (newer));

    struct Case
    {
        const char* what;
        juce::String location;
        juce::String expected;
    };

    const Case cases[] = {
        { "to https",       secure.address ("/moved.xml"),                        kNew },
        { "to plain http",  plain.address ("/moved.xml"),                         "" },
        { "to a file",      juce::URL (local.getFile()).toString (false),         "" },
    };

    for (const auto& c : cases)
    {
        secure.redirect (path, c.location);
        // The authority file lets the check accept the local server's certificate, so a failure in
        // this loop comes from the redirect's target.
        SoftwareCheckThread::setUpdateSourceForTesting (secure.address (path), 5000, secure.authorityFile());
        bool read = false;
        EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), c.expected) << c.what;
        // A refused redirect counts as no document read, not as a document without an offer.
        EXPECT_EQ (read, c.expected.isNotEmpty()) << c.what;
    }

    // The same document from a server whose authority the check was not told to trust.
    SoftwareCheckThread::setUpdateSourceForTesting (secure.address ("/moved.xml"), 5000);
    bool read = true;
    EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), "");
    EXPECT_FALSE (read);

    SoftwareCheckThread::setUpdateSourceForTesting ({}, 0);
    // Three redirects plus the one document fetched over https make 4; the attempt without the
    // authority file ends in the handshake and adds no request.
    EXPECT_EQ (secure.requestCount(), 4);   // the redirects, and the document at https
    EXPECT_EQ (plain.requestCount(), 0);    // not even a connection in clear text
}

TEST (SoftwareCheck, AStartedCheckHandsItsResultToTheMessageThread)
{
    UpdateServer update;
    update.server.serve (200, document (installer ("linux", "1.1.30", kNew)));

    // Declared before the check that holds its address, so it outlives it.
    RecordingDelegate delegate;
    SoftwareCheckThread check (&delegate);
    check.startThread();

    ASSERT_TRUE (kvtest::runUntil ([&] { return delegate.links.size() == 1; }, 10000));
    EXPECT_EQ (delegate.links[0], kNew);
    // The result can arrive while the thread is still on its way out, so its end is waited for
    // separately.
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! check.isThreadRunning(); }, 2000));
}

TEST (SoftwareCheck, AServerThatNeverAnswersLeavesTheMessageThreadFreeAndEndsWithNoLink)
{
    UpdateServer update (1000);
    update.server.stayQuiet();

    RecordingDelegate delegate;
    SoftwareCheckThread check (&delegate);

    // At 20 ms a tick, the 1000 ms read leaves time for about 50; asking for more than 10 allows
    // for a slow machine, yet a message thread blocked by the read would fall short.
    int ticks = 0;
    struct Ticker : juce::Timer
    {
        explicit Ticker (int& count) : count_ (count)   { startTimer (20); }
        void timerCallback() override                   { ++count_; }
        int& count_;
    } ticker (ticks);

    check.startThread();

    ASSERT_TRUE (kvtest::runUntil ([&] { return delegate.links.size() == 1; }, 15000));
    // A read that fails is still reported, as an empty link.
    EXPECT_EQ (delegate.links[0], "");
    EXPECT_GT (ticks, 10);   // the message loop ran on while the read waited
    EXPECT_GE (update.server.requestCount(), 1);
}

TEST (SoftwareCheck, DeletingAWaitingCheckBreaksOffTheReadWithoutCallingTheDelegate)
{
    UpdateServer update (120'000);
    update.server.stayQuiet();

    RecordingDelegate delegate;
    auto check = std::make_unique<SoftwareCheckThread> (&delegate);
    check->startThread();

    // Waits until the server has the request, so that the deletion below meets a read in progress
    // and not a thread still starting.
    ASSERT_TRUE (kvtest::runUntil ([&] { return update.server.requestCount() >= 1; }, 5000));
    {
        // Long before the read's own time-out: deleting the page must not wait for it.
        kvtest::Watchdog watchdog (std::chrono::seconds (20), "deleting a check whose server is silent");
        check.reset();
    }

    // Gives a callback queued before the deletion the chance to arrive, where the delegate would
    // record it.
    kvtest::runFor (200);
    EXPECT_TRUE (delegate.links.isEmpty());
}

TEST (SoftwareCheck, TheReadEndsByItsDeadlineWhateverTheServerDoes)
{
    struct Case
    {
        const char* what;
        std::function<void (kvtest::LocalHttpServer&)> behave;
        // Sends an https address to the plain server, which leaves the client's TLS handshake
        // unanswered.
        bool secure;
    };

    const Case cases[] = {
        // 200 bytes a second, above the least speed the transfer itself would give up below.
        { "a byte every 5 ms",          [] (kvtest::LocalHttpServer& s) { s.trickle (5); },   false },
        { "no answer to the request",   [] (kvtest::LocalHttpServer& s) { s.stayQuiet(); },   false },
        { "no answer to TLS",           [] (kvtest::LocalHttpServer& s) { s.stayQuiet(); },   true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvtest::LocalHttpServer server;
        c.behave (server);
        const auto address = server.address();
        // The 300 ms bound the whole read, not the gap between bytes: at one byte every 5 ms about
        // 60 arrive, and the steady flow must not extend the deadline.
        SoftwareCheckThread::setUpdateSourceForTesting (c.secure ? address.replace ("http://", "https://") : address, 300);

        kvtest::Watchdog watchdog (std::chrono::seconds (10), std::string ("a read whose server gives ") + c.what);
        bool read = true;
        EXPECT_EQ (SoftwareCheckThread::fetchDownloadURLString (read), "");
        EXPECT_FALSE (read);
        // Shows that the server was reached, so the read failed by waiting and not by a refused
        // connection.
        EXPECT_GE (server.requestCount(), 1);
    }

    SoftwareCheckThread::setUpdateSourceForTesting ({}, 0);
}

TEST (SoftwareCheck, IsDueWhenNeverCheckedOrMoreThan48HoursAnd999MsAgo)
{
    constexpr juce::int64 now = 1'700'000'000'000;
    // The time of the last check is stored as hexadecimal milliseconds.
    const auto stored = [] (juce::int64 ms) { return juce::String::toHexString (ms); };

    struct Case
    {
        const char* what;
        juce::String last;
        bool due;
    };

    // 48 hours are 172,800,000 ms, and the extra 999 still count as not due, so 172,801,000 is the
    // first age that is. The two extreme values are the ends of the signed 64-bit range: adding
    // the interval to the largest, or subtracting the smallest from now, would overflow, and the
    // answer must be right regardless.
    const Case cases[] = {
        { "never",                 "",                                    true },
        { "exactly 172,800,999",   stored (now - 172'800'999),            false },
        { "172,801,000",           stored (now - 172'801'000),            true },
        { "a minute ago",          stored (now - 60'000),                 false },
        { "in the future",         stored (now + 1'000'000),              false },
        { "not a number",          "zz",                                  true },
        { "far future, no wrap",   "7fffffffffffffff",                    false },
        { "far past, no wrap",     "8000000000000000",                    true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SoftwareCheckThread::isCheckDue (c.last, now), c.due) << c.what;
}
