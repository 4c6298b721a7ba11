#pragma once

#include <atomic>
#include <deque>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "link/MidiBytes.h"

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

    Bounded three ways, so that a device that keeps talking cannot grow it without limit: the
    newest kMaxEntries entries are kept, their text within kMaxBytes, and one entry within
    kMaxEntryLength characters (a longer text is cut and says how much went).

    add() is for threads that may allocate; a lock (a leaf, KvLockOrder.h) holds it apart from the
    readers. A thread that must neither allocate nor wait (the block-processing thread) uses
    addDeferred() or addMidiDeferred(): the bytes go into a fixed ring with the time they came,
    and become entries, in their place by arrival, at the next add, read or takePending() on the
    message thread.
*/
class CommunicationLog
{
public:
    static constexpr int kMaxEntries = 20000;

    /** The most the entries' text may take, in bytes. */
    static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

    /** The most characters of one entry; a longer text is cut and says so. A firmware page of
        4096 bytes, written out in hexadecimal, still fits. */
    static constexpr int kMaxEntryLength = 16384;

    /** Bytes of the ring that carries the deferred appends to the message thread. */
    static constexpr int kPendingCapacity = 256 * 1024;

    explicit CommunicationLog (int maxEntries = kMaxEntries, size_t maxBytes = kMaxBytes);

    /** Appends one entry, with the time stamp first when `timestamp`; drops the oldest beyond the
        limits. Any thread that may allocate. */
    void add (const juce::String& text, bool timestamp = true);

    /** As add, without allocating or waiting for the readers: the text waits in the ring. False,
        and counted, when the ring is full. Any thread. */
    bool addDeferred (const juce::String& text, bool timestamp = true) noexcept;

    /** As addDeferred, for the entry midiText (message, prefix) would make; the bytes are written
        out on the message thread. */
    bool addMidiDeferred (MidiBytes message, const juce::String& prefix, bool timestamp = true) noexcept;

    /** Turns what waits in the ring into entries. Message thread; every add and read runs it. */
    void takePending() const;

    /** The entries, oldest first. */
    juce::StringArray getEntries() const;

    /** The entries joined with CR LF, none after the last. */
    juce::String getText() const;

    int size() const;

    /** How many of the oldest entries were dropped to keep within the limits. */
    juce::int64 getNumDropped() const;

    /** The prefix, a blank and every byte of the message as two lowercase hexadecimal digits,
        separated by blanks. */
    static juce::String midiText (MidiBytes message, const juce::String& prefix);

    /** The prefix, a blank and the queued message's description. */
    static juce::String kvMessageText (const KvMessage& message, const juce::String& prefix);

private:
    /** What leads each deferred append in the ring; `prefixBytes` of UTF-8 text follow, then
        `payloadBytes` of text or MIDI bytes, perhaps fewer than the whole (`fullSize`). */
    struct PendingHeader
    {
        juce::int64 time = 0;
        std::int32_t prefixBytes = 0;
        std::int32_t payloadBytes = 0;
        std::int32_t fullSize = -1;     // MIDI: the message's bytes; text: its characters when cut, else -1
        bool midi = false;
        bool timestamp = true;
    };

    bool writePending (const PendingHeader& header, const void* prefix, const void* payload) noexcept;
    void readPending (void* destination, int numBytes) const;
    void appendLocked (juce::String text, const juce::int64* time, int fullLength) const;
    void takePendingLocked() const;

    const int maxEntries_;
    const size_t maxBytes_;

    mutable juce::CriticalSection lock_;   // KvLockOrder.h: the communication log's lock, a leaf
    mutable std::deque<juce::String> entries_;
    mutable size_t bytes_ = 0;
    mutable juce::int64 dropped_ = 0;

    // The ring: any thread writes under pendingWriteLock_, the readers take it under lock_.
    mutable juce::AbstractFifo pendingFifo_ { kPendingCapacity };
    mutable std::vector<char> pending_;
    juce::SpinLock pendingWriteLock_;      // KvLockOrder.h: the log's ring, a leaf
    mutable std::atomic<int> pendingDropped_ { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommunicationLog)
};
