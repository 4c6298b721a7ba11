/*
 * Builds and recognises the system-exclusive frames exchanged with the devices. Each message()
 * takes its body from the matching blockBytes(), which refuses values that do not fit in seven
 * bits, and wrap() completes the frame. In the other direction, parse() checks length, framing and
 * identifying bytes before it reads any field. Failure comes back as an empty optional, and no
 * state is kept between calls.
 */
#include "link/DeviceSysEx.h"

#include "link/KvHardwareIds.h"
#include "link/MidiDataBytes.h"

#include <algorithm>

namespace
{
    constexpr std::uint8_t kSysExStart = 0xf0;
    constexpr std::uint8_t kSysExEnd = 0xf7;
    constexpr std::uint8_t kUniversalNonRealTime = 0x7e;
    constexpr std::uint8_t kGeneralInformation = 0x06;
    constexpr std::uint8_t kIdentityRequest = 0x01;
    constexpr std::uint8_t kIdentityReply = 0x02;
    constexpr std::array<std::uint8_t, 2> kDeviceFamily { 0x00, 0x01 };

    juce::MidiMessage wrap (const DeviceSysEx::Bytes& body)
    {
        // JUCE adds the F0 and F7 itself, so the body must contain neither.
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    }
}

//==============================================================================
std::optional<DeviceSysEx::Bytes> DeviceSysEx::blockBytes (int deviceId, int command, std::span<const std::uint8_t> data)
{
    // One byte of 0x80 or more would end or corrupt the frame on the wire.
    if (! isMidiDataByte (deviceId) || ! isMidiDataByte (command)
        || ! std::all_of (data.begin(), data.end(), [] (std::uint8_t b) { return isMidiDataByte (b); }))
        return std::nullopt;

    Bytes bytes (kKvManufacturerId.begin(), kKvManufacturerId.end());
    bytes.reserve (bytes.size() + 2 + data.size());
    bytes.push_back (static_cast<std::uint8_t> (deviceId));
    bytes.push_back (static_cast<std::uint8_t> (command));
    bytes.insert (bytes.end(), data.begin(), data.end());
    return bytes;
}

std::optional<juce::MidiMessage> DeviceSysEx::message (int deviceId, int command, std::span<const std::uint8_t> data)
{
    if (auto bytes = blockBytes (deviceId, command, data))
        return wrap (*bytes);

    return std::nullopt;
}

//==============================================================================
std::optional<DeviceSysEx::Bytes> IdentityRequest::blockBytes (int deviceId)
{
    // Checked before the narrowing cast below, which would turn 256 into device 0.
    if (! isMidiDataByte (deviceId))
        return std::nullopt;

    return DeviceSysEx::Bytes { kUniversalNonRealTime, static_cast<std::uint8_t> (deviceId),
                                kGeneralInformation, kIdentityRequest };
}

std::optional<juce::MidiMessage> IdentityRequest::message (int deviceId)
{
    if (auto bytes = blockBytes (deviceId))
        return wrap (*bytes);

    return std::nullopt;
}

bool IdentityRequest::isRequestTo (const juce::MidiMessage& message, int deviceId)
{
    const auto request = IdentityRequest::message (deviceId);

    // Sizes are compared first, so std::equal never reads past the shorter message. The device
    // byte must match exactly: a request to 127 does not count as one to device 0.
    return request.has_value() && message.getRawDataSize() == request->getRawDataSize()
        && std::equal (message.getRawData(), message.getRawData() + message.getRawDataSize(), request->getRawData());
}

//==============================================================================
std::optional<IdentityReply> IdentityReply::parse (const juce::MidiMessage& reply)
{
    const auto size = reply.getRawDataSize();

    // A negative size would become a huge length in the cast below.
    if (size <= 0)
        return std::nullopt;

    return parse (std::span<const std::uint8_t> (reply.getRawData(), static_cast<size_t> (size)));
}

std::optional<IdentityReply> IdentityReply::parse (std::span<const std::uint8_t> bytes)
{
    // The length test must come first: front() and back() need a non-empty span, and the fixed
    // indexes below need 17 bytes.
    if (bytes.size() < static_cast<size_t> (kMinimumSize) || bytes.front() != kSysExStart || bytes.back() != kSysExEnd)
        return std::nullopt;

    // F0 and F7 are left out because they would fail the seven-bit test; an F7 anywhere inside
    // therefore rejects the reply.
    const auto body = bytes.subspan (1, bytes.size() - 2);

    if (! std::all_of (body.begin(), body.end(), [] (std::uint8_t b) { return isMidiDataByte (b); }))
        return std::nullopt;

    // Byte 2 is whichever device answered; the sub-IDs, maker and family bytes identify the reply.
    if (bytes[3] != kGeneralInformation || bytes[4] != kIdentityReply
        || ! std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), bytes.begin() + 5)
        || ! std::equal (kDeviceFamily.begin(), kDeviceFamily.end(), bytes.begin() + 8))
        return std::nullopt;

    // Byte 10 is not examined, and a longer reply has its extra bytes ignored. For example, 05 01
    // 58 01 00 in bytes 11 to 15 gives model 5 and software 1 and 88, so softwareVersion() is 188.
    return IdentityReply { bytes[11], bytes[12], bytes[13], bytes[14], bytes[15] };
}

juce::String IdentityReply::versionText (int major, int minor)
{
    // The minor part is not padded: 1 and 5 give "1.5", while versionNumber() gives 105.
    return juce::String (major) + "." + juce::String (minor);
}
