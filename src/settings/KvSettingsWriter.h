#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>

#include "base/KvSafeFileWriter.h"

/** The thread that writes a settings file's snapshots, and what it hands back.

    The file hands over a snapshot of its values for each save (a generation, counting up) and, for
    a copy such as a backup, snapshots to other files. A snapshot of the file that meets an earlier
    one still waiting replaces it and takes over its callbacks: saves handed over while one is being
    written become one. Copies are written in the order handed over, before the file's next snapshot.

    Each finished write is kept until the file takes it (takeWritten), on whichever thread it
    reports from; `onWritten` is told on the writer's thread when there is one to take.

    A write that makes no progress (a disk or a network that does not answer) can be given up by
    whoever waits for it (waitUntilIdle with a limit): it and every write still to come are then
    answered as failed, nothing more is written, and the write under way, should it ever return,
    no longer replaces its file and tells nobody.

    Threads: any thread hands over and waits; the writer's own thread, named kThreadName in the
    system's list of the process's threads, writes; it ends with this object, unless its write was
    given up on: it then ends when that write returns. The file hands its snapshots over in the
    order of their generations (under its own lock); one older than a snapshot handed over before
    would take the file back, and is refused. writerLock is a leaf (KvLockOrder.h).
*/
class KvSettingsWriter
{
public:
    using WhenWritten = std::function<void (const juce::Result&)>;

    static constexpr const char* kThreadName = "kv settings";

    /** How long a write may go without any progress before the program's final wait for it gives
        it up. */
    static constexpr int kStallLimitMs = 20'000;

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

    /** Writes a snapshot, telling `progress` how far it got (KvSafeFileWriter::write does). Once
        the write has been given up, it may end after the file that made the writer is gone: it
        then uses nothing of that file. */
    using WriteFunction = std::function<Written (Snapshot&, KvSafeFileWriter::Progress& progress)>;

    /** `write` writes a snapshot, on the writer's thread; `onWritten` is told there, after each
        write, that there is something to take. The thread starts with the first snapshot. */
    KvSettingsWriter (WriteFunction write, std::function<void()> onWritten);

    /** Writes what it was handed, then ends its thread; a thread whose write was given up on is
        not waited for. */
    ~KvSettingsWriter();

    /** The file's snapshot (generation > 0): written after the write under way, as one with any
        that waits. False, and nothing taken, for one older than a snapshot handed over before.
        Once the writes were given up, answered at once as failed. */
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

    /** The same, unless the writes make no progress for `stallLimitMs` (KvClock's time) while it
        waits: it then gives them up, answering the write under way and every one waiting as
        failed, with a reason naming their file (`file` for the file's own) and the limit, and
        returns false, as it does once they were given up. Not on the writer's thread. */
    bool waitUntilIdle (int stallLimitMs, const juce::File& file);

    /** Whether nothing is being written or waits to be, or the writes were given up. */
    bool isIdle() const;

    /** The finished writes and answers since the last call, oldest first. */
    std::vector<Written> takeWritten();

    /** How many writes, of any writer, were given up on and have not returned yet: threads of this
        process that nobody can wait for. Any thread. */
    static int writesGivenUpOn() noexcept;

private:
    /** What the writer's thread shares with this object, and keeps after it when it was given
        up on. */
    struct Shared
    {
        Shared (WriteFunction w, std::function<void()> o) : write (std::move (w)), onWritten (std::move (o)) {}

        /** The callbacks and waiters of the write under way, answered once it ends or is given up. */
        struct InFlight
        {
            juce::int64 generation = 0;
            juce::File target;
            std::vector<WhenWritten> whenWritten;
            std::vector<std::shared_ptr<Waiter>> waiters;
        };

        bool isIdleLocked() const;

        /** Answers a write that will never be made as failed. Under writerLock. */
        void answerGivenUp (juce::int64 generation, const juce::File& target, std::vector<WhenWritten> whenWritten,
                            const std::vector<std::shared_ptr<Waiter>>& waiters);

        const WriteFunction write;
        const std::function<void()> onWritten;

        mutable std::mutex writerLock;   // KvLockOrder.h: a leaf
        std::condition_variable wakes;
        std::optional<Snapshot> pending;
        std::vector<Snapshot> copies;
        juce::int64 handedOver = 0;                 // the latest generation handed over
        bool writing = false;
        bool stopping = false;
        InFlight inFlight;
        std::vector<Written> written;
        KvSafeFileWriter::Progress progress;

        // Once given up: why, and the file a reason names for the file's own snapshots.
        bool givenUp = false;
        bool inFlightGivenUp = false;               // the write under way was given up
        juce::String givenUpWhy;
        juce::File givenUpFile;
    };

    static void run (Shared& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvSettingsWriter)
};
