/*
 * Stores each event in a byte ring as a fixed header followed by its bytes, either of which may
 * wrap past the ring's end. push() writes both in one region; popAll() reads the header first to
 * learn how many bytes follow.
 */
#include "link/MidiEventFifo.h"

#include <cstring>

MidiEventFifo::MidiEventFifo (int capacityBytes)
    : fifo_ (capacityBytes), ring_ (static_cast<size_t> (capacityBytes))
{
}

bool MidiEventFifo::push (const juce::uint8* data, int numBytes, double dueMs, std::uint32_t tag) noexcept
{
    const Header header { dueMs, tag, static_cast<std::uint32_t> (numBytes) };
    const auto headerSize = static_cast<int> (sizeof (header));
    const auto total = headerSize + numBytes;

    // AbstractFifo keeps one byte free, so an event fits in at most the capacity less one. An
    // empty event is refused and counted as dropped too.
    if (numBytes <= 0 || fifo_.getFreeSpace() < total)
    {
        dropped_.fetch_add (1);
        return false;
    }

    // Header and bytes are published together, so a reader never sees half an event.
    const auto region = fifo_.write (total);
    Writer writer { ring_.get(), region.startIndex1, region.blockSize1, region.startIndex2 };
    writer.copy (&header, headerSize);
    writer.copy (data, numBytes);
    return true;
}

// written_ carries over between calls: with 10 bytes in the first part, a 16-byte header puts 6 in
// the second, and the event's bytes follow at start2_ + 6.
void MidiEventFifo::Writer::copy (const void* source, int numBytes) noexcept
{
    auto* bytes = static_cast<const juce::uint8*> (source);

    while (numBytes > 0)
    {
        if (written_ < size1_)
        {
            const auto n = juce::jmin (numBytes, size1_ - written_);
            std::memcpy (ring_ + start1_ + written_, bytes, static_cast<size_t> (n));
            bytes += n;
            numBytes -= n;
            written_ += n;
        }
        else
        {
            const auto n = numBytes;
            std::memcpy (ring_ + start2_ + (written_ - size1_), bytes, static_cast<size_t> (n));
            numBytes = 0;
            written_ += n;
        }
    }
}

bool MidiEventFifo::read (void* destination, int numBytes) noexcept
{
    if (fifo_.getNumReady() < numBytes)
        return false;

    // The scoped region frees its bytes for the writer on return, after the copies.
    const auto region = fifo_.read (numBytes);
    auto* out = static_cast<juce::uint8*> (destination);

    if (region.blockSize1 > 0)
        std::memcpy (out, ring_ + region.startIndex1, static_cast<size_t> (region.blockSize1));

    if (region.blockSize2 > 0)
        std::memcpy (out + region.blockSize1, ring_ + region.startIndex2, static_cast<size_t> (region.blockSize2));

    return true;
}
