#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/KvXml.h"

namespace
{
    /** Whether two trees are the same, text nodes and attribute order included. */
    bool sameTree (const juce::XmlElement& a, const juce::XmlElement& b)
    {
        if (a.getTagName() != b.getTagName() || a.getNumAttributes() != b.getNumAttributes()
            || a.getNumChildElements() != b.getNumChildElements())
            return false;

        for (int i = 0; i < a.getNumAttributes(); ++i)
            if (a.getAttributeName (i) != b.getAttributeName (i) || a.getAttributeValue (i) != b.getAttributeValue (i))
                return false;

        for (int i = 0; i < a.getNumChildElements(); ++i)
            if (! sameTree (*a.getChildElement (i), *b.getChildElement (i)))
                return false;

        return true;
    }

    juce::String fromHex (const char* hex)
    {
        juce::MemoryBlock bytes;
        bytes.loadFromHexString (hex);
        return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), static_cast<int> (bytes.getSize()));
    }

    juce::MemoryBlock bytesFromHex (const char* hex)
    {
        juce::MemoryBlock bytes;
        bytes.loadFromHexString (hex);
        return bytes;
    }

    juce::String nested (int depth)
    {
        return juce::String::repeatedString ("<a>", depth) + juce::String::repeatedString ("</a>", depth);
    }

    // Built in a stream: appending to a juce::String copies it every time.
    juce::String withAttributes (int count)
    {
        juce::MemoryOutputStream text;
        text << "<a";

        for (int i = 0; i < count; ++i)
            text << " n" << i << "=\"\"";

        text << "/>";
        return text.toString();
    }

    // Ordinary documents, as the program and the people editing its files write them.
    const char* const kOrdinaryDocuments[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name=\"holdPedal\" val=\"66\"/>\r\n"
        "  <VALUE name=\"globalSettings\">\r\n    <GlobalSettings format=\"1\" tuneBase=\"99\"/>\r\n  </VALUE>\r\n</PROPERTIES>\r\n",
        "<a x='1' y=\"&lt;&amp;&gt;&quot;&apos;\" z=\"&#10;&#13;&#9;&#233;&#x41;&#128512;\"/>",
        "<a>  text with spaces  <b/>\r\nsecond line\r\n</a>",
        "<a>\n  <b/>\n  \t<c/>\n</a>",
        "<a>one<!-- a remark -->two<b>three</b>four</a>",
        "<?pi data?>\n<!-- before -->\n<a><?inner?><b/></a>\n<!-- after -->",
        "<a><![CDATA[<not markup> & such]]>tail<![CDATA[  ]]></a>",
        "<ns:a xmlns:ns=\"urn:x\" ns:b=\"1\"><ns:c/></ns:a>",
        "<a>\xC3\xA9t\xC3\xA9 \xE2\x82\xAC</a>",
        "<patchlist><patch name=\"AC/DC\" slot=\"3\"><sound1 volume=\"100\"/></patch><patch name=\"B\"/></patchlist>",
    };
}

TEST (KvXmlTest, ReadsOrdinaryDocumentsIntoTheTreeJucesReaderMakes)
{
    for (const auto* text : kOrdinaryDocuments)
    {
        SCOPED_TRACE (text);
        const auto expected = juce::parseXML (juce::String::fromUTF8 (text));
        ASSERT_NE (expected, nullptr);

        const auto fromText = KvXml::parse (juce::String::fromUTF8 (text));
        ASSERT_TRUE (fromText.result.wasOk()) << fromText.result.getErrorMessage();
        EXPECT_TRUE (sameTree (*fromText.element, *expected)) << KvXml::toSingleLineText (*fromText.element);

        const auto fromBytes = KvXml::parse (text, std::strlen (text));
        ASSERT_TRUE (fromBytes.result.wasOk()) << fromBytes.result.getErrorMessage();
        EXPECT_TRUE (sameTree (*fromBytes.element, *expected));
    }
}

TEST (KvXmlTest, WritesOneLineAsJucesWriterDoesAndReadsItBack)
{
    for (const auto* text : kOrdinaryDocuments)
    {
        SCOPED_TRACE (text);
        const auto tree = KvXml::parse (juce::String::fromUTF8 (text)).element;
        ASSERT_NE (tree, nullptr);

        const auto line = KvXml::toSingleLineText (*tree);
        EXPECT_EQ (line, tree->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));

        // Read back, the line gives itself again (neighbouring texts have become one).
        const auto again = KvXml::parse (line).element;
        ASSERT_NE (again, nullptr);
        EXPECT_EQ (KvXml::toSingleLineText (*again), line);
    }
}

TEST (KvXmlTest, WritesTreesJucesSingleLineWriterCannot)
{
    // An element with children after a text node: JUCE's single-line writer hands a null
    // pointer to strlen for it.
    const auto tree = KvXml::parse (juce::String ("<a>t<b><c/></b>u<d x=\"1\"/></a>")).element;
    ASSERT_NE (tree, nullptr);
    EXPECT_EQ (KvXml::toSingleLineText (*tree), "<a>t<b><c/></b>u<d x=\"1\"/></a>");

    // Characters XML cannot carry would make a file nothing can read back.
    juce::XmlElement odd ("odd");
    odd.setAttribute ("name", juce::String ("a") + juce::String::charToString (1) + "b");
    odd.addTextElement (juce::String::charToString (0x1F) + "c");

    const auto line = KvXml::toSingleLineText (odd);
    EXPECT_EQ (line, "<odd name=\"a&#65533;b\">&#65533;c</odd>");

    const auto back = KvXml::parse (line).element;
    ASSERT_NE (back, nullptr);
    EXPECT_EQ (back->getStringAttribute ("name"), juce::String::fromUTF8 ("a\xEF\xBF\xBD" "b"));
    EXPECT_EQ (KvXml::withOnlyXmlCharacters ("plain\ttext\n"), "plain\ttext\n");
}

TEST (KvXmlTest, WritesIndentedAsJucesWriterDoes)
{
    // The framework's writer, without its header: what a settings file holds.
    const auto juceWrites = [] (const juce::XmlElement& e, int indentation)
    {
        auto text = e.toString (juce::XmlElement::TextFormat().withoutHeader()).trimCharactersAtEnd ("\r\n");
        return juce::String::repeatedString (" ", indentation) + text.replace ("\r\n", "\r\n" + juce::String::repeatedString (" ", indentation));
    };

    const auto ours = [] (const juce::XmlElement& e, int indentation, const juce::XmlElement* lastChild = nullptr)
    {
        juce::MemoryOutputStream out;
        KvXml::writeIndented (out, e, indentation, lastChild);
        return out.toString();
    };

    // Attributes wrapped at every length around the limit, long tags, and every kind of character.
    juce::XmlElement wide ("aVeryLongTagNameIndeed");

    for (int i = 0; i < 40; ++i)
        wide.setAttribute ("a" + juce::String (i), juce::String::repeatedString ("v", i % 13)
                                                      + juce::String::fromUTF8 (i % 5 == 0 ? "&<>\"'\t\n\r\xC3\xA9\xF0\x9F\x98\x80" : ""));

    for (int i = 0; i < 3; ++i)
        wide.createNewChildElement ("child")->setAttribute ("n", i);

    std::vector<std::unique_ptr<juce::XmlElement>> trees;
    trees.push_back (std::make_unique<juce::XmlElement> (wide));

    for (const auto* text : kOrdinaryDocuments)
        trees.push_back (KvXml::parse (juce::String::fromUTF8 (text)).element);

    for (const auto& tree : trees)
    {
        ASSERT_NE (tree, nullptr);
        SCOPED_TRACE (KvXml::toSingleLineText (*tree));
        EXPECT_EQ (ours (*tree, 0), juceWrites (*tree, 0));

        // Deeper down, as a value in a settings file: lines without text break at the same
        // places, indented further (mixed content is indented from where its text ends).
        if (! tree->getAllSubText().containsNonWhitespaceChars())
        {
            EXPECT_EQ (ours (*tree, 4), juceWrites (*tree, 4));
        }
    }

    // A tree kept elsewhere, written inside another as its last child, without linking it in.
    juce::XmlElement entry ("VALUE");
    entry.setAttribute ("name", "list");
    auto withChild = std::make_unique<juce::XmlElement> (entry);
    withChild->addChildElement (new juce::XmlElement (wide));
    EXPECT_EQ (ours (entry, 2, &wide), juceWrites (*withChild, 2));
    EXPECT_EQ (wide.getNextElement(), nullptr);
}

TEST (KvXmlTest, RefusesWhatIsNotSafeOrNotXmlWithAReason)
{
    struct Case { juce::String text; const char* reason; };

    const Case cases[] = {
        // A character reference cut short: JUCE's reader reads past the end of it.
        { fromHex ("3c613e262358"), "line 1, column 6" },
        { "", "no element found" },
        { "just text", "syntax error" },
        { "<a><b></a>", "mismatched tag" },
        { "<a/><b/>", "junk after document element" },
        { "<a x=\"1\" x=\"2\"/>", "duplicate attribute" },
        { "<a>&undefined;</a>", "undefined entity" },
        { "<a>&#1;</a>", "reference to invalid character number" },
        { "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "document type declarations are not accepted" },
        { "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", "document type declarations are not accepted" },
        { "<!DOCTYPE l [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><l>&b;</l>",
          "document type declarations are not accepted" },
        { nested (257), "elements nested deeper than 256" },
        { withAttributes (1025), "more than 1024 attributes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 80));
        const auto parsed = KvXml::parse (c.text);
        EXPECT_EQ (parsed.element, nullptr);
        EXPECT_TRUE (parsed.result.failed());
        EXPECT_TRUE (parsed.result.getErrorMessage().contains (c.reason)) << parsed.result.getErrorMessage();
    }

    // A byte that is no UTF-8 after "<PROPERTIES>": JUCE's reader reads past its buffer.
    const auto bytes = bytesFromHex ("3c50524f504552544945533eff");
    const auto parsed = KvXml::parse (bytes.getData(), bytes.getSize());
    EXPECT_EQ (parsed.element, nullptr);
    EXPECT_TRUE (parsed.result.getErrorMessage().contains ("line 1, column 13")) << parsed.result.getErrorMessage();
}

TEST (KvXmlTest, AReadersFailureIsToldToTheUserInPlainWords)
{
    const auto bytesOf = [] (const char* document) { return KvXml::parse (document, std::strlen (document)); };
    KvXml::Limits shallow;
    shallow.maxDepth = 2;

    // The reader's own failures as the program reads a file's bytes or a stored text, and what a
    // user is told of each instead.
    struct Case { const char* what; KvXml::Parsed parsed; const char* plain; };
    const Case cases[] = {
        { "a file cut within a tag", bytesOf ("<PROPERTIES>\r\n  <VALUE name=\"a\" val="), "the file ends early" },
        { "a file cut after a tag", bytesOf ("<PROPERTIES>\r\n  <VALUE name=\"a\" val=\"1\"/>\r\n"), "the file ends early" },
        { "a file cut within a character", bytesOf ("<a>\xC3"), "the file ends early" },
        { "a file cut within a CDATA section", bytesOf ("<a><![CDATA[text"), "the file ends early" },
        { "a text cut short", KvXml::parse ("<patchlist><patch name=\"Lead\">"), "its text ends early" },
        { "a file damaged within", bytesOf ("<a>\n<b></a>"), "the file is damaged at line 2" },
        { "a text that is no XML", KvXml::parse ("no XML at all"), "its text is damaged at line 1" },
        { "a limit of the program's", KvXml::parse ("<a><b><c/></b></a>", shallow), "elements nested deeper than 2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto detail = c.parsed.result.getErrorMessage();
        ASSERT_TRUE (detail.startsWith ("line ")) << detail;
        EXPECT_EQ (KvXml::inPlainWords (detail), c.plain) << detail;
    }

    // Within a sentence, as a finding says it; the rest of it as it was.
    const auto said = "The settings file could not be read: /home/u/.config/Kelvarin Utility.settings: "
                    + bytesOf ("<PROPERTIES>\n<VALUE").result.getErrorMessage() + ". It was kept as /home/u/k.damaged (line 3).";
    EXPECT_EQ (KvXml::inPlainWords (said), "The settings file could not be read: /home/u/.config/Kelvarin Utility.settings: "
                                            "the file ends early. It was kept as /home/u/k.damaged (line 3).");

    for (const auto* text : { "", "A pipeline 3, column 4: no element found.", "line 3, column: syntax error", "Nothing to say." })
        EXPECT_EQ (KvXml::inPlainWords (text), text);
}

TEST (KvXmlTest, LimitsBoundDepthAttributesNodesNamesAndSize)
{
    EXPECT_NE (KvXml::parse (nested (256)).element, nullptr);
    EXPECT_NE (KvXml::parse (withAttributes (1024)).element, nullptr);

    KvXml::Limits small;
    small.maxBytes = 64;
    small.maxNodes = 5;

    const juce::String fiveNodes ("<a x=\"1\"><b/>t<c/></a>");
    EXPECT_NE (KvXml::parse (fiveNodes, small).element, nullptr);

    const auto sixNodes = KvXml::parse (juce::String ("<a x=\"1\"><b/>t<c/><d/></a>"), small);
    EXPECT_EQ (sixNodes.element, nullptr);
    EXPECT_TRUE (sixNodes.result.getErrorMessage().contains ("more than 5")) << sixNodes.result.getErrorMessage();

    // Names are pooled by JUCE for the life of the process: a document may bring only so many.
    const auto manyNames = [] (int elements)
    {
        juce::MemoryOutputStream text;
        text << "<r>";

        for (int e = 0; e < elements; ++e)
        {
            text << "<e";

            for (int i = 0; i < 1000; ++i)
                text << " n" << e << "_" << i << "=\"\"";

            text << "/>";
        }

        text << "</r>";
        return text.toString();
    };

    EXPECT_NE (KvXml::parse (manyNames (9)).element, nullptr);
    EXPECT_TRUE (KvXml::parse (manyNames (11)).result.getErrorMessage().contains ("more than 10000 different names"));

    const auto large = KvXml::parse ("<a>" + juce::String::repeatedString ("x", 62) + "</a>", small);
    EXPECT_EQ (large.element, nullptr);
    EXPECT_TRUE (large.result.getErrorMessage().contains ("larger than")) << large.result.getErrorMessage();
}

TEST (KvXmlTest, SaysWhichTreesReadBackFromTheirLineAsTheyAre)
{
    using Build = std::function<std::unique_ptr<juce::XmlElement>()>;

    const auto fromText = [] (const char* text) -> Build
    {
        return [text] { return KvXml::parse (juce::String::fromUTF8 (text)).element; };
    };

    const auto withText = [] (juce::String first, juce::String second = {}) -> Build
    {
        return [first, second]
        {
            auto e = std::make_unique<juce::XmlElement> ("a");
            e->addTextElement (first);

            if (second.isNotEmpty())
                e->addTextElement (second);

            return e;
        };
    };

    const auto withAttribute = [] (juce::String tag, const char* name, juce::String value) -> Build
    {
        return [=]
        {
            auto e = std::make_unique<juce::XmlElement> (tag);
            e->setAttribute (name, value);
            return e;
        };
    };

    KvXml::Limits small;
    small.maxDepth = 2;
    small.maxNodes = 6;
    small.maxAttributesPerElement = 2;
    small.maxDistinctNames = 4;
    small.maxBytes = 40;

    struct Case
    {
        const char* what;
        Build build;
        bool readsBack;
        KvXml::Limits limits = {};
    };

    const Case cases[] {
        { "a list of patches", fromText (kOrdinaryDocuments[9]), true },
        { "texts between elements", fromText ("<a>one<b x=\"&#10;&#9;\"/>two\nlines<c/></a>"), true },
        { "characters beyond ASCII", fromText ("<a x=\"\xE2\x82\xAC\">\xC3\xA9t\xC3\xA9</a>"), true },
        { "a blank text", withText (" \n\t"), false },
        { "an empty text", withText ({}), false },
        { "a carriage return in a text", withText ("a\r\nb"), false },
        { "two texts in a row", withText ("a", "b"), false },
        { "a control character", withAttribute ("a", "x", juce::String::charToString (1)), false },
        { "a lone surrogate", withText (juce::String::charToString (0xD800)), false },
        { "a carriage return in an attribute", withAttribute ("a", "x", "a\r\nb"), true },
        { "a tag with a blank", withAttribute ("a b", "x", "1"), false },
        { "a tag starting with a digit", withAttribute ("1a", "x", "1"), false },
        { "a tag beyond ASCII", withAttribute (juce::String::fromUTF8 ("\xC3\xA9"), "x", "1"), false },
        { "a prefixed name", fromText (kOrdinaryDocuments[7]), false },
        { "an attribute name with a blank", withAttribute ("a", "x y", "1"), false },
        { "a text as the root", [] { return std::unique_ptr<juce::XmlElement> (juce::XmlElement::createTextElement ("t")); }, false },
        { "depth at the limit", fromText ("<a><b/></a>"), true, small },
        { "depth over the limit", fromText ("<a><b><c/></b></a>"), false, small },
        { "attributes at the limit", fromText ("<a x=\"1\" y=\"2\"/>"), true, small },
        { "attributes over the limit", fromText ("<a x=\"1\" y=\"2\" z=\"3\"/>"), false, small },
        { "nodes over the limit", fromText ("<a x=\"1\"><a/><a/>t<a/><a/></a>"), false, small },
        { "names over the limit", fromText ("<a><b/><c/><d/><e/></a>"), false, small },
        { "a line over the size limit", fromText ("<a>0123456789012345678901234567890123</a>"), false, small },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto tree = c.build();
        ASSERT_NE (tree, nullptr);

        const auto line = KvXml::toSingleLineText (*tree);
        EXPECT_EQ (KvXml::readsBackUnchanged (*tree, line, c.limits), c.readsBack) << line;

        if (c.readsBack)
        {
            const auto back = KvXml::parse (line, c.limits).element;
            ASSERT_NE (back, nullptr);
            EXPECT_TRUE (sameTree (*back, *tree)) << line;
        }
    }

    // Whatever it says yes to reads back the same.
    for (const auto* text : kOrdinaryDocuments)
    {
        const auto tree = KvXml::parse (juce::String::fromUTF8 (text)).element;
        const auto line = KvXml::toSingleLineText (*tree);

        if (KvXml::readsBackUnchanged (*tree, line))
        {
            EXPECT_TRUE (sameTree (*KvXml::parse (line).element, *tree)) << text;
        }
    }
}

TEST (KvXmlTest, ReadsFilesAndNamesTheFileWhenItCannot)
{
    const auto folder = juce::File::createTempFile ("kvxml");
    ASSERT_TRUE (folder.createDirectory());

    // The encoding comes from a byte order mark or the declaration.
    const auto good = folder.getChildFile ("good.xml");
    const char latin1[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
    ASSERT_TRUE (good.replaceWithData (latin1, sizeof (latin1) - 1));

    const auto parsed = KvXml::parse (good);
    ASSERT_NE (parsed.element, nullptr) << parsed.result.getErrorMessage();
    EXPECT_EQ (parsed.element->getAllSubText(), juce::String::fromUTF8 ("caf\xC3\xA9"));

    const auto marked = folder.getChildFile ("marked.xml");
    const char withMark[] = "\xEF\xBB\xBF<a>\xE2\x82\xAC</a>";
    ASSERT_TRUE (marked.replaceWithData (withMark, sizeof (withMark) - 1));
    ASSERT_NE (KvXml::parse (marked).element, nullptr);
    EXPECT_EQ (KvXml::parse (marked).element->getAllSubText(), juce::String::fromUTF8 ("\xE2\x82\xAC"));

    const auto missing = KvXml::parse (folder.getChildFile ("missing.xml"));
    EXPECT_EQ (missing.element, nullptr);
    EXPECT_TRUE (missing.result.getErrorMessage().startsWith (folder.getChildFile ("missing.xml").getFullPathName()));

    KvXml::Limits small;
    small.maxBytes = 16;
    EXPECT_TRUE (KvXml::parse (good, small).result.getErrorMessage().contains ("larger than"));

    folder.deleteRecursively();
}

TEST (KvXmlTest, ReadsStateBlocksAsTheFrameworkDoesButSafely)
{
    const auto block = [] (const juce::String& text, int declaredLength, bool terminated = true)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt (declaredLength);
        out << text;

        if (terminated)
            out.writeByte (0);

        return out.getMemoryBlock();
    };

    const juce::String mixer ("<PATCHMIXERSETTINGS channel1Volume=\"1\" masterMute=\"0\"/>");
    const auto length = static_cast<int> (mixer.getNumBytesAsUTF8());

    struct Case { juce::MemoryBlock bytes; bool readable; };

    const Case cases[] = {
        { block (mixer, length), true },
        { block (mixer, length, false), true },
        { block (mixer, length + 1000), true },         // the block's end bounds the text
        { block (mixer + "junk", length), true },       // the declared length does
        { block (mixer, length - 1), false },           // cut inside the element
        { block (mixer, -1), false },                   // no length, as the framework reads it
        { block ("<a>&#X", 6), false },
        { juce::MemoryBlock ("VC2!\x05\x00\x00\x00", 8), false },
        { juce::MemoryBlock ("XXXX\x05\x00\x00\x00<a/>", 12), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bytes.toBase64Encoding());
        const auto parsed = KvXml::parseStateBlock (c.bytes.getData(), c.bytes.getSize());
        EXPECT_EQ (parsed.element != nullptr, c.readable) << parsed.result.getErrorMessage();

        if (parsed.element != nullptr)
        {
            EXPECT_EQ (KvXml::toSingleLineText (*parsed.element), mixer);
        }
    }
}

TEST (KvXmlTest, ReadsLargeDocumentsWholeWhateverFallsOnThePiecesBounds)
{
    // Beyond the pieces the reader is fed in, with a long value, a two-byte character and a tag
    // lying across their bounds.
    juce::MemoryOutputStream text;
    text << "<list>";

    for (int i = 0; i < 3000; ++i)
        text << "<item n=\"" << i << "\" v=\"" << juce::String::repeatedString ("x", i % 97) << "\">"
             << juce::String::fromUTF8 ("\xC3\xA9") << "</item>";

    text << "<long v=\"" << juce::String::repeatedString ("0123456789", 14000) << "\"/></list>";
    const auto document = text.toString();
    ASSERT_GT (document.getNumBytesAsUTF8(), 3u * 64 * 1024);

    const auto parsed = KvXml::parse (document);
    ASSERT_NE (parsed.element, nullptr) << parsed.result.getErrorMessage();
    ASSERT_EQ (parsed.element->getNumChildElements(), 3001);

    for (int i = 0; i < 3000; ++i)
    {
        const auto* item = parsed.element->getChildElement (i);
        ASSERT_EQ (item->getIntAttribute ("n", -1), i);
        ASSERT_EQ (item->getStringAttribute ("v").length(), i % 97);
        ASSERT_EQ (item->getAllSubText(), juce::String::fromUTF8 ("\xC3\xA9"));
    }

    EXPECT_TRUE (parsed.element->getChildElement (3000)->getStringAttribute ("v") == juce::String::repeatedString ("0123456789", 14000));

    // An error far into the document is placed by line and column all the same.
    const auto damaged = "<a>\n" + juce::String::repeatedString ("<b/>", 40000) + "\n  <c></a>";
    const auto refused = KvXml::parse (damaged);
    EXPECT_EQ (refused.element, nullptr);
    EXPECT_TRUE (refused.result.getErrorMessage().contains ("line 3, column 8")) << refused.result.getErrorMessage();
}

TEST (KvXmlTest, ReadsALongValueWithWorkInStepWithItsLength)
{
    // expat scans an unfinished token again with every piece it is fed: a value of many pieces
    // read in pieces of one size would cost the square of its length.
    for (const int length : { 1 << 20, 8 << 20 })
    {
        SCOPED_TRACE (length);
        juce::MemoryBlock document;
        juce::MemoryOutputStream out (document, false);
        out << "<PROPERTIES><VALUE name=\"long\" val=\"";
        out.writeRepeatedByte ('x', static_cast<size_t> (length));
        out << "\"/><VALUE name=\"short\" val=\"1\"/></PROPERTIES>";
        out.flush();

        const auto parsed = KvXml::parse (document.getData(), document.getSize(), { .maxBytes = 64 << 20 });
        ASSERT_NE (parsed.element, nullptr) << parsed.result.getErrorMessage();
        EXPECT_EQ (parsed.element->getChildElement (0)->getStringAttribute ("val").length(), length);
        EXPECT_EQ (parsed.element->getChildElement (1)->getStringAttribute ("val"), "1");
        EXPECT_LE (parsed.scannedBytes, 3 * static_cast<juce::int64> (document.getSize()));
    }

    // Many short values are fed in pieces of the usual size, each scanned about once.
    juce::MemoryOutputStream many;
    many << "<list>";

    for (int i = 0; i < 100000; ++i)
        many << "<v n=\"" << i << "\"/>";

    many << "</list>";
    const auto parsed = KvXml::parse (many.getData(), many.getDataSize());
    ASSERT_NE (parsed.element, nullptr);
    EXPECT_LE (parsed.scannedBytes, static_cast<juce::int64> (many.getDataSize() * 11 / 10));
}

TEST (KvXmlTest, RepeatedValuesAndTextsReadRightWithinAndBeyondWhatTheReaderShares)
{
    // More distinct short values, and more bytes of distinct texts, than the reader shares, with
    // values and texts repeated before and after that point and some too long to be shared.
    const auto textOf = [] (int i) { return juce::String::repeatedString ("y", 1000 + i % 100) + juce::String (i % 100); };
    const auto longText = juce::String::repeatedString ("z", 5000);
    juce::MemoryOutputStream text;
    text << "<list>";

    for (int i = 0; i < 6000; ++i)
        text << "<i a=\"" << i << "\" b=\"" << i % 3 << "\" c=\"" << juce::String::repeatedString ("w", 10 + i % 10)
             << "\">" << (i % 7 == 0 ? longText : textOf (i)) << "</i>";

    text << "</list>";

    const auto parsed = KvXml::parse (text.toString());
    ASSERT_NE (parsed.element, nullptr) << parsed.result.getErrorMessage();
    ASSERT_EQ (parsed.element->getNumChildElements(), 6000);

    for (int i = 0; i < 6000; ++i)
    {
        const auto* item = parsed.element->getChildElement (i);
        ASSERT_EQ (item->getStringAttribute ("a"), juce::String (i));
        ASSERT_EQ (item->getStringAttribute ("b"), juce::String (i % 3));
        ASSERT_EQ (item->getStringAttribute ("c"), juce::String::repeatedString ("w", 10 + i % 10));
        ASSERT_EQ (item->getAllSubText(), i % 7 == 0 ? longText : textOf (i));
    }

    EXPECT_EQ (KvXml::toSingleLineText (*parsed.element), text.toString());
}

TEST (KvXmlTest, ValuesAreSharedAcrossTheDocumentOrWithinEachChildOfTheRootAsAsked)
{
    const juce::String text ("<r><a><v x=\"User 5\"/><v x=\"User 5\"/></a><b><v x=\"User 5\">User 5</v></b></r>");
    const auto storage = [] (const juce::XmlElement& v) { return v.getStringAttribute ("x").getCharPointer().getAddress(); };

    for (const auto sharing : { KvXml::Sharing::wholeDocument, KvXml::Sharing::eachChildOfTheRoot })
    {
        const auto parsed = KvXml::parse (text.toRawUTF8(), text.getNumBytesAsUTF8(), {}, sharing);
        ASSERT_NE (parsed.element, nullptr);
        const auto& a = *parsed.element->getChildElement (0);
        const auto& b = *parsed.element->getChildElement (1);

        EXPECT_EQ (storage (*a.getChildElement (0)), storage (*a.getChildElement (1)));
        EXPECT_EQ (storage (*a.getChildElement (0)) == storage (*b.getChildElement (0)), sharing == KvXml::Sharing::wholeDocument);
        EXPECT_EQ (KvXml::toSingleLineText (*parsed.element), text);
    }
}
