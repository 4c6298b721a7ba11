/*
 * Checks the bytes of system-exclusive messages in both directions: framing commands and identity
 * requests on the way out, and parsing identity replies on the way in. The builders give either
 * the bare block or the whole message with F0 and F7 around it, and nothing at all if a byte would
 * not fit. Most parsing tests start from one well-formed reply and alter it, so a rejection can be
 * traced to the altered part.
 */
#include <gtest/gtest.h>

#include "link/DeviceSysEx.h"
#include "link/KvHardwareIds.h"

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    Bytes rawBytes (const juce::MidiMessage& m)
    {
        return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
    }

    /** A well-formed 17-byte reply from the maker's device family. */
    Bytes identityReply (std::uint8_t model = 5, std::uint8_t device = 0x10)
    {
        // The tests below alter this reply by position: the device is at 2, the maker's id at 5 to
        // 7, the family at 8 and 9, the model at 11, the software version at 12 and 13, the
        // hardware version at 14 and 15, and F7 at 16.
        const auto& id = kKvManufacturerId;
        return { 0xf0, 0x7e, device, 0x06, 0x02, id[0], id[1], id[2], 0x00, 0x01, 0x00,
                 model, 1, 13, 2, 7, 0xf7 };
    }

    std::optional<IdentityReply> parse (const Bytes& bytes)
    {
        return IdentityReply::parse (std::span<const std::uint8_t> (bytes));
    }
}

TEST (DeviceSysEx, FramesTheMakersIdDeviceCommandAndData)
{
    const auto& id = kKvManufacturerId;
    const Bytes data { 0x01, 0x7f, 0x00 };

    EXPECT_EQ (DeviceSysEx::blockBytes (eSysExStompel, 0x43, data), (Bytes { id[0], id[1], id[2], 3, 0x43, 0x01, 0x7f, 0x00 }));
    EXPECT_EQ (rawBytes (*DeviceSysEx::message (eSysExStompel, 0x43, data)),
               (Bytes { 0xf0, id[0], id[1], id[2], 3, 0x43, 0x01, 0x7f, 0x00, 0xf7 }));
    // Without data the frame closes right after the command byte.
    EXPECT_EQ (rawBytes (*DeviceSysEx::message (eSysExController, 0x21)), (Bytes { 0xf0, id[0], id[1], id[2], 16, 0x21, 0xf7 }));
}

TEST (DeviceSysEx, RefusesBytesThatWouldBreakTheFrame)
{
    // A data byte, the device and the command are each held to seven bits; an F7 among the data
    // would end the message early.
    EXPECT_FALSE (DeviceSysEx::blockBytes (3, 0x43, Bytes { 0x01, 0x80 }).has_value());
    EXPECT_FALSE (DeviceSysEx::message (3, 0x43, Bytes { 0xf7 }).has_value());
    EXPECT_FALSE (DeviceSysEx::blockBytes (128, 0x43).has_value());
    EXPECT_FALSE (DeviceSysEx::blockBytes (-1, 0x43).has_value());
    EXPECT_FALSE (DeviceSysEx::blockBytes (3, 0xf0).has_value());
}

TEST (IdentityRequest, AddressesOneDeviceOrAll)
{
    // 127 is the MIDI standard's number for all devices; the others address a single one.
    for (const int device : { 0, 3, 16, 127 })
    {
        const auto d = static_cast<std::uint8_t> (device);
        EXPECT_EQ (rawBytes (*IdentityRequest::message (device)), (Bytes { 0xf0, 0x7e, d, 0x06, 0x01, 0xf7 }));
        EXPECT_EQ (IdentityRequest::blockBytes (device), (Bytes { 0x7e, d, 0x06, 0x01 }));
    }

    EXPECT_FALSE (IdentityRequest::message (128).has_value());
    EXPECT_FALSE (IdentityRequest::blockBytes (-1).has_value());
}

TEST (IdentityReply, ReadsModelAndVersionsFromSeventeenBytesOrMore)
{
    const IdentityReply expected { eModelZevirReceiver, 1, 13, 2, 7 };
    EXPECT_EQ (parse (identityReply()), expected);

    auto longer = identityReply();
    // The extra byte goes in before the F7, so the reply is still properly ended, and the fields
    // before it keep their positions.
    longer.insert (longer.end() - 1, 0x55);
    EXPECT_EQ (parse (longer), expected);

    auto sixteen = identityReply();
    // Position 15 holds the last version byte. The F7 still ends the reply, so it is the missing
    // byte that makes it fail.
    sixteen.erase (sixteen.begin() + 15);
    EXPECT_FALSE (parse (sixteen).has_value());

    // The device byte tells who answered and has no bearing on whether the reply is accepted.
    for (const std::uint8_t device : Bytes { 0x00, 0x10, 0x7f })
        EXPECT_EQ (parse (identityReply (0x46, device))->modelId, eModelUsbReceiverBootLoader);

    const auto bytes = identityReply (3);
    // createSysExMessage() adds its own F0 and F7, so the first and last bytes are left out here;
    // passing them would double the frame.
    const auto message = juce::MidiMessage::createSysExMessage (bytes.data() + 1, static_cast<int> (bytes.size()) - 2);
    const auto fromMessage = IdentityReply::parse (message);
    ASSERT_TRUE (fromMessage.has_value());
    EXPECT_EQ (fromMessage->modelId, eModelStompel);
    // The number is the major version times 100 plus the minor one: 1 and 13 give 113, 2 and 7
    // give 207.
    EXPECT_EQ (fromMessage->softwareVersion(), 113);
    EXPECT_EQ (fromMessage->hardwareVersion(), 207);
    EXPECT_EQ (fromMessage->softwareVersionText(), "1.13");
}

TEST (IdentityReply, RejectsWhatIsNotAnIdentityReplyOfTheMakersFamily)
{
    const auto withByte = [] (size_t position, std::uint8_t value)
    {
        auto bytes = identityReply();
        bytes[position] = value;
        return bytes;
    };

    // Apart from the three shortest, each case changes a single byte of a reply that parses. The
    // changed maker bytes are masked with 0x7f, so they remain valid data bytes and fail for being
    // another maker's, not for having the top bit set.
    const std::vector<std::pair<const char*, Bytes>> cases {
        { "empty",                  {} },
        { "lone F0",                { 0xf0 } },
        { "F0 F7",                  { 0xf0, 0xf7 } },
        { "identity request",       withByte (4, 0x01) },
        { "other sub-ID",           withByte (3, 0x07) },
        { "other maker, byte 1",    withByte (5, static_cast<std::uint8_t> ((kKvManufacturerId[0] + 1) & 0x7f)) },
        { "other maker, byte 3",    withByte (7, static_cast<std::uint8_t> ((kKvManufacturerId[2] + 1) & 0x7f)) },
        { "other family",           withByte (9, 0x02) },
        { "family 01 01",           withByte (8, 0x01) },
        { "model byte 0x85",        withByte (11, 0x85) },
        { "second F0 inside",       withByte (10, 0xf0) },
        { "not ended by F7",        withByte (16, 0x00) },
        { "not started by F0",      withByte (0, 0x7e) },
    };

    for (const auto& [what, bytes] : cases)
        EXPECT_FALSE (parse (bytes).has_value()) << what;

    // The overload for MIDI messages must also turn down a message that is not system-exclusive.
    EXPECT_FALSE (IdentityReply::parse (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (100))).has_value());
}

TEST (IdentityReply, VersionTextsAndNumbers)
{
    EXPECT_EQ (IdentityReply::versionText (1, 13), "1.13");
    EXPECT_EQ (IdentityReply::versionText (1, 88), "1.88");
    // The text does not pad the minor version, while the number gives it two digits: 2 and 5 read
    // "2.5" but count as 205, which keeps 2.5 above 1.88 when numbers are compared.
    EXPECT_EQ (IdentityReply::versionText (2, 5), "2.5");
    EXPECT_EQ (IdentityReply::versionText (0, 0), "0.0");
    EXPECT_EQ (IdentityReply::versionNumber (1, 88), 188);
    EXPECT_EQ (IdentityReply::versionNumber (2, 5), 205);
    EXPECT_EQ (eModelZevirReceiver + kBootLoaderModelOffset, eModelZevirReceiverBootLoader);
}
