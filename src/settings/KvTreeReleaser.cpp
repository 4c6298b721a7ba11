#include "settings/KvTreeReleaser.h"

#include <utility>

#include "base/KvAllocator.h"

namespace
{
    /** Elements freed between two looks at the clock: each is a handful of small blocks. */
    constexpr int kElementsBetweenClockReads = 4;
}

KvTreeReleaser::KvTreeReleaser (std::function<bool()> mayFreeNow, std::function<void()> givePagesBack)
    : KvTreeReleaser (std::move (mayFreeNow), Allocator { std::move (givePagesBack) })
{
}

KvTreeReleaser::KvTreeReleaser (std::function<bool()> mayFreeNow, Allocator allocator)
    : mayFreeNow_ (std::move (mayFreeNow)), allocator_ (std::move (allocator))
{
}

KvTreeReleaser::~KvTreeReleaser()
{
    stopTimer();

    // The return under way ends first: it uses the members.
    pageReturn_.stop();

    // Innermost first: each subtree is freed before the one it was taken from.
    while (! detached_.empty())
        detached_.pop_back();
}

void KvTreeReleaser::add (std::shared_ptr<const juce::XmlElement> tree)
{
    if (tree == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> locked (lock_);
        waiting_.push_back ({ std::move (tree), allocator_.nowMs() });
    }

    turn_.trigger();
}

bool KvTreeReleaser::isReleasing() const
{
    if (givingPagesBack_.load())
        return true;

    const std::lock_guard<std::mutex> locked (lock_);
    return freeing_ != nullptr || ! waiting_.empty();
}

void KvTreeReleaser::timerCallback()
{
    step();
}

void KvTreeReleaser::step (double budgetMs)
{
    // Whichever called, the other waits for nothing more. (Each looked at first: stopping a timer
    // takes the framework's timer lock, and the turn that called has taken its own event.)
    if (isTimerRunning())
        stopTimer();

    if (turn_.isPending())
        turn_.cancel();

    // The return's end asks for the next step.
    if (givingPagesBack_.load())
        return;

    if (mayFreeNow_ != nullptr && ! mayFreeNow_())
    {
        startTimer (kWaitingIntervalMs);
        return;
    }

    // The pages the freeing emptied go back a few times per large tree, not after every step:
    // what that costs grows with what was freed since the last time, and with all the free memory
    // the allocator holds.
    if (blocksNotGivenBack_ >= kBlocksBetweenReturns)
    {
        givePagesBack();

        if (givingPagesBack_.load())
            return;
    }

    const auto start = allocator_.nowMs();
    bool freed = false, treeFreed = false;
    size_t blocksFreed = 0, unsorted = 0;

    for (size_t i = 0;;)
    {
        if (freeing_ != nullptr)
        {
            freed = true;

            if (! freeSome (start, budgetMs, blocksFreed, unsorted))
                break;

            {
                const std::lock_guard<std::mutex> locked (lock_);
                freeing_.reset();
            }

            treeFreed = true;
            break;
        }

        const std::lock_guard<std::mutex> locked (lock_);

        if (i >= waiting_.size())
            break;

        auto& held = waiting_[i];

        // Held here alone (nor can anyone take it again): it is freed, element by element. Held
        // elsewhere too, it waits, unless it has for long.
        if (held.tree.use_count() == 1)
            freeing_ = std::move (held.tree);
        else if (start - held.since <= kGiveUpMs)
        {
            ++i;
            continue;
        }

        waiting_.erase (waiting_.begin() + static_cast<std::ptrdiff_t> (i));
    }

    // The last few freed are sorted in this step too, not in the next requests of whatever runs next.
    if (unsorted > 0)
        allocator_.sortFreedBlocks (unsorted);

    blocksNotGivenBack_ += blocksFreed;

    // A tree wholly freed leaves no pages with the process: whoever waits until nothing is being
    // released finds the memory back with the system.
    if (treeFreed && blocksNotGivenBack_ > 0)
        givePagesBack();

    // A tree added meanwhile on another thread is either seen here or asks for a turn itself.
    if (isReleasing() && ! givingPagesBack_.load())
    {
        if (freed)
            turn_.trigger();
        else
            startTimer (kWaitingIntervalMs);
    }
}

void KvTreeReleaser::givePagesBack()
{
    blocksNotGivenBack_ = 0;

    if (allocator_.givePagesBack == nullptr)
        return;

    // The return before has ended: the freeing waited for it.
    givingPagesBack_ = true;
    pageReturn_.wake();
}

void KvTreeReleaser::returnPages()
{
    allocator_.givePagesBack();
    givingPagesBack_ = false;

    // A tree added meanwhile had its turn taken by a step that waited. (Without a thread of its
    // own, this runs within the step, which goes on.)
    if (isReleasing() && pageReturn_.hasThread())
        turn_.trigger();
}

bool KvTreeReleaser::freeSome (double start, double budgetMs, size_t& blocksFreed, size_t& unsorted)
{
    // The root is this releaser's alone, so it may be taken apart. The rest of an owner larger
    // than the tree goes with the root's pointer.
    auto* root = const_cast<juce::XmlElement*> (freeing_.get());

    for (int count = 0;; ++count)
    {
        auto* parent = detached_.empty() ? root : detached_.back().get();

        if (auto* child = parent->getFirstChildElement())
        {
            parent->removeChildElement (child, false);
            std::unique_ptr<juce::XmlElement> taken (child);

            // The element and its attributes; their texts are mostly shared.
            const auto blocks = 1 + static_cast<size_t> (taken->getNumAttributes());
            blocksFreed += blocks;
            unsorted += blocks;

            // Freed now when it holds nothing more; else its children go first.
            if (taken->getFirstChildElement() != nullptr)
                detached_.push_back (std::move (taken));
        }
        else if (! detached_.empty())
        {
            detached_.pop_back();
        }
        else
        {
            return true;
        }

        if (count % kElementsBetweenClockReads != 0)
            continue;

        // Sorted as it goes, in the budget: sorting a step's whole freeing at its end took
        // milliseconds more on a loaded machine.
        if (unsorted >= kBlocksSortedAtOnce)
            allocator_.sortFreedBlocks (std::exchange (unsorted, 0));

        if (allocator_.nowMs() - start >= budgetMs)
            return false;
    }
}
