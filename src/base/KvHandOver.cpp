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
    // Also waits for a delivery running on the message thread.
    const juce::ScopedLock sl (handOverLock());

    if (pending_.load (std::memory_order_acquire))
        unlinkLocked();
}

void KvHandOver::cancelHandOver() noexcept
{
    if (! pending_.load (std::memory_order_acquire))
        return;

    const juce::ScopedLock sl (handOverLock());

    if (pending_.load (std::memory_order_acquire))
    {
        unlinkLocked();
        pending_.store (false, std::memory_order_release);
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
    if (pending_.exchange (true, std::memory_order_acq_rel))
        return;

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
        // Read before the flag clears: a new request for this node rewrites its link.
        auto* next = node->next_;
        node->pending_.store (false, std::memory_order_release);
        node->deliver();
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
