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

/** The threads that write a settings file's snapshots and the other files of its folder, and
    what they hand back.

    The file hands over a snapshot of its values for each save (a generation, counting up) and, for
    a copy such as a backup, snapshots to other files; other files of its folder (a damaged copy, a
    plug-in state) are written through it too, as jobs, so that a disk that does not answer holds
    none of them for longer than one wait with a limit. A snapshot of the file that meets an
    earlier one still waiting replaces it and takes over its callbacks: saves handed over while one
    is being written become one. Copies are written in the order handed over, before the file's
    next snapshot. Jobs are written in the order handed over on a thread of their own, beside the
    snapshots and copies, so that whoever waits for a small file waits behind no save of a large
    library.

    Each finished write is kept until the file takes it (takeWritten), on whichever thread it
    reports from; `onWritten` is told on the writer's thread when there is one to take, or on the
    thread of the wait that gave the writes up. A job's outcome goes only to its waiter.

    A write that makes no progress (a disk or a network that does not answer) can be given up by
    whoever waits for it (waitUntilIdle or waitFor with a limit; a write of either thread counts as
    progress): it and every write still to come are then answered as failed, nothing more is
    written, and the writes under way, should they ever return, no longer replace their files and
    tell nobody. Once they have returned (the disk answers again), the writer writes again.

    Threads: any thread hands over and waits; the writer's own two threads, named kThreadName in
    the system's list of the process's threads, write; they end with this object, unless a write
    of theirs was given up on: such a thread then ends when that write returns. The file hands its
    snapshots over in the order of their generations (under its own lock); one older than a
    snapshot handed over before would take the file back, and is refused. writerLock is a leaf
    (KvLockOrder.h).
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

    /** A write of another file, on the writer's thread (a job): its outcome, the file named in a
        failure. It must own what it uses: given up on, it may run after whoever handed it over
        has gone. */
    using Job = std::function<juce::Result (KvSafeFileWriter::Progress& progress)>;

    /** The values as a save found them, on their way to the writer; or a job. */
    struct Snapshot
    {
        std::vector<Entry> entries;
        juce::int64 generation = 0;                 // 0 for a copy or a job
        std::vector<WhenWritten> whenWritten;
        std::vector<std::shared_ptr<Waiter>> waiters;
        juce::File target;                          // a copy's or a job's file; none for the file itself
        Job job;                                    // set for a job, which only its waiters hear of
        juce::String notDone { "could not save" };  // what a failure given up says of the target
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
        write, that there is something to take (and by a wait that gives the writes up). The
        thread starts with the first snapshot. */
    KvSettingsWriter (WriteFunction write, std::function<void()> onWritten);

    /** Writes what it was handed, then ends its threads; a thread whose write was given up on is
        not waited for. */
    ~KvSettingsWriter();

    /** The file's snapshot (generation > 0): written after the write under way, as one with any
        that waits. False, and nothing taken, for one older than a snapshot handed over before.
        Once the writes were given up, answered at once as failed. */
    bool handOver (Snapshot snapshot);

    /** A snapshot to write to its target, or a job (`job` set) to run; once the writes were given
        up, answered at once as failed. */
    void handOverCopy (Snapshot copy);

    /** An answer that waits for no write, kept with the writes in the order told (a save that
        found nothing unsaved). */
    void tell (Written answer);

    /** Blocks until the waiter's write is done, and gives its result. */
    juce::Result waitFor (const std::shared_ptr<Waiter>& waiter);

    /** The same, unless the writes make no progress for `stallLimitMs` while it waits: it then
        gives them up as waitUntilIdle with a limit does, and the waiter's write is answered as
        failed. `meanwhile`, when given, is called at each look at the progress, outside the
        writer's lock (what else the waiting thread must serve). Not on the writer's thread. */
    juce::Result waitFor (const std::shared_ptr<Waiter>& waiter, int stallLimitMs, const juce::File& file,
                          const std::function<void()>& meanwhile = {});

    /** Blocks until the waiter's write is done or `ms` of KvClock's time have passed, calling
        `meanwhile` at each look, outside the writer's lock; gives nothing up. Whether it is done.
        Not on the writer's thread. */
    bool waitAWhileFor (const std::shared_ptr<Waiter>& waiter, int ms, const std::function<void()>& meanwhile = {});

    /** What the writes are at (KvSafeFileWriter::Progress::writing): a job begins at its target.
        Any thread. */
    juce::File writing() const;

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

    /** Why each write or job of another file was answered as failed as the writes were given up,
        oldest first, one per target: those whose target no later write or job made, and that did
        not go through either once the disk answered again (a change does; a write given up on
        replaces nothing). (The file's
        own snapshots are not among them: its close tells whether it holds its values.) Any
        thread. */
    juce::StringArray notDoneAsGivenUp() const;

private:
    /** The writes of one of the two threads: snapshots and copies, or jobs. */
    enum class Lane
    {
        files,
        jobs
    };

    /** What the writer's threads share with this object, and keep after it when a write was given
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
            bool isJob = false;
            juce::String notDone { "could not save" };
        };

        /** What a thread is writing. */
        struct Writing
        {
            bool now = false;
            bool givenUp = false;                   // the write under way was given up
            juce::int64 toldAs = 0;                 // and told as not made under this number (notDone), if at all
            InFlight inFlight;
        };

        /** A write or job of another file answered as given up: told as the program ends. */
        struct NotDone
        {
            juce::File target;
            juce::String why;
            juce::int64 number = 0;
        };

        bool isIdleLocked() const;

        /** Whether the lane has something to write. Under writerLock. */
        bool hasWorkLocked (Lane lane) const        { return lane == Lane::jobs ? ! jobs.empty() : pending || ! copies.empty(); }

        /** Writes again once no write given up on is under way. Under writerLock. */
        void resumeIfNoneGivenUpLocked();

        /** Answers a write that will never be made as failed; a job only to its waiters. Returns
            the number it is told under as not made (notDone), or 0. Under writerLock. */
        juce::int64 answerGivenUp (InFlight given);

        /** The target was written or changed: what was given up of it is made good. Under
            writerLock. */
        void madeGood (const juce::File& target);

        /** A write given up on under way went through after all: it is no longer told as not
            made, unless a later one of its file was given up too. Under writerLock. */
        void madeGoodLate (juce::int64 number);

        /** Waits under writerLock until `done`, unless the writes make no progress for
            `stallLimitMs`: it then gives them up. Calls `meanwhile` at each look, unlocked. False
            when they were given up, now or before. */
        bool waitWithin (std::unique_lock<std::mutex>& locked, int stallLimitMs, const juce::File& file,
                         const std::function<bool()>& done, const std::function<void()>& meanwhile = {});

        const WriteFunction write;
        const std::function<void()> onWritten;

        mutable std::mutex writerLock;   // KvLockOrder.h: a leaf
        std::condition_variable wakes;
        std::optional<Snapshot> pending;
        std::vector<Snapshot> copies;
        std::vector<Snapshot> jobs;
        juce::int64 handedOver = 0;                 // the latest generation handed over
        bool stopping = false;
        Writing filesWriting, jobsWriting;          // by the two lanes
        std::vector<Written> written;

        // What the writes under way tell; a new one once the writes given up on have returned,
        // as no write may replace its file on the one given up.
        std::shared_ptr<KvSafeFileWriter::Progress> progress = std::make_shared<KvSafeFileWriter::Progress>();

        // Once given up: why, and the file a reason names for the file's own snapshots.
        bool givenUp = false;
        juce::String givenUpWhy;
        juce::File givenUpFile;

        // The other files' writes and jobs answered as given up and not made since.
        std::vector<NotDone> notDone;
        juce::int64 notDoneCount = 0;
    };

    static void run (Shared& shared, Lane lane);

    /** Starts the lane's thread, unless it runs. Under writerLock. */
    void startLocked (Lane lane);

    std::shared_ptr<Shared> shared_;
    std::thread thread_, jobThread_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvSettingsWriter)
};
