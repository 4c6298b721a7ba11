/*
 * Checks the byte format of library files without a patch library: what create() writes, what
 * parse() accepts, and the verdict for each kind of bad input. A file is a four-byte header
 * followed by a settings document whose values include the patch list, itself XML stored as text.
 * The helpers put headers and bodies together by hand, so that a test can spoil one layer and
 * leave the others intact. Only read() touches a file; its failure to get the bytes has a verdict
 * of its own, apart from those on their content.
 */
#include <gtest/gtest.h>

#include "base/KvXml.h"
#include "library/PatchLibraryFile.h"
#include "settings/KvSettingsFile.h"

namespace
{
    juce::MemoryBlock bytesOf (const char* text)
    {
        // The length ends at the first zero byte, so this can't make a complete header;
        // withHeader() is there for that.
        return { text, std::strlen (text) };
    }

    juce::MemoryBlock withHeader (const char* header, const juce::MemoryBlock& body)
    {
        // Takes exactly four bytes, zero or not, so the header passed in must have at least that
        // many. The literal "ZVK\0" supplies the zero as its fourth.
        juce::MemoryBlock bytes (header, 4);
        bytes.append (body.getData(), body.getSize());
        return bytes;
    }

    juce::XmlElement twoPatches()
    {
        juce::XmlElement list ("patchlist");
        list.createNewChildElement ("patch")->setAttribute ("name", "Lead");
        // The ampersand and angle brackets must be escaped in the list, and again when the list is
        // stored as a value in the outer document. A missing step on either side would break the
        // round trip.
        list.createNewChildElement ("patch")->setAttribute ("name", "Pad & <Strings>");
        return list;
    }
}

TEST (PatchLibraryFileTest, WritesTheHeaderThenASettingsDocumentOfThePatchListAndTheVersion)
{
    const auto bytes = PatchLibraryFile::create (twoPatches());
    ASSERT_GT (bytes.getSize(), 4u);
    // memcmp looks at all four bytes; a string comparison would stop at the zero and miss the
    // version.
    EXPECT_EQ (std::memcmp (bytes.getData(), "ZVK\0", 4), 0);

    juce::StringPairArray values;
    // The body starts right after the header, so 4 is added to the pointer and taken from the
    // size.
    ASSERT_TRUE (KvSettingsFile::parseDocument (static_cast<const char*> (bytes.getData()) + 4, bytes.getSize() - 4, values)
                     .wasOk());
    EXPECT_EQ (values.getAllKeys(), juce::StringArray ({ "masterPatchList", "KelvarinVersion" }));
    EXPECT_EQ (values["KelvarinVersion"], "1.1.29");

    const auto read = PatchLibraryFile::parse (bytes.getData(), bytes.getSize());
    ASSERT_NE (read.patchList, nullptr) << read.reason;
    const auto expected = twoPatches();
    // The false means attribute order counts too, so the list must come back exactly as it was
    // built.
    EXPECT_TRUE (read.patchList->isEquivalentTo (&expected, false));
}

TEST (PatchLibraryFileTest, ABodyInEitherOfTheFrameworksBinaryFormsIsReadToo)
{
    // createTempFile() only picks an unused name, so the folder still has to be made.
    const auto folder = juce::File::createTempFile ("kv-binary-library");
    ASSERT_TRUE (folder.createDirectory());

    for (const auto format : { juce::PropertiesFile::storeAsBinary, juce::PropertiesFile::storeAsCompressedBinary })
    {
        // The body as the framework's own properties file writes it.
        const auto document = folder.getChildFile ("body" + juce::String (static_cast<int> (format)));
        juce::PropertiesFile::Options options;
        options.storageFormat = format;

        {
            // The scope ends the properties object before its file is read back. save() is called
            // explicitly so that a failed write stops the test here.
            juce::PropertiesFile properties (document, options);
            properties.setValue ("masterPatchList", KvXml::toSingleLineText (twoPatches()));
            properties.setValue ("KelvarinVersion", "1.1.29");
            ASSERT_TRUE (properties.save());
        }

        juce::MemoryBlock body;
        ASSERT_TRUE (document.loadFileAsData (body));

        // Only the body differs between the forms; the header is the same, so the reader has to
        // recognise the form from the body itself.
        const auto bytes = withHeader ("ZVK\0", body);
        const auto read = PatchLibraryFile::parse (bytes.getData(), bytes.getSize());
        ASSERT_NE (read.patchList, nullptr) << read.reason;
        const auto expected = twoPatches();
        EXPECT_TRUE (read.patchList->isEquivalentTo (&expected, false)) << static_cast<int> (format);
    }

    folder.deleteRecursively();
}

TEST (PatchLibraryFileTest, EveryWrongFileHasTheVerdictOfItsFirstFault)
{
    const auto valid = PatchLibraryFile::create (twoPatches());
    // The good body without its header, so that the header cases below fail because of the header
    // and nothing else.
    const juce::MemoryBlock body (static_cast<const char*> (valid.getData()) + 4, valid.getSize() - 4);
    const juce::MemoryBlock truncated (valid.getData(), valid.getSize() / 2);

    juce::StringPairArray noList;
    noList.set ("KelvarinVersion", "1.1.29");
    juce::MemoryOutputStream withoutList;
    KvSettingsFile::createDocument (noList)->writeTo (withoutList);

    juce::StringPairArray notXml;
    // The outer document is sound and has the right key; only the XML inside the value is cut off.
    // This gets past the first parse and fails at the second.
    notXml.set ("masterPatchList", "<patchlist><patch");
    juce::MemoryOutputStream brokenList;
    KvSettingsFile::createDocument (notXml)->writeTo (brokenList);

    // The order of the checks shows in the verdicts. Fewer than 4 bytes is an incompatible format.
    // With a header present the version counts before the magic: "PK\3\4" is wrong in both and is
    // reported as unsupported, while "ZVX\0" has a good version and is reported as incompatible.
    // "ZVK" given with size 4 includes the literal's terminator, so it is a full header with no
    // body.
    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
        const char* verdict;
    } cases[] = {
        { "empty",                           {},                                               "Incompatible file format" },
        { "two bytes",                       bytesOf ("ZV"),                               "Incompatible file format" },
        { "the magic alone",                 bytesOf ("ZVK"),                                  "Incompatible file format" },
        { "wrong magic",                     withHeader ("ZVX\0", body),                       "Incompatible file format" },
        { "wrong version",                   withHeader ("ZVK\1", body),                       "Unsupported Kelvarin patch file format" },
        { "wrong magic and version",         withHeader ("PK\3\4", body),                      "Unsupported Kelvarin patch file format" },
        { "header only",                     juce::MemoryBlock ("ZVK", 4),                         "No patches found" },
        { "not XML",                         withHeader ("ZVK\0", bytesOf ("name=value")), "No patches found" },
        { "truncated",                       truncated,                                        "No patches found" },
        { "no patch list",                   withHeader ("ZVK\0", withoutList.getMemoryBlock()), "No patches found" },
        { "patch list that is not XML",      withHeader ("ZVK\0", brokenList.getMemoryBlock()),  "No patches found" },
        { "other root",                      withHeader ("ZVK\0", bytesOf ("<patchlist/>")), "No patches found" },
    };

    for (const auto& c : cases)
    {
        const auto read = PatchLibraryFile::parse (c.bytes.getData(), c.bytes.getSize());
        EXPECT_EQ (read.patchList, nullptr) << c.what;
        EXPECT_EQ (read.verdict, c.verdict) << c.what;
        // Only the verdict has fixed wording here; the reason may vary but must not be empty.
        EXPECT_TRUE (read.reason.isNotEmpty()) << c.what;
    }
}

TEST (PatchLibraryFileTest, AFileThatCannotBeOpenedOrReadIsUnreadableWithTheSystemsReason)
{
    // The expected reasons are the system's own texts for a missing file and an I/O error. The
    // random part of the first name keeps it from matching a file that exists.
    const struct { const char* what; juce::File file; const char* reason; } cases[] {
        { "missing", juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kv-no-such-" + juce::Uuid().toString()),
          "No such file or directory" },
        // Opens, and fails at its first read: the process's own memory at address 0.
        { "a read that fails", juce::File ("/proc/self/mem"), "Input/output error" },
    };

    for (const auto& c : cases)
    {
        const auto read = PatchLibraryFile::read (c.file);
        EXPECT_EQ (read.patchList, nullptr) << c.what;
        EXPECT_EQ (read.verdict, "Unreadable file") << c.what;
        EXPECT_EQ (read.reason, c.reason) << c.what;
    }

    // A verdict on the bytes read is not a failure to read them.
    EXPECT_NE (PatchLibraryFile::parse (nullptr, 0).verdict, PatchLibraryFile::kUnreadable);
}

TEST (PatchLibraryFileTest, TheLibraryNameIsTheFileNameUpToItsLastDot)
{
    // Nothing is created under these names, since the library name comes from the path alone. Only
    // the last extension goes, so "My.Best.patches" keeps its inner dot, and a name without a dot
    // stays whole.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory);
    EXPECT_EQ (PatchLibraryFile::libraryNameOf (folder.getChildFile ("Jazz.kvlib")), "Jazz");
    EXPECT_EQ (PatchLibraryFile::libraryNameOf (folder.getChildFile ("My.Best.patches")), "My.Best");
    EXPECT_EQ (PatchLibraryFile::libraryNameOf (folder.getChildFile ("Plain")), "Plain");
}
