#pragma once

#include <array>

#include <juce_core/juce_core.h>

/** The saved form of a patch mixer's settings, the block a patch carries and the mixer reads and
    writes: one element "PATCHMIXERSETTINGS" whose attributes hold decimal numbers as text, stored
    as the framework's binary form of XML (the form `juce::AudioProcessor::getXmlFromBinary` reads):
    the four bytes "VC2!", the text's length as a 32-bit little-endian number, the single-line text
    without XML header and a terminating zero byte.

    Pure functions and constant tables; any thread.
*/
namespace MixerState
{
    inline constexpr const char* kTag = "PATCHMIXERSETTINGS";

    /** One attribute and the value a missing attribute stands for. */
    struct Attribute
    {
        const char* name;
        double fallback;
    };

    inline constexpr int kNumAttributes = 26;

    /** The attributes in their order: volume, pan, mute and solo of "channel1" to "channel4",
        "channelHold" and "channelVgr", then "masterVolume" and "masterMute". The position of each
        is also its patch mixer parameter index. */
    const std::array<Attribute, kNumAttributes>& attributes();

    /** The shortest decimal text that reads back as the same float ("1", "0.5", "0.70710677"). */
    juce::String numberText (float value);

    /** The element in the block form described above. */
    juce::MemoryBlock toBlock (const juce::XmlElement& element);

    /** The number a text starts with, read as the framework reads a decimal for every ordinary
        number: blanks, one sign, digits with at most one decimal point, an optional exponent, and
        whatever follows ignored. `fallback` when the text starts with no number, or with one that
        is not finite or beyond the range of a double ("nan", "inf", "1e999"). Blocks come from
        library files, so this must be safe on any text: no exponent can overflow it. */
    double readNumber (juce::StringRef text, double fallback) noexcept;

    /** The attribute's number by readNumber(); `fallback` when the attribute is missing. */
    double numberAttribute (const juce::XmlElement& element, juce::StringRef name, double fallback);

    using Values = std::array<double, kNumAttributes>;

    /** Every attribute of a settings element in the order of attributes(), each by
        numberAttribute() with its own fallback. */
    Values valuesOf (const juce::XmlElement& element);
}
