#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <juce_core/juce_core.h>

namespace kvsim
{
    /** How a boot loader reads the firmware bytes the program sends: the decoders of the
        encodings the program's FirmwareSysEx writes, written apart from it (bit by bit, the way
        the other end would) so that each checks the other. Pure functions.
    */
    namespace firmwareWire
    {
        using Bytes = std::vector<std::uint8_t>;
        using ByteSpan = std::span<const std::uint8_t>;

        /** CRC-16 with polynomial 0x1021 and initial value 0xFFFF, one bit at a time. */
        std::uint16_t crc16 (ByteSpan bytes) noexcept;

        /** The number carried by three 7-bit bytes, most significant first. */
        std::uint32_t threeByteNumber (ByteSpan bytes) noexcept;

        /** Undoes the 7-into-8 packing. Nothing when a byte has bit 7 set, a group is only its
            header, or a header carries a bit for a byte the group does not have. */
        std::optional<Bytes> unpack (ByteSpan packed);

        /** The first `imageLength` bytes of the bit stream that the 7-bit groups carry; nothing
            when the groups carry too few bits or padding bits are not zero. */
        std::optional<Bytes> imageFromGroups (ByteSpan groups, std::size_t imageLength);

        /** An image of `size` bytes of fixed pseudo-random content, every byte value included. */
        Bytes syntheticImage (std::size_t size, juce::int64 seed = 21);
    }
}
