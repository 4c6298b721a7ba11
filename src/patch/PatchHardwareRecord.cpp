#include "patch/Patch.h"
#include "patch/PatchSysExPacket.h"

namespace
{
    using Packet = PatchSysExPacket;

    /** Value plus offset as the controller takes it: a 32-bit sum that wraps instead of overflowing. */
    juce::uint32 hardwareSum (const RemoteIntReadOnly& value) noexcept
    {
        return static_cast<juce::uint32> (value.getValue()) + static_cast<juce::uint32> (value.getOffset());
    }

    juce::uint8 dataByte (juce::uint32 value) noexcept
    {
        return static_cast<juce::uint8> (value & 0x7F);
    }

    bool bit7 (juce::uint32 value) noexcept
    {
        return (value & 0x80) != 0;
    }

    /** A name character as one data byte: plain ASCII as it is, anything else as a printable
        stand-in, so that no name can break the frame the record travels in. */
    juce::uint8 nameByte (juce::juce_wchar c) noexcept
    {
        return c >= 0 && c < 0x80 ? static_cast<juce::uint8> (c) : juce::uint8 ('?');
    }

    void appendName (juce::Array<juce::uint8>& out, const juce::String& name)
    {
        const auto length = name.length();
        auto p = name.getCharPointer();

        // Ten characters or more are cut to eight and ended by a zero; nine fill the block exactly.
        const int kept = length >= Packet::kNameSize + 1 ? Packet::kNameSize - 1 : length;

        for (int i = 0; i < kept; ++i)
            out.add (nameByte (p.getAndAdvance()));

        if (length >= Packet::kNameSize + 1)
            out.add (0);

        while (out.size() < Packet::kName + Packet::kNameSize)
            out.add (' ');
    }

    void appendMelody (juce::Array<juce::uint8>& out, const juce::Array<juce::uint8>& melody)
    {
        // The record has room for 64 notes and says how many it carries.
        const int carried = juce::jmin (melody.size(), Packet::kMelodySize);
        out.add (static_cast<juce::uint8> (carried));

        for (int k = 0; k < Packet::kMelodySize; ++k)
            out.add (k < carried ? dataByte (melody.getUnchecked (k)) : static_cast<juce::uint8> (k));
    }
}

//==============================================================================
void Sound::getData (juce::Array<juce::uint8>& out, bool& volumeHighBit, bool& reverbHighBit) const
{
    volumeHighBit = false;
    reverbHighBit = false;

    for (const auto* value : std::initializer_list<const RemoteInt*> { &programNumber, &midiLSB, &midiMSB, &quantMode,
                                                                       &transpose, &volume, &dynamicSensitivity,
                                                                       &dynamicOffset, &reverb })
        out.add (dataByte (hardwareSum (*value)));

    volumeHighBit = bit7 (hardwareSum (volume));
    reverbHighBit = bit7 (hardwareSum (reverb));
}

void Patch::getData (juce::Array<juce::uint8>& out) const
{
    out.clear();
    out.ensureStorageAllocated (Packet::kSize);

    // The splits are read as the value model reports them: string in the high bits, fret in the low five.
    const auto lowSplit = static_cast<juce::uint32> (splitLow.getValue());
    const auto highSplit = static_cast<juce::uint32> (splitHigh.getValue());
    const auto speed = hardwareSum (arpeggioSpeed);

    out.add (dataByte (hardwareSum (holdMode)));
    out.add (dataByte (lowSplit & 31));
    out.add (dataByte (highSplit & 31));
    out.add (dataByte (lowSplit >> 5));
    out.add (dataByte (highSplit >> 5));
    out.add (dataByte (hardwareSum (arpeggioMode)));
    out.add (dataByte (speed));
    // Limited as a whole before it is cut to seven bits, so that 128 and above stay at the limit.
    out.add (dataByte (juce::jmin (hardwareSum (arpeggioLength), static_cast<juce::uint32> (Packet::kMaxArpeggioLength))));
    out.add (dataByte (hardwareSum (pickSensitivity)));
    out.add (dataByte (hardwareSum (polyForPatch)));

    int highBitsA = bit7 (speed) ? Packet::kArpeggioSpeedHighBit : 0;
    int highBitsB = 0;

    for (const auto* sound : { &holdSound, &sound1, &sound2, &sound3, &sound4 })
    {
        bool volumeHigh = false, reverbHigh = false;
        sound->getData (out, volumeHigh, reverbHigh);

        const auto bit = Packet::soundHighBit (sound->getSlot());
        highBitsA |= volumeHigh ? bit : 0;
        highBitsB |= reverbHigh ? bit : 0;
    }

    appendMelody (out, melody_);
    appendName (out, name_);
    out.add (static_cast<juce::uint8> (highBitsA));
    out.add (static_cast<juce::uint8> (highBitsB));

    jassert (out.size() == Packet::kSize);
}

//==============================================================================
PatchSysExPacketSound PatchSysExPacketSound::fromRecord (const juce::uint8* block, bool volumeHighBit, bool reverbHighBit) noexcept
{
    PatchSysExPacketSound sound;

    for (int i = 0; i < eNumFields; ++i)
        sound.values[static_cast<size_t> (i)] = block[i];

    sound.values[eVolume] |= volumeHighBit ? 0x80 : 0;
    sound.values[eReverb] |= reverbHighBit ? 0x80 : 0;
    return sound;
}
