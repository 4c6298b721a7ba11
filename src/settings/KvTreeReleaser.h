#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "base/KvAllocator.h"
#include "base/KvLoopTurn.h"

/** Lets go of XML trees on the message thread a little at a time. Freeing a patch library's tree
    at once takes a good part of a second, and freeing it on another thread holds up the message
    thread's own allocations as long; here each step, one per turn of the message loop
    (KvLoopTurn), frees for about kStepMs, one element without
    children at a time, whatever the tree's shape, and has the allocator sort what it freed
    (KvAllocator::sortFreedBlocks), which the next requests would otherwise pay for. The pages the
    freeing emptied go back to the system (KvAllocator::returnFreedPages) at the start of the
    first step after kBlocksBetweenReturns blocks were freed since the last time, within that
    step's budget, and at the end of the step that frees a tree's last element, which ends there.

    A tree still held elsewhere too waits here (kWaitingIntervalMs) until it is held here alone,
    so that whoever lets go of it last does not free it whole; one held elsewhere for longer than
    kGiveUpMs is left to its other holders. A tree whose pointer shares its owner with more than
    the tree (an element of a larger document) is let go of whole once held here alone.

    Threads: add() from any thread; build, step and destroy on the message thread. Its lock is a
    leaf (KvLockOrder.h).
*/
class KvTreeReleaser : private juce::Timer
{
public:
    static constexpr int kWaitingIntervalMs = 50;
    static constexpr double kStepMs = 1.0;
    static constexpr double kGiveUpMs = 60'000.0;

    /** Elements and attributes freed between two returns of pages: some ten megabytes, which the
        system takes back in about a millisecond. */
    static constexpr size_t kBlocksBetweenReturns = 250'000;

    /** `mayFreeNow`, asked at each step, holds the freeing back while it answers false (the
        settings file's writer at work, which may hold the trees and allocates meanwhile).
        `givePagesBack` gives the emptied pages back (tests count its calls). */
    explicit KvTreeReleaser (std::function<bool()> mayFreeNow = {},
                             std::function<void()> givePagesBack = KvAllocator::returnFreedPages);

    /** Frees what is left at once. */
    ~KvTreeReleaser() override;

    /** Takes the tree (null is ignored). Any thread. */
    void add (std::shared_ptr<const juce::XmlElement> tree);

    /** Whether trees are still waiting or being freed. Any thread. */
    bool isReleasing() const;

    /** One step, as the loop's turn (or, while only waiting, the timer) takes it: frees for about
        `budgetMs`, giving pages back when that is due, and asks for the next. Message thread. */
    void step (double budgetMs = kStepMs);

private:
    void timerCallback() override;

    /** Frees the tree being freed for the rest of the budget, counting the blocks freed; true
        when it is gone. */
    bool freeSome (double start, double budgetMs, size_t& blocksFreed);
    void givePagesBack();

    struct Held
    {
        std::shared_ptr<const juce::XmlElement> tree;
        double since = 0.0;
    };

    const std::function<bool()> mayFreeNow_;
    const std::function<void()> givePagesBack_;

    mutable std::mutex lock_;   // KvLockOrder.h: a leaf
    std::vector<Held> waiting_;

    // The tree being freed (message thread): its root, held here alone, and the subtrees taken
    // out of it whose children are still being freed, innermost last.
    std::shared_ptr<const juce::XmlElement> freeing_;
    std::vector<std::unique_ptr<juce::XmlElement>> detached_;

    size_t blocksNotGivenBack_ = 0;     // message thread

    // Last: gone first, before what its callback uses.
    KvLoopTurn turn_ { [this] { step(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvTreeReleaser)
};
