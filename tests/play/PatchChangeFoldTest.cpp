/*
 * Checks the functions that turn queued patch changes into one place to go to, mostly with tables
 * of a start, an input and the expected target. fold() applies the items in order to a start
 * target, and crossIntoNeighbour() then takes its result together with the same start and moves an
 * index that ran off a set or library into the one beside it. The mapping between list codes and
 * list types, which fold() needs for list selections, is checked in both directions.
 */
#include <gtest/gtest.h>

#include "library/PatchLibraryRig.h"
#include "patch/SlottedRefPatchList.h"
#include "play/PatchChangeFold.h"
#include "play/PlayModel.h"

namespace
{
    using PatchChangeFold::Target;
    using Items = juce::Array<PatchChangeQueueItem>;

    // The fields are kind, list code and value. Only a list selection fills the code; the other
    // kinds carry their number in the value.
    PatchChangeQueueItem step (int by)              { return { eStepPatch, 0, by }; }
    PatchChangeQueueItem listCode (int code)        { return { eSelectListType, code, 0 }; }
    PatchChangeQueueItem index (int i)              { return { eSelectPatchIndex, 0, i }; }
    PatchChangeQueueItem program (int p)            { return { eSelectProgram, 0, p }; }
    PatchChangeQueueItem userSet (int s)            { return { eSelectUserSet, 0, s }; }
    PatchChangeQueueItem libraryNumber (int l)      { return { eSelectLibrary, 0, l }; }
}

namespace PatchChangeFold
{
    // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace
    // of Target and not in the unnamed one above. Failures then show the fields instead of raw
    // bytes.
    void PrintTo (const Target& t, std::ostream* os)
    {
        *os << "{type " << t.listType << ", index " << t.index << ", set " << t.setOrLibrary << "}";
    }
}

TEST (PatchChangeFoldTest, ItemsFoldIntoOneTarget)
{
    // Favourites with slots 5 and 7 occupied: steps count occupied slots and stop at the ends.
    kvtest::PatchLibraryRig rig;
    rig.addMasterPatch ("A");
    rig.addMasterPatch ("B");
    SlottedRefPatchList favourites ("Favorites List", rig.library, 240);
    ASSERT_TRUE (favourites.setPatchInSlot ("A", 5, false));
    ASSERT_TRUE (favourites.setPatchInSlot ("B", 7, false));

    // Slot 4 is empty, so the first step lands on 5, the second on 7, and the third finds no
    // occupied slot beyond. The last field is -1 for lists that have no set or library number.
    const Target favouritesAt4 { eFavoritesList, 4, -1 };
    const Target masterAt3 { eMasterList, 3, -1 };
    const Target setAt0 { eSetList, 0, 2 };

    // Outside the favourites steps are plain sums: 3 + 1 - 5 gives -1, left for a later stage to
    // bound. Choosing a list, set or library resets the index to 0, so library 1 followed by a
    // step of 2 ends at index 2. Program 130 keeps seven bits in a user set, 130 & 127 = 2, but
    // stays 130 elsewhere.
    struct Case { const char* what; Target start; Items items; Target expected; };
    const Case cases[] {
        { "three steps over favourites end at the last occupied slot", favouritesAt4, { step (1), step (1), step (1) }, { eFavoritesList, 7, -1 } },
        { "one step of three does the same",            favouritesAt4, { step (3) },                { eFavoritesList, 7, -1 } },
        { "stepping back skips the empty slot",         { eFavoritesList, 7, -1 }, { step (-1) },  { eFavoritesList, 5, -1 } },
        { "stepping back from the first stays",         { eFavoritesList, 0, -1 }, { step (-1) },  { eFavoritesList, 0, -1 } },
        { "a step of 0 changes nothing",                favouritesAt4, { step (0) },                favouritesAt4 },
        { "other lists step without bounds",            masterAt3, { step (1), step (-5) },         { eMasterList, -1, -1 } },
        { "a list code, then an index",                 { eStompelList, 239, -1 }, { listCode (6), index (12) }, { eMasterList, 12, -1 } },
        { "an unknown list code only resets the index", masterAt3, { listCode (9) },                { eMasterList, 0, -1 } },
        { "a program in a user set keeps seven bits",   setAt0, { program (130) },                  { eSetList, 2, 2 } },
        { "a program elsewhere is the index",           { eFactoryList, 0, -1 }, { program (130) }, { eFactoryList, 130, -1 } },
        { "a user set starts at its first patch",       masterAt3, { userSet (4) },                 { eSetList, 0, 4 } },
        { "a library starts at its first patch",        masterAt3, { libraryNumber (1), step (2) }, { eLibraryList, 2, 1 } },
        { "an item of another kind is skipped",         masterAt3, { PatchChangeQueueItem { 9, 1, 1 } },                 masterAt3 },
        { "nothing queued",                             masterAt3, {},                              masterAt3 },
    };

    // The favourites are passed in because only that list can tell which slots are occupied.
    for (const auto& c : cases)
        EXPECT_EQ (PatchChangeFold::fold (c.start, c.items, &favourites), c.expected) << c.what;
}

TEST (PatchChangeFoldTest, ListCodesAndListTypesMapBothWays)
{
    for (int code = 1; code <= 7; ++code)
        EXPECT_EQ (PatchChangeFold::codeForListType (PatchChangeFold::listTypeForCode (code)), code) << code;

    // The codes run from 1 to 7. A code without a list gives -1, while a list type without a code
    // gives 0, which is itself no valid code.
    EXPECT_EQ (PatchChangeFold::listTypeForCode (0), -1);
    EXPECT_EQ (PatchChangeFold::listTypeForCode (8), -1);
    EXPECT_EQ (PatchChangeFold::codeForListType (eFactoryHardwareList), 2) << "the factory list stands in";
    EXPECT_EQ (PatchChangeFold::codeForListType (99), 0);
}

TEST (PatchChangeFoldTest, StepsPastASetsEndsCrossIntoItsNeighbours)
{
    // Sets 0 to 3 hold 4, 2, 5 and 3 patches.
    const auto sizes = [] (int n) { return juce::isPositiveAndBelow (n, 4) ? std::array { 4, 2, 5, 3 }[static_cast<size_t> (n)] : -1; };
    // Only set 2 exists here, with 5 patches; -1 means there is no such set. It therefore serves
    // both the missing next and the missing previous set.
    const auto noNext = [] (int n) { return n == 2 ? 5 : -1; };

    // Crossing carries the rest over. Index 5 in set 2, which holds 5, becomes 5 - 5 = 0 in set 3;
    // index 12 leaves 7, cut to 2, the last of 3 patches. Going back, -1 is added to the size of
    // set 1: 2 - 1 = 1. If the list or set differs from the start, the index was chosen rather
    // than stepped to and stays, even 9 in a set of 4.
    struct Case { const char* what; Target start; Target folded; PatchChangeFold::ListSize sizeOf; Target expected; };
    const Case cases[] {
        { "one past the last patch of set 2 is set 3's first",  { eSetList, 4, 2 }, { eSetList, 5, 2 }, sizes,  { eSetList, 0, 3 } },
        { "far past the end stops at the next set's last",      { eSetList, 4, 2 }, { eSetList, 12, 2 }, sizes, { eSetList, 2, 3 } },
        { "without a next set it stays on the last",            { eSetList, 4, 2 }, { eSetList, 5, 2 }, noNext, { eSetList, 4, 2 } },
        { "one before the first is the previous set's last",    { eSetList, 0, 2 }, { eSetList, -1, 2 }, sizes, { eSetList, 1, 1 } },
        { "before set 0 stays at its first",                    { eSetList, 0, 0 }, { eSetList, -1, 0 }, sizes, { eSetList, 0, 0 } },
        { "without a previous set it stays at the first",       { eSetList, 0, 2 }, { eSetList, -1, 2 }, noNext, { eSetList, 0, 2 } },
        { "libraries cross the same way",                       { eLibraryList, 1, 1 }, { eLibraryList, 2, 1 }, sizes, { eLibraryList, 0, 2 } },
        { "inside the set nothing moves",                       { eSetList, 1, 2 }, { eSetList, 3, 2 }, sizes,  { eSetList, 3, 2 } },
        { "another set was chosen",                             { eSetList, 1, 2 }, { eSetList, 9, 0 }, sizes,  { eSetList, 9, 0 } },
        { "another list was chosen",                            { eSetList, 1, 2 }, { eMasterList, 9, 2 }, sizes, { eMasterList, 9, 2 } },
        { "other lists are not crossed",                        { eMasterList, 1, -1 }, { eMasterList, 9, -1 }, sizes, { eMasterList, 9, -1 } },
    };

    // The folded target goes first and the start second, the reverse of their order in Case. Both
    // have the same type, so the compiler would not notice a swap.
    for (const auto& c : cases)
        EXPECT_EQ (PatchChangeFold::crossIntoNeighbour (c.folded, c.start, c.sizeOf), c.expected) << c.what;
}
