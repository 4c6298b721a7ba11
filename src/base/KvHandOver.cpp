#include "base/KvHandOver.h"

#include "base/KvThreadCheck.h"

namespace
{
    // The requests not yet delivered, newest first. Requesters only push; the deliverer and a
    // leaving object take the whole list, under the lock, so no node is unlinked while another
    // thread walks it.
    std::atomic<KvHandOver*> waiting { nullptr };

    juce::CriticalSection& handOverLock()
    {
        static juce::CriticalSection lock;   // KvLockOrder.h: the hand-over lock
        return lock;
    }
}

//==============================================================================
KvHandOver::~KvHandOver()
{
    if (state_.load() == 0)
        return;

    // Also waits for a delivery running on the message thread.
    const juce::ScopedLock sl (handOverLock());

    if ((state_.load() & kListed) != 0)
        unlinkLocked();
}

void KvHandOver::cancelHandOver() noexcept
{
    // The delivery skips a request made void; the object stays listed until it passes.
    if ((state_.fetch_and (~unsigned (kRequested)) & kDelivering) != 0)
    {
        // Delivered this moment: waited for, so that what it made can be taken back.
        const juce::ScopedLock sl (handOverLock());
    }
}

void KvHandOver::pushChain (KvHandOver* first, KvHandOver* last) noexcept
{
    auto* top = waiting.load (std::memory_order_relaxed);

    do
        last->next_ = top;
    while (! waiting.compare_exchange_weak (top, first, std::memory_order_release, std::memory_order_relaxed));
}

void KvHandOver::unlinkLocked() noexcept
{
    // Take everything, keep the others: requests for other objects may arrive meanwhile and land
    // on the emptied list, so the rest is put back in front of them.
    KvHandOver* first = nullptr;
    KvHandOver* last = nullptr;

    for (auto* node = waiting.exchange (nullptr, std::memory_order_acquire); node != nullptr;)
    {
        auto* next = node->next_;

        if (node != this)
        {
            node->next_ = nullptr;

            if (last == nullptr)
                first = node;
            else
                last->next_ = node;

            last = node;
        }

        node = next;
    }

    if (first != nullptr)
        pushChain (first, last);
}

void KvHandOver::requestHandOver() noexcept
{
    // Linked by whoever finds it unlisted, so it is on the list once at most.
    if ((state_.fetch_or (kRequested | kListed) & kListed) == 0)
        pushChain (this, this);
}

bool KvHandOver::anyPending() noexcept
{
    return waiting.load (std::memory_order_acquire) != nullptr;
}

void KvHandOver::deliverPending()
{
    KV_ASSERT_MESSAGE_THREAD

    if (! anyPending())
        return;

    const juce::ScopedLock sl (handOverLock());

    for (auto* node = waiting.exchange (nullptr, std::memory_order_acquire); node != nullptr;)
    {
        // Read before it is unlisted: a new request for it rewrites its link.
        auto* next = node->next_;

        if ((node->state_.exchange (kDelivering) & kRequested) != 0)
            node->deliver();

        node->state_.fetch_and (~unsigned (kDelivering));
        node = next;
    }
}

//==============================================================================
void KvAsyncUpdater::triggerAsyncUpdate()
{
    if (KvThreadCheck::isMessageThread())
        juce::AsyncUpdater::triggerAsyncUpdate();
    else
        requestHandOver();
}

void KvAsyncUpdater::cancelPendingUpdate() noexcept
{
    cancelHandOver();
    juce::AsyncUpdater::cancelPendingUpdate();
}

bool KvAsyncUpdater::isUpdatePending() const noexcept
{
    return isHandOverPending() || juce::AsyncUpdater::isUpdatePending();
}

void KvAsyncUpdater::deliver()
{
    juce::AsyncUpdater::triggerAsyncUpdate();
}

//==============================================================================
void KvChangeBroadcaster::sendChangeMessage()
{
    if (KvThreadCheck::isMessageThread())
        juce::ChangeBroadcaster::sendChangeMessage();
    else
        requestHandOver();
}

void KvChangeBroadcaster::deliver()
{
    juce::ChangeBroadcaster::sendChangeMessage();
}
