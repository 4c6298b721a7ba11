#pragma once

#include <array>

#include <juce_core/juce_core.h>

/** The text encodings of the patch XML form, shared by the patch, its sounds and their plug-in
    references. Documents are outside input: every reader here bounds what it allocates by the size
    of the text it was given. Pure functions; any thread.
*/
namespace PatchXmlText
{
    /** The number of a text: leading white space, an optional sign, then decimal digits up to the
        first other character; 0 without digits. A number beyond the int range is clamped to it.
        The rule of every stored number. */
    int parseNumber (const juce::String& text) noexcept;

    /** The first child element whose tag equals `tag` ignoring case, or null. */
    const juce::XmlElement* firstChild (const juce::XmlElement& parent, juce::StringRef tag);

    /** All the text inside an element. */
    juce::String textOf (const juce::XmlElement& element);

    /** The number of an attribute by the lenient rule of stored numbers (blanks, one sign, digits up
        to the first other character; no digits gives 0; clamped to the int range), or `missing`
        when there is no attribute. Also how the stored global settings are read. */
    int numberAttribute (const juce::XmlElement& element, juce::StringRef name, int missing = 0);

    /** The decimal text of a number, as XmlElement::setAttribute (name, int) writes it. The texts of
        the small numbers that values hold are made once and shared: a saved copy of each of
        hundreds of patches keeps about a hundred of them. */
    juce::String numberText (int number);

    /** A time: milliseconds since 1970 as an unsigned 64-bit number in lowercase hexadecimal. */
    juce::String timeText (juce::int64 ms);

    /** A time read back: the hexadecimal digits of the text, any other character skipped, as an
        unsigned 64-bit number (wrapping past 16 digits). */
    juce::int64 readTime (juce::StringRef text);

    /** The framework's block text: the size in decimal, a full stop, then its 6-bit encoding. */
    juce::String blockText (const juce::MemoryBlock& block);

    /** Decodes a block text into `out`. False, and `out` untouched, for a text without the size
        prefix, or whose size is negative or larger than its encoded characters can hold. */
    bool readBlockText (juce::StringRef text, juce::MemoryBlock& out);

    /** The melody text: each byte as two lowercase hexadecimal digits, separated by one blank. */
    juce::String melodyText (const juce::Array<juce::uint8>& melody);

    /** The melody of `length` bytes read from its text: byte i is the low eight bits of token i read
        as hexadecimal (tokens split at blanks, tabs and line ends, a double quote quoting), or 0
        when the text has no token i. */
    juce::Array<juce::uint8> readMelody (juce::StringRef text, int length);

    /** Appends a new child element; unlike createNewChildElement, without a string-pool search. */
    inline juce::XmlElement* addChild (juce::XmlElement& parent, const juce::Identifier& tag)
    {
        auto* child = new juce::XmlElement (tag);
        parent.addChildElement (child);
        return child;
    }

    /** Appends the text as the element's text child, as the program's reader reads it back: an
        empty or blank text, which the reader drops, is left out, so that the element is written
        by the settings file as it stands instead of through its text. */
    inline void addText (juce::XmlElement& parent, const juce::String& text)
    {
        if (text.containsNonWhitespaceChars())
            parent.addTextElement (text);
    }

    /** The values' names as attribute identifiers. Writers make them once and keep them: making an
        identifier from text searches the framework's shared string pool under its lock, and a list
        of thousands of patches sets hundreds of thousands of attributes. */
    template <typename Value, size_t N>
    std::array<juce::Identifier, N> identifiersOf (const std::array<Value*, N>& values)
    {
        std::array<juce::Identifier, N> ids;

        for (size_t i = 0; i < N; ++i)
            ids[i] = juce::Identifier (values[i]->getName());

        return ids;
    }
}
