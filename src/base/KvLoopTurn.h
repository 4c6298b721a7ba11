#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <juce_events/juce_events.h>

/** A call on the message thread at the next turn of its event loop, for work done in steps.

    Each turn serves once every source the loop waits on: the window system's connection, the
    message queue with all that was posted (the framework's timers included) and this. A step
    asked for again from within itself thus runs only after everything else that was ready has
    had its turn, however busy the message queue; and it asks nothing of the framework's timer
    thread nor takes its locks, as a short timer restarted after each step would, twice per step.

    Threads: trigger() from any thread; cancel() on the message thread. Made once the framework's
    message manager is; destroyed on the message thread.
*/
class KvLoopTurn
{
public:
    explicit KvLoopTurn (std::function<void()> callback);
    ~KvLoopTurn();

    /** The callback at the loop's next turn: once, however often this is called before it runs.
        Any thread; never blocks nor allocates. */
    void trigger() noexcept;

    /** No callback for the triggers made so far. Message thread. */
    void cancel() noexcept;

    /** Whether a callback waits for its turn. A trigger from another thread just as the callback
        starts may show late. */
    bool isPending() const noexcept     { return pending_.load(); }

private:
    void onReady();

    const std::function<void()> callback_;
    const int fd_;
    std::atomic<bool> pending_ { false };

    // The loop copies the callbacks of a turn before it makes them: one gone meanwhile, by an
    // earlier callback of that turn, is still called, and must find it gone (message thread).
    const std::shared_ptr<KvLoopTurn*> self_ = std::make_shared<KvLoopTurn*> (this);

    JUCE_DECLARE_NON_COPYABLE (KvLoopTurn)
};
