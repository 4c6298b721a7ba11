/*
 * Turns mixer settings into text and bytes, and back into numbers. The table in attributes() fixes
 * names, order and fallbacks; valuesOf() walks it and passes each attribute through
 * numberAttribute() to readNumber(), so a missing or unreadable one ends as its own fallback. In
 * the other direction numberText() formats one value and toBlock() wraps a whole element.
 */
#include "patch/MixerState.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace MixerState
{
    const std::array<Attribute, kNumAttributes>& attributes()
    {
        // Six channels with four rows each plus two master rows make the 26; a row inserted
        // between others would shift the index of those after it.
        static const std::array<Attribute, kNumAttributes> table {{
            { "channel1Volume", 1.0 },    { "channel1Pan", 0.5 },    { "channel1Mute", 0.0 },    { "channel1Solo", 0.0 },
            { "channel2Volume", 1.0 },    { "channel2Pan", 0.5 },    { "channel2Mute", 0.0 },    { "channel2Solo", 0.0 },
            { "channel3Volume", 1.0 },    { "channel3Pan", 0.5 },    { "channel3Mute", 0.0 },    { "channel3Solo", 0.0 },
            { "channel4Volume", 1.0 },    { "channel4Pan", 0.5 },    { "channel4Mute", 0.0 },    { "channel4Solo", 0.0 },
            { "channelHoldVolume", 1.0 }, { "channelHoldPan", 0.5 }, { "channelHoldMute", 0.0 }, { "channelHoldSolo", 0.0 },
            { "channelVgrVolume", 1.0 },  { "channelVgrPan", 0.5 },  { "channelVgrMute", 0.0 },  { "channelVgrSolo", 0.0 },
            { "masterVolume", 1.0 },      { "masterMute", 0.0 },
        }};

        return table;
    }

    juce::String numberText (float value)
    {
        // Fixed notation, as the readers of older blocks expect plain decimals; still the fewest
        // digits that give the same float back.
        char text[64];
        const auto result = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed);

        if (result.ec != std::errc())
            return juce::String (value);

        // to_chars writes no terminating zero, so the length has to come from result.ptr.
        return juce::String (text, static_cast<size_t> (result.ptr - text));
    }

    juce::MemoryBlock toBlock (const juce::XmlElement& element)
    {
        const auto text = element.toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());
        const auto numBytes = text.getNumBytesAsUTF8();

        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.write ("VC2!", 4);
        out.writeInt (static_cast<int> (numBytes));
        out.write (text.toRawUTF8(), numBytes);
        out.writeByte (0);
        // The stream grows the block ahead of what it writes; flush() trims it to the bytes
        // written, so it has to run before the return. A text of 100 bytes gives 4 + 4 + 100 + 1 =
        // 109 bytes.
        out.flush();
        return block;
    }

    double readNumber (juce::StringRef text, double fallback) noexcept
    {
        const char* p = text.text.getAddress();
        const char* const end = p + std::strlen (p);

        while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
            ++p;

        // from_chars takes neither leading blanks nor a plus sign, so both are consumed by hand:
        // "-0.5x" sets negative, reads 0.5, stops at the x and returns -0.5.
        const auto negative = p != end && *p == '-';

        if (p != end && (*p == '-' || *p == '+'))
            ++p;

        // One sign only; from_chars would take a second minus as its own.
        if (p == end || *p == '-' || *p == '+')
            return fallback;

        // from_chars saturates what the framework's reader overflows: a huge exponent is out of
        // range (or a zero), never undefined.
        double value = 0.0;
        const auto result = std::from_chars (p, end, value, std::chars_format::general);

        if (result.ec != std::errc() || ! std::isfinite (value))
            return fallback;

        return negative ? -value : value;
    }

    double numberAttribute (const juce::XmlElement& element, juce::StringRef name, double fallback)
    {
        if (! element.hasAttribute (name))
            return fallback;

        return readNumber (element.getStringAttribute (name), fallback);
    }

    Values valuesOf (const juce::XmlElement& element)
    {
        Values values {};

        for (size_t index = 0; index < attributes().size(); ++index)
            values[index] = numberAttribute (element, attributes()[index].name, attributes()[index].fallback);

        return values;
    }
}
