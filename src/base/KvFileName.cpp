#include "base/KvFileName.h"

#include <cstring>
#include <string>

namespace
{
    struct Utf8Sequence
    {
        size_t length;  // when not well-formed: the bytes that one replacement character stands for
        bool wellFormed;
    };

    /** The sequence that starts at p, by the table of well-formed UTF-8 byte sequences. A sequence
        that breaks off counts as its longest well-formed start, so the byte that broke it begins
        the next one. */
    Utf8Sequence nextSequence (const juce::uint8* p, size_t available)
    {
        const auto lead = p[0];

        if (lead < 0x80)
            return { 1, true };

        size_t continuations = 0;
        juce::uint8 low = 0x80, high = 0xBF;

        if (lead >= 0xC2 && lead <= 0xDF)       { continuations = 1; }
        else if (lead == 0xE0)                  { continuations = 2; low = 0xA0; }   // no overlong forms
        else if (lead == 0xED)                  { continuations = 2; high = 0x9F; }  // no surrogates
        else if (lead >= 0xE1 && lead <= 0xEF)  { continuations = 2; }
        else if (lead == 0xF0)                  { continuations = 3; low = 0x90; }   // no overlong forms
        else if (lead == 0xF4)                  { continuations = 3; high = 0x8F; }  // nothing above U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3)  { continuations = 3; }
        else                                    { return { 1, false }; }

        for (size_t i = 1; i <= continuations; ++i)
        {
            if (i >= available || p[i] < low || p[i] > high)
                return { i, false };

            low = 0x80;
            high = 0xBF;
        }

        return { continuations + 1, true };
    }

    /** The string's own bytes: a malformed sequence that decodes to 0 must not end them early. */
    std::pair<const juce::uint8*, size_t> bytesOf (const juce::String& text)
    {
        const auto* raw = text.toRawUTF8();
        return { reinterpret_cast<const juce::uint8*> (raw), std::strlen (raw) };
    }
}

bool isWellFormedUtf8 (const juce::String& text)
{
    const auto [bytes, size] = bytesOf (text);

    for (size_t i = 0; i < size;)
    {
        const auto sequence = nextSequence (bytes + i, size - i);

        if (! sequence.wellFormed)
            return false;

        i += sequence.length;
    }

    return true;
}

juce::String withMalformedUtf8Replaced (const juce::String& text)
{
    if (isWellFormedUtf8 (text))
        return text;

    const auto [bytes, size] = bytesOf (text);
    std::string out;
    out.reserve (size + 8);

    for (size_t i = 0; i < size;)
    {
        const auto sequence = nextSequence (bytes + i, size - i);

        if (sequence.wellFormed)
            out.append (reinterpret_cast<const char*> (bytes + i), sequence.length);
        else
            out.append ("\xEF\xBF\xBD");

        i += sequence.length;
    }

    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

bool isPlainFileName (const juce::String& name)
{
    if (name.isEmpty() || ! isWellFormedUtf8 (name) || name == "." || name == "..")
        return false;

    const auto [bytes, size] = bytesOf (name);
    return std::memchr (bytes, '/', size) == nullptr && std::memchr (bytes, '\\', size) == nullptr;
}

juce::File fileInFolder (const juce::File& folder, const juce::String& name)
{
    // The bytes, as the system reads them: a malformed sequence the framework would decode as "/"
    // is none.
    const auto [bytes, size] = bytesOf (name);

    if (folder == juce::File() || size == 0 || name == "." || name == ".." || std::memchr (bytes, '/', size) != nullptr)
        return {};

    // Not parsed again: the folder's path is whole already, and the name is no path.
    return juce::File::createFileWithoutCheckingPath (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
}

juce::String cutToUtf8Bytes (const juce::String& text, size_t maxBytes)
{
    const auto [bytes, size] = bytesOf (text);

    if (size <= maxBytes)
        return text;

    size_t end = 0;

    while (end < size)
    {
        const auto length = nextSequence (bytes + end, size - end).length;

        if (end + length > maxBytes)
            break;

        end += length;
    }

    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), static_cast<int> (end));
}

size_t utf8Bytes (const juce::String& text)
{
    return bytesOf (text).second;
}

juce::String fullPathsOf (juce::Array<juce::File> files)
{
    files.sort();
    juce::StringArray paths;

    for (const auto& file : files)
        paths.add (file.getFullPathName());

    return paths.joinIntoString (", ");
}
