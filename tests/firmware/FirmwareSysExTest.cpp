/*
 * Holds the firmware encoders and reply parsers against a second implementation in the simulator:
 * what FirmwareSysEx packs, numbers and sums, the wire helpers unpack and compute again, beside
 * fixed byte sequences. Outgoing blocks are compared without F0 and F7, while the replies given to
 * the parsers include them. Where a value cannot be sent or a reply does not fit, the tests expect
 * an empty result, false or -1.
 */
#include <gtest/gtest.h>

#include "firmware/FirmwareSysEx.h"
#include "link/KvHardwareIds.h"
#include "sim/SimFirmwareWire.h"

namespace
{
    using Bytes = FirmwareSysEx::Bytes;
    namespace wire = kvsim::firmwareWire;

    const auto& id = kKvManufacturerId;

    // Builds a whole message: F0, the three id bytes, afterId, F7. The five extra bytes and the
    // offset 4 both rest on an id of exactly three bytes.
    Bytes frame (std::initializer_list<std::uint8_t> afterId)
    {
        // Sized once and filled: growing a short vector here draws a false -Warray-bounds from GCC 12 at -O3.
        Bytes bytes (afterId.size() + 5);
        bytes.front() = 0xf0;
        std::copy (id.begin(), id.end(), bytes.begin() + 1);
        std::copy (afterId.begin(), afterId.end(), bytes.begin() + 4);
        bytes.back() = 0xf7;
        return bytes;
    }

    // The caller keeps start + length within bytes; nothing here checks it.
    Bytes slice (const Bytes& bytes, size_t start, size_t length)
    {
        return Bytes (bytes.begin() + static_cast<std::ptrdiff_t> (start),
                      bytes.begin() + static_cast<std::ptrdiff_t> (start + length));
    }

    // The sizes of the images the devices take.
    constexpr size_t kImageSizes[] { 11'052, 49'696, 66'884, 17'904, 33'136, 7'023 };
}

TEST (FirmwareSysEx, EncodesNumbersInThreeSevenBitBytes)
{
    struct Case { std::uint32_t value; std::array<std::uint8_t, 3> bytes; };

    // The highest seven bits go first: 66'884 = 4 * 16'384 + 10 * 128 + 68, hence 04 0a 44.
    for (const auto& c : { Case { 66'884, { 0x04, 0x0a, 0x44 } }, Case { 11'052, { 0x00, 0x56, 0x2c } },
                           Case { 0, { 0, 0, 0 } }, Case { FirmwareSysEx::kMaxThreeByteValue, { 0x7f, 0x7f, 0x7f } } })
    {
        EXPECT_EQ (FirmwareSysEx::encodeThreeBytes (c.value), c.bytes) << c.value;
        EXPECT_EQ (wire::threeByteNumber (c.bytes), c.value);
    }

    // The frame has ten bytes here; eight from index 1 leave out F0 and F7, which init does not
    // return.
    EXPECT_EQ (FirmwareSysEx::init (0, 66'884), slice (frame ({ 0x00, 0x54, 0x04, 0x0a, 0x44 }), 1, 8));
    EXPECT_EQ (FirmwareSysEx::init (3, 11'052), slice (frame ({ 0x03, 0x54, 0x00, 0x56, 0x2c }), 1, 8));

    // A length cut to 21 bits would announce another image.
    EXPECT_FALSE (FirmwareSysEx::init (0, FirmwareSysEx::kMaxThreeByteValue + 1).has_value());
    EXPECT_TRUE (FirmwareSysEx::init (0, FirmwareSysEx::kMaxThreeByteValue).has_value());
}

TEST (FirmwareSysEx, PageCrcIsCrc16WithPolynomial1021FromFFFF)
{
    const Bytes digits { '1', '2', '3', '4', '5', '6', '7', '8', '9' };

    EXPECT_EQ (FirmwareSysEx::crc16 (digits), 0x29b1);
    // A CRC travels as a three-byte number too: 0x29b1 is 10'673 = 83 * 128 + 49, hence 00 53 31.
    EXPECT_EQ (FirmwareSysEx::encodeThreeBytes (0x29b1), (std::array<std::uint8_t, 3> { 0x00, 0x53, 0x31 }));
    // No data leaves the start value as it was.
    EXPECT_EQ (FirmwareSysEx::crc16 ({}), 0xffff);

    // The nibble tables against the boot loader's bit-by-bit reading, over every length of a page.
    const auto image = wire::syntheticImage (4096);

    // Lengths 0 to 40 are tried one by one; after that the odd step of 97 samples both odd and
    // even lengths.
    for (size_t length = 0; length <= image.size(); length += length < 40 ? 1 : 97)
        ASSERT_EQ (FirmwareSysEx::crc16 ({ image.data(), length }), wire::crc16 ({ image.data(), length })) << length;
}

TEST (FirmwareSysEx, PacksSevenBytesIntoEight)
{
    // A group starts with a byte of the high bits, the first data byte's in bit 6, followed by the
    // low seven bits of each byte. So 0x80 gives 0x40 and 0x00. A short last group is not padded
    // to eight bytes.
    EXPECT_EQ (FirmwareSysEx::packSevenIntoEight (Bytes { 0x80, 0x01 }), (Bytes { 0x40, 0x00, 0x01 }));
    EXPECT_EQ (FirmwareSysEx::packSevenIntoEight (Bytes { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81 }),
               (Bytes { 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x40, 0x01 }));
    EXPECT_EQ (FirmwareSysEx::packSevenIntoEight ({}), Bytes {});

    // 128 bytes are 18 groups of seven and two bytes over: 18 * 8 + 1 + 2 = 147.
    EXPECT_EQ (FirmwareSysEx::packedSize (128), 147u);
    EXPECT_EQ (FirmwareSysEx::packedSize (4096), 4682u);

    const auto image = wire::syntheticImage (300);

    for (size_t length = 0; length <= 30; ++length)
    {
        // Up to 30 bytes pass four group boundaries, with every size of short last group between
        // them.
        const auto packed = FirmwareSysEx::packSevenIntoEight ({ image.data() + 200, length });

        ASSERT_EQ (packed.size(), FirmwareSysEx::packedSize (length));
        ASSERT_EQ (wire::unpack (packed), slice (image, 200, length)) << length;
    }
}

TEST (FirmwareSysEx, PageSizesByCode)
{
    // Codes 3 and 4 both give 128 and no code gives 256, so the size cannot be had by doubling per
    // code.
    const int expected[] { 16, 32, 64, 128, 128, 512, 1024, 2048, 4096 };

    for (int code = 0; code < 9; ++code)
        EXPECT_EQ (FirmwareSysEx::pageSizeFor (code), expected[code]) << code;

    for (const int code : { 9, 127, -1 })
        EXPECT_EQ (FirmwareSysEx::pageSizeFor (code), -1) << code;

    // 388 pages of 128 hold 49'664 bytes; the 32 bytes left over need a page of their own.
    EXPECT_EQ (FirmwareSysEx::pageCount (49'696, 128), 389);
    EXPECT_EQ (FirmwareSysEx::pageCount (49'664, 128), 388);

    // Without a usable page size there is no page, and nothing divides by it.
    for (const int pageSize : { 0, -1 })
    {
        EXPECT_EQ (FirmwareSysEx::pageCount (49'696, pageSize), 0);
        EXPECT_FALSE (FirmwareSysEx::dataPage (0, Bytes (10), 0, pageSize).has_value());
    }
}

TEST (FirmwareSysEx, EveryImageTravelsPageByPageWithItsCrcAndParity)
{
    for (const auto size : kImageSizes)
    {
        const auto image = wire::syntheticImage (size, static_cast<juce::int64> (size));

        for (const auto pageSize : { 16, 64, 128, 512, 1024, 2048, 4096 })
        {
            SCOPED_TRACE (juce::String (size) + " bytes in pages of " + juce::String (pageSize));

            const auto pages = FirmwareSysEx::pageCount (size, pageSize);
            Bytes received;

            for (int page = 0; page < pages; ++page)
            {
                const auto block = FirmwareSysEx::dataPage (1, image, page, pageSize);
                ASSERT_TRUE (block.has_value());

                const auto& b = *block;
                ASSERT_TRUE (std::equal (id.begin(), id.end(), b.begin()));
                ASSERT_EQ (b[3], 1);
                // The block carries only the page's parity, not its number.
                ASSERT_EQ (b[4], page % 2 == 0 ? SX_DATA_0 : SX_DATA_1);

                // The last page is sent short, not padded: 7'023 bytes in pages of 16 end with one
                // of 15.
                const auto pageBytes = std::min<size_t> (static_cast<size_t> (pageSize), size - received.size());
                // The eight bytes before the data are the id (3), device, command and CRC (3).
                ASSERT_EQ (b.size(), 8 + FirmwareSysEx::packedSize (pageBytes));

                const auto unpacked = wire::unpack ({ b.data() + 8, b.size() - 8 });
                ASSERT_TRUE (unpacked.has_value());
                // The CRC covers the page's bytes before packing, not the seven-bit bytes on the
                // wire.
                ASSERT_EQ (wire::threeByteNumber ({ b.data() + 5, 3 }), wire::crc16 (*unpacked));

                received.insert (received.end(), unpacked->begin(), unpacked->end());
            }

            EXPECT_EQ (received, image);
            EXPECT_EQ (pages, static_cast<int> ((size + static_cast<size_t> (pageSize) - 1) / static_cast<size_t> (pageSize)));
            // Valid pages run from 0 to pages - 1; one past either end gives no block.
            EXPECT_FALSE (FirmwareSysEx::dataPage (1, image, pages, pageSize).has_value());
            EXPECT_FALSE (FirmwareSysEx::dataPage (1, image, -1, pageSize).has_value());
        }
    }
}

TEST (FirmwareSysEx, FirstGenerationImageIsOneStreamOfSevenBitGroupsWithItsSum)
{
    for (const size_t size : std::initializer_list<size_t> { 0, 1, 7, 8, 49'696 })
    {
        SCOPED_TRACE (size);
        const auto image = wire::syntheticImage (size);
        const auto block = FirmwareSysEx::image (1, image);
        ASSERT_TRUE (block.has_value());

        const auto& b = *block;
        // The stream orders its bits differently from a packed page but needs as many bytes: 8
        // image bytes are 64 bits, ten groups of seven, and packedSize (8) is also 10.
        const auto groups = FirmwareSysEx::packedSize (size);
        // With F0 and F7 the message has twelve bytes besides the groups: those two, id (3),
        // device, command, length (3) and sum (2).
        ASSERT_EQ (b.size() + 2, 12 + groups);
        EXPECT_EQ (b[3], 1);
        EXPECT_EQ (b[4], SX_IMAGE);
        // The announced length counts groups, not image bytes: 56'796 for an image of 49'696.
        EXPECT_EQ (wire::threeByteNumber ({ b.data() + 5, 3 }), groups);

        const FirmwareSysEx::ByteSpan carried { b.data() + 8, groups };
        EXPECT_EQ (wire::imageFromGroups (carried, size), image);

        std::uint32_t sum = 0;

        for (const auto g : carried)
            sum += g;

        // The sum keeps its low 14 bits and travels in two bytes, high one first; the leading 0
        // lets the three-byte reader take it.
        EXPECT_EQ (wire::threeByteNumber ({ Bytes { 0, b[b.size() - 2], b[b.size() - 1] }.data(), 3 }), sum & 0x3fff);
    }

    // Eight bytes of ones: nine full groups, then one bit and six bits of padding.
    EXPECT_EQ (FirmwareSysEx::imageGroups (Bytes (8, 0xff)), (Bytes { 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x40 }));
}

TEST (FirmwareSysEx, CommandsWithoutPayload)
{
    EXPECT_EQ (FirmwareSysEx::command (3, SX_RESET_TO_BOOTLOADER), slice (frame ({ 0x03, 0x52 }), 1, 5));
    EXPECT_EQ (FirmwareSysEx::command (1, SX_ENTER_BOOTLOADER), slice (frame ({ 0x01, 0x50 }), 1, 5));
    EXPECT_EQ (FirmwareSysEx::command (0, SX_END), slice (frame ({ 0x00, 0x56 }), 1, 5));
    // A device number must fit in seven bits, as a MIDI data byte does, so 127 is the highest
    // possible.
    EXPECT_FALSE (FirmwareSysEx::command (128, SX_END).has_value());
}

TEST (FirmwareSysEx, RecognisesTheBootLoadersReplies)
{
    // The INIT acknowledgement: exactly eight bytes from the expected device.
    EXPECT_EQ (FirmwareSysEx::initAckCode (frame ({ 0x00, 0x55, 0x04 }), 0), 4);
    EXPECT_EQ (FirmwareSysEx::initAckCode (frame ({ 0x01, 0x55, 0x09 }), 1), 9);
    EXPECT_FALSE (FirmwareSysEx::initAckCode (frame ({ 0x01, 0x55, 0x04 }), 0).has_value());
    EXPECT_FALSE (FirmwareSysEx::initAckCode (frame ({ 0x00, 0x55, 0x04, 0x00 }), 0).has_value());
    EXPECT_FALSE (FirmwareSysEx::initAckCode (frame ({ 0x00, 0x57, 0x04 }), 0).has_value());

    auto otherMaker = frame ({ 0x00, 0x55, 0x04 });
    // One changed bit in the id leaves the reply right in all else, so only the id check can
    // refuse it.
    otherMaker[1] ^= 0x01;
    EXPECT_FALSE (FirmwareSysEx::initAckCode (otherMaker, 0).has_value());

    // Page 0 is accepted by the acknowledgement that asks for an odd page.
    EXPECT_EQ (FirmwareSysEx::dataAckParity (frame ({ 0x00, 0x5b }), 0), 1);
    // The result is the parity of the page asked for next, so 0 after page 0 does not accept it.
    EXPECT_EQ (FirmwareSysEx::dataAckParity (frame ({ 0x00, 0x5a }), 0), 0);
    EXPECT_FALSE (FirmwareSysEx::dataAckParity (frame ({ 0x00, 0x5a, 0x00 }), 0).has_value());
    EXPECT_FALSE (FirmwareSysEx::dataAckParity (frame ({ 0x03, 0x5a }), 0).has_value());
    EXPECT_FALSE (FirmwareSysEx::dataAckParity (frame ({ 0x00, 0x5c }), 0).has_value());

    // The end acknowledgement may carry one byte more, but not two.
    EXPECT_TRUE (FirmwareSysEx::isEndAck (frame ({ 0x00, 0x57 }), 0));
    EXPECT_TRUE (FirmwareSysEx::isEndAck (frame ({ 0x01, 0x57, 0x33 }), 1));
    EXPECT_FALSE (FirmwareSysEx::isEndAck (frame ({ 0x00, 0x57, 0x00, 0x00 }), 0));
    EXPECT_FALSE (FirmwareSysEx::isEndAck (frame ({ 0x00, 0x57 }), 1));

    Bytes long25 (25, 0x11);
    long25.front() = 0xf0;
    long25.back() = 0xf7;
    EXPECT_TRUE (FirmwareSysEx::isLongEndAck (long25));
    // Taking a byte from the middle keeps F0 and F7 in place, so the length of 24 alone makes the
    // difference.
    long25.erase (long25.begin() + 3);
    EXPECT_FALSE (FirmwareSysEx::isLongEndAck (long25));
    EXPECT_FALSE (FirmwareSysEx::isLongEndAck ({}));
}
