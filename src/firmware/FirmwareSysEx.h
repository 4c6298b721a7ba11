#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "link/DeviceSysEx.h"

/** The command byte of the messages exchanged with the devices' boot loaders. */
enum FirmwareSysExCommand : int
{
    SX_ENTER_BOOTLOADER     = 0x50,     ///< to the first-generation controller
    SX_IMAGE                = 0x51,     ///< the whole image, to the first-generation controller
    SX_RESET_TO_BOOTLOADER  = 0x52,     ///< to any device; wants no acknowledgement
    SX_INIT                 = 0x54,     ///< image length in bytes
    SX_INIT_ACK             = 0x55,     ///< from a boot loader: page-size code
    SX_END                  = 0x56,
    SX_END_ACK              = 0x57,
    SX_DATA_ACK_0           = 0x5A,     ///< from a boot loader; the parity of the page it wants next
    SX_DATA_ACK_1           = 0x5B,
    SX_DATA_0               = 0x5C,     ///< even pages
    SX_DATA_1               = 0x5D      ///< odd pages
};

/** Page size in bytes by the code of SX_INIT_ACK. Code 4 is 128 as well. */
inline constexpr std::array<int, 9> pageSizeByCode { 16, 32, 64, 128, 128, 512, 1024, 2048, 4096 };

/** The firmware download protocol as functions of bytes: encodings, the page checksum, the
    message builders and the recognition of the boot loaders' replies.

    Builders return the bytes between F0 and F7, as the channels' block senders take them, and
    nothing when the message cannot be built without breaking the frame or a length field.
    Reply tests take the whole message, F0 to F7. Pure functions; callable from any thread.
*/
struct FirmwareSysEx
{
    using Bytes = DeviceSysEx::Bytes;
    using ByteSpan = std::span<const std::uint8_t>;

    /** The acknowledgement byte the engine passes with every block it sends but the reset. */
    static constexpr std::uint8_t kAckCommandByte = 0x11;

    /** The largest number the three-byte encoding carries: 21 bits. */
    static constexpr std::uint32_t kMaxThreeByteValue = (1u << 21) - 1;

    static constexpr int kInitAckSize = 8;
    static constexpr int kDataAckSize = 7;
    static constexpr int kEndAckSizes[] { 7, 8 };

    /** The end acknowledgement of the Zevir- and USB-generation receivers: 25 bytes, any content. */
    static constexpr int kLongEndAckSize = 25;

    //==============================================================================
    /** The page size of an SX_INIT_ACK code; -1 for a code outside the table. */
    static int pageSizeFor (int code) noexcept;

    /** Pages of an image: the length divided by the page size, rounded up; 0 without a usable
        page size. */
    static int pageCount (std::size_t imageLength, int pageSize) noexcept;

    /** v as (v >> 14) & 0x7F, (v >> 7) & 0x7F, v & 0x7F. Bits above the 21st are lost. */
    static std::array<std::uint8_t, 3> encodeThreeBytes (std::uint32_t v) noexcept;

    /** CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection and no final XOR. */
    static std::uint16_t crc16 (ByteSpan bytes) noexcept;

    /** Each group of up to seven bytes becomes a byte of their top bits (bit 6 for the first)
        followed by the bytes with bit 7 cleared. */
    static Bytes packSevenIntoEight (ByteSpan bytes);
    static std::size_t packedSize (std::size_t length) noexcept     { return (8 * length + 6) / 7; }

    /** The image as one bit stream, most significant bit first, cut into 7-bit groups; the last
        group is padded with zero bits. */
    static Bytes imageGroups (ByteSpan image);

    /** The sum of the groups as the two bytes that carry its low 14 bits. */
    static std::array<std::uint8_t, 2> groupSum (ByteSpan groups) noexcept;

    //==============================================================================
    /** A message without payload: SX_ENTER_BOOTLOADER, SX_RESET_TO_BOOTLOADER or SX_END. */
    static std::optional<Bytes> command (int deviceId, FirmwareSysExCommand command);

    /** SX_INIT with the image length; nothing when the length does not fit in 21 bits. */
    static std::optional<Bytes> init (int deviceId, std::size_t imageLength);

    /** Page `page` of `image` as SX_DATA_0 or SX_DATA_1: the page CRC, then the page packed.
        Nothing for a page outside the image or a page size below 1. */
    static std::optional<Bytes> dataPage (int deviceId, ByteSpan image, int page, int pageSize);

    /** SX_IMAGE: the group count, the groups and their sum. Nothing when the count does not fit
        in 21 bits. */
    static std::optional<Bytes> image (int deviceId, ByteSpan image);

    //==============================================================================
    /** The code of an SX_INIT_ACK from `deviceId`: exactly 8 bytes. */
    static std::optional<int> initAckCode (ByteSpan message, int deviceId) noexcept;

    /** The parity (0 or 1) of a data acknowledgement from `deviceId`: exactly 7 bytes. */
    static std::optional<int> dataAckParity (ByteSpan message, int deviceId) noexcept;

    /** An SX_END_ACK from `deviceId`, 7 or 8 bytes. */
    static bool isEndAck (ByteSpan message, int deviceId) noexcept;

    /** A system-exclusive message of 25 bytes. */
    static bool isLongEndAck (ByteSpan message) noexcept;

    static ByteSpan bytesOf (const juce::MidiMessage& message) noexcept;
};
