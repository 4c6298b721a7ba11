#include "link/KvCommandProcessor.h"

KvCommand::KvCommand (const juce::String& command, const juce::String& argument,
                      const juce::String& failCommand, const juce::String& failArgument)
    : command_ (command), argument_ (argument), failCommand_ (failCommand), failArgument_ (failArgument)
{
}

void KvCommandProcessor::enqueueKvCommand (juce::String command, juce::String argument)
{
    auto item = std::make_unique<KvCommand> (command, argument);

    const juce::ScopedLock sl (lock_);
    queue_.add (item.release());
}

void KvCommandProcessor::checkForIncomingKvCommands()
{
    if (draining_)
        return;

    draining_ = true;
    const juce::ScopeGuard endOfDrain { [this] { draining_ = false; } };

    // Handlers send device messages and may block; running them under the queue lock would make
    // every enqueuing thread, the audio thread among them, wait for the whole drain. The lock is
    // held only to swap the queue out, so its order is kept batch after batch.
    juce::OwnedArray<KvCommand> batch;

    for (;;)
    {
        {
            const juce::ScopedLock sl (lock_);
            batch.swapWith (queue_);
        }

        if (batch.isEmpty())
            return;

        for (auto* item : batch)
            processKvCommand (item->command_, item->argument_);

        batch.clear();
    }
}
