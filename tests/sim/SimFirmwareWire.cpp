/*
 * Reads firmware transfer encodings back into plain bytes and numbers, and makes the test images
 * such transfers can carry. The functions share no state and can be called in any order. Both
 * decoders reject an impossible encoding as a whole instead of returning what was read so far.
 */
#include "sim/SimFirmwareWire.h"

namespace kvsim::firmwareWire
{
    std::uint16_t crc16 (ByteSpan bytes) noexcept
    {
        std::uint32_t crc = 0xffff;

        for (const auto b : bytes)
        {
            for (int bit = 7; bit >= 0; --bit)
            {
                // Bits enter most significant first; the register's top bit is read before the
                // shift pushes it out. Empty input returns the initial 0xffff.
                const auto in = (b >> bit) & 1u;
                const auto top = (crc >> 15) & 1u;
                crc = (crc << 1) & 0xffff;

                if ((in ^ top) != 0)
                    crc ^= 0x1021;
            }
        }

        return static_cast<std::uint16_t> (crc);
    }

    std::uint32_t threeByteNumber (ByteSpan bytes) noexcept
    {
        // Exactly three bytes, each below 0x80: 01 02 03 gives 16384 + 256 + 3 = 16643.
        jassert (bytes.size() == 3);
        return (static_cast<std::uint32_t> (bytes[0]) << 14) | (static_cast<std::uint32_t> (bytes[1]) << 7) | bytes[2];
    }

    std::optional<Bytes> unpack (ByteSpan packed)
    {
        Bytes bytes;

        for (size_t start = 0; start < packed.size(); start += 8)
        {
            // The last group may be short: 10 packed bytes make a full group of 7 and one with a
            // single byte.
            const auto count = std::min<size_t> (8, packed.size() - start) - 1;   // bytes after the header

            if (count == 0)
                return std::nullopt;

            const auto header = packed[start];

            for (size_t k = 0; k <= count; ++k)
                if (packed[start + k] >= 0x80)
                    return std::nullopt;

            // Bits 6 .. 7 - count belong to the group's bytes; anything lower is garbage.
            if ((header & ((1u << (7 - count)) - 1)) != 0)
                return std::nullopt;

            for (size_t k = 0; k < count; ++k)
            {
                // Header bit 6 is the top bit of the group's first byte, so 40 01 unpacks to 81.
                const auto top = (header >> (6 - k)) & 1u;
                bytes.push_back (static_cast<std::uint8_t> ((top << 7) | packed[start + 1 + k]));
            }
        }

        return bytes;
    }

    std::optional<Bytes> imageFromGroups (ByteSpan groups, std::size_t imageLength)
    {
        // Two image bytes need 16 bits, so three groups (21 bits) are enough and the last 5 bits
        // are padding.
        if (groups.size() * 7 < imageLength * 8)
            return std::nullopt;

        Bytes image (imageLength, 0);

        for (size_t bitIndex = 0; bitIndex < groups.size() * 7; ++bitIndex)
        {
            const auto group = groups[bitIndex / 7];

            if (group >= 0x80)
                return std::nullopt;

            const auto bit = (group >> (6 - bitIndex % 7)) & 1u;

            if (bitIndex < imageLength * 8)
                image[bitIndex / 8] = static_cast<std::uint8_t> (image[bitIndex / 8] | (bit << (7 - bitIndex % 8)));
            else if (bit != 0)
                return std::nullopt;
        }

        return image;
    }

    Bytes syntheticImage (std::size_t size, juce::int64 seed)
    {
        juce::Random random (seed);
        Bytes image (size);

        // The first 256 bytes count up; from there on the seed decides, so equal arguments give
        // equal images.
        for (size_t i = 0; i < size; ++i)
            image[i] = static_cast<std::uint8_t> (i < 256 ? i : static_cast<size_t> (random.nextInt (256)));

        return image;
    }
}
