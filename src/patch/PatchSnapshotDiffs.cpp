// The comparison of a patch with the controller's copy of it: both sides as hardware records, the
// controller's in the layout its firmware writes.

#include "patch/Patch.h"

namespace
{
    using Packet = PatchSysExPacket;

    /** Where the records start inside a stored message: after the three maker bytes, the device,
        the command and the two bytes of the record number. */
    constexpr int kRecordStart = 7;

    /** The name record: its length, then its characters; the patch's bend range at 33. */
    constexpr int kNameLength = 0;
    // Characters start right behind the length byte and the bend range stands at 33, so the record
    // has room for 32 of them.
    constexpr int kNameChars = 1;
    // A larger length byte is cut to this, so reading a name ends at position 31 at the latest,
    // short of the bend range.
    constexpr int kMaxNameChars = 31;
    constexpr int kNameBendRange = 33;
    // Stands in for a bend range byte of zero in the controller's name record.
    constexpr int kDefaultBendRange = 12;

    // Holds only the positions that differ between the two record layouts; bytes read straight
    // through a Packet constant stand at the same place in both.
    struct Layout
    {
        int firstSound, melodyLength, highBitsA, highBitsB;
    };

    // The patch's own record is always read with this layout; the controller's with this or the
    // older one, depending on what was received.
    constexpr Layout kNewerLayout { Packet::kFirstSound, Packet::kMelodyLength, Packet::kHighBitsA, Packet::kHighBitsB };
    constexpr Layout kOlderLayout { Packet::Older::kFirstSound, Packet::Older::kMelodyLength,
                                    Packet::Older::kHighBitsA, Packet::Older::kHighBitsB };

    // The fixed texts of the row that a differing sound value gives.
    struct SoundField
    {
        const char* key;
        const char* label;
        const char* kind;
    };

    // Indexed together with PatchSysExPacketSound::values, so the entries must stay in the order
    // of that array. A missing entry would still compile and leave null texts for its field.
    constexpr SoundField kSoundFields[PatchSysExPacketSound::eNumFields] {
        { "programNumber", "Program Number", "ProgramNumber" },
        { "midiLSB", "Bank LSB", "BankLSB" },
        { "midiMSB", "Bank MSB", "BankMSB" },
        { "quantMode", "Quantization Mode", "QuantMode" },
        { "transpose", "Transpose", "Transpose" },
        { "volume", "Volume", "Volume" },
        { "dynamicSensitivity", "Dynamic Sensitivity", "DynamicSensitivity" },
        { "dynamicOffset", "Dynamic Offset", "DynamicOffset" },
        { "reverb", "Reverb", "Reverb" },
    };

    // In slot order: the hold sound is slot 0, the sounds 1 to 4 follow. The id tells apart rows
    // of different sounds that share a key.
    constexpr const char* kSoundIds[] { "holdSound", "sound1", "sound2", "sound3", "sound4" };

    // Reads one of the five sounds. Two values of a sound have their top bit outside the block, in
    // the high-bit bytes A and B, where the same mask, chosen by the slot, picks this sound's bit.
    PatchSysExPacketSound soundBlock (const juce::uint8* record, const Layout& layout, int slot)
    {
        const auto bit = Packet::soundHighBit (slot);
        return PatchSysExPacketSound::fromRecord (record + Packet::soundBlockAt (layout.firstSound, slot),
                                                  (record[layout.highBitsA] & bit) != 0,
                                                  (record[layout.highBitsB] & bit) != 0);
    }

    /** All eight bits of the arpeggio speed: the record keeps bit 7 in its high-bit byte A. */
    int fullArpeggioSpeed (const juce::uint8* record, const Layout& layout)
    {
        // For example, a speed byte of 0x10 with its bit set in byte A is 0x90, or 144; without
        // that bit it is 16.
        return record[Packet::kArpeggioSpeed] | ((record[layout.highBitsA] & Packet::kArpeggioSpeedHighBit) != 0 ? 0x80 : 0);
    }

    // Packs a split point into one number, string above fret: string 2, fret 5 gives 2 * 32 + 5 =
    // 69. The fret has to stay below 32, or it would run into the string's bits.
    int split (const juce::uint8* record, int fretAt, int stringAt)
    {
        return (record[stringAt] << 5) | record[fretAt];
    }

    // The name ends at the length byte, at 31 characters or at the first byte that is not
    // printable ASCII, whichever comes first. A length of 5 over "AB", a zero and "CD" gives "AB".
    juce::String deviceNameOf (const juce::uint8* nameRecord)
    {
        juce::String name;
        const int length = juce::jmin (static_cast<int> (nameRecord[kNameLength]), kMaxNameChars);

        for (int i = 0; i < length; ++i)
        {
            const auto c = nameRecord[kNameChars + i];

            if (c < 32 || c >= 127)
                break;

            name += static_cast<char> (c);
        }

        return name;
    }
}

//==============================================================================
void PatchDiffProperties::addDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                                           const juce::String& currentValue, const juce::String& deviceValue)
{
    // An empty sound id marks a row of the patch as a whole.
    addSoundDiffProperty (key, label, kind, currentValue, deviceValue, {});
}

// Rows keep both values as text, so numbers are turned into decimal here.
void PatchDiffProperties::addSoundDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                                                int currentValue, int deviceValue, const juce::String& soundId)
{
    addSoundDiffProperty (key, label, kind, juce::String (currentValue), juce::String (deviceValue), soundId);
}

void PatchDiffProperties::addSoundDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                                                const juce::String& currentValue, const juce::String& deviceValue,
                                                const juce::String& soundId)
{
    rows_.add (new PatchDiffProperty { key, label, kind, currentValue, deviceValue, soundId, true });
}

//==============================================================================
bool Patch::calculateAllSnapShotDiffs()
{
    // Each call starts afresh, so the rows describe just the latest comparison.
    snapshotDiffs_.clear();

    const auto nameMessage = getReceivedNameRecord();
    const auto* nameRecord = nameMessage.data() + kRecordStart;
    snapshotDiffs_.setDeviceName (deviceNameOf (nameRecord));

    // The comparison respects case, so a name that differs only in capitals is a row too.
    if (displayedName_ != snapshotDiffs_.getDeviceName())
        snapshotDiffs_.addDiffProperty ("displayedName", "Name", "DisplayedName", displayedName_, snapshotDiffs_.getDeviceName());

    // A zero from the controller counts as 12, the same value PatchSysExMessage::nameBody sends
    // for a patch whose bend range is 0.
    const int deviceBendRange = nameRecord[kNameBendRange] != 0 ? nameRecord[kNameBendRange] : kDefaultBendRange;
    const int ownBendRange = bendRangeForPatch.getValue() & 0xFF;

    if (ownBendRange != deviceBendRange)
        snapshotDiffs_.addDiffProperty ("bendRangeForPatch", "Bend Range", "BendRange",
                                        juce::String (ownBendRange), juce::String (deviceBendRange));

    // The patch is turned into a record as well, so that both sides are compared in the form the
    // controller stores and not property by property.
    juce::Array<juce::uint8> ownRecord;
    getData (ownRecord);
    const auto* own = ownRecord.getRawDataPointer();

    const auto deviceMessage = getReceivedPatchRecord();
    const auto* device = deviceMessage.data() + kRecordStart;
    // Decides where the sounds, the melody length and the high-bit bytes are looked up in the
    // controller's record; the patch's own record does not depend on it.
    const bool newer = receivedRecordHasNewerLayout();
    const auto& deviceLayout = newer ? kNewerLayout : kOlderLayout;

    addPatchLevelDiffs (own, device, newer);

    // The controller's block goes first and the patch's own second; swapping them would exchange
    // the current and the device value in every sound row.
    for (int slot = 0; slot < 5; ++slot)
        getSoundDiff (soundBlock (device, deviceLayout, slot), soundBlock (own, kNewerLayout, slot), kSoundIds[slot]);

    // The length stands at a different position in each layout, so a single shared position, as
    // addByteRow uses, would not do here.
    if (own[Packet::kMelodyLength] != device[deviceLayout.melodyLength])
        snapshotDiffs_.addDiffProperty ("melodyLen", "Actual Melody Length", "ActualMelodyLength",
                                        juce::String (own[Packet::kMelodyLength]),
                                        juce::String (device[deviceLayout.melodyLength]));

    return snapshotDiffs_.size() > 0;
}

// Compares the settings that belong to the patch and not to a sound. `own` is in the newer layout,
// and `newerLayout` speaks of `device` alone.
void Patch::addPatchLevelDiffs (const juce::uint8* own, const juce::uint8* device, bool newerLayout)
{
    auto addRow = [this] (const char* key, const char* label, const char* kind, int current, int fromDevice)
    {
        if (current != fromDevice)
            snapshotDiffs_.addDiffProperty (key, label, kind, juce::String (current), juce::String (fromDevice));
    };

    // Reads both records at the same position, so it suits only bytes that the two layouts keep in
    // one place.
    auto addByteRow = [&] (const char* key, const char* label, const char* kind, int position)
    {
        addRow (key, label, kind, own[position], device[position]);
    };

    // A split row stands for the whole split value, string and fret, so that applying it loses
    // neither; a split is a row as soon as either part differs.
    const int ownLow = split (own, Packet::kSplitLowFret, Packet::kSplitLowString);
    const int ownHigh = split (own, Packet::kSplitHighFret, Packet::kSplitHighString);
    const int deviceLow = split (device, Packet::kSplitLowFret, Packet::kSplitLowString);
    const int deviceHigh = split (device, Packet::kSplitHighFret, Packet::kSplitHighString);

    addByteRow ("holdMode", "Hold Mode", "HoldMode", Packet::kHoldMode);

    // With the older layout the strings get rows of their own besides the whole splits. If the
    // patch has string 1, fret 3 and the controller string 2, fret 3, "splitLow" shows 35 against
    // 67 and "LowString" shows 1 against 2; with the newer layout there is only the first row.
    if (newerLayout)
    {
        addRow ("splitLow", "Split Low", "Fret", ownLow, deviceLow);
        addRow ("splitHigh", "Split High", "Fret", ownHigh, deviceHigh);
    }
    else
    {
        addRow ("splitLow", "Low Fret", "Fret", ownLow, deviceLow);
        addRow ("splitHigh", "High Fret", "Fret", ownHigh, deviceHigh);
        addByteRow ("LowString", "Low String", "GuitarString", Packet::kSplitLowString);
        addByteRow ("HighString", "High String", "GuitarString", Packet::kSplitHighString);
    }

    // Where the modes differ, this row appears without one for the speed.
    addByteRow ("arpeggioMode", "Arpeggio Mode", "ArpeggioMode", Packet::kArpeggioMode);

    // The speed is compared only where the arpeggio modes agree; then whole, bit 7 included, so
    // that a row the patch takes over leaves it with the controller's speed.
    if (own[Packet::kArpeggioMode] == device[Packet::kArpeggioMode])
        addRow ("arpeggioSpeed", "ArpSpeed Low Bits", "ArpSpeedLowBits",
                fullArpeggioSpeed (own, kNewerLayout), fullArpeggioSpeed (device, newerLayout ? kNewerLayout : kOlderLayout));

    addByteRow ("arpeggioLength", "Arpeggio Length", "ArpeggioLength", Packet::kArpeggioLength);
    addByteRow ("pickSensitivity", "Pick Sensitivity", "PickSensitivity", Packet::kPickSensitivity);

    // Against a record in the older layout there is no Mono/Poly row, whatever the patch's own
    // setting.
    if (newerLayout)
        addByteRow ("polyForPatch", "Mono/Poly", "Bool", Packet::kPolyForPatch);
}

// Compares the raw values in field order; equal ones leave no row, so two identical sounds add
// nothing.
void Patch::getSoundDiff (const PatchSysExPacketSound& device, const PatchSysExPacketSound& own, const juce::String& soundId)
{
    for (size_t i = 0; i < PatchSysExPacketSound::eNumFields; ++i)
        if (own.values[i] != device.values[i])
            snapshotDiffs_.addSoundDiffProperty (kSoundFields[i].key, kSoundFields[i].label, kSoundFields[i].kind,
                                                 own.values[i], device.values[i], soundId);
}
