/*
 * Keeps a bounded list of text entries fed by two routes. add appends directly under lock_, while
 * the deferred calls copy a header and raw bytes into the ring under pendingWriteLock_ and leave
 * the formatting for later. Adding and reading both drain the ring first, so waiting records come
 * before whatever the draining call adds or returns. Both routes meet in appendLocked, which cuts,
 * stamps and evicts. The const readers therefore change the list, which is why it, its counters
 * and the ring are mutable.
 */
#include "play/CommunicationLog.h"

#include <cstring>

#include "base/KvClock.h"
#include "link/KvMessage.h"

namespace
{
    constexpr int kMaxPrefixBytes = 256;

    // Each byte is written as two digits and a blank: more than this could not stay in one entry.
    constexpr int kMaxMidiBytes = CommunicationLog::kMaxEntryLength / 3 + 1;

    // Room for the entry's characters however many bytes each takes in UTF-8.
    constexpr int kMaxTextBytes = CommunicationLog::kMaxEntryLength * 4;

    /** The number of leading bytes of `text` that end on a character boundary, at most `limit`. */
    int utf8BytesWithin (const char* text, int numBytes, int limit) noexcept
    {
        if (numBytes <= limit)
            return numBytes;

        auto kept = limit;

        // text[kept] is the first byte left out; if it continues a character, the cut would split
        // that character. For "aé" (3 bytes) and a limit of 2, text[2] is a continuation byte, so
        // kept falls to 1 and only "a" stays.
        while (kept > 0 && (static_cast<unsigned char> (text[kept]) & 0xc0) == 0x80)
            --kept;

        return kept;
    }
}

// At least one entry is kept even for a maxEntries of 0 or less. The ring's storage is allocated
// here in full, so writePending only copies into it.
CommunicationLog::CommunicationLog (int maxEntries, size_t maxBytes)
    : maxEntries_ (juce::jmax (1, maxEntries)),
      maxBytes_ (maxBytes),
      pending_ (static_cast<size_t> (kPendingCapacity))
{
}

//==============================================================================
void CommunicationLog::add (const juce::String& text, bool timestamp)
{
    const juce::ScopedLock sl (lock_);

    // What waited in the ring came first.
    takePendingLocked();

    // Read once the lock is held, so direct entries are stamped in the order in which they are
    // stored.
    const auto now = KvClock::nowMs();
    appendLocked (text, timestamp ? &now : nullptr, -1);
}

// The caller must hold lock_. A null time leaves out the stamp. A fullLength of 0 or more is the
// text's length before the ring shortened it; -1 means that the text is whole and is measured
// here.
void CommunicationLog::appendLocked (juce::String text, const juce::int64* time, int fullLength) const
{
    const auto length = fullLength >= 0 ? fullLength : text.length();

    // A text of 20000 characters keeps its first 16384 and ends with " [3616 characters cut]". The
    // stamp and this note come on top of the limit.
    if (length > kMaxEntryLength)
        text = text.substring (0, kMaxEntryLength) + " [" + juce::String (length - kMaxEntryLength) + " characters cut]";

    auto entry = time != nullptr ? juce::String (*time) + ": " + text : text;
    bytes_ += entry.getNumBytesAsUTF8();
    entries_.push_back (std::move (entry));

    // The newest entry stays even if it alone exceeds maxBytes_. Each eviction subtracts the same
    // measure that was added for the entry, which keeps bytes_ exact.
    while (static_cast<int> (entries_.size()) > maxEntries_ || (bytes_ > maxBytes_ && entries_.size() > 1))
    {
        bytes_ -= entries_.front().getNumBytesAsUTF8();
        entries_.pop_front();
        ++dropped_;
    }
}

//==============================================================================
bool CommunicationLog::addDeferred (const juce::String& text, bool timestamp) noexcept
{
    const auto* bytes = text.toRawUTF8();
    const auto numBytes = static_cast<int> (text.getNumBytesAsUTF8());

    PendingHeader header;
    header.time = KvClock::nowMs();
    header.timestamp = timestamp;
    header.payloadBytes = utf8BytesWithin (bytes, numBytes, kMaxTextBytes);
    // The full length is noted only when bytes were left behind, so that the cut note can still
    // count them.
    header.fullSize = header.payloadBytes < numBytes ? text.length() : -1;

    return writePending (header, nullptr, bytes);
}

bool CommunicationLog::addMidiDeferred (MidiBytes message, const juce::String& prefix, bool timestamp) noexcept
{
    const auto* prefixBytes = prefix.toRawUTF8();

    PendingHeader header;
    header.time = KvClock::nowMs();
    header.timestamp = timestamp;
    header.midi = true;
    header.prefixBytes = utf8BytesWithin (prefixBytes, static_cast<int> (prefix.getNumBytesAsUTF8()), kMaxPrefixBytes);
    // Set even when nothing is cut, because takePendingLocked works out the length of the
    // hexadecimal text from it.
    header.fullSize = message.getRawDataSize();
    header.payloadBytes = juce::jmin (header.fullSize, kMaxMidiBytes);

    return writePending (header, prefixBytes, message.getRawData());
}

bool CommunicationLog::writePending (const PendingHeader& header, const void* prefix, const void* payload) noexcept
{
    const auto total = static_cast<int> (sizeof (PendingHeader)) + header.prefixBytes + header.payloadBytes;

    // AbstractFifo allows one writer at a time, and several threads may append.
    const juce::SpinLock::ScopedLockType sl (pendingWriteLock_);
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    pendingFifo_.prepareToWrite (total, start1, size1, start2, size2);

    // A record goes in whole or not at all: a partial one would make the reader take payload bytes
    // for the next header.
    if (size1 + size2 < total)
    {
        ++pendingDropped_;
        return false;
    }

    // The record may wrap round the end of the ring.
    int written = 0;

    // `written` runs on across the three calls below. If size1 is 10, the record's first ten bytes
    // go to start1 and the eleventh to start2, even in the middle of the header.
    const auto put = [&] (const void* source, int numBytes)
    {
        const auto* from = static_cast<const char*> (source);

        for (int done = 0; done < numBytes;)
        {
            const auto inFirst = written < size1;
            const auto offset = inFirst ? start1 + written : start2 + (written - size1);
            const auto room = inFirst ? size1 - written : size2 - (written - size1);
            const auto n = juce::jmin (room, numBytes - done);
            std::memcpy (pending_.data() + offset, from + done, static_cast<size_t> (n));
            done += n;
            written += n;
        }
    };

    put (&header, static_cast<int> (sizeof (PendingHeader)));
    put (prefix, header.prefixBytes);
    put (payload, header.payloadBytes);
    // One call publishes header, prefix and payload together, so a reader that sees the header can
    // count on the rest.
    pendingFifo_.finishedWrite (total);
    return true;
}

// The caller must hold lock_ and know that numBytes are ready; the sizes returned by the ring are
// not compared with the request.
void CommunicationLog::readPending (void* destination, int numBytes) const
{
    if (numBytes <= 0)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    pendingFifo_.prepareToRead (numBytes, start1, size1, start2, size2);

    auto* to = static_cast<char*> (destination);
    std::memcpy (to, pending_.data() + start1, static_cast<size_t> (size1));

    if (size2 > 0)
        std::memcpy (to + size1, pending_.data() + start2, static_cast<size_t> (size2));

    pendingFifo_.finishedRead (size1 + size2);
}

//==============================================================================
void CommunicationLog::takePending() const
{
    const juce::ScopedLock sl (lock_);
    takePendingLocked();
}

void CommunicationLog::takePendingLocked() const
{
    // A record is whole once it is counted as ready: its writer finishes it in one step.
    std::vector<char> bytes;

    // Waiting for a header's worth of bytes is enough, as its prefix and payload became ready with
    // it.
    while (pendingFifo_.getNumReady() >= static_cast<int> (sizeof (PendingHeader)))
    {
        PendingHeader header;
        readPending (&header, static_cast<int> (sizeof (PendingHeader)));

        bytes.resize (static_cast<size_t> (header.prefixBytes + header.payloadBytes));
        readPending (bytes.data(), static_cast<int> (bytes.size()));

        const auto* payload = bytes.data() + header.prefixBytes;
        juce::String text;
        int fullLength = header.fullSize;

        if (header.midi)
        {
            const auto prefix = juce::String::fromUTF8 (bytes.data(), header.prefixBytes);
            text = prefix + " " + juce::String::toHexString (payload, header.payloadBytes);
            // Each byte takes two digits, with blanks between: prefix "in" and 3 bytes give 2 + 1
            // + 8 = 11. The message's full size is used, so bytes that never entered the ring
            // count as cut; jmax covers an empty message.
            fullLength = prefix.length() + 1 + juce::jmax (0, 3 * header.fullSize - 1);
        }
        else
        {
            text = juce::String::fromUTF8 (payload, header.payloadBytes);
        }

        appendLocked (text, header.timestamp ? &header.time : nullptr, fullLength);
    }

    // Reading and zeroing in one step loses no count: a record refused meanwhile is reported by
    // the next drain.
    if (const auto dropped = pendingDropped_.exchange (0); dropped > 0)
    {
        const auto now = KvClock::nowMs();
        appendLocked (juce::String (dropped) + " log entries of other threads dropped: too many came between two reads",
                      &now, -1);
    }
}

//==============================================================================
juce::StringArray CommunicationLog::getEntries() const
{
    juce::StringArray copy;

    const juce::ScopedLock sl (lock_);
    takePendingLocked();
    copy.ensureStorageAllocated (static_cast<int> (entries_.size()));

    for (auto& entry : entries_)
        copy.add (entry);

    return copy;
}

juce::String CommunicationLog::getText() const
{
    // The lock is released before the joining, which works on the copy.
    return getEntries().joinIntoString ("\r\n");
}

int CommunicationLog::size() const
{
    const juce::ScopedLock sl (lock_);
    takePendingLocked();
    return static_cast<int> (entries_.size());
}

juce::int64 CommunicationLog::getNumDropped() const
{
    const juce::ScopedLock sl (lock_);
    takePendingLocked();
    // Counts evicted entries only; records refused by a full ring are reported as an entry of
    // their own.
    return dropped_;
}

juce::String CommunicationLog::midiText (MidiBytes message, const juce::String& prefix)
{
    return prefix + " " + juce::String::toHexString (message.getRawData(), message.getRawDataSize());
}

juce::String CommunicationLog::kvMessageText (const KvMessage& message, const juce::String& prefix)
{
    return prefix + " " + message.debugMsg();
}
