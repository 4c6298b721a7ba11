#pragma once

#include <deque>

#include <juce_audio_basics/juce_audio_basics.h>

class KvMessage;

/** Where a copy of text goes; the system clipboard in the program, a recorder in tests. */
class IClipboard
{
public:
    virtual ~IClipboard() = default;

    /** Replaces the clipboard's content with plain text. Message thread. */
    virtual void copyText (const juce::String& text) = 0;
};

/** The system clipboard. */
IClipboard& getSystemClipboard();

/** The diagnostic record of one run: the traffic with the devices and the status texts, one entry
    per line added, each "milliseconds since 1970: text".

    Appended from the message thread and the block-processing thread, read and copied on the
    message thread; a lock (a leaf, KvLockOrder.h) holds them apart. The log keeps the newest
    kMaxEntries entries: a device that keeps talking cannot grow it without limit.
*/
class CommunicationLog
{
public:
    static constexpr int kMaxEntries = 20000;

    explicit CommunicationLog (int maxEntries = kMaxEntries);

    /** Appends one entry, with the time stamp first when `timestamp`; drops the oldest when full.
        Any thread. */
    void add (const juce::String& text, bool timestamp = true);

    /** The entries, oldest first. */
    juce::StringArray getEntries() const;

    /** The entries joined with CR LF, none after the last. */
    juce::String getText() const;

    int size() const;

    /** How many of the oldest entries were dropped to keep within the limit. */
    juce::int64 getNumDropped() const;

    /** The prefix, a blank and every byte of the message as two lowercase hexadecimal digits,
        separated by blanks. */
    static juce::String midiText (const juce::MidiMessage& message, const juce::String& prefix);

    /** The prefix, a blank and the queued message's description. */
    static juce::String kvMessageText (const KvMessage& message, const juce::String& prefix);

private:
    const int maxEntries_;
    mutable juce::CriticalSection lock_;   // KvLockOrder.h: the communication log's lock, a leaf
    std::deque<juce::String> entries_;
    juce::int64 dropped_ = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommunicationLog)
};
