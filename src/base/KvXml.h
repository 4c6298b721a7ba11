#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include <juce_core/juce_core.h>

/** What an outside XML document may hold at most; bounds the memory and stack it can take. */
struct KvXmlLimits
{
    size_t maxBytes = 32 * 1024 * 1024;
    int maxDepth = 256;                     // elements open at once
    int maxNodes = 1'000'000;               // elements, attributes and text nodes together
    int maxAttributesPerElement = 1024;
    int maxDistinctNames = 10'000;          // tag and attribute names: JUCE keeps each in a shared pool
};

/** The different tag and attribute names met in trees, told apart by their addresses: JUCE keeps
    each name once in a shared pool (a name outside the pool can only be counted twice, which errs
    on the safe side). The names met last are remembered, so that the few names repeated all
    through a large tree cost no look-up.
*/
class KvXmlNameSet
{
public:
    /** True when the name was not met before. */
    bool add (const juce::String& name)
    {
        const auto* address = name.getCharPointer().getAddress();
        auto& recent = recent_[(reinterpret_cast<std::uintptr_t> (address) >> 4) % recent_.size()];

        if (recent == address)
            return false;

        recent = address;
        return names_.insert (address).second;
    }

    int size() const noexcept   { return static_cast<int> (names_.size()); }

private:
    std::array<const void*, 64> recent_ {};
    std::unordered_set<const void*> names_;
};

/** The one way into the program for XML that comes from outside: settings files and the XML
    values stored in them, patch lists, library files, the update document.

    Built on expat, because JUCE's own reader is not safe on hostile input (it reads past its
    buffer, can loop for ever and hands out trees its own writer crashes on). Produces the
    juce::XmlElement tree the rest of the code uses, shaped as JUCE's reader shapes it for ordinary
    documents: text that is only white space is dropped, a CDATA section is a text node of its own,
    comments and processing instructions are skipped, line ends read as "\n".

    Refused, with a reason: anything that is not well-formed XML, a document type declaration
    (so no entity is ever defined or fetched from elsewhere), and documents beyond KvXmlLimits.

    Also the safe writer of single-line XML text (what a settings value holds), which JUCE's
    writer cannot produce for every tree.

    Pure functions; callable from any thread.
*/
struct KvXml
{
    using Limits = KvXmlLimits;

    /** A parsed document: the root element, or null and the reason in `result`. */
    struct Parsed
    {
        std::unique_ptr<juce::XmlElement> element;
        juce::Result result = juce::Result::ok();

        /** The file could not be opened or read (a permission, a failing disk): nothing was
            parsed, and nothing says the file is damaged. */
        bool unreadable = false;

        /** The bytes expat was given to scan: the document, plus, for each piece it was fed in,
            the unfinished token held over from the pieces before, which expat scans again. Grows
            in step with the document's size, however long its tokens. */
        juce::int64 scannedBytes = 0;
    };

    /** What shares the texts the reader meets more than once (it makes one string of each short
        value and text, up to a bound). */
    enum class Sharing
    {
        wholeDocument,

        /** Each child of the root apart, as a settings file's values, each of which the program
            keeps and lets go of at its own time: a text of one shared with another would keep
            the other's memory in use once it is let go of. */
        eachChildOfTheRoot
    };

    /** Text already decoded (a settings value, for instance); read as UTF-8 whatever its XML
        declaration says. */
    static Parsed parse (const juce::String& text, const Limits& limits = {});

    /** The bytes of a document; the encoding is found from a byte order mark or the declaration
        (UTF-8 when neither says). */
    static Parsed parse (const void* data, size_t size, const Limits& limits = {}, Sharing sharing = Sharing::wholeDocument);

    /** A whole file; a file missing, unreadable or over the size limit is refused unread. */
    static Parsed parse (const juce::File& file, const Limits& limits = {}, Sharing sharing = Sharing::wholeDocument);

    /** An element in the framework's state-block form, as processors store their state: the
        four bytes "VC2!", the length of the text as a 32-bit little-endian number, the text as
        UTF-8 (up to that length, the block's end or a zero byte). What
        juce::AudioProcessor::getXmlFromBinary reads, read safely. */
    static Parsed parseStateBlock (const void* data, size_t size, const Limits& limits = {});

    /** `text` (a message for the user) with each place the reader stopped at and its fault
        ("line 2195, column 81: no element found") in plain words: "the file ends early" where the
        document ends before it is whole, "the file is damaged at line 3" for any other fault of its
        XML ("its text" for a text rather than a file's bytes); a limit of the program's loses only
        the place. The rest stays as it is. Pure. */
    static juce::String inPlainWords (const juce::String& text);

    /** The element as one line without a header, exactly as JUCE writes an ordinary tree with
        `TextFormat().singleLine().withoutHeader()`; a character XML cannot carry is written as
        U+FFFD. */
    static juce::String toSingleLineText (const juce::XmlElement& element);

    /** The same, also telling, from the same walk, what readsBackUnchanged (element, text, limits)
        would: a writer that keeps the tree need not walk it twice. */
    static juce::String toSingleLineText (const juce::XmlElement& element, bool& readsBackUnchanged,
                                          const Limits& limits = {});

    /** Writes the element as juce::XmlElement::writeTo writes it in its default format, without
        the header and the line end after the root: "\r\n" line ends, children indented by two
        spaces more than their parent, attributes wrapped once a line holds more than 60
        characters of them, starting at `indentation`. `lastChild`, when given, is written as if
        it followed the element's own children, so that a tree kept elsewhere can be written
        inside another without being linked into it. A character XML cannot carry is written as
        U+FFFD. */
    static void writeIndented (juce::OutputStream& out, const juce::XmlElement& element, int indentation = 0,
                               const juce::XmlElement* lastChild = nullptr);

    /** The same judgement as below, without making the text: whether the element's single-line
        text would read back as the element, within the limits (its size included). */
    static bool readsBackUnchanged (const juce::XmlElement& element, const Limits& limits = {});

    /** Whether parse (singleLineText), where the text is toSingleLineText (element), gives back a
        tree equal to the element: the same tags, attributes and texts in the same order. Judged
        by rules that may say false of a tree that would read back, but never true of one that
        would not: names of ASCII letters, digits and "_-.", only characters XML can carry, no text
        that is blank, holds a carriage return or follows another text, and nothing beyond `limits`.
        Lets a writer keep a tree it wrote in place of reading its text again. */
    static bool readsBackUnchanged (const juce::XmlElement& element, const juce::String& singleLineText,
                                    const Limits& limits = {});

    /** Gives each attribute value and text of the tree that is shared with fewer than
        kWidelyShared other strings a string of its own; those shared more widely (the reader's
        repeated numbers and words) stay shared. A tree copied from another then keeps nothing of
        the other's memory in use once the other is let go of, but for those few. */
    static void takeOwnTexts (juce::XmlElement& tree);
    static constexpr int kWidelyShared = 16;

    /** The text with every character that XML 1.0 cannot carry (most control characters, lone
        surrogates) replaced by U+FFFD, so that whatever is written can be read back. */
    static juce::String withOnlyXmlCharacters (const juce::String& text);

    static bool isXmlCharacter (juce::juce_wchar c) noexcept;
};
