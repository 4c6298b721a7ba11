#pragma once

#include <juce_core/juce_core.h>

/** One string command: a word and its argument, plus the word and argument to run when the
    message carrying it is finally given up. An empty word means "no follow-up of that kind".
*/
class KvCommand
{
public:
    KvCommand() = default;
    KvCommand (const juce::String& command, const juce::String& argument,
               const juce::String& failCommand = {}, const juce::String& failArgument = {});
    virtual ~KvCommand() = default;

    KvCommand (const KvCommand&) = default;
    KvCommand& operator= (const KvCommand&) = default;

    juce::String command_;
    juce::String argument_;
    juce::String failCommand_;
    juce::String failArgument_;
};

/** A first-in-first-out queue of string commands, executed by the owner on the message thread.

    Any thread may enqueue (the block-processing thread included): it only appends under a short
    lock and never waits for a handler. The handlers run outside that lock.
*/
class KvCommandProcessor
{
public:
    KvCommandProcessor() = default;
    virtual ~KvCommandProcessor() = default;

    /** Appends a command (failure fields empty). Any thread. */
    void enqueueKvCommand (juce::String command, juce::String argument);

    /** Executes and deletes every queued command, oldest first, including those queued while
        it runs (by a handler or by another thread) until the queue is found empty.
        Message thread only. A nested call from inside a handler returns at once: the outer
        drain runs what was queued, keeping the order. When a handler throws, the remaining
        commands still run and the first exception is rethrown at the end. */
    void checkForIncomingKvCommands();

    /** How many commands wait to be executed. Any thread. */
    int getNumQueuedCommands() const;

    /** The owner's handler of one command; called on the message thread, no lock held. */
    virtual void processKvCommand (juce::String command, juce::String argument) = 0;

private:
    mutable juce::CriticalSection lock_;   // KvLockOrder.h: the command processor's queue lock, a leaf
    juce::OwnedArray<KvCommand> queue_;
    bool draining_ = false; // message thread only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvCommandProcessor)
};
