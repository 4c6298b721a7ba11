#include "base/KvThreadCheck.h"

#include <atomic>

#include "base/KvLogger.h"

namespace
{
    void logBreach (const char* file, int line)
    {
        KvLogger::writeToLog (KvThreadCheck::describeBreach (file, line));
    }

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
