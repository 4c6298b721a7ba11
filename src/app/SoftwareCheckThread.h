#pragma once

#include <atomic>
#include <functional>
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
    and "link". This reads the element of the platform the program runs on. The document is read
    over https, and a redirect is followed only to another https address (up to five).

    A read ends by the deadline (kDeadlineMs from its start to the whole document), whatever the
    network does, and at once when it is cancelled: nothing that waits for a check waits for the
    network.

    Started as a thread it reads the document on its own thread and then hands the result to its
    delegate on the message thread. cancel() breaks the read off without waiting for the thread,
    which then ends by itself and calls nobody; deleting the object does the same and then waits
    for the thread, which has ended or ends at once.
*/
class SoftwareCheckThread : public juce::Thread
{
public:
    explicit SoftwareCheckThread (SoftwareCheckThreadDelegate* delegate);
    ~SoftwareCheckThread() override;

    void run() override;

    /** Breaks off the read in progress (or the one about to start) and drops its result. Any
        thread; returns at once. */
    void cancel();

    /** Whether the read found a document; on the message thread, once the delegate was told. */
    bool wasDocumentRead() const noexcept           { return documentRead_.load(); }

    /** Lets another thread break off a read in progress without waiting for it. */
    class Cancellation
    {
    public:
        /** Any thread; never waits for the read. */
        void cancel();
        bool isCancelled() const noexcept           { return cancelled_.load(); }

        /** The read's own: the transfer it wakes when cancelled (false when already cancelled,
            the read then is not to start), and its end. */
        bool attach (void* transfer);
        void detach();

    private:
        std::mutex lock_;
        void* transfer_ = nullptr;
        std::atomic<bool> cancelled_ { false };
    };

    /** Reads the update document and returns the https:// download address of a newer version,
        or the empty text; `documentRead` tells whether a document was read and parsed. Blocks
        for the download: until the deadline at most, less when `cancellation` is cancelled
        meanwhile (then nothing was read); any thread. */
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

    /** The address of the update document and the read's deadline; tests point them at a local
        server, and `authorityFile` (a PEM file) names the only authorities trusted there, in place
        of the system's. An empty address restores the built-in one with the system's
        authorities, a deadline of 0 the default. A plain http address (never the built-in one)
        is read, and redirected, over http too. */
    static void setUpdateSourceForTesting (const juce::String& address, int deadlineMs,
                                           const juce::String& authorityFile = {});

    /** From the read's start to the whole document: a slow or silent server holds nothing longer. */
    static constexpr int kDeadlineMs = 15000;

private:
    SoftwareCheckThreadDelegate* delegate_;
    Cancellation cancellation_;
    juce::String downloadUrl_;
    std::atomic<bool> documentRead_ { false };

    /** Whether the result is still wanted, seen only on the message thread: its delivery may
        arrive after the object is gone, or after a cancel. */
    std::shared_ptr<bool> wanted_ = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoftwareCheckThread)
};

/** The manual check: a modal window with an endless bar and Cancel over a check on a thread of
    its own. It runs no loop of its own: launch() shows it and returns, and the result comes
    later, on the message thread, through `onFinished`. Cancel (the button, Escape or the window
    manager's close) and deleting the object hide the window at once and drop the result; the
    read is broken off and its thread ends by itself. Message thread. */
class SoftwareCheckThreadWindow : private SoftwareCheckThreadDelegate
{
public:
    /** The read ended: its download address and whether a document was read. */
    using Finished = std::function<void (const juce::String& downloadUrl, bool documentRead)>;

    explicit SoftwareCheckThreadWindow (Finished onFinished);
    ~SoftwareCheckThreadWindow() override;

    /** Shows the window and starts the read. */
    void launch();

    /** What the window's Cancel does. */
    void cancel();

    juce::AlertWindow& getAlertWindow() noexcept;
    bool isThreadRunning() const                        { return check_.isThreadRunning(); }

private:
    class Window;

    void softwareCheckThreadCompleted (const juce::String& downloadUrl) override;
    void hide();

    Finished onFinished_;
    double progress_ = -1.0;    // a bar without a known fraction
    std::unique_ptr<Window> window_;
    SoftwareCheckThread check_ { this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoftwareCheckThreadWindow)
};
