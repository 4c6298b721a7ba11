#include "SoftwareCheckThread.h"

#include <atomic>
#include <mutex>

#include "base/KvXml.h"
#include "base/VersionCompare.h"

#ifndef KV_UPDATE_SERVER
 #define KV_UPDATE_SERVER "https://updates.example.invalid"
#endif

namespace
{
    constexpr auto kUpdatePath = "/software/kelvarin/update_utility.xml";
    constexpr juce::int64 kCheckDueAfterMs = 172'800'999;   // 48 hours, and the stored time's 999 ms
    constexpr int kMaxRedirects = 5;
    constexpr int kDeliveryPollMs = 50;
    constexpr int kCancellingTimeoutMs = 10000;
    constexpr size_t kMaxDocumentBytes = 1024 * 1024;

    struct UpdateSource
    {
        std::mutex lock;
        juce::String address;
        std::atomic<int> timeoutMs { 0 };
    };

    UpdateSource& updateSource()
    {
        static UpdateSource source;
        return source;
    }

    juce::String updateAddress()
    {
        auto& source = updateSource();
        const std::lock_guard<std::mutex> guard (source.lock);
        return source.address.isNotEmpty() ? source.address : juce::String (KV_UPDATE_SERVER) + kUpdatePath;
    }

    int updateTimeoutMs()
    {
        const auto timeout = updateSource().timeoutMs.load();
        return timeout > 0 ? timeout : SoftwareCheckThread::kDefaultTimeoutMs;
    }

    /** The document's text; empty when the server cannot be reached, answers with an error,
        sends more than a document of this kind can need, or the read is cancelled. */
    juce::String readDocumentText (SoftwareCheckThread::Cancellation* cancellation)
    {
        juce::WebInputStream stream (juce::URL (updateAddress()), false);
        stream.withConnectionTimeout (updateTimeoutMs()).withNumRedirectsToFollow (kMaxRedirects);

        if (cancellation != nullptr && ! cancellation->attach (stream))
            return {};

        struct Detach
        {
            SoftwareCheckThread::Cancellation* cancellation;
            ~Detach()   { if (cancellation != nullptr) cancellation->detach(); }
        } const detach { cancellation };

        if (! stream.connect (nullptr) || stream.isError())
            return {};

        const auto status = stream.getStatusCode();

        if (status < 200 || status > 299)
            return {};

        juce::MemoryOutputStream bytes;

        if (bytes.writeFromInputStream (stream, static_cast<juce::int64> (kMaxDocumentBytes) + 1)
                > static_cast<juce::int64> (kMaxDocumentBytes)
            || stream.isError())
            return {};

        return bytes.toUTF8();
    }
}

//==============================================================================
SoftwareCheckThread::SoftwareCheckThread (SoftwareCheckThreadDelegate* delegate)
    : juce::Thread ("SoftwareCheckThread"), delegate_ (delegate)
{
}

SoftwareCheckThread::~SoftwareCheckThread()
{
    *alive_ = false;
    signalThreadShouldExit();
    cancellation_.cancel();
    stopThread (updateTimeoutMs() + 5000);
}

void SoftwareCheckThread::run()
{
    bool documentRead = false;
    downloadUrl_ = fetchDownloadURLString (documentRead, &cancellation_);

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        if (delegate_ != nullptr)
            delegate_->softwareCheckThreadCompleted (juce::String (downloadUrl_));

        return;
    }

    if (threadShouldExit())
        return;

    // Handed over without blocking the message thread's owner: the object may be deleted before
    // the message thread gets to it, and its destructor waits for this thread.
    auto delivered = std::make_shared<juce::WaitableEvent>();

    juce::MessageManager::callAsync ([alive = alive_, delegate = delegate_, link = downloadUrl_, delivered]
    {
        if (*alive && delegate != nullptr)
            delegate->softwareCheckThreadCompleted (link);

        delivered->signal();
    });

    while (! delivered->wait (kDeliveryPollMs))
        if (threadShouldExit())
            return;
}

juce::String SoftwareCheckThread::fetchDownloadURLString (bool& documentRead, Cancellation* cancellation)
{
    documentRead = false;
    const auto text = readDocumentText (cancellation);

    if (text.isEmpty())
        return {};

    KvXml::Limits limits;
    limits.maxBytes = kMaxDocumentBytes;
    const auto parsed = KvXml::parse (text, limits);

    if (parsed.element == nullptr)
        return {};

    documentRead = true;
    return findDownloadLink (*parsed.element);
}

juce::String SoftwareCheckThread::findDownloadLink (const juce::XmlElement& document)
{
    juce::String result;
    const auto platform = platformElementName();
    const auto version = programVersion();

    for (auto* entry : document.getChildIterator())
    {
        if (! entry->getTagName().equalsIgnoreCase (platform))
            continue;

        auto* installer = entry->getFirstChildElement();

        if (installer == nullptr || installer->getTagName() != "installer")
            break;

        const auto link = installer->getStringAttribute ("link");

        // An address the browser should not be handed (plain http, a script) offers nothing.
        if (versionCompareStrings (installer->getStringAttribute ("version"), version) == 1)
            result = isOpenableLink (link) ? link : juce::String();
    }

    return result;
}

juce::String SoftwareCheckThread::programVersion()
{
    return KV_APPLICATION_VERSION;
}

juce::String SoftwareCheckThread::platformElementName()
{
   #if JUCE_LINUX || JUCE_BSD
    return "linux";
   #elif JUCE_MAC
    return "mac";
   #else
    return "windows";
   #endif
}

bool SoftwareCheckThread::isCheckDue (const juce::String& lastCheckHex, juce::int64 nowMs) noexcept
{
    if (lastCheckHex.isEmpty())
        return true;

    // A damaged stored time far from now must not overflow the difference.
    juce::int64 elapsed = 0;

    if (__builtin_sub_overflow (nowMs, lastCheckHex.getHexValue64(), &elapsed))
        return nowMs > 0;

    return elapsed > kCheckDueAfterMs;
}

bool SoftwareCheckThread::isOpenableLink (const juce::String& link)
{
    return link.startsWithIgnoreCase ("https://") && link.length() > 8;
}

bool SoftwareCheckThread::Cancellation::attach (juce::WebInputStream& stream)
{
    const std::lock_guard<std::mutex> guard (lock_);
    stream_ = cancelled_ ? nullptr : &stream;
    return ! cancelled_;
}

void SoftwareCheckThread::Cancellation::detach()
{
    const std::lock_guard<std::mutex> guard (lock_);
    stream_ = nullptr;
}

void SoftwareCheckThread::Cancellation::cancel()
{
    // Under the lock, so the stream cannot be destroyed meanwhile.
    const std::lock_guard<std::mutex> guard (lock_);
    cancelled_ = true;

    if (stream_ != nullptr)
        stream_->cancel();
}

void SoftwareCheckThread::setUpdateSourceForTesting (const juce::String& address, int timeoutMs)
{
    auto& source = updateSource();
    const std::lock_guard<std::mutex> guard (source.lock);
    source.address = address;
    source.timeoutMs = timeoutMs;
}

//==============================================================================
SoftwareCheckThreadWindow::SoftwareCheckThreadWindow()
    : juce::ThreadWithProgressWindow ("Software Update", true, true, kCancellingTimeoutMs, {}, nullptr)
{
    // A bar without a known fraction. Set here, on the message thread: the framework's progress
    // value is read by the bar's timer without a lock, so the worker must not write it.
    setProgress (-1.0);

    // The window's Cancel stops the thread through the exit signal, on the message thread,
    // which then waits for the thread: the read must give up at once, not at its time-out.
    addListener (this);
}

SoftwareCheckThreadWindow::~SoftwareCheckThreadWindow()
{
    // Here, not in the base's destructor: the signal reaches this object's cancellation.
    stopThread (kCancellingTimeoutMs);
    removeListener (this);
}

void SoftwareCheckThreadWindow::run()
{
    setStatusMessage ("Checking for new software...");
    downloadUrl_ = SoftwareCheckThread::fetchDownloadURLString (documentRead_, &cancellation_);
}

void SoftwareCheckThreadWindow::exitSignalSent()
{
    cancellation_.cancel();
}
