/*
 * Checks how KvDamagedCopy keeps a damaged text or file under a name ending in ".damaged", with a
 * number where that name is taken. A text takes two steps, which keep() joins: placeFor names the
 * place and tells whether the text is there already, and KvSafeFileWriter writes it if not. A file
 * takes one, moveAside. Each test has a temporary folder of its own, which the fixture removes at
 * the end.
 */
#include <gtest/gtest.h>

#include "base/KvDamagedCopy.h"
#include "base/KvFileName.h"
#include "base/KvSafeFileWriter.h"
#include "support/AwkwardFileNames.h"
#include "support/FileModes.h"
#include "support/GoneWorkingFolder.h"

namespace
{
    struct KvDamagedCopyTest : ::testing::Test
    {
        // Deletes the parent and not just the folder, because the link test puts its "dotfiles"
        // folder beside it.
        ~KvDamagedCopyTest() override   { folder.getParentDirectory().deleteRecursively(); }

        juce::File keep (const juce::String& name, const juce::String& text)
        {
            bool keptAlready = false;
            const auto copy = KvDamagedCopy::placeFor (folder, name, text, keptAlready);

            // When the text is kept already nothing is written, so the comparison below reads the
            // file an earlier call made.
            if (! keptAlready)
            {
                EXPECT_TRUE (KvSafeFileWriter::writeText (copy, text, KvSafeFileWriter::unwatched).wasOk()) << name;
            }

            EXPECT_EQ (copy.loadFileAsString(), text) << name;
            return copy;
        }

        // Only a path at first. Tests that put files in it directly have to create it themselves.
        const juce::File folder { juce::File::createTempFile ("kvdamaged").getChildFile ("settings") };
    };
}

TEST_F (KvDamagedCopyTest, EachTextIsKeptOnceAndEarlierCopiesStay)
{
    const auto first = keep ("list7", "<a");
    EXPECT_EQ (first.getFileName(), "list7.damaged");

    const auto second = keep ("list7", "<b");
    // "list7" ends in a digit, so an underscore sets the number apart: "list72.damaged" would look
    // like a copy of "list72". "list" has no such ending and gets plain "list2.damaged" below.
    EXPECT_EQ (second.getFileName(), "list7_2.damaged");
    EXPECT_EQ (keep ("list7", "<a"), first) << "a text already kept is not copied again";
    EXPECT_EQ (keep ("list7", "<b"), second);

    // A longer name that starts with this one has copies of its own.
    EXPECT_EQ (keep ("list78", "<a").getFileName(), "list78.damaged");
    EXPECT_EQ (keep ("list", "<b").getFileName(), "list.damaged");
    EXPECT_EQ (keep ("list", "<c").getFileName(), "list2.damaged");
    // Seven calls leave five files: two for "list7", one for "list78" and two for "list".
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 5);
}

TEST_F (KvDamagedCopyTest, AFileMovesAsideBesideItself)
{
    const auto file = folder.getChildFile ("Kelvarin Utility.settings");

    // Both rounds write the same bytes, yet the second gets a numbered copy of its own: moveAside
    // does not settle for an equal copy as keep() does.
    for (const auto* expected : { "Kelvarin Utility.settings.damaged", "Kelvarin Utility.settings2.damaged" })
    {
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (file.replaceWithText ("<broken"));
        juce::File copy;
        ASSERT_TRUE (KvDamagedCopy::moveAside (file, copy).wasOk());
        EXPECT_FALSE (file.exists());
        EXPECT_EQ (copy, folder.getChildFile (expected));
        EXPECT_EQ (copy.loadFileAsString(), "<broken") << expected;
    }

    juce::File copy;
    EXPECT_TRUE (KvDamagedCopy::moveAside (file, copy).failed()) << "nothing to move";
}

TEST_F (KvDamagedCopyTest, ALinkKeptInPlaceHasItsFilesBytesCopiedAsideWithThatFilesPermissions)
{
    // A private settings file in a dotfiles folder, named by a link: its copy is private too.
    const kvtest::ScopedUmask mask (022);
    const auto named = folder.getSiblingFile ("dotfiles").getChildFile ("kelvarin.settings");
    const auto link = folder.getChildFile ("Kelvarin Utility.settings");
    ASSERT_TRUE (folder.createDirectory() && named.getParentDirectory().createDirectory());
    ASSERT_TRUE (named.replaceWithText ("<broken"));
    ASSERT_EQ (::chmod (named.getFullPathName().toRawUTF8(), 0600), 0);
    // JUCE calls this on the file the link points to; the argument is where the link is made.
    ASSERT_TRUE (named.createSymbolicLink (link, false));

    juce::File copy;
    ASSERT_TRUE (KvDamagedCopy::moveAside (link, copy).wasOk());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (copy.loadFileAsString(), "<broken");
    // Under the umask 022 a new file commonly comes out as 0644, so 0600 shows that the mode was
    // taken from the file behind the link.
    EXPECT_EQ (kvtest::modeOf (copy), 0600u);
}

TEST_F (KvDamagedCopyTest, OnlyTheCopiesOfThatNameCountAsKept)
{
    EXPECT_FALSE (KvDamagedCopy::anyKept (folder, "list")) << "no folder yet";
    keep ("listing", "<a");
    // Both names begin with "list", so a search by the start of the name alone would wrongly count
    // them.
    keep ("list_", "<a");
    EXPECT_FALSE (KvDamagedCopy::anyKept (folder, "list"));

    keep ("list", "<a");
    keep ("list", "<b");
    // Leaves only "list2.damaged", so looking for the unnumbered name would not be enough.
    ASSERT_TRUE (folder.getChildFile ("list.damaged").deleteFile());
    EXPECT_TRUE (KvDamagedCopy::anyKept (folder, "list")) << "a numbered copy is one";
}

TEST_F (KvDamagedCopyTest, AFileOfAnyNameIsKeptAsideInItsOwnFolder)
{
    // Whatever is named relative to the working folder fails there.
    const kvtest::GoneWorkingFolder gone;
    ASSERT_TRUE (folder.createDirectory());
    int kept = 0;

    for (const auto& name : kvtest::awkwardFileNames())
    {
        SCOPED_TRACE (name);
        const auto file = fileInFolder (folder, name);

        // An empty File means that no file in a folder can have this name, so there is nothing to
        // move.
        if (file == juce::File())
        {
            if (name.containsChar ('/'))
            {
                EXPECT_EQ (KvDamagedCopy::target (folder, name), juce::File()) << "no file's name, no copy";
            }

            continue;
        }

        // Twice: the second copy is numbered, beside the first.
        for (int round = 0; round < 2; ++round)
        {
            {
                // The block around the stream closes it, and so writes out its buffer, before the
                // file is moved.
                juce::FileOutputStream out (file);
                ASSERT_TRUE (out.openedOk());
                out << name;
            }

            juce::File copy;
            const auto moved = KvDamagedCopy::moveAside (file, copy);
            ASSERT_TRUE (moved.wasOk()) << moved.getErrorMessage();
            EXPECT_FALSE (file.exists());
            EXPECT_EQ (copy.getParentDirectory(), folder);
            EXPECT_TRUE (copy.getFileName().endsWith (KvDamagedCopy::kSuffix)) << copy.getFileName();
            // A long name is cut to make room for the suffix; a cut inside a character would leave
            // broken UTF-8.
            EXPECT_TRUE (isWellFormedUtf8 (copy.getFileName()));
            EXPECT_EQ (copy.loadFileAsString(), name);
            ++kept;
        }

        // A name with room for the suffix keeps all of it.
        if (utf8Bytes (name + KvDamagedCopy::kSuffix) <= kMaxFileNameBytes)
        {
            EXPECT_TRUE (fileInFolder (folder, name + KvDamagedCopy::kSuffix).existsAsFile());
            EXPECT_EQ (KvDamagedCopy::copiesKept (folder, name).size(), 2);
        }
    }

    // As many files as moves: no copy replaced another and no original stayed behind.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), kept);
}
