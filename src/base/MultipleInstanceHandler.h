#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

/** The single-instance guard: a lock shared by every process of the machine, named "juceAppLock_"
    followed by an application word.

    Another process that holds the lock makes tryEnter() fail. Within one process the lock is
    re-entrant. Message thread; the lock is given up when the guard is destroyed, or by
    giveUpBeforeTheProcessEnds().
*/
class MultipleInstanceHandler
{
public:
    explicit MultipleInstanceHandler (const juce::String& applicationWord);
    ~MultipleInstanceHandler();

    /** Tries to take the lock without waiting; true when this process holds it afterwards. */
    bool tryEnter();

    /** Whether this guard holds the lock. */
    bool isHeld() const noexcept                            { return held_.load(); }

    const juce::String& getApplicationWord() const noexcept { return applicationWord_; }

    /** "juceAppLock_" followed by the word. */
    static juce::String lockNameFor (const juce::String& applicationWord);

    /** For a process about to end without destroying its guards (_exit): gives up every lock it
        holds but the first it took, the last taken first; the first goes with the process. The
        system would drop them all in the order of their descriptors, the first taken first.
        Any thread. */
    static void giveUpBeforeTheProcessEnds();

private:
    juce::String applicationWord_;
    juce::InterProcessLock lock_;   // KvLockOrder.h: the single-instance lock, a leaf
    std::atomic<bool> held_ { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MultipleInstanceHandler)
};
