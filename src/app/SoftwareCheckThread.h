#pragma once

#include <memory>
#include <mutex>

#include <juce_gui_basics/juce_gui_basics.h>

/** Told the result of an automatic software-update check. */
class SoftwareCheckThreadDelegate
{
public:
    virtual ~SoftwareCheckThreadDelegate() = default;

    /** On the message thread; `downloadUrl` is empty when there is no newer version (or the
        update server did not answer). */
    virtual void softwareCheckThreadCompleted (const juce::String& downloadUrl) = 0;
};

/** Asks the update server whether a newer version of the program exists.

    The server holds a small XML document whose root has, per platform, an element named after
    the platform (any case) whose first child is an "installer" with the attributes "version"
    and "link". This reads the element of the platform the program runs on.

    Started as a thread it reads the document on its own thread and then hands the result to its
    delegate on the message thread; deleting the object stops it (the read gives up after the
    time-out) and the delegate is then never called.
*/
class SoftwareCheckThread : public juce::Thread
{
public:
    explicit SoftwareCheckThread (SoftwareCheckThreadDelegate* delegate);
    ~SoftwareCheckThread() override;

    void run() override;

    /** Lets another thread break off a read in progress. */
    class Cancellation
    {
    public:
        /** False when already cancelled: the read is not to start. */
        bool attach (juce::WebInputStream& stream);
        void detach();
        void cancel();

    private:
        std::mutex lock_;
        juce::WebInputStream* stream_ = nullptr;
        bool cancelled_ = false;
    };

    /** Reads the update document and returns the https:// download address of a newer version,
        or the empty text; `documentRead` tells whether a document was read and parsed. Blocks
        for the download (at most about the time-out, less when `cancellation` is cancelled
        meanwhile: then nothing was read); any thread. */
    static juce::String fetchDownloadURLString (bool& documentRead, Cancellation* cancellation = nullptr);

    /** The download address a document offers: that of the last newer "installer" before the
        scan ends, or empty. Pure. */
    static juce::String findDownloadLink (const juce::XmlElement& document);

    /** The program's own version text, which the document's versions are compared with. */
    static juce::String programVersion();

    /** The name of this platform's element in the update document. */
    static juce::String platformElementName();

    /** Whether an automatic check is due: never checked (empty or missing text), or the stored
        time (hexadecimal milliseconds since 1970) more than 48 hours and 999 ms before now. */
    static bool isCheckDue (const juce::String& lastCheckHex, juce::int64 nowMs) noexcept;

    /** Only https:// addresses are ever offered or opened. */
    static bool isOpenableLink (const juce::String& link);

    /** The address of the update document and the read's time-out; tests point them at a local
        server. An empty address restores the built-in one, a time-out of 0 the default. */
    static void setUpdateSourceForTesting (const juce::String& address, int timeoutMs);

    static constexpr int kDefaultTimeoutMs = 10000;

private:
    SoftwareCheckThreadDelegate* delegate_;
    Cancellation cancellation_;
    juce::String downloadUrl_;

    /** Whether this object still exists, seen only on the message thread: the result's delivery
        may arrive after it is gone. */
    std::shared_ptr<bool> alive_ = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoftwareCheckThread)
};

/** The manual check: a progress window over the same read, on the window's own thread. Its
    Cancel breaks off the read, so the thread ends by itself soon after. */
class SoftwareCheckThreadWindow : public juce::ThreadWithProgressWindow,
                                  private juce::Thread::Listener
{
public:
    SoftwareCheckThreadWindow();
    ~SoftwareCheckThreadWindow() override;

    void run() override;

    /** Read only after the thread has finished. */
    const juce::String& getDownloadUrl() const noexcept     { return downloadUrl_; }
    bool wasDocumentRead() const noexcept                   { return documentRead_; }

private:
    void exitSignalSent() override;

    SoftwareCheckThread::Cancellation cancellation_;
    juce::String downloadUrl_;
    bool documentRead_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoftwareCheckThreadWindow)
};
