#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "link/DeviceSysEx.h"

/** The command byte of the foot controller's system-exclusive messages. */
enum StompelSysExCommand : std::uint8_t
{
    SX_PARAM_RESPONSE = 0x10,   ///< in: group, index, sub, data; answers a request
    SX_PARAM_WRITE    = 0x20,   ///< out: three header bytes, data, checksum; not answered
    SX_PARAM_REQUEST  = 0x30,   ///< out: count high (0), count, group, index, sub
    SX_DISPLAY_TEXT   = 0x43    ///< out: length, text, 0, 0, mono/poly; not answered
};

/** The foot controller's protocol as pure functions of bytes: the requests the system builds and
    the replies it recognises. Every frame is a DeviceSysEx one. Callable from any thread.

    The builders return the frame without F0 and F7, as the channels' block sender takes it; every
    byte they return fits in seven bits.
*/
struct StompelSysEx
{
    /** Group 0, index 126, subs 0 to 2: the foot controller's connection to the host, the
        receiver and the controller, one status byte each. */
    static constexpr int kStatusGroup = 0;
    static constexpr int kStatusIndex = 0x7E;
    enum StatusSub { eHostConnection = 0, eReceiverConnection = 1, eControllerConnection = 2 };

    /** Group 1, indexes 0, 1, 2 and 7: parameter blocks of 43 bytes. */
    static constexpr int kBlockGroup = 1;
    static constexpr int kBlockSize = 43;
    static constexpr std::array<int, 4> kBlockIndexes { 0, 1, 2, 7 };

    static constexpr int kMaxDisplayLength = 32;

    /** SX_PARAM_REQUEST for `count` bytes of (group, index, sub); each argument masked to 7 bits. */
    static DeviceSysEx::Bytes parameterRequest (int group, int index, int sub, int count);

    /** SX_PARAM_WRITE of `header` and `data`, closed by the checksum; nothing when a byte does
        not fit in seven bits. */
    static std::optional<DeviceSysEx::Bytes> parameterWrite (const std::array<std::uint8_t, 3>& header,
                                                             std::span<const std::uint8_t> data);

    /** Minus the sum of `payload`, masked to 7 bits. */
    static std::uint8_t checksum (std::span<const std::uint8_t> payload);

    /** The one setting the system writes: header 00 02 08, data 0x18. */
    static DeviceSysEx::Bytes settingWrite();

    /** SX_DISPLAY_TEXT to `deviceByte`. A text of more than 32 characters is cut to 31 and a zero
        byte, length 32; a character outside 7-bit ASCII goes out as '?'. `poly` is masked. */
    static DeviceSysEx::Bytes displayText (const juce::String& text, int deviceByte, int poly);

    /** The device byte of the display text: 4 behind a receiver of a later generation, else 1. */
    static int displayDeviceByte (bool laterGenerationReceiver) noexcept;

    static bool isDisplayText (const juce::MidiMessage& message);

    /** One parameter response; `data` points into the message it was read from. */
    struct ParameterResponse
    {
        int group = 0, index = 0, sub = 0;
        std::span<const std::uint8_t> data;
    };

    /** A well-formed SX_PARAM_RESPONSE from the foot controller (F0 to F7, 7-bit body, the
        maker's ID, device 3); nothing otherwise. */
    static std::optional<ParameterResponse> parseParameterResponse (const juce::MidiMessage& message);

    /** Whether the bytes after F0 are the maker's ID followed by the foot controller's device byte. */
    static bool isFromStompel (const juce::MidiMessage& message);

    /** A reply of the foot controller's boot loader: 6 bytes between F0 and F7 with command 0x55,
        0x57 or 0x59, or 5 with 0x57, 0x5A or 0x5B. */
    static bool isBootloaderReply (const juce::MidiMessage& message);

    /** The body between F0 and F7 of a complete system-exclusive message whose body is 7-bit. */
    static std::optional<std::span<const std::uint8_t>> body (const juce::MidiMessage& message);
};
