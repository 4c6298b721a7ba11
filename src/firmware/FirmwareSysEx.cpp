/*
 * Builds the SysEx messages that carry a firmware image to a device and reads the acknowledgements
 * that come back. SysEx data bytes hold only 7 bits, so the image is repacked in one of two ways:
 * page by page with a CRC, or as a single block of 7-bit groups with a sum. Builders with a length
 * or page to check return an empty optional when it does not fit, and the readers test a message's
 * size before looking into it. No state is kept between calls: the caller tracks the page and
 * passes in the page size it got from the INIT acknowledgement's code.
 */
#include "firmware/FirmwareSysEx.h"

#include "link/KvHardwareIds.h"

#include <algorithm>

namespace
{
    constexpr std::uint8_t kSysExStart = 0xf0;
    constexpr std::uint8_t kSysExEnd = 0xf7;
    constexpr std::uint16_t kCrcPolynomial = 0x1021;
    constexpr int kGroupBits = 7;

    /** Entry n is the remainder of n * x^16 modulo the polynomial, for the 4-bit value n. */
    constexpr std::array<std::uint16_t, 16> makeNibbleRemainders()
    {
        std::array<std::uint16_t, 16> table {};

        for (unsigned n = 0; n < 16; ++n)
        {
            // The 4-bit value starts in the top bits, and four shifts push it out. For n = 1,
            // 0x1000 becomes 0x2000, 0x4000 and 0x8000; the last shift drops the top bit and
            // leaves 0x1021.
            auto remainder = static_cast<std::uint16_t> (n << 12);

            for (int bit = 0; bit < 4; ++bit)
                remainder = static_cast<std::uint16_t> ((remainder & 0x8000) != 0 ? (remainder << 1) ^ kCrcPolynomial
                                                                                   : remainder << 1);

            table[n] = remainder;
        }

        return table;
    }

    constexpr auto kNibbleRemainders = makeNibbleRemainders();

    // crc16() keeps its running value as two separate bytes, so the table is split in the same
    // way.
    constexpr std::array<std::uint8_t, 16> byteOfEach (bool high)
    {
        std::array<std::uint8_t, 16> table {};

        for (size_t n = 0; n < 16; ++n)
            table[n] = static_cast<std::uint8_t> (high ? kNibbleRemainders[n] >> 8 : kNibbleRemainders[n] & 0xff);

        return table;
    }

    constexpr auto cCrc16LookupHigh = byteOfEach (true);
    constexpr auto cCrc16LookupLow = byteOfEach (false);

    static_assert (kNibbleRemainders[1] == 0x1021 && kNibbleRemainders[8] == 0x8108);

    constexpr std::uint8_t u8 (unsigned value) noexcept     { return static_cast<std::uint8_t> (value & 0xff); }

    /** Whether the message is one of the maker's device frames from `deviceId` with `command`. */
    bool isFrame (FirmwareSysEx::ByteSpan m, int deviceId, int command) noexcept
    {
        // The size test must stay first: front(), back() and the indexed bytes may be read only
        // after it has passed.
        return m.size() >= 7 && m.front() == kSysExStart && m.back() == kSysExEnd
            && std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), m.begin() + 1)
            && m[DeviceSysEx::kDeviceBytePosition] == deviceId
            && m[DeviceSysEx::kCommandBytePosition] == command;
    }
}

//==============================================================================
int FirmwareSysEx::pageSizeFor (int code) noexcept
{
    // A code outside the table gives -1, which initAck() takes as the end of the task.
    return juce::isPositiveAndBelow (code, static_cast<int> (pageSizeByCode.size()))
               ? pageSizeByCode[static_cast<size_t> (code)]
               : -1;
}

int FirmwareSysEx::pageCount (std::size_t imageLength, int pageSize) noexcept
{
    if (pageSize <= 0)
        return 0;

    const auto size = static_cast<std::size_t> (pageSize);
    // Rounds up so that a partial last page counts: 1000 bytes in pages of 256 give 1255 / 256 =
    // 4. An empty image gives 0.
    return static_cast<int> ((imageLength + size - 1) / size);
}

std::array<std::uint8_t, 3> FirmwareSysEx::encodeThreeBytes (std::uint32_t v) noexcept
{
    // Splits into 7-bit parts, highest first: 1000 becomes 0, 7, 104. Bits above the 21st are
    // dropped, so callers check the range beforehand.
    return { u8 ((v >> 14) & 0x7f), u8 ((v >> 7) & 0x7f), u8 (v & 0x7f) };
}

std::uint16_t FirmwareSysEx::crc16 (ByteSpan bytes) noexcept
{
    // A nibble at a time, the running value kept as its two bytes.
    std::uint8_t giCrc16High = 0xff, giCrc16Low = 0xff;

    for (const auto b : bytes)
    {
        // The byte's high nibble goes in first, its low nibble second, and each step shifts the
        // value by 4 bits. From 0xffff, a single byte 0x00 gives 0x0e1f after the first step and
        // 0xe1f0 after the second.
        const auto i = static_cast<size_t> ((giCrc16High ^ b) >> 4);
        const auto h = u8 (static_cast<unsigned> (giCrc16High << 4) | (giCrc16Low >> 4)) ^ cCrc16LookupHigh[i];
        const auto l = u8 (static_cast<unsigned> (giCrc16Low << 4)) ^ cCrc16LookupLow[i];

        const auto j = static_cast<size_t> ((h >> 4) ^ (b & 0x0f));
        giCrc16High = u8 ((static_cast<unsigned> (h << 4) | static_cast<unsigned> (l >> 4)) ^ cCrc16LookupHigh[j]);
        giCrc16Low = u8 (static_cast<unsigned> (l << 4) ^ cCrc16LookupLow[j]);
    }

    return static_cast<std::uint16_t> ((giCrc16High << 8) | giCrc16Low);
}

FirmwareSysEx::Bytes FirmwareSysEx::packSevenIntoEight (ByteSpan bytes)
{
    Bytes packed;
    packed.reserve (packedSize (bytes.size()));

    for (size_t start = 0; start < bytes.size(); start += 7)
    {
        const auto group = bytes.subspan (start, std::min<size_t> (7, bytes.size() - start));
        std::uint8_t topBits = 0;

        // The top bit of byte k goes to bit 6 - k of the leading byte: 0x80, 0x01 pack to 0x40,
        // 0x00, 0x01. A short last group still gets its leading byte, with the unused bits zero.
        for (size_t k = 0; k < group.size(); ++k)
            topBits = u8 (topBits | ((group[k] >> 7) << (6 - k)));

        packed.push_back (topBits);

        for (const auto b : group)
            packed.push_back (u8 (b & 0x7f));
    }

    return packed;
}

// Cuts the image into one continuous run of 7-bit groups, without the leading bytes of
// packSevenIntoEight(). The last group is filled with zeros on the right: 0x80, 0x01 give 0x40,
// 0x00, 0x20.
FirmwareSysEx::Bytes FirmwareSysEx::imageGroups (ByteSpan image)
{
    Bytes groups;
    groups.reserve (packedSize (image.size()));

    std::uint32_t pending = 0;
    int pendingBits = 0;

    for (const auto b : image)
    {
        pending = (pending << 8) | b;
        pendingBits += 8;

        while (pendingBits >= kGroupBits)
        {
            pendingBits -= kGroupBits;
            groups.push_back (u8 ((pending >> pendingBits) & 0x7f));
        }

        // At most 6 bits are left over after the loop. Clearing the ones already sent keeps
        // pending within 14 bits when the next byte joins.
        pending &= (1u << pendingBits) - 1;
    }

    if (pendingBits > 0)
        groups.push_back (u8 ((pending << (kGroupBits - pendingBits)) & 0x7f));

    return groups;
}

std::array<std::uint8_t, 2> FirmwareSysEx::groupSum (ByteSpan groups) noexcept
{
    std::uint32_t sum = 0;

    for (const auto g : groups)
        sum += g;

    // Only the low 14 bits of the sum are kept: 300 becomes 2, 44.
    return { u8 ((sum >> 7) & 0x7f), u8 (sum & 0x7f) };
}

//==============================================================================
std::optional<FirmwareSysEx::Bytes> FirmwareSysEx::command (int deviceId, FirmwareSysExCommand command)
{
    jassert (command == SX_ENTER_BOOTLOADER || command == SX_RESET_TO_BOOTLOADER || command == SX_END);
    return DeviceSysEx::blockBytes (deviceId, command);
}

std::optional<FirmwareSysEx::Bytes> FirmwareSysEx::init (int deviceId, std::size_t imageLength)
{
    // A length cut to 21 bits would announce another image than the one sent.
    if (imageLength > kMaxThreeByteValue)
        return std::nullopt;

    const auto length = encodeThreeBytes (static_cast<std::uint32_t> (imageLength));
    return DeviceSysEx::blockBytes (deviceId, SX_INIT, length);
}

std::optional<FirmwareSysEx::Bytes> FirmwareSysEx::dataPage (int deviceId, ByteSpan image, int page, int pageSize)
{
    // A page size that is not positive makes the count 0, so this one test also refuses every page
    // in that case.
    if (page < 0 || page >= pageCount (image.size(), pageSize))
        return std::nullopt;

    const auto start = static_cast<size_t> (page) * static_cast<size_t> (pageSize);
    const auto bytes = image.subspan (start, std::min (image.size() - start, static_cast<size_t> (pageSize)));

    // The CRC covers the page's raw bytes, before packing. The last page is not padded: page 3 of
    // 1000 bytes in pages of 256 holds 232.
    const auto crc = encodeThreeBytes (crc16 (bytes));
    Bytes payload (crc.begin(), crc.end());
    const auto packed = packSevenIntoEight (bytes);
    payload.insert (payload.end(), packed.begin(), packed.end());

    return DeviceSysEx::blockBytes (deviceId, SX_DATA_0 | (page & 1), payload);
}

std::optional<FirmwareSysEx::Bytes> FirmwareSysEx::image (int deviceId, ByteSpan image)
{
    const auto groups = imageGroups (image);

    // The limit applies to the groups, not the image bytes; seven bytes make eight groups, so it
    // is reached by an image smaller than the limit itself.
    if (groups.size() > kMaxThreeByteValue)
        return std::nullopt;

    const auto count = encodeThreeBytes (static_cast<std::uint32_t> (groups.size()));
    const auto sum = groupSum (groups);

    Bytes payload (count.begin(), count.end());
    payload.insert (payload.end(), groups.begin(), groups.end());
    payload.insert (payload.end(), sum.begin(), sum.end());

    return DeviceSysEx::blockBytes (deviceId, SX_IMAGE, payload);
}

//==============================================================================
std::optional<int> FirmwareSysEx::initAckCode (ByteSpan message, int deviceId) noexcept
{
    if (message.size() != kInitAckSize || ! isFrame (message, deviceId, SX_INIT_ACK))
        return std::nullopt;

    return message[DeviceSysEx::kFirstDataPosition];
}

std::optional<int> FirmwareSysEx::dataAckParity (ByteSpan message, int deviceId) noexcept
{
    if (message.size() != kDataAckSize)
        return std::nullopt;

    // The two acknowledgements differ in the command's lowest bit, which dataAck() compares with
    // the parity of the page it sent.
    for (const auto command : { SX_DATA_ACK_0, SX_DATA_ACK_1 })
        if (isFrame (message, deviceId, command))
            return command & 1;

    return std::nullopt;
}

bool FirmwareSysEx::isEndAck (ByteSpan message, int deviceId) noexcept
{
    return std::find (std::begin (kEndAckSizes), std::end (kEndAckSizes), static_cast<int> (message.size())) != std::end (kEndAckSizes)
        && isFrame (message, deviceId, SX_END_ACK);
}

bool FirmwareSysEx::isLongEndAck (ByteSpan message) noexcept
{
    // Neither device nor command is checked here, so the caller must already know that an end
    // acknowledgement is due, as endAck() does from its step.
    return message.size() == kLongEndAckSize && message.front() == kSysExStart && message.back() == kSysExEnd;
}

FirmwareSysEx::ByteSpan FirmwareSysEx::bytesOf (const juce::MidiMessage& message) noexcept
{
    const auto size = message.getRawDataSize();
    // The span points into the message and owns nothing, so it must not outlive the message.
    return size > 0 ? ByteSpan (message.getRawData(), static_cast<size_t> (size)) : ByteSpan();
}
