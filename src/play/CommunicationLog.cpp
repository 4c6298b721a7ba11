#include "play/CommunicationLog.h"

#include "base/KvClock.h"
#include "link/KvMessage.h"

CommunicationLog::CommunicationLog (int maxEntries)
    : maxEntries_ (juce::jmax (1, maxEntries))
{
}

void CommunicationLog::add (const juce::String& text, bool timestamp)
{
    // Formatted before the lock: the other thread waits only for the append itself.
    auto entry = timestamp ? juce::String (KvClock::nowMs()) + ": " + text : text;

    const juce::ScopedLock sl (lock_);
    entries_.push_back (std::move (entry));

    while (static_cast<int> (entries_.size()) > maxEntries_)
    {
        entries_.pop_front();
        ++dropped_;
    }
}

juce::StringArray CommunicationLog::getEntries() const
{
    juce::StringArray copy;

    const juce::ScopedLock sl (lock_);
    copy.ensureStorageAllocated (static_cast<int> (entries_.size()));

    for (auto& entry : entries_)
        copy.add (entry);

    return copy;
}

juce::String CommunicationLog::getText() const
{
    return getEntries().joinIntoString ("\r\n");
}

int CommunicationLog::size() const
{
    const juce::ScopedLock sl (lock_);
    return static_cast<int> (entries_.size());
}

juce::int64 CommunicationLog::getNumDropped() const
{
    const juce::ScopedLock sl (lock_);
    return dropped_;
}

juce::String CommunicationLog::midiText (const juce::MidiMessage& message, const juce::String& prefix)
{
    return prefix + " " + juce::String::toHexString (message.getRawData(), message.getRawDataSize());
}

juce::String CommunicationLog::kvMessageText (const KvMessage& message, const juce::String& prefix)
{
    return prefix + " " + message.debugMsg();
}
