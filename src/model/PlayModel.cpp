#include "model/PlayModel.h"

#include "link/KvClock.h"

void PlayModel::addToComLog (const juce::String& text)
{
    if (! comLogEnabled_)
        return;

    const auto line = juce::String (KvClock::nowMs()) + ": " + text;

    const juce::ScopedLock sl (comLogLock_);
    comLog_.add (line);
}

juce::StringArray PlayModel::getComLog() const
{
    const juce::ScopedLock sl (comLogLock_);
    return comLog_;
}
