#pragma once

#include <cstdint>

#include <juce_core/juce_core.h>

/** A lock-free hand-over of timed MIDI events from one writing thread to one reading thread: a
    ring of bytes, allocated once, holding for each event its due time, a tag of the writer's
    choosing and its bytes.

    push() neither allocates nor locks, so the block-processing thread may call it. One thread
    writes and one thread reads at a time; either role may pass to another thread when the two
    threads synchronise (a thread start or join).
*/
class MidiEventFifo
{
public:
    explicit MidiEventFifo (int capacityBytes);

    /** Appends one event; false, with nothing written, when it does not fit. Writer only. */
    bool push (const juce::uint8* data, int numBytes, double dueMs, std::uint32_t tag) noexcept;

    /** Calls `use (const juce::uint8* data, int numBytes, double dueMs, std::uint32_t tag)` for
        every event written so far, oldest first, and removes them. Reader only. */
    template <typename Use>
    void popAll (Use&& use)
    {
        Header header;

        while (read (&header, sizeof (header)))
        {
            scratch_.ensureSize (static_cast<size_t> (header.numBytes));
            read (scratch_.getData(), static_cast<int> (header.numBytes));
            use (static_cast<const juce::uint8*> (scratch_.getData()), static_cast<int> (header.numBytes),
                 header.dueMs, header.tag);
        }
    }

    /** How many events did not fit since construction. Any thread. */
    int getNumDropped() const noexcept          { return dropped_.load(); }

private:
    struct Header
    {
        double dueMs;
        std::uint32_t tag;
        std::uint32_t numBytes;
    };

    /** Copies consecutive pieces into the two parts of a region of the ring. */
    class Writer
    {
    public:
        Writer (juce::uint8* ring, int start1, int size1, int start2) noexcept
            : ring_ (ring), start1_ (start1), size1_ (size1), start2_ (start2) {}

        void copy (const void* source, int numBytes) noexcept;

    private:
        juce::uint8* ring_;
        int start1_, size1_, start2_, written_ = 0;
    };

    bool read (void* destination, int numBytes) noexcept;

    juce::AbstractFifo fifo_;
    juce::HeapBlock<juce::uint8> ring_;
    juce::MemoryBlock scratch_ { 256 };
    std::atomic<int> dropped_ { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiEventFifo)
};
