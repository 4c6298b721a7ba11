#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <juce_audio_basics/juce_audio_basics.h>

/** The command byte of a patch-exchange message with the controller. */
enum PatchSysExCommand : std::uint8_t
{
    SX_PATCH_REQUEST = 0x01,
    SX_CHECKSUM_OK = 0x11,
    SX_CHECKSUM_FAILED = 0x12,
    SX_PATCH_DATA = 0x21,
    SX_PATCH_SEND = 0x41,
    SX_NAME_SEND_FLOW = 0x43
};

/** The 14-bit number of a patch record: 0-239 data of a hardware patch, 255 data of the
    controller's selected patch, 256-495 the names, 511 the selected patch's name. */
struct PatchSysExNumber
{
    static constexpr int kSelectedPatch = 255;
    static constexpr int kFirstName = 256;
    static constexpr int kLastName = kFirstName + 239;
    static constexpr int kSelectedName = 511;

    /** The name record that belongs to data record `number`. */
    static constexpr int nameOf (int number) noexcept     { return number + kFirstName; }

    static constexpr std::uint8_t high (int number) noexcept { return static_cast<std::uint8_t> ((number >> 7) & 0x7f); }
    static constexpr std::uint8_t low (int number) noexcept  { return static_cast<std::uint8_t> (number & 0x7f); }
};

/** The record's checksum: the sum of every byte after F0 up to the last body byte, kept to 14
    bits and sent high seven bits first. */
struct PatchSysExChecksum
{
    static int of (std::span<const std::uint8_t> bytes) noexcept;
};

/** The system-exclusive messages of the patch exchange: F0, the maker's ID, a device byte (4 behind
    a later-generation receiver, 1 otherwise), the command, then the command's data, F7.

    Pure functions of bytes; callable from any thread, and none allocates but the builders.
*/
struct PatchSysExMessage
{
    static constexpr int kRecordSize = 142;             // F0 to F7 of a data or name record
    static constexpr int kRequestSize = 9;
    static constexpr int kBodySize = 131;
    static constexpr int kNumberAt = 6;
    static constexpr int kBodyAt = 8;
    static constexpr int kChecksumAt = kBodyAt + kBodySize;
    static constexpr int kMaxNameLength = 32;

    static constexpr std::uint8_t kLaterGenerationDevice = 4;
    static constexpr std::uint8_t kFirstGenerationDevice = 1;

    using Body = std::array<std::uint8_t, kBodySize>;

    /** A record without F0 and F7, as the channels' block sender takes it: ID, device byte,
        command, number, body, checksum. */
    static juce::Array<std::uint8_t> recordBlock (std::uint8_t deviceByte, std::uint8_t command, int number,
                                                  std::span<const std::uint8_t, kBodySize> body);

    /** A request for record `number`, without F0 and F7. */
    static juce::Array<std::uint8_t> requestBlock (std::uint8_t deviceByte, int number);

    /** The body of a name record: the length, the name one byte per character, zero-padded to 32,
        the patch's bend range (12 for 0), zeros. A name over 32 characters keeps its first 31; a
        character outside ASCII goes as '?', so every byte stays a data byte. */
    static Body nameBody (const juce::String& name, int bendRange);

    /** Whether the message is in the maker's framing with device byte 4 or 1. */
    static bool isPatchFrame (std::span<const std::uint8_t> message) noexcept;

    /** The command byte of such a frame. */
    static std::optional<std::uint8_t> command (std::span<const std::uint8_t> message) noexcept;

    /** The record number at bytes 6 and 7, when the message is long enough to carry one. */
    static std::optional<int> number (std::span<const std::uint8_t> message) noexcept;

    /** A whole record: exactly kRecordSize bytes, framed, with the checksum its bytes give. */
    static bool isIntactRecord (std::span<const std::uint8_t> message) noexcept;

    /** The name a name record carries: at most its length byte and 31 characters, up to the first
        byte that is not printable ASCII. */
    static juce::String readName (std::span<const std::uint8_t> message);

    static std::span<const std::uint8_t> bytesOf (const juce::MidiMessage& message) noexcept
    {
        return { message.getRawData(), static_cast<size_t> (message.getRawDataSize()) };
    }
};
