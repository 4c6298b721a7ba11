#pragma once

#include <array>

#include <juce_core/juce_core.h>

/** The 131-byte record of one hardware patch as the controller stores it, and the older layout that
    earlier controller firmware sends back. The byte positions of both live here only: the record
    writer (Patch::getData) and the comparison with the controller's copy read them from here.

    Every byte of a record is a MIDI data byte (0..127). Values of eight bits keep their low seven
    bits in their own byte and bit 7 in one of the two high-bit bytes.
*/
struct PatchSysExPacket
{
    static constexpr int kSize = 131;

    static constexpr int kHoldMode = 0;
    static constexpr int kSplitLowFret = 1;
    static constexpr int kSplitHighFret = 2;
    static constexpr int kSplitLowString = 3;
    static constexpr int kSplitHighString = 4;
    static constexpr int kArpeggioMode = 5;
    static constexpr int kArpeggioSpeed = 6;
    static constexpr int kArpeggioLength = 7;
    static constexpr int kPickSensitivity = 8;
    static constexpr int kPolyForPatch = 9;
    static constexpr int kFirstSound = 10;
    static constexpr int kMelodyLength = 55;
    static constexpr int kMelody = 56;
    static constexpr int kName = 120;
    static constexpr int kHighBitsA = 129;
    static constexpr int kHighBitsB = 130;

    static constexpr int kMelodySize = 64;
    static constexpr int kNameSize = 9;
    static constexpr int kMaxArpeggioLength = 32;

    /** Bit of high-bit byte A that holds bit 7 of the arpeggio speed. */
    static constexpr int kArpeggioSpeedHighBit = 0x20;

    /** The bit of either high-bit byte that holds bit 7 of a sound's volume (A) or reverb (B),
        by sound slot: the hold sound (0) bit 4, sounds 1 to 4 bits 3 to 0. */
    static constexpr int soundHighBit (int soundSlot) noexcept      { return 0x10 >> soundSlot; }

    /** Where the block of the sound in this slot starts: the hold sound (0) first, then 1 to 4. */
    static constexpr int soundBlockAt (int firstSound, int soundSlot) noexcept
    {
        return firstSound + soundSlot * 9;
    }

    /** The older layout: no mono/poly byte, so everything from the sounds on moves one down. Its
        two high-bit bytes follow a full 64-byte melody. */
    struct Older
    {
        static constexpr int kFirstSound = 9;
        static constexpr int kMelodyLength = 54;
        static constexpr int kMelody = 55;
        static constexpr int kHighBitsA = 119;
        static constexpr int kHighBitsB = 120;
    };
};

/** The 9-byte block of one sound inside a patch record, in record order. Volume and reverb hold
    their low seven bits here; readers that rebuild them take bit 7 from the record's high-bit
    bytes. */
struct PatchSysExPacketSound
{
    enum Field
    {
        eProgramNumber = 0,
        eMidiLSB,
        eMidiMSB,
        eQuantMode,
        eTranspose,
        eVolume,
        eDynamicSensitivity,
        eDynamicOffset,
        eReverb,
        eNumFields
    };

    /** The block at `block` (nine bytes) with bit 7 of volume and reverb put back. */
    static PatchSysExPacketSound fromRecord (const juce::uint8* block, bool volumeHighBit, bool reverbHighBit) noexcept;

    std::array<int, eNumFields> values {};
};
