#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "base/KvAllocator.h"
#include "base/KvLoopTurn.h"
#include "base/KvWorkThread.h"

/** Lets go of XML trees on the message thread a little at a time. Freeing a patch library's tree
    at once takes a good part of a second, and freeing it on another thread holds up the message
    thread's own allocations as long; here each step, one per turn of the message loop
    (KvLoopTurn), frees for about kStepMs, one element without
    children at a time, whatever the tree's shape, and has the allocator sort what it freed
    (KvAllocator::sortFreedBlocks), which the next requests would otherwise pay for. The pages the
    freeing emptied go back to the system (KvAllocator::returnFreedPages) once kBlocksBetweenReturns
    blocks were freed since the last time, and once a tree's last element is freed. The system
    takes them back at a cost the process does not control (from one to over ten milliseconds for
    the same pages), so they go back on a thread of the releaser's own, started with it, and the
    freeing waits meanwhile: its frees would wait for the allocator, which the return holds. The
    return's end asks for the next step, when there is more to free.

    A tree still held elsewhere too waits here (kWaitingIntervalMs) until it is held here alone,
    so that whoever lets go of it last does not free it whole; one held elsewhere for longer than
    kGiveUpMs is left to its other holders. A tree whose pointer shares its owner with more than
    the tree (an element of a larger document) is let go of whole once held here alone.

    Threads: add() from any thread; build, step and destroy on the message thread (which waits for
    a return of pages under way). Its lock is a leaf (KvLockOrder.h).
*/
class KvTreeReleaser : private juce::Timer
{
public:
    static constexpr int kWaitingIntervalMs = 50;
    static constexpr double kStepMs = 1.0;
    static constexpr double kGiveUpMs = 60'000.0;

    /** Elements and attributes freed between two returns of pages: some ten megabytes. */
    static constexpr size_t kBlocksBetweenReturns = 250'000;

    /** Blocks freed that the allocator sorts at a time, within the step's budget: tens of
        microseconds' work on a loaded machine. */
    static constexpr size_t kBlocksSortedAtOnce = 256;

    /** How the releaser meets the allocator and the clock: the program's, or a test's. */
    struct Allocator
    {
        /** Gives the emptied pages back, on a thread of the releaser's. */
        std::function<void()> givePagesBack = KvAllocator::returnFreedPages;

        /** Has the allocator sort about so many blocks freed (KvAllocator::sortFreedBlocks). */
        std::function<void (size_t)> sortFreedBlocks = KvAllocator::sortFreedBlocks;

        /** Milliseconds, as the budgets are counted. */
        std::function<double()> nowMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    };

    /** `mayFreeNow`, asked at each step, holds the freeing back while it answers false (the
        settings file's writer at work, which may hold the trees and allocates meanwhile).
        `givePagesBack` gives the emptied pages back, on a thread of the releaser's (tests count
        its calls). */
    explicit KvTreeReleaser (std::function<bool()> mayFreeNow = {},
                             std::function<void()> givePagesBack = KvAllocator::returnFreedPages);

    KvTreeReleaser (std::function<bool()> mayFreeNow, Allocator allocator);

    /** Waits for a return of pages under way, and frees what is left at once. */
    ~KvTreeReleaser() override;

    /** Takes the tree (null is ignored). Any thread. */
    void add (std::shared_ptr<const juce::XmlElement> tree);

    /** Whether trees are still waiting or being freed, or their pages going back. Any thread. */
    bool isReleasing() const;

    /** One step, as the loop's turn (or, while only waiting, the timer) takes it: frees for about
        `budgetMs`, the allocator's sorting of what it freed included, or starts giving pages back
        when that is due, and asks for the next (nothing while pages are going back). Message
        thread. */
    void step (double budgetMs = kStepMs);

private:
    void timerCallback() override;

    /** Frees the tree being freed for the rest of the budget, counting the blocks freed and
        having the allocator sort them as it goes (`unsorted`: those it has not sorted yet); true
        when it is gone. */
    bool freeSome (double start, double budgetMs, size_t& blocksFreed, size_t& unsorted);

    /** Starts giving the pages back on the return's thread; returnPages() runs there. */
    void givePagesBack();
    void returnPages();

    struct Held
    {
        std::shared_ptr<const juce::XmlElement> tree;
        double since = 0.0;
    };

    const std::function<bool()> mayFreeNow_;
    const Allocator allocator_;

    mutable std::mutex lock_;   // KvLockOrder.h: a leaf
    std::vector<Held> waiting_;

    // The tree being freed (message thread): its root, held here alone, and the subtrees taken
    // out of it whose children are still being freed, innermost last.
    std::shared_ptr<const juce::XmlElement> freeing_;
    std::vector<std::unique_ptr<juce::XmlElement>> detached_;

    size_t blocksNotGivenBack_ = 0;     // message thread

    // Up while pages go back, on the return's own thread, started with the releaser (at most
    // one return at a time); down once the return has ended, before it asks for a turn.
    std::atomic<bool> givingPagesBack_ { false };
    KvWorkThread pageReturn_ { "kv page return", [this] { returnPages(); } };

    // Last: gone first, before what its callback uses.
    KvLoopTurn turn_ { [this] { step(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvTreeReleaser)
};
