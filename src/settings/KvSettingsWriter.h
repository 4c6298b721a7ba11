#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>

/** The thread that writes a settings file's snapshots, and what it hands back.

    The file hands over a snapshot of its values for each save (a generation, counting up) and, for
    a copy such as a backup, snapshots to other files. A snapshot of the file that meets an earlier
    one still waiting replaces it and takes over its callbacks: saves handed over while one is being
    written become one. Copies are written in the order handed over, before the file's next snapshot.

    Each finished write is kept until the file takes it (takeWritten), on whichever thread it
    reports from; `onWritten` is told on the writer's thread when there is one to take.

    Threads: any thread hands over and waits; the writer's own thread, named kThreadName in the
    system's list of the process's threads, writes; it ends with this object. The file hands its
    snapshots over in the order of their generations (under its own lock); one older than a
    snapshot handed over before would take the file back, and is refused. writerLock_ is a leaf
    (KvLockOrder.h).
*/
class KvSettingsWriter
{
public:
    using WhenWritten = std::function<void (const juce::Result&)>;

    static constexpr const char* kThreadName = "kv settings";

    /** One key of a snapshot: its text, or the element kept for it. */
    struct Entry
    {
        juce::String key;
        juce::String text;
        std::shared_ptr<const juce::XmlElement> element;
    };

    /** A waiter that blocks until the write that took in its snapshot is done (save()). */
    struct Waiter
    {
        bool done = false;
        juce::Result result = juce::Result::ok();
    };

    /** The values as a save found them, on their way to the writer. */
    struct Snapshot
    {
        std::vector<Entry> entries;
        juce::int64 generation = 0;                 // 0 for a copy
        std::vector<WhenWritten> whenWritten;
        std::vector<std::shared_ptr<Waiter>> waiters;
        juce::File target;                          // a copy's file; none for the file itself
    };

    /** A finished write, on its way to the file's reports. */
    struct Written
    {
        juce::int64 generation = 0;                 // 0 for a copy, or for an answer without a write
        juce::File target;                          // a copy's file
        juce::Result result = juce::Result::ok();
        juce::String reason;
        std::vector<WhenWritten> whenWritten;
    };

    using WriteFunction = std::function<Written (Snapshot&)>;

    /** `write` writes a snapshot, on the writer's thread; `onWritten` is told there, after each
        write, that there is something to take. The thread starts with the first snapshot. */
    KvSettingsWriter (WriteFunction write, std::function<void()> onWritten);

    /** Writes what it was handed, then ends its thread. */
    ~KvSettingsWriter();

    /** The file's snapshot (generation > 0): written after the write under way, as one with any
        that waits. False, and nothing taken, for one older than a snapshot handed over before. */
    bool handOver (Snapshot snapshot);

    /** A snapshot to write to its target. */
    void handOverCopy (Snapshot copy);

    /** An answer that waits for no write, kept with the writes in the order told (a save that
        found nothing unsaved). */
    void tell (Written answer);

    /** Blocks until the waiter's write is done, and gives its result. */
    juce::Result waitFor (const std::shared_ptr<Waiter>& waiter);

    /** Blocks until nothing is being written or waits to be. */
    void waitUntilIdle();

    /** Whether nothing is being written or waits to be. */
    bool isIdle() const;

    /** The finished writes and answers since the last call, oldest first. */
    std::vector<Written> takeWritten();

private:
    void run();
    bool isIdleLocked() const;

    const WriteFunction write_;
    const std::function<void()> onWritten_;

    mutable std::mutex writerLock_;   // KvLockOrder.h: a leaf
    std::condition_variable wakes_;
    std::thread thread_;
    std::optional<Snapshot> pending_;
    std::vector<Snapshot> copies_;
    juce::int64 handedOver_ = 0;                    // the latest generation handed over
    bool writing_ = false;
    bool stopping_ = false;
    std::vector<Written> written_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvSettingsWriter)
};
