#include "base/KvCommandProcessor.h"

#include <exception>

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

int KvCommandProcessor::getNumQueuedCommands() const
{
    const juce::ScopedLock sl (lock_);
    return queue_.size();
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

    // A handler that throws must not cost the commands queued after it: they still run, in
    // order, and the first failure is passed on once the queue is empty.
    std::exception_ptr firstFailure;

    for (;;)
    {
        {
            const juce::ScopedLock sl (lock_);
            batch.swapWith (queue_);
        }

        if (batch.isEmpty())
            break;

        for (auto* item : batch)
        {
            try
            {
                processKvCommand (item->command_, item->argument_);
            }
            catch (...)
            {
                if (firstFailure == nullptr)
                    firstFailure = std::current_exception();
            }
        }

        batch.clear();
    }

    if (firstFailure != nullptr)
        std::rethrow_exception (firstFailure);
}
