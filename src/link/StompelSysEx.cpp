/*
 * Builds the messages sent to the foot controller and recognises the ones that come back. On the
 * way out, each builder lays out a payload and passes it, with a device byte and a command byte,
 * to DeviceSysEx::blockBytes. On the way in, body() checks the frame and strips F0 and F7, and the
 * recognisers then test fixed offsets in what is left, so each must check the size before it
 * indexes.
 */
#include "link/StompelSysEx.h"

#include <algorithm>
#include <numeric>

#include "link/KvHardwareIds.h"

namespace
{
    constexpr std::uint8_t seven (int value) noexcept     { return static_cast<std::uint8_t> (value & 0x7F); }

    constexpr int kBodyHeaderSize = 5;                  // maker's ID, device byte, command byte
    constexpr int kResponseHeaderSize = kBodyHeaderSize + 3;
}

DeviceSysEx::Bytes StompelSysEx::parameterRequest (int group, int index, int sub, int count)
{
    // One byte of status sub 1 is asked for as 00 01 00 7E 01. Arguments are masked, not refused,
    // so a count of 128 would go out as 0.
    const std::uint8_t data[] { 0, seven (count), seven (group), seven (index), seven (sub) };
    return *DeviceSysEx::blockBytes (eSysExStompel, SX_PARAM_REQUEST, data);
}

std::uint8_t StompelSysEx::checksum (std::span<const std::uint8_t> payload)
{
    // Payload and checksum together add up to a multiple of 128: 00 02 08 18 sums to 34, and -34
    // masked gives 94 (0x5E).
    return seven (-std::accumulate (payload.begin(), payload.end(), 0));
}

std::optional<DeviceSysEx::Bytes> StompelSysEx::parameterWrite (const std::array<std::uint8_t, 3>& header,
                                                                std::span<const std::uint8_t> data)
{
    DeviceSysEx::Bytes payload (header.begin(), header.end());
    payload.insert (payload.end(), data.begin(), data.end());
    // Taken before it is appended, so it covers header and data but not itself.
    payload.push_back (checksum (payload));
    return DeviceSysEx::blockBytes (eSysExStompel, SX_PARAM_WRITE, payload);
}

DeviceSysEx::Bytes StompelSysEx::settingWrite()
{
    const std::uint8_t data[] { 0x18 };
    return *parameterWrite ({ 0x00, 0x02, 0x08 }, data);
}

DeviceSysEx::Bytes StompelSysEx::displayText (const juce::String& text, int deviceByte, int poly)
{
    const auto length = text.length();
    const auto cut = length > kMaxDisplayLength;
    DeviceSysEx::Bytes payload;
    payload.reserve (static_cast<size_t> (kMaxDisplayLength + 4));
    // A text of 40 characters gives length 32, 31 characters, a zero and the three closing bytes:
    // 36 bytes, the size reserved above.
    payload.push_back (seven (cut ? kMaxDisplayLength : length));

    // Patch names may hold any character; the display takes 7-bit bytes only.
    auto chars = text.getCharPointer();

    for (int i = 0; i < (cut ? kMaxDisplayLength - 1 : length); ++i)
    {
        const auto c = chars.getAndAdvance();
        payload.push_back (c < 0x80 ? static_cast<std::uint8_t> (c) : std::uint8_t { '?' });
    }

    if (cut)
        payload.push_back (0);

    for (const auto b : { std::uint8_t { 0 }, std::uint8_t { 0 }, seven (poly) })
        payload.push_back (b);

    return *DeviceSysEx::blockBytes (seven (deviceByte), SX_DISPLAY_TEXT, payload);
}

int StompelSysEx::displayDeviceByte (bool laterGenerationReceiver) noexcept
{
    return laterGenerationReceiver ? eSysExLaterGeneration : eSysExFirstGeneration;
}

//==============================================================================
std::optional<std::span<const std::uint8_t>> StompelSysEx::body (const juce::MidiMessage& message)
{
    const auto size = message.getRawDataSize();
    const auto* raw = message.getRawData();

    // The size test comes first so that both ends can be read. F0 F7 alone passes and yields an
    // empty body.
    if (size < 2 || raw[0] != 0xF0 || raw[size - 1] != 0xF7)
        return std::nullopt;

    const std::span<const std::uint8_t> bytes (raw + 1, static_cast<size_t> (size - 2));

    if (std::any_of (bytes.begin(), bytes.end(), [] (std::uint8_t b) { return b >= 0x80; }))
        return std::nullopt;

    return bytes;
}

bool StompelSysEx::isFromStompel (const juce::MidiMessage& message)
{
    const auto bytes = body (message);

    return bytes.has_value() && bytes->size() >= static_cast<size_t> (kBodyHeaderSize)
        && std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), bytes->begin())
        && (*bytes)[3] == eSysExStompel;
}

bool StompelSysEx::isDisplayText (const juce::MidiMessage& message)
{
    const auto bytes = body (message);

    // The device byte is not compared, because display text may go to device 1 or 4.
    return bytes.has_value() && bytes->size() >= static_cast<size_t> (kBodyHeaderSize)
        && std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), bytes->begin())
        && (*bytes)[4] == SX_DISPLAY_TEXT;
}

std::optional<StompelSysEx::ParameterResponse> StompelSysEx::parseParameterResponse (const juce::MidiMessage& message)
{
    if (! isFromStompel (message))
        return std::nullopt;

    const auto bytes = *body (message);

    if (bytes.size() < static_cast<size_t> (kResponseHeaderSize) || bytes[4] != SX_PARAM_RESPONSE)
        return std::nullopt;

    // A response of exactly eight body bytes is accepted with empty data. The message must outlive
    // the result.
    return ParameterResponse { bytes[5], bytes[6], bytes[7], bytes.subspan (kResponseHeaderSize) };
}

bool StompelSysEx::isBootloaderReply (const juce::MidiMessage& message)
{
    if (! isFromStompel (message))
        return false;

    const auto bytes = *body (message);
    const auto command = bytes[4];

    // The size includes the five header bytes, so 6 means one byte after the command. 0x57 is
    // accepted with or without it.
    switch (bytes.size())
    {
        case 6:  return command == 0x55 || command == 0x57 || command == 0x59;
        case 5:  return command == 0x57 || command == 0x5A || command == 0x5B;
        default: return false;
    }
}
