#include "base/KvXml.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <expat.h>

namespace
{
    using Limits = KvXml::Limits;
    using Sharing = KvXml::Sharing;

    /** What the reader's failures say after the place in a text (a value) rather than a file's
        bytes: "line 1, column 30 of the text: no element found". */
    constexpr const char* kOfTheText = " of the text";

    /** The reader's failures that mean the document ends before it is whole: a file cut short. */
    bool endsEarly (XML_Error code) noexcept
    {
        return code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR
            || code == XML_ERROR_UNCLOSED_CDATA_SECTION;
    }

    /** Builds the element tree from expat's events. Children are collected per open element and
        attached when it closes: XmlElement's own appending walks the list, which a document of
        many siblings would turn into a long stall. */
    class TreeBuilder
    {
    public:
        TreeBuilder (XML_Parser parser, const Limits& limits, Sharing sharing, size_t documentSize)
            : parser_ (parser), limits_ (limits), sharing_ (sharing),
              namesMemory_ (std::clamp<size_t> (documentSize, 1024, 64 * 1024)),
              textsMemory_ (std::clamp<size_t> (documentSize, 1024, 64 * 1024))
        {
            XML_SetUserData (parser_, this);
            XML_SetElementHandler (parser_, startElement, endElement);
            XML_SetCharacterDataHandler (parser_, characterData);
            XML_SetCdataSectionHandler (parser_, startCdata, endCdata);
            XML_SetStartDoctypeDeclHandler (parser_, startDoctype);
        }

        /** `fromText`: the document is a text, not a file's bytes, which its failure says. */
        KvXml::Parsed run (const char* data, int size, bool fromText)
        {
            KvXml::Parsed parsed;

            // Fed in pieces: expat copies what it is given into a buffer of its own, which for a
            // whole large document would be megabytes of fresh memory on every read. But expat
            // scans a token it could not finish again with every piece that follows: once a token
            // outgrows a piece, the rest of the document is fed at once, so that a long value is
            // scanned about twice, not once per piece.
            constexpr int kPieceSize = 64 * 1024;
            int offset = 0;
            XML_Status status = XML_STATUS_OK;

            do
            {
                const auto unfinished = offset - static_cast<int> (std::clamp<XML_Index> (lastEventStart_, 0, offset));
                const auto length = unfinished > kPieceSize ? size - offset : std::min (kPieceSize, size - offset);
                parsed.scannedBytes += unfinished + length;
                status = XML_Parse (parser_, data + offset, length, offset + length == size ? XML_TRUE : XML_FALSE);
                offset += length;
            }
            while (status != XML_STATUS_ERROR && offset < size);

            if (status == XML_STATUS_ERROR)
            {
                const auto where = "line " + juce::String (static_cast<juce::int64> (XML_GetCurrentLineNumber (parser_)))
                                 + ", column " + juce::String (static_cast<juce::int64> (XML_GetCurrentColumnNumber (parser_) + 1))
                                 + (fromText ? kOfTheText : "");
                const auto why = stopReason_.isNotEmpty() ? stopReason_
                                                          : juce::String (XML_ErrorString (XML_GetErrorCode (parser_)));
                parsed.result = juce::Result::fail (where + ": " + why);
                return parsed;
            }

            parsed.element = std::move (root_);
            return parsed;
        }

    private:
        struct Open
        {
            std::unique_ptr<juce::XmlElement> element;
            std::vector<std::unique_ptr<juce::XmlElement>> children;
        };

        /** Where the event being handled begins: what expat has finished scanning. */
        static TreeBuilder& from (void* userData)
        {
            auto& self = *static_cast<TreeBuilder*> (userData);
            self.lastEventStart_ = XML_GetCurrentByteIndex (self.parser_);
            return self;
        }

        /** Handlers run inside C code: nothing may be thrown through it. */
        template <typename Step>
        void guarded (Step&& step)
        {
            if (! stopReason_.isEmpty())
                return;

            try
            {
                step();
            }
            catch (const std::exception& e)
            {
                stop (e.what());
            }
            catch (...)
            {
                stop ("could not build the document");
            }
        }

        void stop (const juce::String& reason)
        {
            stopReason_ = reason;
            XML_StopParser (parser_, XML_FALSE);
        }

        bool countNode()
        {
            if (++nodes_ <= limits_.maxNodes)
                return true;

            stop ("more than " + juce::String (limits_.maxNodes) + " elements, attributes and texts");
            return false;
        }

        /** The name as an identifier, made once per name: every new one costs a search and an
            insertion in JUCE's shared string pool, so a document of endless different names
            would stall the reader. Null when there are too many. */
        const juce::Identifier* identifierOf (const XML_Char* name)
        {
            const std::string_view key (name);

            if (const auto known = names_.find (key); known != names_.end())
                return &known->second;

            if (static_cast<int> (names_.size()) >= limits_.maxDistinctNames)
            {
                stop ("more than " + juce::String (limits_.maxDistinctNames) + " different names");
                return nullptr;
            }

            return &names_.emplace (key, juce::Identifier (juce::String::fromUTF8 (name))).first->second;
        }

        /** An attribute's value; a short one shared with the same value met before. A large
            document repeats a few numbers and words in most of its attributes, and its tree is
            kept for as long as the program runs. */
        juce::String valueOf (const XML_Char* value)
        {
            const std::string_view key (value);

            if (key.size() > kMaxSharedValueLength)
                return juce::String::fromUTF8 (value);

            if (const auto known = values_.find (key); known != values_.end())
                return known->second;

            auto text = juce::String::fromUTF8 (value);

            if (values_.size() < kMaxSharedValues)
                values_.emplace (key, text);

            return text;
        }

        /** A text, shared with the same text met before while the texts kept for that take
            little room: a large document repeats the same few texts in most of its entries. */
        juce::String textOf (const std::string& bytes)
        {
            if (bytes.size() > kMaxSharedTextLength)
                return juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));

            if (const auto known = texts_.find (std::string_view (bytes)); known != texts_.end())
                return known->second;

            auto text = juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));

            if (sharedTextBytes_ + bytes.size() <= kMaxSharedTextBytes)
            {
                sharedTextBytes_ += bytes.size();
                texts_.emplace (bytes, text);
            }

            return text;
        }

        void forgetSharedTexts()
        {
            values_ = SharedTexts (&textsMemory_);
            texts_ = SharedTexts (&textsMemory_);
            sharedTextBytes_ = 0;
            textsMemory_.release();
        }

        void addChild (std::unique_ptr<juce::XmlElement> child)
        {
            // expat reports no text outside the root element; should it ever, it is dropped.
            if (! open_.empty())
                open_.back().children.push_back (std::move (child));
        }

        /** The text gathered since the last markup becomes a node; unless `keepBlank`, not when
            it is only white space. */
        void flushText (bool keepBlank = false)
        {
            // The line breaks and indents between the elements of a written document are dropped
            // before they become strings (a large document has millions of them).
            if (! keepBlank && std::all_of (text_.begin(), text_.end(), [] (char c) { return c == ' ' || (c >= 9 && c <= 13); }))
            {
                text_.clear();
                return;
            }

            auto text = textOf (text_);
            text_.clear();

            if ((keepBlank || text.containsNonWhitespaceChars()) && countNode())
                addChild (std::unique_ptr<juce::XmlElement> (juce::XmlElement::createTextElement (text)));
        }

        static void XMLCALL startElement (void* userData, const XML_Char* name, const XML_Char** attributes)
        {
            auto& self = from (userData);
            self.guarded ([&]
            {
                self.flushText();

                if (static_cast<int> (self.open_.size()) >= self.limits_.maxDepth)
                    return self.stop ("elements nested deeper than " + juce::String (self.limits_.maxDepth));

                const auto* tag = self.countNode() ? self.identifierOf (name) : nullptr;

                if (tag == nullptr)
                    return;

                auto element = std::make_unique<juce::XmlElement> (*tag);
                int numAttributes = 0;

                for (auto** a = attributes; a[0] != nullptr; a += 2)
                {
                    if (++numAttributes > self.limits_.maxAttributesPerElement)
                        return self.stop ("an element with more than " + juce::String (self.limits_.maxAttributesPerElement)
                                          + " attributes");

                    const auto* attributeName = self.countNode() ? self.identifierOf (a[0]) : nullptr;

                    if (attributeName == nullptr)
                        return;

                    // expat has refused repeated names, so this only ever appends.
                    element->setAttribute (*attributeName, self.valueOf (a[1]));
                }

                self.open_.push_back ({ std::move (element), {} });
            });
        }

        static void XMLCALL endElement (void* userData, const XML_Char*)
        {
            auto& self = from (userData);
            self.guarded ([&]
            {
                self.flushText();

                auto closed = std::move (self.open_.back());
                self.open_.pop_back();

                for (auto child = closed.children.rbegin(); child != closed.children.rend(); ++child)
                    closed.element->prependChildElement (child->release());

                if (self.open_.size() == 1 && self.sharing_ == Sharing::eachChildOfTheRoot)
                    self.forgetSharedTexts();

                if (self.open_.empty())
                    self.root_ = std::move (closed.element);
                else
                    self.addChild (std::move (closed.element));
            });
        }

        static void XMLCALL characterData (void* userData, const XML_Char* text, int length)
        {
            auto& self = from (userData);
            self.guarded ([&] { self.text_.append (text, static_cast<size_t> (length)); });
        }

        static void XMLCALL startCdata (void* userData)
        {
            auto& self = from (userData);
            self.guarded ([&] { self.flushText(); });
        }

        /** A CDATA section is a text node even when it holds only white space. */
        static void XMLCALL endCdata (void* userData)
        {
            auto& self = from (userData);
            self.guarded ([&] { self.flushText (true); });
        }

        static void XMLCALL startDoctype (void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
        {
            auto& self = from (userData);
            self.guarded ([&] { self.stop ("document type declarations are not accepted"); });
        }

        XML_Parser parser_;
        const Limits& limits_;
        const Sharing sharing_;
        std::vector<Open> open_;
        std::unique_ptr<juce::XmlElement> root_;
        std::string text_;
        struct NameHash
        {
            using is_transparent = void;
            size_t operator() (std::string_view name) const noexcept   { return std::hash<std::string_view>() (name); }
        };

        // The reader's own tables live in a few large blocks of their own. In the heap, among the
        // tree's blocks, they would leave holes when they go, which what is made after the read
        // fills: that would keep pages of the tree in use long after the tree is let go of.
        std::pmr::monotonic_buffer_resource namesMemory_, textsMemory_;
        using SharedTexts = std::pmr::unordered_map<std::pmr::string, juce::String, NameHash, std::equal_to<>>;
        std::pmr::unordered_map<std::pmr::string, juce::Identifier, NameHash, std::equal_to<>> names_ { &namesMemory_ };

        // Enough for every number and flag of a patch list; beyond them values are made each time.
        static constexpr size_t kMaxSharedValueLength = 16;
        static constexpr size_t kMaxSharedValues = 4096;
        SharedTexts values_ { &textsMemory_ };

        static constexpr size_t kMaxSharedTextLength = 4096;
        static constexpr size_t kMaxSharedTextBytes = 64 * 1024;
        size_t sharedTextBytes_ = 0;
        SharedTexts texts_ { &textsMemory_ };
        juce::String stopReason_;
        int nodes_ = 0;
        XML_Index lastEventStart_ = 0;
    };

    /** Reads the rest of the stream into `bytes`, at most `maxBytes`: in one piece of the size the
        stream says it has (growing a block piece by piece would copy a large file over and over),
        then whatever it turns out to hold beyond that. False when it cannot be read or holds more
        than `maxBytes`. */
    bool readWhole (juce::FileInputStream& in, juce::MemoryBlock& bytes, size_t maxBytes)
    {
        const auto expected = static_cast<size_t> (juce::jmax<juce::int64> (0, in.getTotalLength() - in.getPosition()));
        bytes.setSize (expected);
        size_t size = 0;

        while (size < expected)
        {
            const auto read = in.read (static_cast<char*> (bytes.getData()) + size, static_cast<int> (juce::jmin<size_t> (expected - size, 1 << 30)));

            if (read <= 0)
                break;

            size += static_cast<size_t> (read);
        }

        bytes.setSize (size);

        // A file that grew meanwhile is read to its end, up to one byte beyond the limit.
        if (! in.isExhausted())
        {
            juce::MemoryOutputStream rest (bytes, true);
            rest.writeFromInputStream (in, static_cast<juce::int64> (maxBytes + 1 - juce::jmin (maxBytes + 1, size)));
        }

        return in.getStatus().wasOk() && bytes.getSize() <= maxBytes;
    }

    juce::String sizeLimitText (const Limits& limits)
    {
        return "the document is larger than " + juce::File::descriptionOfSizeInBytes (static_cast<juce::int64> (limits.maxBytes));
    }

    /** `encoding` null: found from the document itself. */
    KvXml::Parsed parseBytes (const void* data, size_t size, const char* encoding, const Limits& limits, Sharing sharing)
    {
        KvXml::Parsed parsed;

        if (size > limits.maxBytes || size > static_cast<size_t> (INT_MAX))
        {
            parsed.result = juce::Result::fail (sizeLimitText (limits));
            return parsed;
        }

        const std::unique_ptr<XML_ParserStruct, decltype (&XML_ParserFree)> parser (XML_ParserCreate (encoding), XML_ParserFree);

        if (parser == nullptr)
        {
            parsed.result = juce::Result::fail ("no memory for the XML reader");
            return parsed;
        }

        TreeBuilder builder (parser.get(), limits, sharing, size);
        return builder.run (size > 0 ? static_cast<const char*> (data) : "", static_cast<int> (size), encoding != nullptr);
    }

    //==============================================================================
    /** The characters JUCE's writer puts out as they are; the rest become references. */
    constexpr auto kPlainCharacters = []
    {
        std::array<bool, 128> plain {};

        for (int c = 0; c < 128; ++c)
            plain[static_cast<size_t> (c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');

        for (const char c : std::string_view (" .,;:-()_+=?!$#@[]/|*%~{}'\\"))
            plain[static_cast<size_t> (c)] = true;

        return plain;
    }();

    bool isPlainCharacter (juce::juce_wchar c) noexcept
    {
        return c > 0 && c < 0x80 && kPlainCharacters[static_cast<size_t> (c)];
    }

    /** Writes the text with the references the framework's writer uses. `unreadable` is called
        for a character the reader would not give back as it stands: one XML cannot carry (written
        as U+FFFD), or a carriage return in a text (read as a line feed). */
    template <typename Unreadable>
    void writeEscaped (juce::OutputStream& out, const juce::String& text, bool inAttribute, Unreadable&& unreadable)
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            // Plain characters are single bytes: a run of them goes out in one write.
            const auto* run = p.getAddress();

            while (isPlainCharacter (*p))
                ++p;

            if (p.getAddress() != run)
                out.write (run, static_cast<size_t> (p.getAddress() - run));

            if (p.isEmpty())
                break;

            const auto c = p.getAndAdvance();

            switch (c)
            {
                case '&':   out << "&amp;"; break;
                case '"':   out << "&quot;"; break;
                case '>':   out << "&gt;"; break;
                case '<':   out << "&lt;"; break;

                case '\n':
                case '\r':
                    if (! inAttribute)
                    {
                        if (c == '\r')
                            unreadable();

                        out << static_cast<char> (c);
                        break;
                    }
                    out << "&#" << static_cast<int> (c) << ';';
                    break;

                default:
                    if (! KvXml::isXmlCharacter (c))
                        unreadable();

                    out << "&#" << static_cast<int> (KvXml::isXmlCharacter (c) ? c : 0xFFFD) << ';';
                    break;
            }
        }
    }

    /** Writes a tree as single-line text and, when given limits, finds out in the same walk whether
        TreeBuilder would build the same tree back from that text. */
    class SingleLineWriter
    {
    public:
        /** `check` null: only writes. */
        SingleLineWriter (juce::OutputStream& out, const Limits* check) : out_ (out), check_ (check) {}

        void write (const juce::XmlElement& root)
        {
            if (root.isTextElement())
            {
                readsBack_ = false;
                escaped (root.getText(), false);
                return;
            }

            element (root, 1);

            if (check_ != nullptr && static_cast<juce::uint64> (out_.getPosition()) > check_->maxBytes)
                readsBack_ = false;
        }

        /** Whether the text reads back as the tree. Judged by rules that may say false of a tree
            that would read back, but never true of one that would not: names of ASCII letters,
            digits and "_-.", only characters XML can carry, no text that is blank, holds a
            carriage return or follows another text, and nothing beyond the limits. */
        bool readsBack() const noexcept     { return check_ != nullptr && readsBack_; }

    private:
        bool checking() const noexcept      { return check_ != nullptr && readsBack_; }

        void fail() noexcept                { readsBack_ = false; }

        void element (const juce::XmlElement& e, int depth)
        {
            const auto numAttributes = e.getNumAttributes();

            if (checking() && (depth > check_->maxDepth || numAttributes > check_->maxAttributesPerElement
                               || ! node() || ! name (e.getTagName())))
                fail();

            out_ << '<' << e.getTagName();

            for (int i = 0; i < numAttributes; ++i)
            {
                const auto& attributeName = e.getAttributeName (i);

                if (checking() && (! node() || ! name (attributeName)))
                    fail();

                out_ << ' ' << attributeName << "=\"";
                escaped (e.getAttributeValue (i), true);
                out_ << '"';
            }

            if (e.getFirstChildElement() == nullptr)
            {
                out_ << "/>";
                return;
            }

            out_ << '>';
            bool afterText = false;

            for (const auto* child = e.getFirstChildElement(); child != nullptr; child = child->getNextElement())
            {
                if (child->isTextElement())
                {
                    // Neighbouring texts would read back as one; the reader drops blank texts.
                    if (checking() && (afterText || child->getFirstChildElement() != nullptr || child->getNumAttributes() != 1
                                       || ! node() || ! child->getText().containsNonWhitespaceChars()))
                        fail();

                    escaped (child->getText(), false);
                }
                else
                {
                    element (*child, depth + 1);
                }

                afterText = child->isTextElement();
            }

            out_ << "</" << e.getTagName() << '>';
        }

        void escaped (const juce::String& text, bool inAttribute)
        {
            writeEscaped (out_, text, inAttribute, [this] { fail(); });
        }

        bool node() noexcept    { return ++nodes_ <= check_->maxNodes; }

        static bool isNameCharacter (juce::juce_wchar c, bool first) noexcept
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
                || (! first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        }

        bool name (const juce::String& n)
        {
            // A name met before was judged already.
            if (! names_.add (n))
                return true;

            auto p = n.getCharPointer();

            if (! isNameCharacter (*p, true))
                return false;

            while (! (++p).isEmpty())
                if (! isNameCharacter (*p, false))
                    return false;

            return names_.size() <= check_->maxDistinctNames;
        }

        juce::OutputStream& out_;
        const Limits* check_;
        bool readsBack_ = true;
        KvXmlNameSet names_;
        int nodes_ = 0;
    };

    /** Counts what is written to it and keeps nothing. */
    class CountingStream : public juce::OutputStream
    {
    public:
        void flush() override                               {}
        bool setPosition (juce::int64) override             { return false; }
        juce::int64 getPosition() override                  { return written_; }

        bool write (const void*, size_t numBytes) override
        {
            written_ += static_cast<juce::int64> (numBytes);
            return true;
        }

    private:
        juce::int64 written_ = 0;
    };

    /** Writes a tree as the framework's writer does in its default format. */
    class IndentedWriter
    {
    public:
        explicit IndentedWriter (juce::OutputStream& out) : out_ (out) {}

        void element (const juce::XmlElement& e, int indentation, const juce::XmlElement* lastChild = nullptr)
        {
            out_.writeRepeatedByte (' ', static_cast<size_t> (indentation));

            if (e.isTextElement())
            {
                escaped (e.getText(), false);
                return;
            }

            const auto& tag = e.getTagName();
            out_ << '<' << tag;

            const auto attributeIndentation = static_cast<size_t> (indentation + tag.length() + 1);
            const auto numAttributes = e.getNumAttributes();    // counted along the attributes' chain
            juce::int64 lineLength = 0;

            for (int i = 0; i < numAttributes; ++i)
            {
                if (lineLength > kLineWrapLength)
                {
                    out_ << kNewLine;
                    out_.writeRepeatedByte (' ', attributeIndentation);
                    lineLength = 0;
                }

                const auto start = out_.getPosition();
                out_ << ' ' << e.getAttributeName (i) << "=\"";
                escaped (e.getAttributeValue (i), true);
                out_ << '"';
                lineLength += out_.getPosition() - start;
            }

            if (e.getFirstChildElement() == nullptr && lastChild == nullptr)
            {
                out_ << "/>";
                return;
            }

            out_ << '>';
            bool afterText = false;

            const auto child = [&] (const juce::XmlElement& c)
            {
                if (c.isTextElement())
                {
                    escaped (c.getText(), false);
                    afterText = true;
                    return;
                }

                // An element right after a text starts where the text ends, and is indented
                // from there as a whole document would be.
                if (! afterText)
                    out_ << kNewLine;

                element (c, afterText ? 0 : indentation + 2);
                afterText = false;
            };

            for (const auto* c = e.getFirstChildElement(); c != nullptr; c = c->getNextElement())
                child (*c);

            if (lastChild != nullptr)
                child (*lastChild);

            if (! afterText)
            {
                out_ << kNewLine;
                out_.writeRepeatedByte (' ', static_cast<size_t> (indentation));
            }

            out_ << "</" << tag << '>';
        }

    private:
        static constexpr int kLineWrapLength = 60;
        static constexpr const char* kNewLine = "\r\n";

        void escaped (const juce::String& text, bool inAttribute)
        {
            writeEscaped (out_, text, inAttribute, [] {});
        }

        juce::OutputStream& out_;
    };
}

//==============================================================================
juce::String KvXml::inPlainWords (const juce::String& text)
{
    // Each place the reader names: "line <n>, column <n>[ of the text]: ".
    const auto numberAt = [&text] (int& at)
    {
        const auto start = at;

        while (juce::CharacterFunctions::isDigit (text[at]))
            ++at;

        return at > start;
    };

    juce::String plain;
    int copied = 0;

    for (auto at = text.indexOf ("line "); at >= 0; at = text.indexOf (at + 1, "line "))
    {
        if (at > 0 && juce::CharacterFunctions::isLetterOrDigit (text[at - 1]))
            continue;

        auto end = at + 5;
        const auto lineStart = end;

        if (! numberAt (end))
            continue;

        const auto line = text.substring (lineStart, end);

        if (! text.substring (end).startsWith (", column "))
            continue;

        end += 9;

        if (! numberAt (end))
            continue;

        const auto ofText = text.substring (end).startsWith (kOfTheText);
        end += ofText ? static_cast<int> (std::char_traits<char>::length (kOfTheText)) : 0;

        if (! text.substring (end).startsWith (": "))
            continue;

        end += 2;

        // The reader's own words for the fault, the longest that fits; the program's own limits
        // are plain already and stay, without the place.
        juce::String words;
        auto fault = XML_ERROR_NONE;

        for (int code = 1; code < 100; ++code)
        {
            const auto* said = XML_ErrorString (static_cast<XML_Error> (code));

            if (said != nullptr && text.substring (end).startsWith (said) && std::char_traits<char>::length (said) > static_cast<size_t> (words.length()))
            {
                words = said;
                fault = static_cast<XML_Error> (code);
            }
        }

        plain << text.substring (copied, at);

        if (fault != XML_ERROR_NONE)
        {
            plain << (ofText ? "its text" : "the file") << (endsEarly (fault) ? juce::String (" ends early")
                                                                              : " is damaged at line " + line);
            end += words.length();
        }

        copied = end;
        at = end - 1;
    }

    return plain + text.substring (copied);
}

KvXml::Parsed KvXml::parse (const juce::String& text, const Limits& limits)
{
    return parseBytes (text.toRawUTF8(), text.getNumBytesAsUTF8(), "UTF-8", limits, Sharing::wholeDocument);
}

KvXml::Parsed KvXml::parse (const void* data, size_t size, const Limits& limits, Sharing sharing)
{
    return parseBytes (data, size, nullptr, limits, sharing);
}

KvXml::Parsed KvXml::parse (const juce::File& file, const Limits& limits, Sharing sharing)
{
    Parsed parsed;
    juce::FileInputStream in (file);
    juce::MemoryBlock bytes;

    if (in.failedToOpen())
    {
        parsed.result = juce::Result::fail ("cannot be read: " + in.getStatus().getErrorMessage());
        parsed.unreadable = true;
    }
    else if (in.getTotalLength() > static_cast<juce::int64> (limits.maxBytes))
        parsed.result = juce::Result::fail (sizeLimitText (limits));
    else if (! readWhole (in, bytes, limits.maxBytes))
    {
        parsed.unreadable = in.getStatus().failed();
        parsed.result = juce::Result::fail (parsed.unreadable ? "cannot be read: " + in.getStatus().getErrorMessage()
                                                              : sizeLimitText (limits));
    }
    else
        parsed = parse (bytes.getData(), bytes.getSize(), limits, sharing);

    if (parsed.result.failed())
        parsed.result = juce::Result::fail (file.getFullPathName() + ": " + parsed.result.getErrorMessage());

    return parsed;
}

void KvXml::takeOwnTexts (juce::XmlElement& tree)
{
    // A string this tree alone holds is its own already.
    const auto needsItsOwn = [] (const juce::String& text)
    {
        const auto holders = text.getReferenceCount();
        return holders > 1 && holders < kWidelyShared;
    };

    // New storage, not another holder of the same.
    const auto copyOf = [] (const juce::String& text) { return juce::String (text.getCharPointer()); };

    if (tree.isTextElement())
    {
        if (needsItsOwn (tree.getText()))
            tree.setText (copyOf (tree.getText()));
    }
    else
    {
        for (int i = 0; i < tree.getNumAttributes(); ++i)
            if (const auto& value = tree.getAttributeValue (i); needsItsOwn (value))
                tree.setAttribute (juce::Identifier (tree.getAttributeName (i)), copyOf (value));
    }

    // Recursion rather than a list of its own: nothing the walk allocates may stay among the
    // tree's blocks. Trees are as deep as the reader takes.
    for (auto* child : tree.getChildIterator())
        takeOwnTexts (*child);
}

KvXml::Parsed KvXml::parseStateBlock (const void* data, size_t size, const Limits& limits)
{
    constexpr juce::uint32 kMagic = 0x21324356;     // "VC2!"
    constexpr size_t kHeaderSize = 8;

    if (size <= kHeaderSize || juce::ByteOrder::littleEndianInt (data) != kMagic)
        return { nullptr, juce::Result::fail ("no state block") };

    const auto* text = static_cast<const char*> (data) + kHeaderSize;
    const auto declared = static_cast<juce::int32> (juce::ByteOrder::littleEndianInt (text - 4));

    if (declared <= 0)
        return { nullptr, juce::Result::fail ("a state block without text") };

    const auto* end = text + std::min (size - kHeaderSize, static_cast<size_t> (declared));

    // The text stops at a zero byte, as the framework's reading of it does.
    return parseBytes (text, static_cast<size_t> (std::find (text, end, '\0') - text), "UTF-8", limits, Sharing::wholeDocument);
}

juce::String KvXml::toSingleLineText (const juce::XmlElement& element)
{
    juce::MemoryOutputStream out;
    SingleLineWriter (out, nullptr).write (element);
    return out.toUTF8();
}

juce::String KvXml::toSingleLineText (const juce::XmlElement& element, bool& readsBackUnchanged, const Limits& limits)
{
    juce::MemoryOutputStream out;
    SingleLineWriter writer (out, &limits);
    writer.write (element);
    readsBackUnchanged = writer.readsBack();
    return out.toUTF8();
}

void KvXml::writeIndented (juce::OutputStream& out, const juce::XmlElement& element, int indentation,
                           const juce::XmlElement* lastChild)
{
    IndentedWriter (out).element (element, juce::jmax (0, indentation), lastChild);
}

bool KvXml::isXmlCharacter (juce::juce_wchar c) noexcept
{
    return c == 0x9 || c == 0xA || c == 0xD
        || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

bool KvXml::readsBackUnchanged (const juce::XmlElement& element, const Limits& limits)
{
    CountingStream nowhere;
    SingleLineWriter writer (nowhere, &limits);
    writer.write (element);
    return writer.readsBack();
}

bool KvXml::readsBackUnchanged (const juce::XmlElement& element, const juce::String& singleLineText, const Limits& limits)
{
    bool readsBack = false;
    toSingleLineText (element, readsBack, limits);
    return readsBack && singleLineText.getNumBytesAsUTF8() <= limits.maxBytes;
}

juce::String KvXml::withOnlyXmlCharacters (const juce::String& text)
{
    auto p = text.getCharPointer();

    while (! p.isEmpty() && isXmlCharacter (*p))
        ++p;

    if (p.isEmpty())
        return text;

    juce::MemoryOutputStream result;

    for (auto q = text.getCharPointer(); ! q.isEmpty();)
    {
        const auto c = q.getAndAdvance();
        result.appendUTF8Char (isXmlCharacter (c) ? c : static_cast<juce::juce_wchar> (0xFFFD));
    }

    return result.toUTF8();
}
