/*
 * Checks how LibraryFileJudgement pairs the library files found in two folders with the installed
 * libraries, and how a LibraryFileStamp is written as text and read back. The first test is a
 * table: a row gives a listing, the installed libraries with the stamps of their files, and the
 * verdict expected for each path. The helpers build listed files and stamps from names and numbers
 * and turn a verdict into a line of text, so rows can be compared as strings. Every row is judged
 * in each order its listing can have, with the same outcome expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "settings/LibraryFileJudgement.h"
#include "support/StringArrayPrinter.h"

namespace libraryjudgement
{
    using Judgement = LibraryFileJudgement;
    using Listed = Judgement::Listed;

    // The numbers also give the order of search: of two new files of one name, the one in folder 0
    // gets it, as the Shipped row expects.
    constexpr int kFactory = 0, kUser = 1;

    // The path follows from the folder and the name and must stay the same string that userPath()
    // and factoryPath() give, since the rows find their verdicts by it.
    Listed inFolder (int folder, const juce::String& name, juce::int64 size, juce::int64 changedMs)
    {
        Listed file;
        file.folder = folder;
        file.name = name;
        file.path = (folder == kFactory ? "/share/K/" : "/home/u/.config/K/") + name;
        file.size = size;
        file.changedMs = changedMs;
        return file;
    }

    Listed user (const juce::String& name, juce::int64 size, juce::int64 changedMs)
    {
        return inFolder (kUser, name, size, changedMs);
    }

    /** A link of the user folder whose file is gone. */
    Listed dangling (const juce::String& name)
    {
        // Size and time are 0, as nothing can be read through a link whose target is gone; the
        // path stays that of the link itself.
        auto file = user (name, 0, 0);
        file.linkTarget = "/media/stick/" + name;
        file.reachable = false;
        return file;
    }

    juce::String stamp (juce::int64 size, juce::int64 changedMs, const juce::String& path)
    {
        return LibraryFileStamp { size, changedMs, path }.toString();
    }

    juce::String userPath (const juce::String& name)
    {
        return "/home/u/.config/K/" + name;
    }

    juce::String factoryPath (const juce::String& name)
    {
        return "/share/K/" + name;
    }

    /** A verdict as the table writes it. */
    juce::String describe (const Judgement::OfFile& file)
    {
        // There is no default, so a compiler that checks switches can point out a verdict added
        // later without a text here.
        switch (file.verdict)
        {
            case Judgement::Verdict::ownFile:       return "own";
            case Judgement::Verdict::newLibrary:    return "new";
            case Judgement::Verdict::changed:       return "changed";
            case Judgement::Verdict::unreachable:   return file.installed ? "unreachable, kept" : "unreachable";
            // An empty takenBy stands for the program's own library, which has no file to name.
            // With twin set, takenBy /home/u/.config/K/Jazz.kvlib and takenName Jazz the text is
            // "twin of /home/u/.config/K/Jazz.kvlib (Jazz)".
            case Judgement::Verdict::nameTaken:
                return (file.twin ? "twin of " : "taken by ") + (file.takenBy.isEmpty() ? juce::String ("the program") : file.takenBy) + " (" + file.takenName + ")";
        }

        return {};
    }

    struct Case
    {
        const char* what;
        std::vector<Listed> listing;
        std::vector<Judgement::Installed> installed;
        // Keyed by path because the files are listed in changing order; a listed file without an
        // entry stops the test.
        std::map<juce::String, juce::String> files;     // by path: describe()
        // Library names, not paths: the installed ones whose file was listed, and the installed
        // ones left without a file. The program's own library is in neither.
        juce::StringArray here, takenOut;
    };
}

TEST (LibraryFileJudgementTest, EachFileAndLibraryIsJudgedAloneFromTheListingWhateverItsOrder)
{
    using namespace libraryjudgement;
    const auto jazz = stamp (100, 5000, userPath ("Jazz.kvlib"));

    // A stamp with the file's size and time makes it the library's own even if the path differs:
    // 100 and 5000 from /old/K/ still match Jazz.kvlib in the user folder. If just the path or the
    // file name agrees, as with 8 bytes stamped and 7 found for Mine.kvlib, the file counts as
    // changed. Twins differ in case alone, within one folder and extension. Library names are
    // compared with case, so Set and SET can both exist. Of new files giving one name the first in
    // order wins, A.kvlib before A.patches.
    const Case cases[] {
        { "the installed library's own file", { user ("Jazz.kvlib", 100, 5000) }, { { "Jazz", jazz } },
          { { userPath ("Jazz.kvlib"), "own" } }, { "Jazz" }, {} },
        { "a twin equal but for case beside the installed one's file",
          { user ("Jazz.kvlib", 100, 5000), user ("jazz.kvlib", 200, 9000) }, { { "Jazz", jazz } },
          { { userPath ("Jazz.kvlib"), "own" }, { userPath ("jazz.kvlib"), "twin of " + userPath ("Jazz.kvlib") + " (Jazz)" } }, { "Jazz" }, {} },
        { "the twin installed, the other added",
          { user ("PADS.kvlib", 100, 5000), user ("Pads.kvlib", 200, 9000) }, { { "Pads", stamp (200, 9000, userPath ("Pads.kvlib")) } },
          { { userPath ("Pads.kvlib"), "own" }, { userPath ("PADS.kvlib"), "twin of " + userPath ("Pads.kvlib") + " (Pads)" } }, { "Pads" }, {} },
        { "names equal but for case from files that are no twins: libraries of their own",
          { user ("Jazz.kvlib", 100, 5000), user ("jazz.patches", 1, 1), inFolder (kFactory, "JAZZ.kvlib", 2, 2) }, { { "Jazz", jazz } },
          { { userPath ("Jazz.kvlib"), "own" }, { userPath ("jazz.patches"), "new" }, { factoryPath ("JAZZ.kvlib"), "new" } }, { "Jazz" }, {} },
        { "twins each a library's own file, beside a third",
          { user ("Jazz.kvlib", 100, 5000), user ("jazz.kvlib", 1, 1), user ("JAZZ.kvlib", 2, 2) },
          { { "Jazz", jazz }, { "jazz", stamp (1, 1, "/old/K/jazz.patches") } },
          { { userPath ("Jazz.kvlib"), "own" }, { userPath ("jazz.kvlib"), "own" }, { userPath ("JAZZ.kvlib"), "twin of " + userPath ("Jazz.kvlib") + " (Jazz)" } },
          { "Jazz", "jazz" }, {} },
        { "twins of which the first gives a name taken by another extension",
          { user ("Set.patches", 300, 7000), user ("Set.kvlib", 1, 1), user ("SET.kvlib", 2, 2) }, { { "Set", stamp (300, 7000, userPath ("Set.patches")) } },
          { { userPath ("Set.patches"), "own" }, { userPath ("SET.kvlib"), "new" }, { userPath ("Set.kvlib"), "twin of " + userPath ("SET.kvlib") + " (SET)" } },
          { "Set" }, {} },
        { "another extension of an installed name",
          { user ("Set.kvlib", 100, 5000), user ("Set.patches", 300, 7000) }, { { "Set", stamp (300, 7000, userPath ("Set.patches")) } },
          { { userPath ("Set.patches"), "own" }, { userPath ("Set.kvlib"), "taken by " + userPath ("Set.patches") + " (Set)" } }, { "Set" }, {} },
        { "the settings folder copied elsewhere, the old one still there",
          { user ("Jazz.kvlib", 100, 5000), inFolder (kFactory, "Jazz.kvlib", 100, 6000) }, { { "Jazz", stamp (100, 5000, "/old/K/Jazz.kvlib") } },
          { { userPath ("Jazz.kvlib"), "own" }, { factoryPath ("Jazz.kvlib"), "taken by " + userPath ("Jazz.kvlib") + " (Jazz)" } }, { "Jazz" }, {} },
        { "copied without its times, or changed where it lies",
          { user ("Jazz.kvlib", 100, 6000), user ("Mine.kvlib", 7, 1) },
          { { "Jazz", stamp (100, 5000, "/old/K/Jazz.kvlib") }, { "Mine", stamp (8, 1, userPath ("Mine.kvlib")) } },
          { { userPath ("Jazz.kvlib"), "changed" }, { userPath ("Mine.kvlib"), "changed" } }, { "Jazz", "Mine" }, {} },
        { "its own file a link that leads nowhere for now",
          { dangling ("Jazz.kvlib"), user ("Jazz.patches", 100, 5000) }, { { "Jazz", jazz } },
          { { userPath ("Jazz.kvlib"), "unreachable, kept" }, { userPath ("Jazz.patches"), "taken by " + userPath ("Jazz.kvlib") + " (Jazz)" } }, { "Jazz" }, {} },
        { "a new link that leads nowhere, beside a file of its name",
          { dangling ("New.kvlib"), user ("New.patches", 1, 1) }, {},
          { { userPath ("New.kvlib"), "unreachable" }, { userPath ("New.patches"), "new" } }, {}, {} },
        { "files taken out, one renamed as it was",
          { user ("Smooth.kvlib", 100, 5000) }, { { "Jazz", jazz }, { "Gone", stamp (1, 1, userPath ("Gone.kvlib")) } },
          { { userPath ("Smooth.kvlib"), "new" } }, {}, { "Gone", "Jazz" } },
        { "names the program's own library has",
          { user ("Factory Patches.kvlib", 1, 1), user ("factory patches.patches", 1, 1) }, { { "Factory Patches", {}, true } },
          { { userPath ("Factory Patches.kvlib"), "taken by the program (Factory Patches)" }, { userPath ("factory patches.patches"), "new" } }, {}, {} },
        { "new files giving one name: the first in order",
          { user ("A.patches", 1, 1), user ("A.kvlib", 1, 1), user ("Pads.kvlib", 1, 1), user ("PADS.kvlib", 1, 1) }, {},
          { { userPath ("A.kvlib"), "new" }, { userPath ("A.patches"), "taken by " + userPath ("A.kvlib") + " (A)" },
            { userPath ("PADS.kvlib"), "new" }, { userPath ("Pads.kvlib"), "twin of " + userPath ("PADS.kvlib") + " (PADS)" } }, {}, {} },
        { "the folder searched first gives a new name",
          { user ("Shipped.kvlib", 1, 1), inFolder (kFactory, "Shipped.kvlib", 2, 2) }, {},
          { { factoryPath ("Shipped.kvlib"), "new" }, { userPath ("Shipped.kvlib"), "taken by " + factoryPath ("Shipped.kvlib") + " (Shipped)" } }, {}, {} },
        { "installed before stamps were kept",
          { user ("old.patches", 1, 1), user ("Old.kvlib", 2, 2) }, { { "Old", {} } },
          { { userPath ("Old.kvlib"), "own" }, { userPath ("old.patches"), "new" } }, { "Old" }, {} },
        { "the stamp's size and time beat the folder searched first",
          { inFolder (kFactory, "Lib.kvlib", 9, 9), user ("Lib.kvlib", 100, 5000) }, { { "Lib", stamp (100, 5000, "/old/K/Lib.kvlib") } },
          { { userPath ("Lib.kvlib"), "own" }, { factoryPath ("Lib.kvlib"), "taken by " + userPath ("Lib.kvlib") + " (Lib)" } }, { "Lib" }, {} },
        { "a path that holds the stamp's marks",
          { user ("Meet at 5 bytes, changed 7 at noon.kvlib", 3, 4), user ("Meet at 5 bytes, changed 7 at noon.patches", 3, 4) },
          { { "Meet at 5 bytes, changed 7 at noon", stamp (9, 9, userPath ("Meet at 5 bytes, changed 7 at noon.patches")) } },
          { { userPath ("Meet at 5 bytes, changed 7 at noon.patches"), "changed" },
            { userPath ("Meet at 5 bytes, changed 7 at noon.kvlib"),
              "taken by " + userPath ("Meet at 5 bytes, changed 7 at noon.patches") + " (Meet at 5 bytes, changed 7 at noon)" } },
          { "Meet at 5 bytes, changed 7 at noon" }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<int> permutation (c.listing.size());

        // The indices must start in ascending order: next_permutation goes on from there to the
        // descending one, so a row of three files is judged 6 times and one of four 24 times.
        for (size_t i = 0; i < permutation.size(); ++i)
            permutation[i] = static_cast<int> (i);

        // The body runs before another permutation is asked for, so a row with a single file is
        // judged too.
        do
        {
            juce::Array<Listed> listing;
            juce::StringArray orderShown;

            for (const auto i : permutation)
            {
                listing.add (c.listing[static_cast<size_t> (i)]);
                orderShown.add (c.listing[static_cast<size_t> (i)].path);
            }

            SCOPED_TRACE ("listed as " + orderShown.joinIntoString (", "));
            const auto judged = Judgement::judge (listing, juce::Array<Judgement::Installed> (c.installed.data(), static_cast<int> (c.installed.size())));
            // Verdicts are matched to files by index below, so a result of another length has to
            // end the test here.
            ASSERT_EQ (judged.files.size(), listing.size());

            for (int i = 0; i < listing.size(); ++i)
            {
                const auto& file = listing.getReference (i);
                const auto expected = c.files.find (file.path);
                const auto told = describe (judged.files.getReference (i));

                // Stops before the iterator is read: a path missing from the row gives end(),
                // which must not be dereferenced.
                ASSERT_NE (expected, c.files.end()) << file.path;
                EXPECT_EQ (told, expected->second) << file.path;
            }

            // Both lists are compared with their order and case. In the row of files taken out
            // Jazz is installed before Gone, yet Gone is expected first, so the order is not that
            // of installation.
            EXPECT_EQ (judged.filesHere, c.here);
            EXPECT_EQ (judged.filesTakenOut, c.takenOut);
        }
        while (std::next_permutation (permutation.begin(), permutation.end()));
    }
}

TEST (LibraryFileJudgementTest, AStampReadsBackAsWrittenAndTextOfAnotherFormIsNoStamp)
{
    // The path holds " at " itself, so the reader has to split at the one that follows the time;
    // the time is too large for 32 bits.
    const LibraryFileStamp written { 1234, 1700000000123, "/home/u/.config/K/Lib at home.kvlib" };
    EXPECT_EQ (written.toString(), "1234 bytes, changed 1700000000123 at /home/u/.config/K/Lib at home.kvlib");

    const auto read = LibraryFileStamp::parse (written.toString());
    EXPECT_EQ (read.size, 1234);
    EXPECT_EQ (read.changedMs, 1700000000123);
    EXPECT_EQ (read.path, written.path);
    EXPECT_TRUE (LibraryFileStamp::parse ("0 bytes, changed -5 at /a").sameContents (0, -5)) << "a file older than 1970";

    // Besides an empty text and a bare path, each of these spoils one part of the form: no time,
    // no number for the size or the time, a size below zero, no path.
    for (const auto* text : { "", "/home/u/Lib.kvlib", "12 bytes at /a", "x bytes, changed 5 at /a", "12 bytes, changed at /a",
                              "-1 bytes, changed 5 at /a", "12 bytes, changed 5" })
    {
        SCOPED_TRACE (text);
        EXPECT_FALSE (LibraryFileStamp::parse (text).isKnown());
    }
}
