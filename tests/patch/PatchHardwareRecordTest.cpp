/*
 * Pins down the byte layout of the hardware record that Patch::getData builds. Each test sets
 * fields on patches of its own, turns them into plain integers through recordOf, and compares
 * single bytes or slices at the offsets PatchSysExPacket names. Data bytes carry seven bits, so
 * the eighth bit of the arpeggio speed, volume and reverb is looked for in two extra bytes that
 * close the record.
 */
#include <gtest/gtest.h>

#include "patch/Patch.h"
#include "patch/PatchSysExPacket.h"

namespace
{
    using Packet = PatchSysExPacket;
    using Bytes = std::vector<int>;

    // Widens each byte to int, so that failures print numbers rather than characters and the
    // expected lists can be plain integer literals.
    Bytes recordOf (const Patch& patch)
    {
        juce::Array<juce::uint8> data;
        patch.getData (data);
        return { data.begin(), data.end() };
    }

    // Does no bounds check: from + count must not pass the end of the record.
    Bytes slice (const Bytes& record, int from, int count)
    {
        return { record.begin() + from, record.begin() + from + count };
    }

    // Leaves out the terminating zero, so a zero that belongs in the record has to be listed
    // explicitly.
    Bytes ascii (const char* text)
    {
        return { text, text + std::strlen (text) };
    }

    /** The block of a sound left at its defaults: transpose 24, dynamics 20 and 10. */
    const Bytes kDefaultSoundBlock { 0, 0, 0, 0, 24, 0, 20, 10, 0 };
}

TEST (PatchHardwareRecord, ADefaultPatchGivesItsRecordByteForByte)
{
    const Patch patch;
    // A speed of 0 gives -10, which is 0xF6 as a byte: the low seven bits are 0x76 = 118, and the
    // bit left over turns up as 0x20 near the end.
    Bytes expected {
        3,          // hold mode
        9, 10,      // split frets (137 and 138)
        4, 4,       // split strings
        0,          // arpeggio mode
        118,        // arpeggio speed 0 (below its range) plus offset -10: low seven bits of the sum
        32,         // arpeggio length 0 plus offset -5, limited to 32
        0,          // pick sensitivity 1 plus offset -1
        0,          // mono
    };

    for (int sound = 0; sound < 5; ++sound)
        expected.insert (expected.end(), kDefaultSoundBlock.begin(), kDefaultSoundBlock.end());

    expected.push_back (0);                 // no melody

    for (int k = 0; k < 64; ++k)
        expected.push_back (k);             // unused melody positions hold their own number

    for (int k = 0; k < 9; ++k)
        expected.push_back (' ');           // an empty name

    expected.push_back (0x20);              // bit 7 of the arpeggio speed's sum
    expected.push_back (0);

    EXPECT_EQ (recordOf (patch), expected);
}

TEST (PatchHardwareRecord, PatchFieldsFollowTheLayout)
{
    Patch patch;
    patch.arpeggioSpeed.set (200);          // hardware 190
    patch.arpeggioLength.set (99);          // hardware 94
    // A split value is string * 32 + fret: 223 = 6 * 32 + 31 and 37 = 1 * 32 + 5. Both frets
    // precede both strings, hence 31, 5, 6, 1.
    patch.splitLow.set (223);
    patch.splitHigh.set (37);
    patch.setMelody ({ 10, 60, 64 });

    const auto record = recordOf (patch);
    EXPECT_EQ (record[Packet::kArpeggioSpeed], 62);
    EXPECT_EQ (record[Packet::kHighBitsA] & 0x20, 0x20);
    EXPECT_EQ (record[Packet::kArpeggioLength], 32);
    EXPECT_EQ (slice (record, Packet::kSplitLowFret, 4), (Bytes { 31, 5, 6, 1 }));
    EXPECT_EQ (record[Packet::kMelodyLength], 3);
    EXPECT_EQ (slice (record, Packet::kMelody, 6), (Bytes { 10, 60, 64, 3, 4, 5 }));
    EXPECT_EQ (record[Packet::kMelody + 63], 63);

    patch.arpeggioLength.set (36);          // hardware 31
    // The same patch is used again: 100 - 10 = 90 fits in seven bits, so the high bit seen above
    // must be gone.
    patch.arpeggioSpeed.set (100);
    const auto shorter = recordOf (patch);
    EXPECT_EQ (shorter[Packet::kArpeggioLength], 31);
    EXPECT_EQ (shorter[Packet::kArpeggioSpeed], 90);
    EXPECT_EQ (shorter[Packet::kHighBitsA] & 0x20, 0);
}

// The order shows at 128 and 159: masked first they would become 0 and 31, both under the limit. A
// negative value ends at 32 too.
TEST (PatchHardwareRecord, TheArpeggioLengthIsLimitedTo32BeforeItKeepsSevenBits)
{
    // Hardware value -> byte 7; the offset is -5.
    const std::pair<int, int> cases[] { { 31, 31 }, { 32, 32 }, { 33, 32 }, { 127, 32 }, { 128, 32 },
                                        { 159, 32 }, { 160, 32 }, { 300, 32 }, { -1, 32 } };

    for (const auto& [hardware, expected] : cases)
    {
        Patch patch;
        // Adding 5 cancels the offset, so the table can be written in hardware values.
        patch.arpeggioLength.set (hardware + 5);
        EXPECT_EQ (recordOf (patch)[Packet::kArpeggioLength], expected) << "hardware value " << hardware;
    }
}

TEST (PatchHardwareRecord, NameBlockKeepsNineCharactersOrEightAndAZero)
{
    const std::pair<const char*, Bytes> cases[] {
        { "Basic Mode Settings", Bytes { 'B', 'a', 's', 'i', 'c', ' ', 'M', 'o', 0 } },
        { "0123456789", Bytes { '0', '1', '2', '3', '4', '5', '6', '7', 0 } },
        { "012345678", ascii ("012345678") },
        { "Pad", ascii ("Pad      ") },
        { "", ascii ("         ") },
    };

    for (const auto& [name, expected] : cases)
    {
        Patch patch;
        patch.setName (name);
        EXPECT_EQ (slice (recordOf (patch), Packet::kName, 9), expected) << name;
    }
}

TEST (PatchHardwareRecord, SoundBlocksInSlotOrderWithTheirHighBits)
{
    Patch patch;
    // 128 is the smallest value needing the eighth bit: its data byte becomes 0 and only the
    // gathered bit tells it from a real 0.
    patch.sound2.volume.set (128);
    patch.holdSound.reverb.set (128);
    patch.sound4.reverb.set (129);
    patch.sound1.transpose.set (0);
    patch.sound1.dynamicSensitivity.set (10);
    patch.sound1.dynamicOffset.set (0);
    patch.sound1.programNumber.set (42);
    patch.sound1.midiLSB.set (1);
    patch.sound1.midiMSB.set (2);
    patch.sound1.quantMode.set (3);

    const auto record = recordOf (patch);
    EXPECT_EQ (slice (record, Packet::soundBlockAt (Packet::kFirstSound, 1), 9), (Bytes { 42, 1, 2, 3, 24, 0, 20, 10, 0 }))
        << "bank LSB comes before bank MSB";
    EXPECT_EQ (record[Packet::soundBlockAt (Packet::kFirstSound, 2) + 5], 0) << "volume 128 keeps only its low bits";
    EXPECT_EQ (record[Packet::soundBlockAt (Packet::kFirstSound, 4) + 8], 1);
    EXPECT_EQ (record[Packet::kHighBitsA], 0x20 | 0x04) << "arpeggio speed and sound 2's volume";
    EXPECT_EQ (record[Packet::kHighBitsB], 0x10 | 0x01) << "the hold sound's and sound 4's reverb";
}

TEST (PatchHardwareRecord, EveryByteStaysSevenBitWhateverThePatchHolds)
{
    Patch patch;
    // The literal is split because a hex escape takes every hex digit that follows, and the "be"
    // of "ber" would be read as part of it. Each non-ASCII character becomes one '?', not one per
    // UTF-8 byte.
    patch.setName (juce::String::fromUTF8 ("Caf\xc3\xa9 \xc3\x9c" "ber"));   // 9 characters, two of them not ASCII
    patch.holdMode.set (255);
    patch.splitLow.set (255);
    patch.pickSensitivity.set (-300);
    patch.sound3.programNumber.set (1000);

    juce::Array<juce::uint8> melody;
    for (int i = 0; i < 300; ++i)
        melody.add (static_cast<juce::uint8> (0x80 + i));
    patch.setMelody (melody);

    const auto record = recordOf (patch);
    // 10 leading bytes + 5 * 9 for sounds + 1 melody length + 64 notes + 9 for the name + 2 for
    // high bits = 131.
    ASSERT_EQ (record.size(), 131u);

    for (size_t i = 0; i < record.size(); ++i)
        EXPECT_LT (record[i], 128) << "byte " << i;

    EXPECT_EQ (slice (record, Packet::kName, 9), ascii ("Caf? ?ber"));
    EXPECT_EQ (record[Packet::kMelodyLength], 64) << "the record carries at most 64 notes and says so";
    EXPECT_EQ (record[Packet::kMelody], 0x00);
    EXPECT_EQ (record[Packet::kMelody + 63], (0x80 + 63) & 0x7F);
}

TEST (PatchHardwareRecord, BuildingTwiceGivesTheSameBytesAndExactlyOneRecord)
{
    Patch patch;
    patch.setName ("Lead");

    juce::Array<juce::uint8> data;
    // Stale content longer than a record shows whether getData replaces the array or appends to
    // it.
    for (int i = 0; i < 500; ++i)
        data.add (0xFF);

    patch.getData (data);
    const Bytes first { data.begin(), data.end() };
    patch.getData (data);

    EXPECT_EQ (data.size(), 131);
    EXPECT_EQ (Bytes (data.begin(), data.end()), first);
    EXPECT_FALSE (patch.hasUnsavedChanges());
}
