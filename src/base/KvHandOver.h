#pragma once

#include <atomic>

#include <juce_events/juce_events.h>

/** Something another thread asks the message thread for, without posting a message.

    Posting from the block-processing thread is not free: the framework's message queue on this
    platform frees its storage whenever it runs empty, so a post allocates, and it takes the
    queue's lock, which the message thread holds too. A request here only sets a flag and links
    the object into a lock-free list; the message thread collects the list when it next runs
    deliverPending() (the engine's 20 ms queue pump does) and makes the request there as it would
    have been made in the first place.

    Requests are lock-free and never allocate. Delivery and destruction take one lock of their
    own (KvLockOrder.h), never taken by the requesting thread.
*/
class KvHandOver
{
public:
    /** Makes every request waiting since the last call. Message thread. */
    static void deliverPending();

    /** Whether any request waits for deliverPending(). Any thread. */
    static bool anyPending() noexcept;

    KvHandOver (const KvHandOver&) = delete;
    KvHandOver& operator= (const KvHandOver&) = delete;

protected:
    KvHandOver() = default;

    /** Leaves the waiting list. No request may be made during or after destruction (the owner
        stops the thread that makes them first); a delivery running on the message thread is
        waited for. */
    virtual ~KvHandOver();

    /** Asks for deliver() on the message thread. Any thread; several requests before the delivery
        make one. */
    void requestHandOver() noexcept;

    /** Forgets a request not yet delivered. Any thread but the requesting one. */
    void cancelHandOver() noexcept;

    /** True while a request waits. */
    bool isHandOverPending() const noexcept     { return pending_.load (std::memory_order_acquire); }

    /** The request, made on the message thread under the hand-over lock: it only posts (a
        framework trigger or change message), taking nothing else of ours. */
    virtual void deliver() = 0;

private:
    static void pushChain (KvHandOver* first, KvHandOver* last) noexcept;
    void unlinkLocked() noexcept;

    std::atomic<bool> pending_ { false };
    KvHandOver* next_ = nullptr;    // written by the one thread that set pending_, read by the deliverer
};

//==============================================================================
/** The framework's asynchronous update, which a block thread may trigger without posting.

    triggerAsyncUpdate() on the message thread is the framework's; on any other thread it is a
    hand-over request that the next deliverPending() turns into the framework's trigger. Callers
    reach it through this class or a derived one (a caller holding a plain juce::AsyncUpdater
    would get the framework's own).
*/
class KvAsyncUpdater : public juce::AsyncUpdater,
                       private KvHandOver
{
public:
    void triggerAsyncUpdate();

    /** Also forgets a request not yet delivered (waiting for a delivery that runs). */
    void cancelPendingUpdate() noexcept;

    /** True when a trigger waits, delivered or not. */
    bool isUpdatePending() const noexcept;

private:
    void deliver() override;
};

//==============================================================================
/** A change broadcaster whose change message a block thread may send without posting: off the
    message thread sendChangeMessage() is a hand-over request, which the next deliverPending()
    sends. Listeners hear it on the message thread, as always. */
class KvChangeBroadcaster : public juce::ChangeBroadcaster,
                            private KvHandOver
{
public:
    KvChangeBroadcaster() = default;

    void sendChangeMessage();

private:
    void deliver() override;
};
