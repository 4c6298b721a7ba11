#include "settings/KvSettingsWriter.h"

#include <pthread.h>

KvSettingsWriter::KvSettingsWriter (WriteFunction write, std::function<void()> onWritten)
    : write_ (std::move (write)), onWritten_ (std::move (onWritten))
{
}

KvSettingsWriter::~KvSettingsWriter()
{
    {
        const std::lock_guard<std::mutex> locked (writerLock_);
        stopping_ = true;
    }

    wakes_.notify_all();

    if (thread_.joinable())
        thread_.join();
}

bool KvSettingsWriter::handOver (Snapshot snapshot)
{
    jassert (snapshot.generation > 0);

    {
        const std::lock_guard<std::mutex> locked (writerLock_);

        // Written after a newer one, it would take the file back, and its changes would count as
        // saved.
        if (snapshot.generation <= handedOver_)
        {
            jassertfalse;
            return false;
        }

        handedOver_ = snapshot.generation;

        // Saves that meet on their way become one: the later snapshot holds the earlier's
        // changes, and its callers are told in the order they asked.
        if (pending_)
        {
            auto& earlier = *pending_;
            earlier.whenWritten.insert (earlier.whenWritten.end(), std::make_move_iterator (snapshot.whenWritten.begin()),
                                        std::make_move_iterator (snapshot.whenWritten.end()));
            earlier.waiters.insert (earlier.waiters.end(), snapshot.waiters.begin(), snapshot.waiters.end());
            earlier.entries = std::move (snapshot.entries);
            earlier.generation = snapshot.generation;
        }
        else
        {
            pending_ = std::move (snapshot);
        }

        if (! thread_.joinable())
            thread_ = std::thread ([this] { run(); });
    }

    wakes_.notify_all();
    return true;
}

void KvSettingsWriter::handOverCopy (Snapshot copy)
{
    {
        const std::lock_guard<std::mutex> locked (writerLock_);
        copies_.push_back (std::move (copy));

        if (! thread_.joinable())
            thread_ = std::thread ([this] { run(); });
    }

    wakes_.notify_all();
}

void KvSettingsWriter::tell (Written answer)
{
    {
        const std::lock_guard<std::mutex> locked (writerLock_);
        written_.push_back (std::move (answer));
    }

    if (onWritten_ != nullptr)
        onWritten_();
}

juce::Result KvSettingsWriter::waitFor (const std::shared_ptr<Waiter>& waiter)
{
    std::unique_lock<std::mutex> locked (writerLock_);
    wakes_.wait (locked, [&waiter] { return waiter->done; });
    return waiter->result;
}

void KvSettingsWriter::waitUntilIdle()
{
    std::unique_lock<std::mutex> locked (writerLock_);
    wakes_.wait (locked, [this] { return isIdleLocked(); });
}

bool KvSettingsWriter::isIdle() const
{
    const std::lock_guard<std::mutex> locked (writerLock_);
    return isIdleLocked();
}

bool KvSettingsWriter::isIdleLocked() const
{
    return ! writing_ && ! pending_ && copies_.empty();
}

std::vector<KvSettingsWriter::Written> KvSettingsWriter::takeWritten()
{
    std::vector<Written> taken;
    const std::lock_guard<std::mutex> locked (writerLock_);
    taken.swap (written_);
    return taken;
}

void KvSettingsWriter::run()
{
    // So that whoever ends the process can tell that no writer is left.
    pthread_setname_np (pthread_self(), kThreadName);

    for (;;)
    {
        std::unique_lock<std::mutex> locked (writerLock_);
        wakes_.wait (locked, [this] { return stopping_ || pending_ || ! copies_.empty(); });

        if (! pending_ && copies_.empty())
            return;

        Snapshot snapshot;

        if (! copies_.empty())
        {
            snapshot = std::move (copies_.front());
            copies_.erase (copies_.begin());
        }
        else
        {
            snapshot = std::move (*pending_);
            pending_.reset();
        }

        writing_ = true;
        locked.unlock();

        auto done = write_ (snapshot);
        const auto waiters = std::move (snapshot.waiters);
        done.whenWritten = std::move (snapshot.whenWritten);

        // The snapshot's elements are let go of before the write counts as done: the file's
        // releaser frees them once nothing is being written.
        snapshot = {};

        locked.lock();

        for (const auto& waiter : waiters)
            *waiter = { true, done.result };

        writing_ = false;
        written_.push_back (std::move (done));
        locked.unlock();

        wakes_.notify_all();

        if (onWritten_ != nullptr)
            onWritten_();
    }
}
