/*
 * Reads a properties document in either of two binary forms into key and text pairs. The first
 * four bytes choose the path: plain values are parsed where they lie, while compressed ones are
 * first inflated into memory under a size limit. Both paths end in the same value reader, which
 * walks the bytes with one running offset and checks each text before making a string of it. The
 * caller's array is assigned only after the last value has been read.
 */
#include "base/KvBinaryProperties.h"

#include <cstring>
#include <limits>

namespace
{
    constexpr size_t kMagicSize = 4;
    constexpr size_t kCountSize = 4;
    constexpr int kInflateChunk = 16384;

    // The size is tested first, so memcmp never reads past a document shorter than the magic. The
    // magic has no ending zero, hence the comparison by length.
    bool startsWith (const void* data, size_t size, const char (&magic)[kMagicSize]) noexcept
    {
        return size >= kMagicSize && std::memcmp (data, magic, kMagicSize) == 0;
    }

    /** Well-formed UTF-8 only: the framework's strings keep the bytes they are made from, and an
        overlong form (of a zero, say) would be read as one text and written as another. */
    bool isWellFormedUtf8 (const char* text, size_t size) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text);

        for (size_t i = 0; i < size;)
        {
            const auto lead = bytes[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            // `lowest` is the smallest code point that needs this many bytes. C0 80 decodes to 0,
            // below 0x80, and is refused as overlong; E2 82 AC decodes to 0x20AC, above 0x800, and
            // passes.
            size_t extra = 0;
            juce::uint32 codePoint = 0, lowest = 0;

            if ((lead & 0xE0) == 0xC0)      { extra = 1; codePoint = lead & 0x1Fu; lowest = 0x80; }
            else if ((lead & 0xF0) == 0xE0) { extra = 2; codePoint = lead & 0x0Fu; lowest = 0x800; }
            else if ((lead & 0xF8) == 0xF0) { extra = 3; codePoint = lead & 0x07u; lowest = 0x10000; }
            else                            return false;

            // Keeps bytes[i + k] inside the text: a lead with two continuation bytes needs three
            // bytes left, so two are refused. As i is below size, the subtraction cannot wrap.
            if (size - i <= extra)
                return false;

            for (size_t k = 1; k <= extra; ++k)
            {
                const auto next = bytes[i + k];

                if ((next & 0xC0) != 0x80)
                    return false;

                codePoint = (codePoint << 6) | (next & 0x3Fu);
            }

            if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
                return false;

            i += extra + 1;
        }

        return true;
    }

    /** The next zero-ended UTF-8 text from `at` on; false when it has no zero byte or is no UTF-8. */
    bool readText (const char* data, size_t size, size_t& at, juce::String& text)
    {
        const auto* start = data + at;
        // `at` may equal size once the last text is consumed; the search then covers no bytes and
        // finds nothing, so a missing value is refused.
        const auto* end = static_cast<const char*> (std::memchr (start, 0, size - at));

        if (end == nullptr)
            return false;

        const auto length = static_cast<size_t> (end - start);

        // The framework takes the length as an int, so it is checked before the cast below.
        if (length > static_cast<size_t> (std::numeric_limits<int>::max()) || ! isWellFormedUtf8 (start, length))
            return false;

        text = juce::String::fromUTF8 (start, static_cast<int> (length));
        at += length + 1;
        return true;
    }

    juce::Result readValues (const char* data, size_t size, juce::StringPairArray& values, const KvBinaryProperties::Limits& limits)
    {
        if (size < kCountSize)
            return juce::Result::fail ("it ends before its count of values");

        // A stored count of 0x80000000 or more turns negative in this cast, which the lower bound
        // below refuses.
        const auto count = static_cast<int> (juce::ByteOrder::littleEndianInt (data));

        if (count < 0 || count > limits.maxValues)
            return juce::Result::fail ("its count of values, " + juce::String (count) + ", is not between 0 and "
                                       + juce::String (limits.maxValues));

        // Filled as a copy, so that a failure at a later value leaves the caller's array
        // untouched. Entries already there stay, unless a key read here replaces them.
        auto read = values;
        size_t at = kCountSize;

        for (int i = 0; i < count; ++i)
        {
            juce::String key, text;

            if (! readText (data, size, at, key) || ! readText (data, size, at, text))
                return juce::Result::fail ("value " + juce::String (i + 1) + " of " + juce::String (count)
                                           + " is cut short or no UTF-8");

            // The text of an empty key has been read by now, so skipping the pair still leaves
            // `at` at the next key.
            if (key.isNotEmpty())
                read.set (key, text);
        }

        values = read;
        return juce::Result::ok();
    }
}

bool KvBinaryProperties::isBinaryForm (const void* data, size_t size) noexcept
{
    return startsWith (data, size, kPlainMagic) || startsWith (data, size, kCompressedMagic);
}

juce::Result KvBinaryProperties::parse (const void* data, size_t size, juce::StringPairArray& values, const Limits& limits)
{
    const auto* bytes = static_cast<const char*> (data);

    if (startsWith (data, size, kPlainMagic))
    {
        // Cannot wrap, since startsWith has made sure of at least kMagicSize bytes.
        if (size - kMagicSize > limits.maxBytes)
            return juce::Result::fail ("it is larger than " + juce::String (limits.maxBytes) + " bytes");

        return readValues (bytes + kMagicSize, size - kMagicSize, values, limits);
    }

    if (! startsWith (data, size, kCompressedMagic))
        return juce::Result::fail ("it is in neither binary form");

    // Inflated a chunk at a time, and given up on as soon as it grows past the limit.
    juce::MemoryInputStream source (bytes + kMagicSize, size - kMagicSize, false);
    // The stream reads the caller's bytes in place, without a copy, so they must stay valid until
    // the loop ends.
    juce::GZIPDecompressorInputStream inflater (source);
    juce::MemoryOutputStream inflated;
    juce::HeapBlock<char> chunk (kInflateChunk);

    for (;;)
    {
        const auto got = inflater.read (chunk.get(), kInflateChunk);

        // The end of the data and a failed read both stop here; whether what was inflated is
        // complete is left to readValues, which refuses values cut short.
        if (got <= 0)
            break;

        // Tested before the write, so `inflated` never holds more than maxBytes; the excess is at
        // most the one chunk.
        if (inflated.getDataSize() + static_cast<size_t> (got) > limits.maxBytes)
            return juce::Result::fail ("it inflates to more than " + juce::String (limits.maxBytes) + " bytes");

        inflated.write (chunk.get(), static_cast<size_t> (got));
    }

    return readValues (static_cast<const char*> (inflated.getData()), inflated.getDataSize(), values, limits);
}
