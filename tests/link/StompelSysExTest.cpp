/*
 * Checks the byte layouts of the foot controller's SysEx messages, both the ones built and the
 * ones recognised. Small helpers assemble the expected bytes: `maker` puts the manufacturer's ID
 * in front, and `frame` adds F0 and F7 and wraps the result as a MIDI message. The builders are
 * compared with `maker` output, so what they return carries no F0 or F7, while the response and
 * boot loader parsers are fed framed messages. Command bytes and checksums are written out by
 * hand, so a changed layout shows up as a failure.
 */
#include <gtest/gtest.h>

#include "link/KvHardwareIds.h"
#include "link/StompelSysEx.h"

namespace
{
    using Bytes = std::vector<std::uint8_t>;
    const auto& id = kKvManufacturerId;

    // Takes `rest` by value and puts the ID in front of that copy, so the caller's bytes stay as
    // they were.
    Bytes maker (Bytes rest)
    {
        rest.insert (rest.begin(), id.begin(), id.end());
        return rest;
    }

    juce::MidiMessage raw (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), static_cast<int> (bytes.size()));
    }

    /** F0, the maker's ID, `rest`, F7. */
    juce::MidiMessage frame (const Bytes& rest)
    {
        // The ID goes in first and F0 after it, both at the front, which leaves F0 as the first
        // byte.
        auto bytes = maker (rest);
        bytes.insert (bytes.begin(), 0xF0);
        bytes.push_back (0xF7);
        return raw (bytes);
    }

    // Stops at the first zero and leaves the terminator out, so a test that expects a closing zero
    // in the message adds it itself.
    Bytes text (const char* s)     { return Bytes (s, s + std::strlen (s)); }
}

TEST (StompelSysEx, ParameterRequestsCarryCountGroupIndexAndSubAsSevenBitBytes)
{
    // The arguments are group, index, sub and count, but the count travels first: (1, 7, 0, 43)
    // gives 43, 1, 7, 0 after the fixed 3, 0x30, 0.
    EXPECT_EQ (StompelSysEx::parameterRequest (0, 126, 1, 1), maker ({ 3, 0x30, 0, 1, 0, 126, 1 }));
    EXPECT_EQ (StompelSysEx::parameterRequest (1, 7, 0, 43), maker ({ 3, 0x30, 0, 43, 1, 7, 0 }));
    // Bits above the seventh are masked off, not refused: 0x81 becomes 1, 0xFE becomes 0x7E, 0x80
    // becomes 0 and 0xFF becomes 0x7F.
    EXPECT_EQ (StompelSysEx::parameterRequest (0x81, 0xFE, 0x80, 0xFF), maker ({ 3, 0x30, 0, 0x7F, 1, 0x7E, 0 }));
}

TEST (StompelSysEx, AWriteEndsWithMinusTheSumOfItsPayloadMaskedToSevenBits)
{
    // The sum leaves out the leading 3 and 0x20: 0x00 + 0x02 + 0x08 + 0x18 = 0x22, and -0x22 &
    // 0x7F = 0x5E.
    EXPECT_EQ (StompelSysEx::settingWrite(), maker ({ 3, 0x20, 0x00, 0x02, 0x08, 0x18, 0x5E }));

    struct Case { std::array<std::uint8_t, 3> header; Bytes data; std::uint8_t checksum; };
    const Case cases[] {
        { { 0, 0, 0 }, { 0 },              0x00 },
        { { 0, 0, 1 }, { 0 },              0x7F },
        { { 0x7F, 0x7F, 0x7F }, { 0x7F, 0x7F }, 0x05 },   // -(5 * 127) & 0x7F
    };

    for (const auto& c : cases)
    {
        const auto bytes = StompelSysEx::parameterWrite (c.header, c.data);
        ASSERT_TRUE (bytes.has_value());
        EXPECT_EQ (bytes->back(), c.checksum);
    }

    // Unlike the numbers of a request, a data byte with its top bit set is not masked: the write
    // yields nothing.
    EXPECT_FALSE (StompelSysEx::parameterWrite ({ 0, 2, 8 }, Bytes { 0x80 }).has_value());
}

TEST (StompelSysEx, DisplayTextsOfUpTo32CharactersGoWholeLongerOnesAreCutTo31AndAZero)
{
    const juce::String forty ("Forty characters of patch name, exactly.");
    const juce::String thirtyTwo ("Thirty-two characters, no more..");
    ASSERT_EQ (forty.length(), 40);
    ASSERT_EQ (thirtyTwo.length(), 32);

    // After the text come two zeros and the poly value. The length is passed in separately because
    // it also counts the zero that closes a cut text: 31 characters and a zero give 32.
    auto expected = [] (int device, int length, Bytes chars, int poly)
    {
        Bytes bytes { static_cast<std::uint8_t> (device), 0x43, static_cast<std::uint8_t> (length) };
        bytes.insert (bytes.end(), chars.begin(), chars.end());
        bytes.insert (bytes.end(), { 0, 0, static_cast<std::uint8_t> (poly) });
        return maker (bytes);
    };

    auto cutForty = text ("Forty characters of patch name,");
    cutForty.push_back (0);

    EXPECT_EQ (StompelSysEx::displayText (forty, 4, 1), expected (4, 32, cutForty, 1));
    EXPECT_EQ (StompelSysEx::displayText (thirtyTwo, 1, 0), expected (1, 32, text ("Thirty-two characters, no more.."), 0));
    EXPECT_EQ (StompelSysEx::displayText ("Clean", 1, 0), expected (1, 5, text ("Clean"), 0));
    EXPECT_EQ (StompelSysEx::displayText ({}, 1, 0), expected (1, 0, {}, 0));
}

TEST (StompelSysEx, DisplayTextIsSevenBitWhateverThePatchNameHolds)
{
    // The literal is split before the 5 because a hex escape takes in all the hex digits that
    // follow it, so the 5 would otherwise become part of the escape.
    const auto name = juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe2\x82\xac" "5 \xf0\x9f\x8e\xb8"));
    ASSERT_EQ (name.length(), 9);

    const auto bytes = StompelSysEx::displayText (name, 1, 0);

    // The length byte counts characters, not UTF-8 bytes: the name takes 15 bytes but has 9
    // characters, and each one outside ASCII becomes a single '?'.
    EXPECT_EQ (bytes, maker ({ 1, 0x43, 9, 'C', 'a', 'f', '?', ' ', '?', '5', ' ', '?', 0, 0, 0 }));
    EXPECT_TRUE (std::all_of (bytes.begin(), bytes.end(), [] (std::uint8_t b) { return b < 0x80; }));
    EXPECT_EQ (StompelSysEx::displayText ("x", 1, 0x81).back(), 0x01) << "the mono/poly value is masked";
}

TEST (StompelSysEx, TheDisplayGoesToDevice4BehindALaterReceiverAnd1BehindAFirstGenerationOne)
{
    EXPECT_EQ (StompelSysEx::displayDeviceByte (true), 4);
    EXPECT_EQ (StompelSysEx::displayDeviceByte (false), 1);
    EXPECT_TRUE (StompelSysEx::isDisplayText (*DeviceSysEx::message (4, 0x43, Bytes { 0, 0, 0, 0 })));
    EXPECT_FALSE (StompelSysEx::isDisplayText (*DeviceSysEx::message (3, 0x20, Bytes { 0, 0, 0, 0 })));
}

TEST (StompelSysEx, AParameterResponseIsReadOnlyFromAWholeSevenBitFrameOfTheFootController)
{
    const auto accepted = frame ({ 3, 0x10, 1, 7, 0, 0x11, 0x22 });
    const auto response = StompelSysEx::parseParameterResponse (accepted);
    ASSERT_TRUE (response.has_value());
    EXPECT_EQ (response->group, 1);
    EXPECT_EQ (response->index, 7);
    EXPECT_EQ (response->sub, 0);
    EXPECT_EQ (Bytes (response->data.begin(), response->data.end()), (Bytes { 0x11, 0x22 }));

    // A response may end right after its sub byte; it is then accepted with empty data.
    EXPECT_TRUE (StompelSysEx::parseParameterResponse (frame ({ 3, 0x10, 0, 126, 2 }))->data.empty());

    auto withoutEnd = maker ({ 3, 0x10, 1, 0, 0, 0x11 });
    withoutEnd.insert (withoutEnd.begin(), 0xF0);

    // Among these are frames too short to hold the header at all, so the parser has to check the
    // size before it reads any field.
    const juce::MidiMessage refused[] {
        frame ({ 3, 0x10, 1, 0 }),                      // no sub
        frame ({ 3, 0x10, 1, 0, 0, 0x11, 0x80, 0x22 }),  // a status byte inside
        frame ({ 4, 0x10, 1, 0, 0, 0x11 }),              // another device
        frame ({ 3, 0x30, 0, 1, 0, 126, 1 }),            // a request, not a response
        raw (withoutEnd),                                // cut off before F7
        raw ({ 0xF0 }),
        raw ({ 0xF0, 0xF7 }),
        raw ({ 0xF0, 0x00, 0x7F, 0x7E, 3, 0x10, 1, 0, 0, 0xF7 }),   // another maker
    };

    for (const auto& message : refused)
        EXPECT_FALSE (StompelSysEx::parseParameterResponse (message).has_value())
            << juce::String::toHexString (message.getRawData(), message.getRawDataSize());
}

TEST (StompelSysEx, BootLoaderRepliesAreKnownByTheirLengthAndCommand)
{
    // Which commands count depends on the length. With three bytes after the ID, 0x55, 0x57 and
    // 0x59 are replies; with two, 0x57, 0x5A and 0x5B are. Only 0x57 is accepted at both lengths.
    struct Case { Bytes rest; bool isReply; };
    const Case cases[] {
        { { 3, 0x55, 0 }, true },  { { 3, 0x57, 0 }, true },  { { 3, 0x59, 1 }, true },
        { { 3, 0x56, 0 }, false }, { { 3, 0x5A, 0 }, false },
        { { 3, 0x57 }, true },     { { 3, 0x5A }, true },     { { 3, 0x5B }, true },
        { { 3, 0x55 }, false },    { { 3, 0x59 }, false },
        { { 3, 0x55, 0, 0 }, false },
        { { 4, 0x55, 0 }, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (StompelSysEx::isBootloaderReply (frame (c.rest)), c.isReply)
            << juce::String::toHexString (c.rest.data(), static_cast<int> (c.rest.size()));
}
