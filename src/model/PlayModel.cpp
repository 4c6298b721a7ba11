#include "model/PlayModel.h"

#include "link/KvClock.h"
#include "link/KvMessage.h"

void PlayModel::processKvCommand (juce::String, juce::String) {}

void PlayModel::addToComLog (const juce::String& text)
{
    if (! comLogEnabled_)
        return;

    const auto line = juce::String (KvClock::nowMs()) + ": " + text;

    const juce::ScopedLock sl (comLogLock_);
    comLog_.add (line);
}

void PlayModel::addMidiToComLog (juce::MidiMessage* message, const juce::String& prefix)
{
    if (message == nullptr || ! comLogEnabled_)
        return;

    addToComLog (prefix + " " + juce::String::toHexString (message->getRawData(), message->getRawDataSize()));
}

void PlayModel::addKvMessageToComLog (KvMessage* message, const juce::String& prefix)
{
    if (message == nullptr || ! comLogEnabled_)
        return;

    addToComLog (prefix + " " + message->debugMsg());
}

juce::StringArray PlayModel::getComLog() const
{
    const juce::ScopedLock sl (comLogLock_);
    return comLog_;
}
