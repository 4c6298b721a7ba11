/*
 * Builds and reads the byte messages in which patches and their names travel to and from the
 * controller. The builders leave out F0 and F7, while the readers expect a message with F0 in
 * front, so positions in a built block are one lower than the constants say. A name is first laid
 * out as a body, which recordBlock then wraps in header and checksum. On the way in, the frame
 * check comes before command, number and checksum are read, but readName looks only at the length
 * and leaves that check to its caller.
 */
#include "patch/PatchSysExMessage.h"

#include "link/KvHardwareIds.h"

namespace
{
    constexpr int kDeviceAt = 4;
    constexpr int kCommandAt = 5;
    constexpr int kNameMaxKept = 31;
    constexpr int kDefaultBendRange = 12;

    // The number is sent as two seven-bit bytes, high part first: 300 goes out as 2 and 44.
    void addHeader (juce::Array<std::uint8_t>& out, std::uint8_t deviceByte, std::uint8_t command, int number)
    {
        for (auto b : kKvManufacturerId)
            out.add (b);

        out.add (deviceByte);
        out.add (command);
        out.add (PatchSysExNumber::high (number));
        out.add (PatchSysExNumber::low (number));
    }

    bool isPrintableAscii (int c) noexcept    { return c >= 0x20 && c < 0x7f; }
}

// Sums past 14 bits wrap round: 16400 becomes 16.
int PatchSysExChecksum::of (std::span<const std::uint8_t> bytes) noexcept
{
    int sum = 0;

    for (auto b : bytes)
        sum += b;

    return sum & 0x3fff;
}

juce::Array<std::uint8_t> PatchSysExMessage::recordBlock (std::uint8_t deviceByte, std::uint8_t command, int number,
                                                          std::span<const std::uint8_t, kBodySize> body)
{
    juce::Array<std::uint8_t> out;
    // Seven header bytes, 131 of body and two of checksum make 140, so the array need not grow
    // while it is filled.
    out.ensureStorageAllocated (kRecordSize - 2);
    addHeader (out, deviceByte, command, number);

    for (auto b : body)
        out.add (b);

    // The block has no F0, so its sum is the sum of bytes 1 to 138 of the record.
    const auto checksum = PatchSysExChecksum::of ({ out.begin(), static_cast<size_t> (out.size()) });
    // The sum is taken before these two bytes are added, as it must not include them.
    out.add (PatchSysExNumber::high (checksum));
    out.add (PatchSysExNumber::low (checksum));
    return out;
}

// A request carries no body and no checksum: seven bytes, nine once F0 and F7 are around them.
juce::Array<std::uint8_t> PatchSysExMessage::requestBlock (std::uint8_t deviceByte, int number)
{
    juce::Array<std::uint8_t> out;
    addHeader (out, deviceByte, SX_PATCH_REQUEST, number);
    return out;
}

PatchSysExMessage::Body PatchSysExMessage::nameBody (const juce::String& name, int bendRange)
{
    // Starting from zeros gives the padding behind a short name and the unused rest of the body.
    Body body {};
    const auto length = name.length() > kMaxNameLength ? kNameMaxKept : name.length();
    body[0] = static_cast<std::uint8_t> (length);

    auto p = name.getCharPointer();

    for (int i = 0; i < length; ++i)
    {
        // Steps by character, not by byte of the encoded text, so an accented letter becomes a
        // single '?' and the count in the length byte holds.
        const auto c = static_cast<juce::uint32> (p.getAndAdvance());
        body[static_cast<size_t> (1 + i)] = static_cast<std::uint8_t> (c < 0x80 ? c : '?');
    }

    // The mask keeps the value a data byte, so 200 would go out as 72.
    body[static_cast<size_t> (1 + kMaxNameLength)] = static_cast<std::uint8_t> ((bendRange == 0 ? kDefaultBendRange : bendRange) & 0x7f);
    return body;
}

bool PatchSysExMessage::isPatchFrame (std::span<const std::uint8_t> message) noexcept
{
    // Ensures that bytes 0 to 5 exist, which covers the maker's ID, the device byte and the
    // command byte that command() reads.
    if (message.size() <= static_cast<size_t> (kCommandAt) || message[0] != 0xf0)
        return false;

    for (size_t i = 0; i < kKvManufacturerId.size(); ++i)
        if (message[1 + i] != kKvManufacturerId[i])
            return false;

    const auto device = message[kDeviceAt];
    return device == kLaterGenerationDevice || device == kFirstGenerationDevice;
}

std::optional<std::uint8_t> PatchSysExMessage::command (std::span<const std::uint8_t> message) noexcept
{
    if (! isPatchFrame (message))
        return std::nullopt;

    return message[kCommandAt];
}

std::optional<int> PatchSysExMessage::number (std::span<const std::uint8_t> message) noexcept
{
    // The number's two bytes must be followed by something, at least the closing F7.
    if (! isPatchFrame (message) || message.size() < static_cast<size_t> (kNumberAt + 3))
        return std::nullopt;

    // Joins the seven-bit halves again: 2 and 44 give 300.
    return ((message[kNumberAt] & 0x7f) << 7) | (message[kNumberAt + 1] & 0x7f);
}

bool PatchSysExMessage::isIntactRecord (std::span<const std::uint8_t> message) noexcept
{
    // The exact size is tested first, so the checksum positions below are certain to exist.
    if (message.size() != static_cast<size_t> (kRecordSize) || ! isPatchFrame (message) || message.back() != 0xf7)
        return false;

    // Covers bytes 1 to 138, the same span that recordBlock sums.
    const auto sum = PatchSysExChecksum::of (message.subspan (1, kChecksumAt - 1));
    return message[kChecksumAt] == PatchSysExNumber::high (sum) && message[kChecksumAt + 1] == PatchSysExNumber::low (sum);
}

juce::String PatchSysExMessage::readName (std::span<const std::uint8_t> message)
{
    if (message.size() <= static_cast<size_t> (kBodyAt))
        return {};

    const auto length = juce::jmin (static_cast<int> (message[kBodyAt]), kNameMaxKept);
    juce::String name;

    for (int i = 0; i < length; ++i)
    {
        const auto at = static_cast<size_t> (kBodyAt + 1 + i);

        // A length byte that promises more than the message holds ends the name at the last byte
        // there is.
        if (at >= message.size() || ! isPrintableAscii (message[at]))
            break;

        name << static_cast<char> (message[at]);
    }

    return name;
}
