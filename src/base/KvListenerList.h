#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

/** Listeners that are called from several threads (device reports arrive on the block-processing
    thread, edits on the message thread), with one promise: once a removal returns, the removed
    listener is neither being called on another thread nor will be.

    A call walks the live list, so a listener removed while a call is under way is skipped, and one
    added meanwhile is left for the next call. A listener may remove itself or others from inside
    its callback: the call in progress on its own thread is not waited for.

    Threads: any. call() allocates nothing and holds the lock (see KvLockOrder.h) only between
    listeners, never while one runs. A removal waits for calls in progress on other threads, so it
    must not be made while holding a lock that a listener's callback takes.
*/
template <typename ListenerType>
class KvListenerList
{
public:
    KvListenerList() = default;

    ~KvListenerList()
    {
        // Destroying the list under a running call is the owner's lifetime fault.
        jassert (iterations_ == nullptr);
    }

    /** Appends the listener, also when it is already there (it is then called once per entry). */
    void add (ListenerType* listener)
    {
        const juce::SpinLock::ScopedLockType sl (lock_);
        listeners_.add (listener);
        numListeners_ = listeners_.size();
    }

    void addIfNotAlreadyThere (ListenerType* listener)
    {
        const juce::SpinLock::ScopedLockType sl (lock_);
        listeners_.addIfNotAlreadyThere (listener);
        numListeners_ = listeners_.size();
    }

    /** Removes every entry of the listener, then waits until no other thread is calling it. */
    void removeAllInstancesOf (ListenerType* listener)
    {
        {
            const juce::SpinLock::ScopedLockType sl (lock_);

            for (int i = listeners_.size(); --i >= 0;)
            {
                if (listeners_.getUnchecked (i) != listener)
                    continue;

                listeners_.remove (i);

                // Calls under way keep their place in the shortened list.
                for (auto* iteration = iterations_; iteration != nullptr; iteration = iteration->next)
                {
                    if (i < iteration->index)  --iteration->index;
                    if (i < iteration->end)    --iteration->end;
                }
            }

            numListeners_ = listeners_.size();
        }

        const auto thisThread = juce::Thread::getCurrentThreadId();

        for (int attempt = 0; isBeingCalledElsewhere (listener, thisThread); ++attempt)
        {
            if (attempt < 100)
                juce::Thread::yield();
            else
                juce::Thread::sleep (1);
        }
    }

    /** Calls `callback (listener)` for each listener registered when the call began and still
        registered when its turn comes, in registration order, on the calling thread. */
    template <typename Callback>
    void call (Callback&& callback)
    {
        // Most values written on the block thread have no listener at all: such a call is over
        // before it needs the lock (the count changes only under it).
        if (numListeners_.load() == 0)
            return;

        Iteration iteration;
        iteration.thread = juce::Thread::getCurrentThreadId();

        {
            const juce::SpinLock::ScopedLockType sl (lock_);
            iteration.end = listeners_.size();
            iteration.next = iterations_;
            iterations_ = &iteration;
        }

        const juce::ScopeGuard unlink { [this, &iteration]
        {
            const juce::SpinLock::ScopedLockType sl (lock_);

            for (auto** link = &iterations_; *link != nullptr; link = &(*link)->next)
            {
                if (*link == &iteration)
                {
                    *link = iteration.next;
                    break;
                }
            }
        } };

        for (;;)
        {
            ListenerType* listener = nullptr;

            {
                const juce::SpinLock::ScopedLockType sl (lock_);
                iteration.current = nullptr;

                if (iteration.index >= iteration.end)
                    return;

                listener = listeners_.getUnchecked (iteration.index++);
                iteration.current = listener;
            }

            callback (*listener);
        }
    }

    bool contains (ListenerType* listener) const
    {
        const juce::SpinLock::ScopedLockType sl (lock_);
        return listeners_.contains (listener);
    }

    int size() const
    {
        const juce::SpinLock::ScopedLockType sl (lock_);
        return listeners_.size();
    }

private:
    /** One call under way, on the caller's stack. */
    struct Iteration
    {
        int index = 0;                          // the next entry to call
        int end = 0;                            // entries beyond it were added during the call
        ListenerType* current = nullptr;        // the listener running now, if any
        juce::Thread::ThreadID thread = {};
        Iteration* next = nullptr;
    };

    bool isBeingCalledElsewhere (ListenerType* listener, juce::Thread::ThreadID thisThread) const
    {
        const juce::SpinLock::ScopedLockType sl (lock_);

        for (auto* iteration = iterations_; iteration != nullptr; iteration = iteration->next)
            if (iteration->current == listener && iteration->thread != thisThread)
                return true;

        return false;
    }

    mutable juce::SpinLock lock_;   // KvLockOrder.h: listener-list lock, a leaf
    juce::Array<ListenerType*> listeners_;
    std::atomic<int> numListeners_ { 0 };   // listeners_.size(), stored under lock_
    Iteration* iterations_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE (KvListenerList)
};
