/*
 * Tests the dated folders into which a start moves what it removes: how they are named, filled,
 * pruned and cleaned up after a failure. The pure naming, pruning and wording rules are checked on
 * lists of strings, the rest on real files in a scratch folder for each run. All starts share one
 * fixed time, so folder ages are exact and two starts can collide on the same second. A start
 * makes its folder when something is first placed there, and keeps notes of what could not be
 * moved until they are taken.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "base/KvSafeFileWriter.h"
#include "settings/StartRemovals.h"
#include "support/RemovedFolders.h"
#include "support/SlowDisk.h"
#include "support/StringArrayPrinter.h"

namespace
{
    // JUCE counts months from 0, so 11 is December and the expected name begins 2026-12-17. The
    // last argument makes it local time.
    const juce::Time kNow (2026, 11, 17, 12, 0, 0, 0, true);

    /** The program's name for a folder of a start `days` before now. */
    juce::String daysAgo (double days, int number = 1)
    {
        // The first folder of a second has no number and the next ends in -2, so a number of 1
        // adds nothing.
        return StartRemovals::nameFor (kNow - juce::RelativeTime::days (days))
             + (number > 1 ? "-" + juce::String (number) : juce::String());
    }

    juce::StringArray daysAgo (std::initializer_list<double> days)
    {
        juce::StringArray names;

        for (const auto d : days)
            names.add (daysAgo (d));

        return names;
    }

    juce::File scratchFolder()
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("kv-removals-" + juce::Uuid().toString());
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a file.
        EXPECT_TRUE (folder.createDirectory());
        return folder;
    }
}

TEST (StartRemovals, OnlyItsOwnFoldersOlderThanThirtyDaysWithTenNewerBesideThemArePruned)
{
    const auto tenNewer = daysAgo ({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
    // Takes names by value, so tenNewer is unchanged from one case to the next.
    const auto with = [] (juce::StringArray names, const juce::StringArray& more)
    {
        names.addArray (more);
        return names;
    };

    struct Case
    {
        const char* what;
        juce::StringArray names;
        juce::StringArray pruned;
    };

    // A folder goes only if it is over thirty days old and at least ten valid names are newer.
    // From 31 to 42 days, 41 has exactly ten newer (31 to 40) and 42 has eleven, while 40 has nine
    // and stays. The expected lists run oldest first. In the last case the names made from 61 days
    // would each have ten newer, the nine and the one of 60, so they would be pruned if they were
    // accepted.
    const std::vector<Case> cases {
        { "one old, ten newer", with (tenNewer, { daysAgo (31) }), { daysAgo (31) } },
        { "one old, nine newer", with (daysAgo ({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }), { daysAgo (31) }), {} },
        { "thirty days to the second is not older", with (tenNewer, { daysAgo (30) }), {} },
        { "two old: each needs ten newer", with (tenNewer, { daysAgo (40), daysAgo (50) }), { daysAgo (50), daysAgo (40) } },
        { "ten newer all old themselves", daysAgo ({ 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42 }),
          { daysAgo (42), daysAgo (41) } },
        { "a later start of the same second is newer",
          with (daysAgo ({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }), { daysAgo (60), daysAgo (60, 2) }), { daysAgo (60) } },
        { "names the program does not make are neither pruned nor counted",
          with (daysAgo ({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }),
                { daysAgo (60), daysAgo (61) + " mine", daysAgo (61) + "-1", daysAgo (61) + "-02", daysAgo (61) + "-", "2020-02-30_10-00-00",
                  "2020-1-01_00-00-00", "2020-01-01 00-00-00", "Removed", "" }),
          {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (StartRemovals::namesToPrune (c.names, kNow), c.pruned) << c.what;
}

TEST (StartRemovals, ANameItMakesReadsBackAsItsTime)
{
    const auto name = StartRemovals::nameFor (kNow);
    EXPECT_EQ (name, "2026-12-17_12-00-00");
    EXPECT_EQ (StartRemovals::timeOfName (name), kNow);
    // A numbered folder reads back as the same time as the unnumbered one, but -1 is refused
    // because nameFor folders are numbered from 2.
    EXPECT_EQ (StartRemovals::timeOfName (name + "-2"), kNow);
    EXPECT_FALSE (StartRemovals::timeOfName (name + "-1").has_value());
}

TEST (StartRemovals, AStartOfTheSameSecondGetsAFolderOfItsOwnAndNamesTakeANumber)
{
    const auto root = scratchFolder().getChildFile ("Removed");

    // Same root and same second, so the two starts would want the same folder name.
    StartRemovals first (root, kNow), second (root, kNow);
    juce::File a, b, c;
    ASSERT_TRUE (first.placeFor ({}, "Lib.kvlib", a).wasOk());
    // Puts Lib.kvlib on disk before it is asked for again, so the second place has to be Lib
    // (2).kvlib.
    ASSERT_TRUE (a.replaceWithText ("a"));
    ASSERT_TRUE (first.placeFor ({}, "Lib.kvlib", b).wasOk());
    // Outside Windows, JUCE reads a path that starts with ~ as one in a home folder. This name
    // checks that the place still lands inside the start's own folder.
    ASSERT_TRUE (second.placeFor ("PluginState", "~x", c).wasOk());

    EXPECT_EQ (a.getFileName(), "Lib.kvlib");
    EXPECT_EQ (b.getFileName(), "Lib (2).kvlib");
    EXPECT_EQ (a.getParentDirectory(), first.madeFolder());
    EXPECT_EQ (first.madeFolder().getFileName(), StartRemovals::nameFor (kNow));
    EXPECT_EQ (second.madeFolder().getFileName(), StartRemovals::nameFor (kNow) + "-2");
    EXPECT_EQ (c, kvtest::fileIn (second.madeFolder(), "PluginState/~x")) << "a name is taken as written";

    root.getParentDirectory().deleteRecursively();
}

TEST (StartRemovals, PruningDeletesALinkNeverWhatItLeadsTo)
{
    const auto scratch = scratchFolder();
    const auto root = scratch.getChildFile ("Removed");
    const auto elsewhere = scratch.getChildFile ("elsewhere");
    ASSERT_TRUE (kvtest::fileIn (elsewhere, "folder/a.kvi").create());
    ASSERT_TRUE (kvtest::fileIn (elsewhere, "file.kvi").create());

    // The folder of 40 days has exactly ten newer beside it, so it is due for pruning. The link
    // made below under the name of 50 days is due by its name as well.
    for (const auto& name : daysAgo ({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40 }))
        ASSERT_TRUE (kvtest::fileIn (root, name).createDirectory());

    // A link named as an old folder of the program's, and links moved aside as links into one.
    ASSERT_TRUE (kvtest::fileIn (elsewhere, "folder").createSymbolicLink (kvtest::fileIn (root, daysAgo (50)), false));
    // One link to a folder and one to a file sit inside the folder to be pruned. A deletion that
    // followed either would take a.kvi or file.kvi from elsewhere, which the last two checks look
    // for.
    ASSERT_TRUE (kvtest::fileIn (elsewhere, "folder").createSymbolicLink (kvtest::fileIn (root, daysAgo (40) + "/PluginState"), false));
    ASSERT_TRUE (kvtest::fileIn (elsewhere, "file.kvi").createSymbolicLink (kvtest::fileIn (root, daysAgo (40) + "/Lead_1.kvi"), false));

    StartRemovals::prune (root, kNow);

    EXPECT_FALSE (kvtest::fileIn (root, daysAgo (40)).exists()) << "the old folder is pruned";
    EXPECT_TRUE (kvtest::fileIn (elsewhere, "folder/a.kvi").existsAsFile());
    EXPECT_TRUE (kvtest::fileIn (elsewhere, "file.kvi").existsAsFile());

    scratch.deleteRecursively();
}

TEST (StartRemovals, WhatCannotGoAsideStaysIsNotedAndLeavesNoFolderWhileALaterMoveMakesOne)
{
    const auto scratch = scratchFolder();
    const auto root = scratch.getChildFile ("Removed");
    const auto from = scratch.getChildFile ("PluginState");
    ASSERT_TRUE (from.getChildFile ("Lead_1.kvi").create());
    // Never created, so each move of it fails for lack of a source while the root itself can be
    // written.
    const auto missing = from.getChildFile ("Gone_1.kvi");

    StartRemovals removals (root, kNow);
    EXPECT_TRUE (removals.moveAside (missing, "PluginState").failed());
    EXPECT_FALSE (root.exists()) << "neither the start's folder nor the one it made it in";
    EXPECT_EQ (removals.madeFolder(), juce::File());

    juce::File moved;
    // The same object must still work after a failure: this move makes the folder afresh and
    // reports the new path through the last argument.
    ASSERT_TRUE (removals.moveAside (from.getChildFile ("Lead_1.kvi"), "PluginState", &moved).wasOk());
    EXPECT_EQ (moved, kvtest::fileIn (removals.madeFolder(), "PluginState/Lead_1.kvi"));
    EXPECT_TRUE (moved.existsAsFile());

    // A failure after one that got there takes nothing away.
    EXPECT_TRUE (removals.moveAside (missing, "PluginState").failed());
    EXPECT_TRUE (moved.existsAsFile());

    // A write that failed in a folder made for it: that folder goes, the other start's stays.
    StartRemovals second (root, kNow);
    juce::File place;
    ASSERT_TRUE (second.placeFor ({}, "Lib.kvlib", place).wasOk());
    // Nothing was ever written to place. Its folder is therefore empty and goes, and madeFolder is
    // reset to no file.
    second.couldNotKeep (place, "2 user patches", "the settings file", "the disk is full");
    EXPECT_FALSE (place.getParentDirectory().exists());
    EXPECT_EQ (second.madeFolder(), juce::File());
    EXPECT_TRUE (moved.existsAsFile());

    // Both failed moves of the missing file are noted here. The failed write was reported to
    // second, so it does not add a third.
    const auto noted = removals.takeNotPutAside();
    ASSERT_EQ (noted.size(), 2u);
    EXPECT_EQ (noted[0].what, "Gone_1.kvi");
    EXPECT_EQ (noted[0].from, "the folder " + from.getFullPathName());
    EXPECT_TRUE (noted[0].why.contains ("No such file or directory")) << noted[0].why;
    EXPECT_TRUE (removals.takeNotPutAside().empty()) << "taken once";

    scratch.deleteRecursively();
}

TEST (StartRemovals, AFolderOfRemovedMadeForAStartWhoseOwnCouldNotBeGoesAgainNeverOneThatWasThere)
{
    // The same failure is run with and without an existing root, since only a root that the start
    // made itself may be taken away.
    for (const bool there : { false, true })
    {
        SCOPED_TRACE (there ? "there before" : "made by the start");
        const auto scratch = scratchFolder();
        const auto root = scratch.getChildFile ("Removed");
        const auto file = scratch.getChildFile ("PluginState/Lead_1.kvi");
        ASSERT_TRUE (file.create());

        if (there)
        {
            ASSERT_TRUE (root.createDirectory());
        }

        {
            // The folder itself can be made, nothing in it.
            kvtest::SlowDisk disk (root, 1 << 30);
            // Makes the move fail for a full disk after the root could be made, which is the
            // moment when an empty root could be left behind.
            disk.failChangesWith (ENOSPC);
            StartRemovals removals (root, kNow);
            EXPECT_TRUE (removals.moveAside (file, "PluginState").failed());
        }

        // The root ends as it began: gone if the start made it, kept if it was there before. The
        // file stays in its place either way.
        EXPECT_EQ (root.isDirectory(), there);
        EXPECT_TRUE (file.existsAsFile());
        scratch.deleteRecursively();
    }
}

TEST (StartRemovals, ManyLeftForOneReasonAreToldAsAFewNamesInOrderAndHowManyMore)
{
    std::vector<StartRemovals::NotPutAside> left;

    // Seven names out of order with one folder and reason: five are told in sorted order and the
    // other two become "and 2 more".
    for (const auto* name : { "S6.kvi", "S2.kvi", "S3.kvi", "S7.kvi", "S1.kvi", "S4.kvi", "S5.kvi" })
        left.push_back ({ name, "the folder /a", "full" });

    // Placed among the others, so entries must be grouped by folder and reason even where they are
    // not adjacent.
    left.insert (left.begin() + 3, { "ViSettings", "the folder /b", "denied" });

    EXPECT_EQ (StartRemovals::describe (left),
               "S1.kvi, S2.kvi, S3.kvi, S4.kvi, S5.kvi and 2 more from the folder /a (full); ViSettings from the folder /b (denied)");
}
