/*
 * Runs file writes on background threads and answers whoever asked for them, even when a disk
 * stops responding. Work enters through handOver, which merges it into one pending snapshot, or
 * through handOverCopy, which queues it. run takes it under writerLock, parks its callbacks and
 * waiters in the lane's inFlight, writes unlocked, then locks again to answer. That parking lets
 * waitWithin answer a stuck write from another thread. Queues, flags and waiters are guarded by
 * writerLock and share one condition variable. onWritten is called unlocked, so that it can call
 * takeWritten, which locks again.
 */
#include "settings/KvSettingsWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <pthread.h>

#include "base/KvClock.h"

namespace
{
    // Shared by all writers of the process, each with its own lock, hence atomic: waitWithin
    // raises it, and run lowers it when the write returns.
    std::atomic<int> givenUpRunning { 0 };

    /** How often a wait with a limit looks at the writes' progress when nothing wakes it. */
    constexpr auto kLookEvery = std::chrono::milliseconds (100);
}

KvSettingsWriter::KvSettingsWriter (WriteFunction write, std::function<void()> onWritten)
    : shared_ (std::make_shared<Shared> (std::move (write), std::move (onWritten)))
{
}

KvSettingsWriter::~KvSettingsWriter()
{
    // Copied out under the lock, as the joins below must run without it: run needs writerLock to
    // finish.
    bool filesLeft = false, jobsLeft = false;

    {
        const std::lock_guard<std::mutex> locked (shared_->writerLock);
        shared_->stopping = true;
        filesLeft = shared_->filesWriting.givenUp;
        jobsLeft = shared_->jobsWriting.givenUp;
    }

    shared_->wakes.notify_all();

    // A write given up on may never return; its thread keeps what it shares with this object.
    for (auto [thread, leftToItself] : { std::pair { &thread_, filesLeft }, std::pair { &jobThread_, jobsLeft } })
    {
        if (! thread->joinable())
            continue;

        // Joining also drains the lane, since run returns only once its queue is empty.
        if (leftToItself)
            thread->detach();
        else
            thread->join();
    }
}

void KvSettingsWriter::startLocked (Lane lane)
{
    // A started thread stays joinable until the destructor, so a lane gets one thread at most. The
    // lambda holds its own reference to the shared state, which a detached thread still needs.
    if (auto& thread = lane == Lane::jobs ? jobThread_ : thread_; ! thread.joinable())
        thread = std::thread ([shared = shared_, lane] { run (*shared, lane); });
}

bool KvSettingsWriter::handOver (Snapshot snapshot)
{
    jassert (snapshot.generation > 0);
    auto& s = *shared_;
    bool answered = false;

    {
        const std::lock_guard<std::mutex> locked (s.writerLock);

        // Written after a newer one, it would take the file back, and its changes would count as
        // saved.
        if (snapshot.generation <= s.handedOver)
        {
            // After generation 7, both 7 and 5 are refused. The waiters of a refused snapshot are
            // not answered, so a caller must not go on to wait for them.
            jassertfalse;
            return false;
        }

        // Recorded even when the writes were given up, so the order still holds once writing
        // resumes.
        s.handedOver = snapshot.generation;

        if (s.givenUp)
        {
            s.answerGivenUp ({ snapshot.generation, {}, std::move (snapshot.whenWritten), snapshot.waiters });
            answered = true;
        }
        // Saves that meet on their way become one: the later snapshot holds the earlier's
        // changes, and its callers are told in the order they asked.
        else if (s.pending)
        {
            auto& earlier = *s.pending;
            // If 5 waits with callback A and 6 arrives with B, one write of 6's entries remains,
            // reported as generation 6, calling A and then B.
            earlier.whenWritten.insert (earlier.whenWritten.end(), std::make_move_iterator (snapshot.whenWritten.begin()),
                                        std::make_move_iterator (snapshot.whenWritten.end()));
            earlier.waiters.insert (earlier.waiters.end(), snapshot.waiters.begin(), snapshot.waiters.end());
            earlier.entries = std::move (snapshot.entries);
            earlier.generation = snapshot.generation;
        }
        else
        {
            s.pending = std::move (snapshot);
        }

        if (! answered)
            startLocked (Lane::files);
    }

    s.wakes.notify_all();

    if (answered && s.onWritten != nullptr)
        s.onWritten();

    return true;
}

void KvSettingsWriter::handOverCopy (Snapshot copy)
{
    auto& s = *shared_;
    bool answered = false;

    {
        const std::lock_guard<std::mutex> locked (s.writerLock);

        if (s.givenUp)
        {
            const auto isJob = copy.job != nullptr;
            s.answerGivenUp ({ 0, copy.target, std::move (copy.whenWritten), copy.waiters, isJob, copy.notDone });
            // A job leaves nothing in `written`, so there is nothing to announce for it.
            answered = ! isJob;
        }
        else
        {
            // Settled before the move below, which may empty copy.job.
            const auto lane = copy.job != nullptr ? Lane::jobs : Lane::files;
            (lane == Lane::jobs ? s.jobs : s.copies).push_back (std::move (copy));
            startLocked (lane);
        }
    }

    s.wakes.notify_all();

    if (answered && s.onWritten != nullptr)
        s.onWritten();
}

void KvSettingsWriter::tell (Written answer)
{
    {
        // No wake is needed: this changes neither a queue nor a waiter.
        const std::lock_guard<std::mutex> locked (shared_->writerLock);
        shared_->written.push_back (std::move (answer));
    }

    if (shared_->onWritten != nullptr)
        shared_->onWritten();
}

juce::Result KvSettingsWriter::waitFor (const std::shared_ptr<Waiter>& waiter)
{
    std::unique_lock<std::mutex> locked (shared_->writerLock);
    // Gives nothing up itself, but returns too when another thread's wait with a limit does, as
    // that answers this waiter.
    shared_->wakes.wait (locked, [&waiter] { return waiter->done; });
    return waiter->result;
}

juce::Result KvSettingsWriter::waitFor (const std::shared_ptr<Waiter>& waiter, int stallLimitMs, const juce::File& file,
                                       const std::function<void()>& meanwhile)
{
    std::unique_lock<std::mutex> locked (shared_->writerLock);

    // Given up, the waiter is answered with the rest.
    shared_->waitWithin (locked, stallLimitMs, file, [&waiter] { return waiter->done; }, meanwhile);
    // waitWithin ends when the waiter is done or after answering everything queued or under way,
    // so this holds for a waiter that was handed over. Its bool is ignored: the waiter's own
    // result counts.
    jassert (waiter->done);
    return waiter->result;
}

bool KvSettingsWriter::waitAWhileFor (const std::shared_ptr<Waiter>& waiter, int ms, const std::function<void()>& meanwhile)
{
    std::unique_lock<std::mutex> locked (shared_->writerLock);
    const auto until = KvClock::nowMs() + ms;

    // The time is checked between looks, so the wait can overrun: 250 ms without a wake ends at
    // about the third look, near 300 ms.
    while (! waiter->done && KvClock::nowMs() < until)
    {
        shared_->wakes.wait_for (locked, kLookEvery);

        if (meanwhile != nullptr)
        {
            locked.unlock();
            meanwhile();
            locked.lock();
        }
    }

    return waiter->done;
}

juce::File KvSettingsWriter::writing() const
{
    std::shared_ptr<KvSafeFileWriter::Progress> progress;

    {
        const std::lock_guard<std::mutex> locked (shared_->writerLock);
        progress = shared_->progress;
    }

    // Not under writerLock, which stays a leaf.
    return progress->writing();
}

void KvSettingsWriter::waitUntilIdle()
{
    auto& s = *shared_;
    std::unique_lock<std::mutex> locked (s.writerLock);
    s.wakes.wait (locked, [&s] { return s.isIdleLocked(); });
}

bool KvSettingsWriter::waitUntilIdle (int stallLimitMs, const juce::File& file)
{
    auto& s = *shared_;
    std::unique_lock<std::mutex> locked (s.writerLock);
    return s.waitWithin (locked, stallLimitMs, file, [&s] { return s.isIdleLocked(); });
}

bool KvSettingsWriter::Shared::waitWithin (std::unique_lock<std::mutex>& locked, int stallLimitMs, const juce::File& file,
                                           const std::function<bool()>& done, const std::function<void()>& meanwhile)
{
    // The stall is counted from the start of this wait, not of the write. With a limit of 20000
    // ms, a step seen at 15000 moves the deadline to 35000.
    auto seen = progress->steps();
    auto since = KvClock::nowMs();

    while (! done())
    {
        wakes.wait_for (locked, kLookEvery);

        if (meanwhile != nullptr)
        {
            locked.unlock();
            meanwhile();
            locked.lock();
        }

        const auto now = KvClock::nowMs();

        // A clock set back only starts the count again.
        if (const auto steps = progress->steps(); steps != seen || now < since)
        {
            seen = steps;
            since = now;
            continue;
        }

        // done() is asked again because the lock was released meanwhile: a write that has just
        // finished must not be given up.
        if (now - since < stallLimitMs || done())
            continue;

        // Nothing more is written: the next write would wait behind this one.
        givenUp = true;
        givenUpFile = file;
        // Set before the answers below, which build their reasons from it. A limit of 20000 reads
        // "20 s", one of 1500 "1500 ms".
        givenUpWhy = "its write made no progress for "
                   + (stallLimitMs % 1000 == 0 ? juce::String (stallLimitMs / 1000) + " s" : juce::String (stallLimitMs) + " ms")
                   + " (the disk or the network it is on does not answer)";
        progress->giveUp();

        for (auto* lane : { &filesWriting, &jobsWriting })
        {
            if (lane->now)
            {
                lane->givenUp = true;
                ++givenUpRunning;
                // Emptying inFlight leaves run nothing to answer a second time. The number kept
                // lets a late success withdraw exactly this entry.
                lane->toldAs = answerGivenUp (std::exchange (lane->inFlight, {}));
            }
        }

        for (auto& copy : copies)
            answerGivenUp ({ 0, copy.target, std::move (copy.whenWritten), copy.waiters, false, copy.notDone });

        for (auto& job : jobs)
            answerGivenUp ({ 0, job.target, {}, job.waiters, true, job.notDone });

        copies.clear();
        jobs.clear();

        // Answered after the copies, the order in which the files lane would have written them.
        if (pending)
            answerGivenUp ({ pending->generation, {}, std::move (pending->whenWritten), pending->waiters });

        pending.reset();
        locked.unlock();
        wakes.notify_all();

        // What was answered is the file's to take.
        if (onWritten != nullptr)
            onWritten();

        // Locked again because the callers own this lock and waitFor reads the waiter's result
        // under it.
        locked.lock();
        return false;
    }

    // Also false when `done` held from the start but an earlier wait had given the writes up.
    return ! givenUp;
}

bool KvSettingsWriter::isIdle() const
{
    const std::lock_guard<std::mutex> locked (shared_->writerLock);
    return shared_->isIdleLocked();
}

bool KvSettingsWriter::Shared::isIdleLocked() const
{
    // A write given up on does not count as busy, or an idle wait could hang on it.
    return (givenUp || ! (filesWriting.now || jobsWriting.now)) && ! pending && copies.empty() && jobs.empty();
}

void KvSettingsWriter::Shared::resumeIfNoneGivenUpLocked()
{
    // With both lanes stuck, the first write to return changes nothing here; the second resets the
    // state.
    if (! givenUp || filesWriting.givenUp || jobsWriting.givenUp)
        return;

    // Nothing was handed over since the writes were given up, and nothing is under way: the
    // disk answered again, and what comes next is written.
    givenUp = false;
    givenUpWhy.clear();
    givenUpFile = juce::File();
    progress = std::make_shared<KvSafeFileWriter::Progress>();
}

juce::int64 KvSettingsWriter::Shared::answerGivenUp (InFlight given)
{
    const auto reason = given.notDone + " " + (given.target != juce::File() ? given.target : givenUpFile).getFullPathName() + ": " + givenUpWhy;

    // Whoever calls this must notify `wakes` afterwards, or a blocked waiter sleeps on.
    for (const auto& waiter : given.waiters)
        *waiter = { true, juce::Result::fail (reason) };

    if (! given.isJob)
        written.push_back ({ given.generation, given.target, juce::Result::fail (reason), reason, std::move (given.whenWritten) });

    // Told as the program ends, unless a later write makes it good.
    if (given.target == juce::File())
        return 0;

    // Keeps one entry per target. If a backup was given up as number 3 and again as 5, only 5
    // stays, and a late success of 3 no longer matches anything. Numbers start at 1, leaving 0 to
    // mean no entry.
    madeGood (given.target);
    notDone.push_back ({ given.target, reason, ++notDoneCount });
    return notDoneCount;
}

void KvSettingsWriter::Shared::madeGood (const juce::File& target)
{
    notDone.erase (std::remove_if (notDone.begin(), notDone.end(), [&target] (const auto& given) { return given.target == target; }),
                   notDone.end());
}

void KvSettingsWriter::Shared::madeGoodLate (juce::int64 number)
{
    notDone.erase (std::remove_if (notDone.begin(), notDone.end(), [number] (const auto& given) { return given.number == number; }),
                   notDone.end());
}

juce::StringArray KvSettingsWriter::notDoneAsGivenUp() const
{
    juce::StringArray reasons;
    const std::lock_guard<std::mutex> locked (shared_->writerLock);

    for (const auto& given : shared_->notDone)
        reasons.add (given.why);

    return reasons;
}

std::vector<KvSettingsWriter::Written> KvSettingsWriter::takeWritten()
{
    std::vector<Written> taken;
    const std::lock_guard<std::mutex> locked (shared_->writerLock);
    // One call may collect several writes, so a later onWritten can find nothing left to take.
    taken.swap (shared_->written);
    return taken;
}

int KvSettingsWriter::writesGivenUpOn() noexcept
{
    return givenUpRunning.load();
}

void KvSettingsWriter::run (Shared& s, Lane laneOf)
{
    // So that whoever ends the process can tell that no writer is left.
    pthread_setname_np (pthread_self(), kThreadName);
    const auto isJobs = laneOf == Lane::jobs;
    auto& lane = isJobs ? s.jobsWriting : s.filesWriting;

    for (;;)
    {
        std::unique_lock<std::mutex> locked (s.writerLock);
        s.wakes.wait (locked, [&s, laneOf] { return s.stopping || s.hasWorkLocked (laneOf); });

        // Stopping alone does not end the thread: what was queued before is written first.
        if (! s.hasWorkLocked (laneOf))
            return;

        Snapshot snapshot;

        if (isJobs)
        {
            snapshot = std::move (s.jobs.front());
            s.jobs.erase (s.jobs.begin());
        }
        else if (! s.copies.empty())
        {
            snapshot = std::move (s.copies.front());
            s.copies.erase (s.copies.begin());
        }
        else
        {
            snapshot = std::move (*s.pending);
            s.pending.reset();
        }

        // Set under the same lock that emptied the queue, so isIdleLocked cannot see the lane as
        // idle in between.
        lane.now = true;
        lane.inFlight = { snapshot.generation, snapshot.target, std::move (snapshot.whenWritten), std::move (snapshot.waiters), isJobs,
                          snapshot.notDone };
        const auto target = snapshot.target;
        const auto progress = s.progress;
        locked.unlock();

        // Starting counts as progress, so a wait that sat through an earlier write grants this one
        // a full limit.
        progress->step();

        if (isJobs)
            progress->nowWriting (target);

        auto done = isJobs ? Written { 0, snapshot.target, snapshot.job (*progress), {}, {} }
                           : s.write (snapshot, *progress);

        // The snapshot's elements are let go of before the write counts as done: the file's
        // releaser frees them once nothing is being written.
        snapshot = {};

        locked.lock();
        lane.now = false;

        // Answered as it was given up; the file that handed it over may be gone. A change the
        // disk made once it answered is there all the same (a write given up on replaces
        // nothing, and fails).
        if (lane.givenUp)
        {
            if (done.result.wasOk())
                s.madeGoodLate (lane.toldAs);

            lane.givenUp = false;
            lane.toldAs = 0;
            --givenUpRunning;
            // Must follow the clearing of lane.givenUp, which it checks. No wake is needed, as the
            // waiters were answered at the give-up.
            s.resumeIfNoneGivenUpLocked();
            continue;
        }

        progress->step();
        auto inFlight = std::exchange (lane.inFlight, {});

        if (done.result.wasOk() && target != juce::File())
            s.madeGood (target);

        for (const auto& waiter : inFlight.waiters)
            *waiter = { true, done.result };

        // A job's outcome is its waiters' to tell.
        if (! isJobs)
        {
            // Put back from inFlight, where they were parked before the write.
            done.whenWritten = std::move (inFlight.whenWritten);
            s.written.push_back (std::move (done));
        }

        locked.unlock();

        // Waiters wake before onWritten is told, so a wait may return before the file hears of the
        // write.
        s.wakes.notify_all();

        if (! isJobs && s.onWritten != nullptr)
            s.onWritten();
    }
}
