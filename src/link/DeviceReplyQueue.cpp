/*
 * Packs messages of varying length into a ring buffer as records, a three-byte header and then the
 * bytes, and rebuilds them on the reading side. Writers take turns under the spin lock, while the
 * single reader relies on the fifo's own indexes. Since a record is published whole, a header that
 * is ready means its body is ready too.
 */
#include "link/DeviceReplyQueue.h"

#include <algorithm>

bool DeviceReplyQueue::push (MidiBytes message, Port port) noexcept
{
    const auto size = message.getRawDataSize();

    if (size <= 0)
        return true;

    // Header and bytes go in with one write, so the reader never sees half a message.
    const auto stored = std::min (size, kMaxMessageBytes);
    std::array<std::uint8_t, kHeaderBytes + kMaxMessageBytes> record;
    record[0] = static_cast<std::uint8_t> (stored & 0xff);
    record[1] = static_cast<std::uint8_t> (stored >> 8);
    record[2] = static_cast<std::uint8_t> (port);
    std::copy_n (message.getRawData(), stored, record.begin() + kHeaderBytes);

    // A 300-byte message is stored as 256 bytes: index 258 of the record becomes F7, after 255
    // original bytes.
    if (stored < size)
        record[static_cast<size_t> (kHeaderBytes + stored - 1)] = 0xf7;

    const juce::SpinLock::ScopedLockType sl (writerLock_);

    if (fifo_.getFreeSpace() < kHeaderBytes + stored)
    {
        ++lost_;
        return false;
    }

    write (record.data(), kHeaderBytes + stored);
    return true;
}

std::optional<DeviceReplyQueue::Reply> DeviceReplyQueue::pop()
{
    if (fifo_.getNumReady() < kHeaderBytes)
        return std::nullopt;

    std::uint8_t header[kHeaderBytes] {};
    read (header, kHeaderBytes);

    // Low byte first, as push() wrote it: 256 travels as 0 and 1.
    const auto size = header[0] | (header[1] << 8);
    std::array<std::uint8_t, kMaxMessageBytes> bytes {};
    jassert (size > 0 && size <= kMaxMessageBytes && fifo_.getNumReady() >= size);
    read (bytes.data(), size);

    return Reply { juce::MidiMessage (bytes.data(), size), header[2] == static_cast<std::uint8_t> (Port::stompel) ? Port::stompel
                                                                                                         : Port::receiver };
}

void DeviceReplyQueue::clear() noexcept
{
    // The lock keeps writers out during the reset; the reader is kept out only by sharing this
    // thread.
    const juce::SpinLock::ScopedLockType sl (writerLock_);
    fifo_.reset();
}

void DeviceReplyQueue::write (const std::uint8_t* bytes, int count) noexcept
{
    // A block that reaches the end of the buffer continues at its start: 10 bytes at index 16380
    // split into 4 and 6.
    int start1, size1, start2, size2;
    fifo_.prepareToWrite (count, start1, size1, start2, size2);
    std::copy_n (bytes, size1, buffer_.begin() + start1);
    std::copy_n (bytes + size1, size2, buffer_.begin() + start2);
    fifo_.finishedWrite (size1 + size2);
}

void DeviceReplyQueue::read (std::uint8_t* bytes, int count) noexcept
{
    int start1, size1, start2, size2;
    fifo_.prepareToRead (count, start1, size1, start2, size2);
    std::copy_n (buffer_.begin() + start1, size1, bytes);
    std::copy_n (buffer_.begin() + start2, size2, bytes + size1);
    fifo_.finishedRead (size1 + size2);
}
