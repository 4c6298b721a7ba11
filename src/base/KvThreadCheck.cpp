/*
 * Holds the breach handler for the whole process in an atomic pointer and compares thread ids to
 * recognise the message thread.
 */
#include "base/KvThreadCheck.h"

#include <atomic>

#include "base/KvLogger.h"

namespace
{
    void logBreach (const char* file, int line)
    {
        KvLogger::writeToLog (KvThreadCheck::describeBreach (file, line));
    }

    // Never null, as setBreachHandler() turns null into logBreach; reportBreach() therefore calls
    // it unchecked.
    std::atomic<KvThreadCheck::BreachHandler> breachHandler { logBreach };
}

void KvThreadCheck::setBreachHandler (BreachHandler handler) noexcept
{
    breachHandler = handler != nullptr ? handler : logBreach;
}

void KvThreadCheck::reportBreach (const char* file, int line)
{
    breachHandler.load() (file, line);
}

juce::String KvThreadCheck::describeBreach (const char* file, int line)
{
    return "message-thread confinement broken at " + juce::String (file) + ":" + juce::String (line);
}

bool KvThreadCheck::isMessageThread() noexcept
{
    // The manager's thread id is set when it is made, before any other thread of ours runs.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    // False while no manager exists, so a check made that early reports a breach.
    return manager != nullptr && manager->getCurrentMessageThread() == juce::Thread::getCurrentThreadId();
}
