#include "settings/KvSettingsWriter.h"

#include <atomic>
#include <chrono>

#include <pthread.h>

#include "base/KvClock.h"

namespace
{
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
    bool leftToItself = false;

    {
        const std::lock_guard<std::mutex> locked (shared_->writerLock);
        shared_->stopping = true;
        leftToItself = shared_->inFlightGivenUp;
    }

    shared_->wakes.notify_all();

    // A write given up on may never return; its thread keeps what it shares with this object.
    if (thread_.joinable())
    {
        if (leftToItself)
            thread_.detach();
        else
            thread_.join();
    }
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
            jassertfalse;
            return false;
        }

        s.handedOver = snapshot.generation;

        if (s.givenUp)
        {
            s.answerGivenUp (snapshot.generation, {}, std::move (snapshot.whenWritten), snapshot.waiters);
            answered = true;
        }
        // Saves that meet on their way become one: the later snapshot holds the earlier's
        // changes, and its callers are told in the order they asked.
        else if (s.pending)
        {
            auto& earlier = *s.pending;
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

        if (! answered && ! thread_.joinable())
            thread_ = std::thread ([shared = shared_] { run (*shared); });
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
            s.answerGivenUp (0, copy.target, std::move (copy.whenWritten), copy.waiters);
            answered = true;
        }
        else
        {
            s.copies.push_back (std::move (copy));

            if (! thread_.joinable())
                thread_ = std::thread ([shared = shared_] { run (*shared); });
        }
    }

    s.wakes.notify_all();

    if (answered && s.onWritten != nullptr)
        s.onWritten();
}

void KvSettingsWriter::tell (Written answer)
{
    {
        const std::lock_guard<std::mutex> locked (shared_->writerLock);
        shared_->written.push_back (std::move (answer));
    }

    if (shared_->onWritten != nullptr)
        shared_->onWritten();
}

juce::Result KvSettingsWriter::waitFor (const std::shared_ptr<Waiter>& waiter)
{
    std::unique_lock<std::mutex> locked (shared_->writerLock);
    shared_->wakes.wait (locked, [&waiter] { return waiter->done; });
    return waiter->result;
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
    auto seen = s.progress.steps();
    auto since = KvClock::nowMs();

    while (! s.isIdleLocked())
    {
        s.wakes.wait_for (locked, kLookEvery);
        const auto now = KvClock::nowMs();

        // A clock set back only starts the count again.
        if (const auto steps = s.progress.steps(); steps != seen || now < since)
        {
            seen = steps;
            since = now;
            continue;
        }

        if (now - since < stallLimitMs || s.isIdleLocked())
            continue;

        // Nothing more is written: the next write would wait behind this one.
        s.givenUp = true;
        s.givenUpFile = file;
        s.givenUpWhy = "its write made no progress for "
                     + (stallLimitMs % 1000 == 0 ? juce::String (stallLimitMs / 1000) + " s" : juce::String (stallLimitMs) + " ms")
                     + " (the disk or the network it is on does not answer)";
        s.progress.giveUp();

        if (s.writing)
        {
            s.inFlightGivenUp = true;
            ++givenUpRunning;
            auto inFlight = std::exchange (s.inFlight, {});
            s.answerGivenUp (inFlight.generation, inFlight.target, std::move (inFlight.whenWritten), inFlight.waiters);
        }

        for (auto& copy : s.copies)
            s.answerGivenUp (0, copy.target, std::move (copy.whenWritten), copy.waiters);

        s.copies.clear();

        if (s.pending)
            s.answerGivenUp (s.pending->generation, {}, std::move (s.pending->whenWritten), s.pending->waiters);

        s.pending.reset();
        locked.unlock();
        s.wakes.notify_all();
        return false;
    }

    return ! s.givenUp;
}

bool KvSettingsWriter::isIdle() const
{
    const std::lock_guard<std::mutex> locked (shared_->writerLock);
    return shared_->isIdleLocked();
}

bool KvSettingsWriter::Shared::isIdleLocked() const
{
    return (givenUp || ! writing) && ! pending && copies.empty();
}

void KvSettingsWriter::Shared::answerGivenUp (juce::int64 generation, const juce::File& target, std::vector<WhenWritten> whenWritten,
                                              const std::vector<std::shared_ptr<Waiter>>& waiters)
{
    const auto reason = "could not save " + (target != juce::File() ? target : givenUpFile).getFullPathName() + ": " + givenUpWhy;

    for (const auto& waiter : waiters)
        *waiter = { true, juce::Result::fail (reason) };

    written.push_back ({ generation, target, juce::Result::fail (reason), reason, std::move (whenWritten) });
}

std::vector<KvSettingsWriter::Written> KvSettingsWriter::takeWritten()
{
    std::vector<Written> taken;
    const std::lock_guard<std::mutex> locked (shared_->writerLock);
    taken.swap (shared_->written);
    return taken;
}

int KvSettingsWriter::writesGivenUpOn() noexcept
{
    return givenUpRunning.load();
}

void KvSettingsWriter::run (Shared& s)
{
    // So that whoever ends the process can tell that no writer is left.
    pthread_setname_np (pthread_self(), kThreadName);

    for (;;)
    {
        std::unique_lock<std::mutex> locked (s.writerLock);
        s.wakes.wait (locked, [&s] { return s.stopping || s.pending || ! s.copies.empty(); });

        if (! s.pending && s.copies.empty())
            return;

        Snapshot snapshot;

        if (! s.copies.empty())
        {
            snapshot = std::move (s.copies.front());
            s.copies.erase (s.copies.begin());
        }
        else
        {
            snapshot = std::move (*s.pending);
            s.pending.reset();
        }

        s.writing = true;
        s.inFlight = { snapshot.generation, snapshot.target, std::move (snapshot.whenWritten), std::move (snapshot.waiters) };
        locked.unlock();

        s.progress.step();
        auto done = s.write (snapshot, s.progress);

        // The snapshot's elements are let go of before the write counts as done: the file's
        // releaser frees them once nothing is being written.
        snapshot = {};

        locked.lock();
        s.writing = false;

        // Answered as it was given up; the file that handed it over may be gone.
        if (s.inFlightGivenUp)
        {
            s.inFlightGivenUp = false;
            --givenUpRunning;
            continue;
        }

        s.progress.step();
        auto inFlight = std::exchange (s.inFlight, {});

        for (const auto& waiter : inFlight.waiters)
            *waiter = { true, done.result };

        done.whenWritten = std::move (inFlight.whenWritten);
        s.written.push_back (std::move (done));
        locked.unlock();

        s.wakes.notify_all();

        if (s.onWritten != nullptr)
            s.onWritten();
    }
}
