#pragma once

#include <juce_core/juce_core.h>

/** The single-instance guard: a lock shared by every process of the machine, named "juceAppLock_"
    followed by an application word.

    Another process that holds the lock makes tryEnter() fail. Within one process the lock is
    re-entrant. Message thread; the lock is given up when the guard is destroyed.
*/
class MultipleInstanceHandler
{
public:
    explicit MultipleInstanceHandler (const juce::String& applicationWord);
    ~MultipleInstanceHandler();

    /** Tries to take the lock without waiting; true when this process holds it afterwards. */
    bool tryEnter();

    /** Whether this guard took the lock. */
    bool isHeld() const noexcept                            { return held_; }

    const juce::String& getApplicationWord() const noexcept { return applicationWord_; }

    /** "juceAppLock_" followed by the word. */
    static juce::String lockNameFor (const juce::String& applicationWord);

private:
    juce::String applicationWord_;
    juce::InterProcessLock lock_;   // KvLockOrder.h: the single-instance lock, a leaf
    bool held_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MultipleInstanceHandler)
};
