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

    Requests are lock-free and never allocate. Request, cancel and delivery may meet from any
    threads: a cancel only marks the request void, which the delivery then skips, and only the
    delivery (or the object's own destruction) takes an object off the list. Delivery takes one
    lock of its own (KvLockOrder.h), which a cancel and a destruction take only to wait for a
    delivery of their object; the requesting thread never takes it.
*/
class KvHandOver
{
public:
    /** Makes every request waiting since the last call. Message thread. */
    static void deliverPending();

    /** Whether any request waits for deliverPending(); a cancelled one counts until the next
        delivery drops it. Any thread. */
    static bool anyPending() noexcept;

    KvHandOver (const KvHandOver&) = delete;
    KvHandOver& operator= (const KvHandOver&) = delete;

protected:
    KvHandOver() = default;

    /** Leaves the waiting list. No request may be made during or after destruction (the owner
        stops the thread that makes them first); a delivery running on the message thread is
        waited for. Takes the hand-over lock only when the object is still listed or delivered. */
    virtual ~KvHandOver();

    /** Asks for deliver() on the message thread. Any thread; several requests before the delivery
        make one. */
    void requestHandOver() noexcept;

    /** Forgets a request not yet delivered. Any thread; a delivery of it running meanwhile is
        waited for, so that what it made can be taken back after this returns. */
    void cancelHandOver() noexcept;

    /** True while a request waits. */
    bool isHandOverPending() const noexcept     { return (state_.load() & kRequested) != 0; }

    /** The request, made on the message thread under the hand-over lock: it only posts (a
        framework trigger or change message), taking nothing else of ours. */
    virtual void deliver() = 0;

private:
    static void pushChain (KvHandOver* first, KvHandOver* last) noexcept;
    void unlinkLocked() noexcept;

    enum : unsigned
    {
        kRequested = 1u << 0,   // a request waits (cleared by a cancel and by the delivery)
        kListed = 1u << 1,      // on the waiting list (set by whoever links it, cleared by the delivery)
        kDelivering = 1u << 2   // its deliver() runs
    };

    std::atomic<unsigned> state_ { 0 };
    KvHandOver* next_ = nullptr;    // written by the thread that set kListed, read by the deliverer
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
