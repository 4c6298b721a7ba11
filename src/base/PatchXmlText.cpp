#include "base/PatchXmlText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace
{
    constexpr char kBlockAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

    // Reading takes every character from '+' to 'z' as six bits: its place in the alphabet, or 0
    // for the few in that range that the alphabet does not use. Others are skipped.
    constexpr int kFirstBlockChar = '+';
    constexpr int kLastBlockChar = 'z';

    constexpr int blockValue (int c) noexcept
    {
        for (int i = 0; kBlockAlphabet[i] != 0; ++i)
            if (kBlockAlphabet[i] == c)
                return i;

        return 0;
    }

    constexpr auto kBlockValues = []
    {
        std::array<juce::uint8, kLastBlockChar - kFirstBlockChar + 1> values {};

        for (int c = kFirstBlockChar; c <= kLastBlockChar; ++c)
            values[static_cast<size_t> (c - kFirstBlockChar)] = static_cast<juce::uint8> (blockValue (c));

        return values;
    }();
}

namespace PatchXmlText
{
    juce::String textOf (const juce::XmlElement& element)
    {
        // A single text child is shared, not copied: state texts run to many kilobytes.
        if (const auto* child = element.getFirstChildElement(); child != nullptr && child->isTextElement()
                                                                 && child->getNextElement() == nullptr)
            return child->getText();

        return element.getAllSubText();
    }

    const juce::XmlElement* firstChild (const juce::XmlElement& parent, juce::StringRef tag)
    {
        for (const auto* child : parent.getChildIterator())
            if (child->getTagName().equalsIgnoreCase (tag))
                return child;

        return nullptr;
    }

    int parseNumber (const juce::String& text) noexcept
    {
        constexpr juce::int64 kMax = std::numeric_limits<int>::max();
        constexpr juce::int64 kMin = std::numeric_limits<int>::min();

        auto p = text.getCharPointer().findEndOfWhitespace();
        const bool negative = *p == '-';

        if (negative || *p == '+')
            ++p;

        // Accumulate the magnitude towards the sign's limit and stop there: a long run of digits
        // must not overflow.
        const auto limit = negative ? -kMin : kMax;
        juce::int64 magnitude = 0;

        for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
            magnitude = std::min (limit, magnitude * 10 + (c - '0'));

        return static_cast<int> (negative ? -magnitude : magnitude);
    }

    int numberAttribute (const juce::XmlElement& element, juce::StringRef name, int missing)
    {
        // One search for the usual attribute that is there and not empty.
        const auto& text = element.getStringAttribute (name);

        if (text.isEmpty() && ! element.hasAttribute (name))
            return missing;

        return parseNumber (text);
    }

    juce::String numberText (int number)
    {
        constexpr int kFirstShared = -1, kLastShared = 255;

        static const auto shared = []
        {
            std::array<juce::String, kLastShared - kFirstShared + 1> texts;

            for (int i = kFirstShared; i <= kLastShared; ++i)
                texts[static_cast<size_t> (i - kFirstShared)] = juce::String (i);

            return texts;
        }();

        if (number < kFirstShared || number > kLastShared)
            return juce::String (number);

        return shared[static_cast<size_t> (number - kFirstShared)];
    }

    juce::String timeText (juce::int64 ms)
    {
        return juce::String::toHexString (ms);
    }

    juce::int64 readTime (juce::StringRef text)
    {
        juce::uint64 value = 0;

        for (auto p = text.text; ! p.isEmpty(); ++p)
            if (const auto digit = juce::CharacterFunctions::getHexDigitValue (*p); digit >= 0)
                value = (value << 4) | static_cast<juce::uint64> (digit);

        return static_cast<juce::int64> (value);
    }

    juce::String blockText (const juce::MemoryBlock& block)
    {
        // The framework's encoding, three bytes at a time: the bit stream is read from the lowest
        // bit of the first byte on, six bits per character. Written straight into the string.
        const auto* bytes = static_cast<const juce::uint8*> (block.getData());
        const auto size = block.getSize();

        juce::String text (static_cast<unsigned int> (size));
        const auto prefixLength = static_cast<size_t> (text.length());
        text.preallocateBytes (prefixLength + 2 + (size * 8 + 5) / 6);

        auto* out = text.getCharPointer().getAddress() + prefixLength;
        *out++ = '.';

        for (size_t i = 0; i < size; i += 3)
        {
            const auto available = juce::jmin<size_t> (3, size - i);
            juce::uint32 word = 0;

            for (size_t k = 0; k < available; ++k)
                word |= static_cast<juce::uint32> (bytes[i + k]) << (8 * k);

            for (size_t k = 0, chars = (available * 8 + 5) / 6; k < chars; ++k)
                *out++ = kBlockAlphabet[(word >> (6 * k)) & 63];
        }

        *out = 0;
        return text;
    }

    bool readBlockText (juce::StringRef text, juce::MemoryBlock& out)
    {
        const auto* start = text.text.getAddress();
        const auto* dot = std::strchr (start, '.');

        if (dot == nullptr)
            return false;

        // The size prefix comes from the document and may claim anything; a genuine one never asks
        // for more bytes than the characters after it encode, six bits each.
        const auto size = static_cast<juce::int64> (parseNumber (juce::String (start, static_cast<size_t> (dot - start))));
        const auto* encoded = reinterpret_cast<const juce::uint8*> (dot + 1);
        const auto encodedLength = static_cast<juce::int64> (std::strlen (dot + 1));

        if (size < 0 || size * 8 > encodedLength * 6)
            return false;

        juce::MemoryBlock decoded (static_cast<size_t> (size), true);
        auto* bytes = static_cast<juce::uint8*> (decoded.getData());
        size_t written = 0;
        juce::uint32 bits = 0;
        int numBits = 0;

        // As the framework reads it: characters outside its table's range are skipped, and bits
        // past the size are dropped.
        for (juce::int64 i = 0; i < encodedLength && written < decoded.getSize(); ++i)
        {
            const auto index = static_cast<int> (encoded[i]) - kFirstBlockChar;

            if (index < 0 || index >= static_cast<int> (kBlockValues.size()))
                continue;

            bits |= static_cast<juce::uint32> (kBlockValues[static_cast<size_t> (index)]) << numBits;
            numBits += 6;

            if (numBits >= 8)
            {
                bytes[written++] = static_cast<juce::uint8> (bits & 0xFF);
                bits >>= 8;
                numBits -= 8;
            }
        }

        if (written < decoded.getSize() && numBits > 0)
            bytes[written] = static_cast<juce::uint8> (bits & 0xFF);

        out.swapWith (decoded);
        return true;
    }

    juce::String melodyText (const juce::Array<juce::uint8>& melody)
    {
        return juce::String::toHexString (melody.getRawDataPointer(), melody.size(), 1);
    }

    juce::Array<juce::uint8> readMelody (juce::StringRef text, int length)
    {
        juce::Array<juce::uint8> melody;
        melody.insertMultiple (0, 0, juce::jmax (0, length));

        // Tokens as the framework's tokeniser cuts them: every separator ends one, so two blanks in
        // a row make an empty token, which reads as 0. Only the tokens the melody needs are read.
        auto p = text.text;

        for (int i = 0; i < melody.size() && ! p.isEmpty(); ++i)
        {
            unsigned int value = 0;
            bool quoted = false;

            for (;; ++p)
            {
                const auto c = *p;

                if (c == 0 || (! quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')))
                    break;

                if (c == '"')
                    quoted = ! quoted;
                else if (const auto digit = juce::CharacterFunctions::getHexDigitValue (c); digit >= 0)
                    value = ((value << 4) | static_cast<unsigned int> (digit)) & 0xFF;
            }

            melody.setUnchecked (i, static_cast<juce::uint8> (value));

            if (! p.isEmpty())
                ++p;
        }

        return melody;
    }
}
