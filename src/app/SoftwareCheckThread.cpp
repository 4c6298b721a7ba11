#include "SoftwareCheckThread.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "base/KvXml.h"
#include "base/VersionCompare.h"

#ifndef KV_UPDATE_SERVER
 #define KV_UPDATE_SERVER "https://updates.example.invalid"
#endif

// The document decides which address the user is sent to download from: it is read over TLS only.
static_assert (std::string_view (KV_UPDATE_SERVER).starts_with ("https://"), "KV_UPDATE_SERVER must be an https:// address");

namespace
{
    constexpr auto kUpdatePath = "/software/kelvarin/update_utility.xml";
    constexpr juce::int64 kCheckDueAfterMs = 172'800'999;   // 48 hours, and the stored time's 999 ms
    constexpr long kMaxRedirects = 5;
    constexpr size_t kMaxDocumentBytes = 1024 * 1024;
    constexpr int kLongestPollMs = 1000;

    // Woken at once, the thread ends in a few milliseconds; this only bounds a wait that should
    // never come near it.
    constexpr int kStopWaitMs = 2000;

    struct UpdateSource
    {
        std::mutex lock;
        juce::String address;
        juce::String authorityFile;
        std::atomic<int> deadlineMs { 0 };
    };

    UpdateSource& updateSource()
    {
        static UpdateSource source;
        return source;
    }

    /** Where the document is read, and the authorities to trust there in place of the system's
        (empty: the system's). */
    std::pair<juce::String, juce::String> updateAddressAndAuthority()
    {
        auto& source = updateSource();
        const std::lock_guard<std::mutex> guard (source.lock);

        if (source.address.isEmpty())
            return { juce::String (KV_UPDATE_SERVER) + kUpdatePath, {} };

        return { source.address, source.authorityFile };
    }

    int updateDeadlineMs()
    {
        const auto deadline = updateSource().deadlineMs.load();
        return deadline > 0 ? deadline : SoftwareCheckThread::kDeadlineMs;
    }

    void initialiseCurlOnce()
    {
        static std::once_flag once;
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    /** The body as it arrives; more than a document of this kind can need ends the transfer. */
    size_t appendBody (char* data, size_t size, size_t count, void* body)
    {
        auto& bytes = *static_cast<juce::MemoryBlock*> (body);
        const auto length = size * count;

        if (bytes.getSize() + length > kMaxDocumentBytes)
            return 0;

        bytes.append (data, length);
        return length;
    }

    /** The document's text; empty when the server cannot be reached, answers with an error,
        sends more than a document of this kind can need, takes longer than the deadline, or the
        read is cancelled.

        Read with libcurl's multi interface rather than the framework's stream, whose wait in the
        connection phase nothing can wake and which has no overall deadline: here the one wait,
        curl_multi_poll, is woken by a cancel, and both curl and the loop keep the deadline. */
    juce::String readDocumentText (SoftwareCheckThread::Cancellation* cancellation)
    {
        initialiseCurlOnce();

        const auto deadlineMs = updateDeadlineMs();
        const auto endMs = juce::Time::getMillisecondCounterHiRes() + deadlineMs;
        const auto [address, authorityFile] = updateAddressAndAuthority();
        const auto userAgent = juce::String (KV_APPLICATION_NAME).removeCharacters (" ") + "/" + KV_APPLICATION_VERSION;
        juce::MemoryBlock body;

        std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> easy (curl_easy_init(), curl_easy_cleanup);
        std::unique_ptr<CURLM, decltype (&curl_multi_cleanup)> multi (curl_multi_init(), curl_multi_cleanup);

        if (easy == nullptr || multi == nullptr)
            return {};

        auto* e = easy.get();
        curl_easy_setopt (e, CURLOPT_URL, address.toRawUTF8());
        // A redirect never leaves TLS: a document read in clear text could be anybody's, and so
        // could the download it offers. Only a source that is plain http itself (a test's) may
        // go on over http.
        const auto* protocols = address.startsWithIgnoreCase ("http://") ? "http,https" : "https";
        curl_easy_setopt (e, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt (e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl_easy_setopt (e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt (e, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt (e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (e, CURLOPT_USERAGENT, userAgent.toRawUTF8());
        curl_easy_setopt (e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (deadlineMs));
        curl_easy_setopt (e, CURLOPT_TIMEOUT_MS, static_cast<long> (deadlineMs));
        curl_easy_setopt (e, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt (e, CURLOPT_WRITEDATA, &body);
        // A name still being looked up when the read ends is left to its own thread, not waited for.
        curl_easy_setopt (e, CURLOPT_QUICK_EXIT, 1L);

        if (authorityFile.isNotEmpty())
            curl_easy_setopt (e, CURLOPT_CAINFO, authorityFile.toRawUTF8());

        if (curl_multi_add_handle (multi.get(), e) != CURLM_OK)
            return {};

        struct Transfer
        {
            CURLM* multi;
            CURL* easy;
            SoftwareCheckThread::Cancellation* cancellation;
            bool attached;

            // Detached first: a cancel on another thread must not wake a transfer being taken apart.
            ~Transfer()
            {
                if (attached)
                    cancellation->detach();

                curl_multi_remove_handle (multi, easy);
            }
        } const transfer { multi.get(), e, cancellation, cancellation != nullptr && cancellation->attach (multi.get()) };

        if (cancellation != nullptr && ! transfer.attached)
            return {};

        const auto cancelled = [cancellation] { return cancellation != nullptr && cancellation->isCancelled(); };
        int running = 0;
        curl_multi_perform (multi.get(), &running);

        while (running > 0 && ! cancelled())
        {
            const auto leftMs = endMs - juce::Time::getMillisecondCounterHiRes();

            if (leftMs <= 0)
                return {};

            curl_multi_poll (multi.get(), nullptr, 0, juce::jlimit (1, kLongestPollMs, static_cast<int> (leftMs)), nullptr);

            if (curl_multi_perform (multi.get(), &running) != CURLM_OK)
                return {};
        }

        if (running > 0)
            return {};

        int left = 0;
        auto* done = curl_multi_info_read (multi.get(), &left);

        if (done == nullptr || done->msg != CURLMSG_DONE || done->data.result != CURLE_OK)
            return {};

        long status = 0;
        curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &status);

        if (status < 200 || status > 299)
            return {};

        return juce::String::fromUTF8 (static_cast<const char*> (body.getData()), static_cast<int> (body.getSize()));
    }
}

//==============================================================================
SoftwareCheckThread::SoftwareCheckThread (SoftwareCheckThreadDelegate* delegate)
    : juce::Thread ("SoftwareCheckThread"), delegate_ (delegate)
{
}

SoftwareCheckThread::~SoftwareCheckThread()
{
    cancel();
    stopThread (kStopWaitMs);
}

void SoftwareCheckThread::cancel()
{
    // The flag is the message thread's, and only it cancels or deletes a running check.
    if (juce::MessageManager::existsAndIsCurrentThread())
        *wanted_ = false;

    signalThreadShouldExit();
    cancellation_.cancel();
}

void SoftwareCheckThread::run()
{
    bool documentRead = false;
    downloadUrl_ = fetchDownloadURLString (documentRead, &cancellation_);
    documentRead_ = documentRead;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        if (delegate_ != nullptr)
            delegate_->softwareCheckThreadCompleted (juce::String (downloadUrl_));

        return;
    }

    if (threadShouldExit())
        return;

    // Handed over and left: nothing waits for the other, so neither a busy message thread holds
    // this thread nor this thread the object's deletion.
    juce::MessageManager::callAsync ([wanted = wanted_, delegate = delegate_, link = downloadUrl_]
    {
        if (*wanted && delegate != nullptr)
            delegate->softwareCheckThreadCompleted (link);
    });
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

bool SoftwareCheckThread::Cancellation::attach (void* transfer)
{
    const std::lock_guard<std::mutex> guard (lock_);
    transfer_ = cancelled_ ? nullptr : transfer;
    return ! cancelled_;
}

void SoftwareCheckThread::Cancellation::detach()
{
    const std::lock_guard<std::mutex> guard (lock_);
    transfer_ = nullptr;
}

void SoftwareCheckThread::Cancellation::cancel()
{
    // Under the lock, so the transfer cannot be taken apart meanwhile; waking it only writes to
    // its own socket pair, which never blocks.
    const std::lock_guard<std::mutex> guard (lock_);
    cancelled_ = true;

    if (transfer_ != nullptr)
        curl_multi_wakeup (static_cast<CURLM*> (transfer_));
}

void SoftwareCheckThread::setUpdateSourceForTesting (const juce::String& address, int deadlineMs,
                                                     const juce::String& authorityFile)
{
    auto& source = updateSource();
    const std::lock_guard<std::mutex> guard (source.lock);
    source.address = address;
    source.authorityFile = address.isNotEmpty() ? authorityFile : juce::String();
    source.deadlineMs = deadlineMs;
}

//==============================================================================
/** The window's Cancel and the window manager's close both cancel the check. */
class SoftwareCheckThreadWindow::Window final : public juce::AlertWindow
{
public:
    Window (double& progress, std::function<void()> onCancel)
        : juce::AlertWindow ("Software Update", "Checking for new software...", juce::MessageBoxIconType::NoIcon, nullptr),
          onCancel_ (std::move (onCancel))
    {
        addProgressBarComponent (progress);
        addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

        for (auto* child : getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                button->onClick = [this] { onCancel_(); };
    }

    void userTriedToCloseWindow() override      { onCancel_(); }

private:
    std::function<void()> onCancel_;
};

SoftwareCheckThreadWindow::SoftwareCheckThreadWindow (Finished onFinished)
    : onFinished_ (std::move (onFinished)),
      window_ (std::make_unique<Window> (progress_, [this] { cancel(); }))
{
}

SoftwareCheckThreadWindow::~SoftwareCheckThreadWindow()
{
    hide();
    check_.cancel();
}

juce::AlertWindow& SoftwareCheckThreadWindow::getAlertWindow() noexcept
{
    return *window_;
}

void SoftwareCheckThreadWindow::launch()
{
    window_->enterModalState (true);
    check_.startThread();
}

void SoftwareCheckThreadWindow::cancel()
{
    // Nothing here waits for the read: it ends on its own thread, and its result is dropped.
    hide();
    check_.cancel();
}

void SoftwareCheckThreadWindow::hide()
{
    if (window_->isCurrentlyModal (false))
        window_->exitModalState (0);

    window_->setVisible (false);
}

void SoftwareCheckThreadWindow::softwareCheckThreadCompleted (const juce::String& downloadUrl)
{
    hide();

    // Last: the owner may delete this object from inside.
    if (auto finished = onFinished_)
        finished (downloadUrl, check_.wasDocumentRead());
}
