/*
 * Checks that fileInFolder gives the file of exactly the name asked for or an empty File, and that
 * cutToUtf8Bytes keeps a text within a byte limit without splitting a character.
 */
#include <gtest/gtest.h>

#include "base/KvFileName.h"
#include "support/AwkwardFileNames.h"

TEST (KvFileNameTest, AFileInAFolderIsNamedAsWrittenOrNotAtAll)
{
    const juce::File folder ("/kelvarin/settings");

    for (const auto& name : kvtest::awkwardFileNames())
    {
        SCOPED_TRACE (name);
        const auto file = fileInFolder (folder, name);

        if (name == "." || name == ".." || name.containsChar ('/'))
        {
            EXPECT_EQ (file, juce::File()) << "no file in a folder has that name";
            continue;
        }

        EXPECT_EQ (file.getFullPathName(), "/kelvarin/settings/" + name);
        EXPECT_EQ (file.getParentDirectory(), folder);
        EXPECT_EQ (file.getFileName(), name);
    }

    EXPECT_EQ (fileInFolder (folder, {}), juce::File());
    EXPECT_EQ (fileInFolder (juce::File(), "name"), juce::File()) << "no folder is not the root";
    // juce::File by itself takes a path that begins with a tilde for a home folder; here it must
    // stay part of the name.
    EXPECT_EQ (fileInFolder (juce::File ("/"), "~root").getFullPathName(), "/~root");
}

TEST (KvFileNameTest, ANameIsCutBetweenCharacters)
{
    const auto twoBytes = juce::String::fromUTF8 ("\xc3\xa9");
    const auto threeBytes = juce::String::fromUTF8 ("\xe9\x9f\xb3");

    // The limit counts bytes. "a" and a two-byte letter make 3, so a limit of 2 falls inside the
    // letter and leaves "a", while 3 keeps both.
    const struct { juce::String text; size_t maxBytes; juce::String cut; } cases[] {
        { "abc", 3, "abc" },
        { "abc", 2, "ab" },
        { "a" + twoBytes, 2, "a" },
        { "a" + twoBytes, 3, "a" + twoBytes },
        { threeBytes + "b", 2, {} },
        { threeBytes + "b", 3, threeBytes },
        { "abc", 0, {} },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (cutToUtf8Bytes (c.text, c.maxBytes), c.cut) << c.text << " to " << c.maxBytes;
        EXPECT_LE (utf8Bytes (c.cut), c.maxBytes);
    }
}
