/*
 * Checks how patch and name records are built as SysEx blocks and read back. The builders return
 * blocks without F0 and F7; framed adds these, and raw turns the result into the byte vector that
 * isIntactRecord, command, number and readName take. Indices into a framed message are therefore
 * one higher than into its block: the first body byte is block[7] but message byte 8. Damaged
 * inputs are made by altering a good record.
 */
#include <gtest/gtest.h>

#include "link/KvHardwareIds.h"
#include "patch/PatchSysExMessage.h"

namespace
{
    using Msg = PatchSysExMessage;
    using Bytes = std::vector<int>;

    Bytes toBytes (const juce::Array<std::uint8_t>& block)     { return { block.begin(), block.end() }; }

    Bytes framed (const juce::Array<std::uint8_t>& block)
    {
        Bytes out { 0xf0 };
        out.insert (out.end(), block.begin(), block.end());
        out.push_back (0xf7);
        return out;
    }

    std::vector<std::uint8_t> raw (const Bytes& bytes)          { return { bytes.begin(), bytes.end() }; }

    int idSum()                                                 { return kKvManufacturerId[0] + kKvManufacturerId[1] + kKvManufacturerId[2]; }

    Bytes idBytes()                                             { return { kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2] }; }

    Msg::Body bodyWith (std::initializer_list<std::pair<int, int>> bytes)
    {
        // Positions that aren't listed stay zero. Valid ones run from 0 to 130, because a 140-byte
        // block has seven header and two checksum bytes around the body; the index isn't checked
        // here.
        Msg::Body body {};

        for (auto [at, value] : bytes)
            body[static_cast<size_t> (at)] = static_cast<std::uint8_t> (value);

        return body;
    }

    Bytes intactRecord (int number = 17, std::uint8_t device = 1)
    {
        return framed (Msg::recordBlock (device, SX_PATCH_DATA, number, bodyWith ({ { 0, 100 }, { 130, 127 } })));
    }
}

TEST (PatchSysExMessage, ARecordCarriesIdDeviceCommandNumberBodyAndFourteenBitChecksum)
{
    // Enough in the body to carry the checksum past seven bits.
    const auto body = bodyWith ({ { 0, 100 }, { 1, 90 }, { 130, 127 } });
    const auto block = toBytes (Msg::recordBlock (4, SX_PATCH_SEND, 300, body));

    ASSERT_EQ (block.size(), 140u) << "142 bytes once F0 and F7 frame it";

    Bytes head = idBytes();
    head.insert (head.end(), { 4, 0x41, 2, 44 });   // 300 = 2 * 128 + 44
    EXPECT_EQ (Bytes (block.begin(), block.begin() + 7), head);
    EXPECT_EQ (block[7], 100);
    EXPECT_EQ (block[137], 127);

    // The sum runs from the first id byte to the last body byte and is sent high seven bits first.
    // Without the id bytes it is 4 + 65 + 2 + 44 + 100 + 90 + 127 = 432, or 3 * 128 + 48, so the
    // high byte is at least 3.
    const auto sum = (idSum() + 4 + 0x41 + 2 + 44 + 100 + 90 + 127) & 0x3fff;
    EXPECT_EQ (block[138], (sum >> 7) & 0x7f);
    EXPECT_EQ (block[139], sum & 0x7f);
    EXPECT_TRUE (Msg::isIntactRecord (raw (framed (Msg::recordBlock (4, SX_PATCH_SEND, 300, body)))));
}

TEST (PatchSysExMessage, ARequestIsTheHeaderAndTheNumber)
{
    // A request has neither body nor checksum. Its last two bytes give 3 * 128 + 127 = 511, the
    // same number as the name of record 255.
    Bytes expected = idBytes();
    expected.insert (expected.end(), { 1, 0x01, 3, 127 });
    EXPECT_EQ (toBytes (Msg::requestBlock (1, PatchSysExNumber::kSelectedName)), expected);
    EXPECT_EQ (framed (Msg::requestBlock (1, 0)).size(), static_cast<size_t> (Msg::kRequestSize));
}

TEST (PatchSysExMessage, TheNameRecordOfRecord255Is511)
{
    // A name record's number is 256 above its patch record's, so 17 becomes 273.
    EXPECT_EQ (PatchSysExNumber::nameOf (255), 511);
    EXPECT_EQ (PatchSysExNumber::high (511), 3);
    EXPECT_EQ (PatchSysExNumber::low (511), 127);
    EXPECT_EQ (PatchSysExNumber::nameOf (17), 273);
}

TEST (PatchSysExMessage, NameBodies)
{
    const auto name32 = juce::String::repeatedString ("abcd", 8);
    const auto name33 = name32 + "e";

    struct Case { juce::String name; int bendRange; int length; juce::String sent; int bend; };
    // A name of 32 is sent whole while one of 33 is cut to 31, so the limit isn't a plain cut at
    // 32. In the last case the accented letter and the currency sign take two and three UTF-8
    // bytes but become one question mark each, which makes the length 6.
    const Case cases[] {
        { "Clean",  5,  5,  "Clean", 5 },
        { name33,   2,  31, name32.dropLastCharacters (1), 2 },     // cut to 31
        { name32,   2,  32, name32, 2 },                            // whole, nothing after it
        { "",       0,  0,  "", 12 },                               // bend range 0 goes as 12
        { juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe2\x82\xac")), 3, 6, "Caf? ?", 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto body = Msg::nameBody (c.name, c.bendRange);

        EXPECT_EQ (body[0], c.length);
        EXPECT_EQ (juce::String (reinterpret_cast<const char*> (body.data() + 1), static_cast<size_t> (c.length)), c.sent);
        EXPECT_EQ (body[33], c.bend);

        for (size_t i = 0; i < body.size(); ++i)
        {
            // SysEx data bytes must stay below 0x80, where MIDI status bytes begin.
            EXPECT_LT (body[i], 0x80) << "byte " << i;

            // Index 33 holds the bend range. Bytes around it that carry no name must be zero, with
            // nothing left over from a name that was cut.
            if ((i > static_cast<size_t> (c.length) && i < 33) || i > 33)
            {
                EXPECT_EQ (body[i], 0) << "byte " << i;
            }
        }
    }
}

TEST (PatchSysExMessage, ReadingANameStopsAtItsLengthAt31OrAtAByteThatIsNotPrintable)
{
    const auto withName = [] (std::initializer_list<int> nameBytes)
    {
        // The list starts with the length byte, so a case can give a length that disagrees with
        // its letters: 3 followed by ABCD reads as ABC.
        Msg::Body body {};
        size_t at = 0;

        for (auto b : nameBytes)
            body[at++] = static_cast<std::uint8_t> (b);

        return raw (framed (Msg::recordBlock (1, SX_PATCH_DATA, 256, body)));
    };

    EXPECT_EQ (Msg::readName (withName ({ 5, 'K', 'v', '2', '3', '9' })), "Kv239");
    EXPECT_EQ (Msg::readName (withName ({ 3, 'A', 'B', 'C', 'D' })), "ABC");
    EXPECT_EQ (Msg::readName (withName ({ 5, 'A', 0x7f, 'C', 'D', 'E' })), "A");
    EXPECT_EQ (Msg::readName (withName ({ 5, 'A', 0x1f, 'C', 'D', 'E' })), "A");
    // nameBody writes a length of 32 here, but the reader still stops after 31, so the last
    // character doesn't come back.
    EXPECT_EQ (Msg::readName (raw (framed (Msg::recordBlock (1, SX_PATCH_DATA, 256, Msg::nameBody (juce::String::repeatedString ("x", 32), 0))))),
               juce::String::repeatedString ("x", 31)) << "at most 31 characters are read";
    EXPECT_EQ (Msg::readName (raw ({ 0xf0, 0x00, 0xf7 })), "");
}

TEST (PatchSysExMessage, OnlyAWholeFramedRecordWithItsChecksumIsIntact)
{
    const auto good = intactRecord();
    ASSERT_TRUE (Msg::isIntactRecord (raw (good)));
    EXPECT_TRUE (Msg::isIntactRecord (raw (intactRecord (17, 4))));

    // Message bytes 139 and 140 hold the checksum and 141 is F7. Flipping the lowest bit of byte
    // 140, or of byte 50 in the body, puts the stored and computed sums one apart.
    auto badChecksum = good;
    badChecksum[140] ^= 1;

    auto badBody = good;
    badBody[50] ^= 1;

    // Both wrong lengths still end in F7, at 101 and 143 bytes instead of 142, so a correct end
    // byte must not be enough.
    auto shortRecord = Bytes (good.begin(), good.begin() + 100);
    shortRecord.push_back (0xf7);

    auto longRecord = good;
    longRecord.insert (longRecord.end() - 1, 0);

    auto otherDevice = good;
    otherDevice[4] = 2;

    auto otherMaker = good;
    otherMaker[1] ^= 1;

    auto noEnd = good;
    noEnd.back() = 0;

    for (const auto* bad : { &badChecksum, &badBody, &shortRecord, &longRecord, &otherDevice, &otherMaker, &noEnd })
        EXPECT_FALSE (Msg::isIntactRecord (raw (*bad))) << "case " << (bad - &badChecksum);
}

TEST (PatchSysExMessage, FrameCommandAndNumberAreReadOnlyWhereTheyExist)
{
    const auto good = raw (intactRecord (300));
    EXPECT_EQ (Msg::command (good), SX_PATCH_DATA);
    EXPECT_EQ (Msg::number (good), 300);

    // Eight bytes end right after the number's two, at indices 6 and 7. The command at index 5 can
    // still be read, but the number needs a ninth byte, as in the shortest whole request.
    auto truncated = std::vector<std::uint8_t> (good.begin(), good.begin() + 8);
    EXPECT_EQ (Msg::command (truncated), SX_PATCH_DATA);
    EXPECT_EQ (Msg::number (truncated), std::nullopt) << "no room for the number and the closing byte";

    for (const auto& bytes : { std::vector<std::uint8_t> {}, std::vector<std::uint8_t> { 0xf0 },
                               std::vector<std::uint8_t> { 0xf0, 0x7e, 0x00, 0x06, 0x02, 0x00, 0xf7 } })
    {
        EXPECT_EQ (Msg::command (bytes), std::nullopt);
        EXPECT_EQ (Msg::number (bytes), std::nullopt);
    }
}
