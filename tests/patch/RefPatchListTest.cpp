/*
 * Checks the plain and the slotted patch list against a rig that supplies the master patches and
 * tells how many entries of a named list refer to each of them. The first test runs small actions
 * on new lists and compares these counts, the next ones compare names, indexes and slots after
 * adds, removals and renames, and the rest send XML through restoreFromXml() and createXml().
 * Counts are looked up by list name, so two living lists of one name add up. A list gives its
 * counts back when it is destroyed, which makes lifetimes and scopes part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/KvXml.h"
#include "library/PatchLibraryRig.h"
#include "patch/PatchListType.h"
#include "patch/SlottedRefPatchList.h"
#include "support/StringArrayPrinter.h"

namespace
{
    // Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a
    // function returning a pointer does not allow.
    std::unique_ptr<juce::XmlElement> xml (const juce::String& text)
    {
        auto parsed = KvXml::parse (text);
        EXPECT_TRUE (parsed.result.wasOk()) << parsed.result.getErrorMessage();
        // The element is a member of a local object, so return does not move it by itself, and a
        // unique_ptr cannot be copied.
        return std::move (parsed.element);
    }

    // Keeps the empty slots as empty strings, so a position in the result is a slot number. The
    // length is the number of slots the list has so far and not its capacity: names in slots 0 and
    // 2 give "A", "", "B".
    juce::StringArray slotsOf (const SlottedRefPatchList& list)
    {
        juce::StringArray slots;

        for (int i = 0; i < list.getNumSlots(); ++i)
            slots.add (list.getSlotName (i));

        return slots;
    }

    /** A plain list "P" and a list "S" of 240 slots over master patches A and B ("X" names none). */
    class RefPatchListTest : public ::testing::Test
    {
    protected:
        // Runs after both lists are built. They are still empty then, and the patches have to
        // exist only when a name is first added.
        RefPatchListTest()
        {
            rig.addMasterPatch ("A");
            rig.addMasterPatch ("B");
        }

        // Declared ahead of the lists because they are built on its library. Members are destroyed
        // in reverse order, so the library is still there when the lists release their counts.
        kvtest::PatchLibraryRig rig;
        RefPatchList plain { "P", rig.library };
        SlottedRefPatchList slotted { "S", rig.library, kNumHardwarePatches };
    };
}

//==============================================================================
TEST_F (RefPatchListTest, CountsReferencesThroughAddsReplacementsAndRemovals)
{
    // Hands one action everything it may change. The references make it work on the lists that are
    // checked afterwards; copies would count their entries a second time.
    struct Lists
    {
        RefPatchList& p;
        SlottedRefPatchList& s;
        // Keeps a list made by the action alive until the counts are read. A local copy would
        // release its entries as soon as the action returned, and the "plain copy" row would see 1
        // instead of 2.
        std::unique_ptr<RefPatchList> extra;
    };

    struct Case
    {
        const char* what;
        std::function<void (Lists&)> act;
        // Expected counts after the action, in the order A in "P", B in "P", A in "S", B in "S".
        int plainA, plainB, slottedA, slottedB;
    };

    // Each row starts from empty lists, so its numbers come from its own action. In "slot
    // replaced", A goes into slot 3 and then B into the same slot; the row ends with 0 for A and 1
    // for B, so the replaced entry must have given up its count. With the unknown X in place of B
    // both are 0: the old entry is released and nothing new is counted.
    const Case cases[] = {
        { "plain adds",                      [] (Lists& l) { l.p.addPatch ("A", false); l.p.addPatch ("B", false); },          1, 1, 0, 0 },
        { "plain duplicate",                 [] (Lists& l) { l.p.addPatch ("A", false); l.p.addPatch ("A", false); },          2, 0, 0, 0 },
        { "plain remove by name, all",       [] (Lists& l) { l.p.addPatch ("A", false); l.p.addPatch ("A", false);
                                                             // One call removes both entries of the name, so the
                                                             // count falls from 2 to 0 and not to 1.
                                                             l.p.removePatchByName ("A"); },                                   0, 0, 0, 0 },
        { "plain remove by index",           [] (Lists& l) { l.p.addPatch ("A", false); l.p.addPatch ("B", false);
                                                             l.p.removePatch (0); },                                           0, 1, 0, 0 },
        { "plain clear",                     [] (Lists& l) { l.p.addPatch ("A", false); l.p.addPatch ("B", false); l.p.clear(); }, 0, 0, 0, 0 },
        { "plain restore releases",          [] (Lists& l) { l.p.addPatch ("A", false);
                                                             // A restore replaces the content instead of adding
                                                             // to it: the A held before is released, and the B
                                                             // from the XML is the one entry left.
                                                             l.p.restoreFromXml (*xml (R"(<RefPatchList listname="P"><patchRef name="B"/></RefPatchList>)")); },
                                                                                                                               0, 1, 0, 0 },
        { "plain copy",                      [] (Lists& l) { l.p.addPatch ("A", false); l.extra = std::make_unique<RefPatchList> (l.p); },
                                                                                                                               2, 0, 0, 0 },
        { "slot set",                        [] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); },                            0, 0, 1, 0 },
        { "slot replaced",                   [] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); l.s.setPatchInSlot ("B", 3, false); },
                                                                                                                               0, 0, 0, 1 },
        { "slot replaced by an unknown name",[] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); l.s.setPatchInSlot ("X", 3, false); },
                                                                                                                               0, 0, 0, 0 },
        { "slot set to its own name",        [] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); l.s.setPatchInSlot ("A", 3, false); },
                                                                                                                               0, 0, 1, 0 },
        { "slot beyond the capacity",        [] (Lists& l) { l.s.setPatchInSlot ("A", kNumHardwarePatches, false); },          0, 0, 0, 0 },
        { "slot adds",                       [] (Lists& l) { l.s.addPatch ("A"); l.s.addPatch ("B"); },                        0, 0, 1, 1 },
        { "slot add with the plain form",    [] (Lists& l) { l.s.addPatch ("A"); static_cast<RefPatchList&> (l.s).addPatch ("B", false); },
                                                                                                                               0, 0, 1, 1 },
        { "slot emptied",                    [] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); l.s.removePatchFromSlot (3); }, 0, 0, 0, 0 },
        { "slot removed by index",           [] (Lists& l) { l.s.setPatchInSlot ("A", 3, false); l.s.setPatchInSlot ("B", 5, false);
                                                             // The index counts occupied slots and is not a slot
                                                             // number. Slot 3 has index 0 and slot 5 has index 1,
                                                             // so this removes B and leaves A.
                                                             l.s.removePatch (1); },                                           0, 0, 1, 0 },
        { "slot removed by name, first",     [] (Lists& l) { l.s.setPatchInSlot ("A", 1, false); l.s.setPatchInSlot ("A", 2, false);
                                                             // Differs from the plain list in two ways: the name
                                                             // matches in any case, and one call frees a single
                                                             // slot, so one of the two entries stays counted.
                                                             l.s.removePatchByName ("a"); },                                   0, 0, 1, 0 },
        { "slot stored twice",               [] (Lists& l) { l.s.restoreFromXml (*xml (R"(<RefPatchList listname="S"><patchRef name="A" slot="2"/>)"
                                                                                       R"(<patchRef name="B" slot="2"/></RefPatchList>)")); },
                                                                                                                               0, 0, 0, 1 },
        { "slot clear",                      [] (Lists& l) { l.s.setPatchInSlot ("A", 0, false); l.s.setPatchInSlot ("B", 1, false);
                                                             l.s.clear(); },                                                   0, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        // Adds the row's name to every failure below; without it a wrong count would not tell
        // which action caused it.
        SCOPED_TRACE (c.what);

        {
            // These lists live in an inner block so that they are gone before the zero checks
            // below. They share their names with the fixture's lists, which stay empty in this
            // test and so add nothing to the counts.
            RefPatchList p ("P", rig.library);
            SlottedRefPatchList s ("S", rig.library, kNumHardwarePatches);
            Lists lists { p, s, nullptr };
            c.act (lists);

            EXPECT_EQ (rig.refs ("A", "P"), c.plainA);
            EXPECT_EQ (rig.refs ("B", "P"), c.plainB);
            EXPECT_EQ (rig.refs ("A", "S"), c.slottedA);
            EXPECT_EQ (rig.refs ("B", "S"), c.slottedB);

            // Whatever the action did, the packed name list has to equal the slots without their
            // gaps. This catches a change that reaches one of the two views and not the other, for
            // example an add through the base class.
            auto occupied = slotsOf (s);
            occupied.removeEmptyStrings();
            EXPECT_EQ (s.getPatchList(), occupied);
        }

        // Deleting the lists releases whatever they still held.
        for (const auto* name : { "A", "B" })
            for (const auto* list : { "P", "S" })
                EXPECT_EQ (rig.refs (name, list), 0) << name << " in " << list;
    }
}

//==============================================================================
TEST_F (RefPatchListTest, PlainListAddsRefusesAndFindsNames)
{
    // The flag decides about a name that no master patch has: false refuses it, true takes it. The
    // result is the index of the last entry after the call, hence -1 for a list that is still
    // empty.
    EXPECT_EQ (plain.addPatch ("X", false), -1);
    EXPECT_EQ (plain.getNumPatches(), 0);
    EXPECT_EQ (plain.addPatch ("X", true), 0);

    EXPECT_EQ (plain.addPatch ("A", false), 1);
    EXPECT_EQ (plain.addPatch ("A", false), 2);
    // A result of 0 or more is therefore no proof that the name was taken; the number of entries
    // tells.
    EXPECT_EQ (plain.addPatch ("Y", false), 2);     // refused, still the last index
    EXPECT_EQ (plain.getPatchList(), juce::StringArray ("X", "A", "A"));

    // The search ignores case and gives the first match: in X, A, A that is index 1.
    EXPECT_EQ (plain.getIndexForPatch ("a"), 1);
    EXPECT_EQ (plain.getIndexForPatch ("Q"), -1);
    // Index 3 is one past the last entry. Indexes outside the list give an empty name on both
    // sides.
    EXPECT_EQ (plain.getPatchName (3), "");
    EXPECT_EQ (plain.getPatchName (-1), "");

    // Finding ignores case but removing does not, so a text that getIndexForPatch() accepts may
    // still remove nothing.
    EXPECT_FALSE (plain.removePatchByName ("a"));   // exact case
    EXPECT_TRUE (plain.removePatchByName ("A"));
    EXPECT_EQ (plain.getPatchList(), juce::StringArray ("X"));
    // One entry is left, so 1 is the first index past the end.
    EXPECT_FALSE (plain.removePatch (1));
    EXPECT_FALSE (plain.removePatch (-1));

    EXPECT_FALSE (plain.renamePatch ("Y", 0));      // no patch of the new name
    // B exists, so here it is the index that makes the call fail. The call above has a good index
    // and an unknown name.
    EXPECT_FALSE (plain.renamePatch ("B", 4));
    EXPECT_TRUE (plain.renamePatch ("B", 0));
    EXPECT_EQ (plain.getPatchList(), juce::StringArray ("B"));

    // A renamed patch takes its counts along: the entry follows without counting again.
    auto& renamed = rig.addMasterPatch ("R");
    // R lands at index 1, behind B. The master patch is renamed before the entry because
    // renamePatch() refuses a name that no patch has, as it did with "Y".
    plain.addPatch ("R", false);
    renamed.setName ("R2");
    EXPECT_TRUE (plain.renamePatch ("R2", 1));
    EXPECT_EQ (rig.refs ("R2", "P"), 1);
    // Had the rename counted the entry once more, one count would survive this removal.
    plain.removePatch (1);
    EXPECT_EQ (rig.refs ("R2", "P"), 0);
}

TEST_F (RefPatchListTest, SlottedListPacksItsNamesAndFindsNeighbours)
{
    slotted.setPatchInSlot ("A", 0, false);
    slotted.setPatchInSlot ("B", 2, false);
    EXPECT_EQ (slotsOf (slotted), juce::StringArray ("A", "", "B"));
    EXPECT_EQ (slotted.getPatchList(), juce::StringArray ("A", "B"));

    // A slot's index is its rank among the occupied slots, and -1 if it is empty or outside the
    // list: slot 2 has index 1 because just slot 0 is occupied before it. The neighbour is the
    // nearest occupied slot below, or else the nearest one above. From 2 the search passes the
    // empty slot 1 and ends at 0; from 0 nothing lies below, so it gives 2; from 100000 it comes
    // down to 2.
    struct { int slot, index, neighbour; } rows[] = {
        { 0, 0, 2 }, { 1, -1, 0 }, { 2, 1, 0 }, { 3, -1, 2 }, { -1, -1, 0 }, { 100000, -1, 2 },
    };

    for (const auto& r : rows)
    {
        EXPECT_EQ (slotted.indexFromSlot (r.slot), r.index) << r.slot;
        EXPECT_EQ (slotted.findValidSlot (r.slot), r.neighbour) << r.slot;
    }

    // A slot outside the list reads like an empty one, so the name alone does not tell the two
    // apart.
    EXPECT_EQ (slotted.getSlotName (-1), "");
    EXPECT_EQ (slotted.getSlotName (3), "");

    SlottedRefPatchList lone ("L", rig.library, 4);
    lone.setPatchInSlot ("A", 0, false);
    // A slot does not count as its own neighbour, so a single entry has none.
    EXPECT_EQ (lone.findValidSlot (0), -1);
}

TEST_F (RefPatchListTest, SlottedListFillsSlotsUpToItsCapacity)
{
    // One empty slot: the new name goes to slot 1, not 0.
    SlottedRefPatchList one ("one", rig.library, 4);
    // An empty name creates the slot without filling it, so the list has one slot and no entry.
    one.setPatchInSlot ("", 0, false);
    // This form of addPatch() takes X although no master patch has that name, where the plain form
    // with false would refuse it.
    EXPECT_EQ (one.addPatch ("X"), 1);
    EXPECT_EQ (slotsOf (one), juce::StringArray ("", "X"));

    // A gap is filled first.
    slotted.setPatchInSlot ("A", 0, false);
    slotted.setPatchInSlot ("B", 2, false);
    EXPECT_EQ (slotted.addPatch ("X"), 1);
    // The slots are now A, X, B without a gap, so Y gets a new slot at the end.
    EXPECT_EQ (slotted.addPatch ("Y"), 3);

    // Beyond the capacity nothing changes.
    EXPECT_FALSE (slotted.setPatchInSlot ("X", 300, false));
    // Still A, X, B, Y. A list that grew before it checked the capacity would show more slots
    // here.
    EXPECT_EQ (slotted.getNumSlots(), 4);

    SlottedRefPatchList fresh ("F", rig.library, kNumHardwarePatches);
    EXPECT_TRUE (fresh.setPatchInSlot ("X", 5, false));
    // Filling slot 5 of an empty list creates slots 0 to 4 as empty ones, six in all.
    EXPECT_EQ (slotsOf (fresh), juce::StringArray ("", "", "", "", "", "X"));
    EXPECT_FALSE (fresh.setPatchInSlot ("X", -1, false));

    SlottedRefPatchList full ("full", rig.library, kNumHardwarePatches);
    // Passes true where the other calls pass false, and calls updateBaseArray() once after the
    // last slot, before the entries are counted.
    for (int i = 0; i < kNumHardwarePatches; ++i)
        full.setPatchInSlot ("P" + juce::String (i), i, true);
    full.updateBaseArray();
    // With no free slot the result is -1, unlike the plain list, which answers a refused name with
    // its last index.
    EXPECT_EQ (full.addPatch ("X"), -1);
    EXPECT_EQ (full.getNumPatches(), kNumHardwarePatches);

    // Renaming an entry keeps its slot; a rename to nothing would lose it.
    EXPECT_TRUE (slotted.renamePatch ("Z", 1));
    // Indexes count entries here as well. All four slots are filled, so index 1 is also slot 1,
    // where X has just become Z.
    EXPECT_FALSE (slotted.renamePatch ("", 1));
    EXPECT_FALSE (slotted.renamePatch ("Z", 9));
    EXPECT_EQ (slotsOf (slotted), juce::StringArray ("A", "Z", "B", "Y"));
}

//==============================================================================
TEST_F (RefPatchListTest, PlainListReadsBackExactlyWithTagsInAnyCase)
{
    // A is added twice, with B between, so that a lost duplicate or a changed order would show.
    plain.addPatch ("A", false);
    plain.addPatch ("B", false);
    plain.addPatch ("A", false);

    const auto written = plain.createXml();
    // One line without a header lets the whole text be compared with a single literal, including
    // the order of the entries.
    EXPECT_EQ (written->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               R"(<RefPatchList listname="P"><patchRef name="A"/><patchRef name="B"/><patchRef name="A"/></RefPatchList>)");

    RefPatchList copy ("other", rig.library);
    copy.restoreFromXml (*written);
    // The restored list takes its name from the XML and drops the one it was built with.
    EXPECT_EQ (copy.getListName(), "P");
    EXPECT_EQ (copy.getPatchList(), plain.getPatchList());
    // False means that the order of the attributes has to match too.
    EXPECT_TRUE (copy.createXml()->isEquivalentTo (written.get(), false));

    // Any case of the child tag counts; unknown names, a missing name and other tags do not.
    copy.restoreFromXml (*xml (R"(<refpatchlist><PATCHREF name="B"/><PatchRef name="X"/><patchref/>)"
                               R"(<other name="A"/><patchRef Name="A"/><patchRef name="A"/></refpatchlist>)"));
    // Without a listname attribute the name becomes empty; the former "P" is not kept.
    EXPECT_EQ (copy.getListName(), "");
    // B comes from the upper-case tag and A from the last entry. The attribute's own name has to
    // match in case: had "Name" counted, there would be two entries of A.
    EXPECT_EQ (copy.getPatchList(), juce::StringArray ("B", "A"));
}

// An entry is reported if its name belongs to a master patch and it still got no place. In
// "another tag" the count is 2 because the search also goes down into the group element.
TEST_F (RefPatchListTest, ARestoreTellsOfTheEntriesNamingPatchesItLeftOut)
{
    // A list of four slots over the patches A and B; "X" names none and is left out untold.
    const struct { const char* what; const char* refs; juce::StringArray slots; const char* leftOut; } cases[] {
        { "whole",                      R"(<patchRef name="A" slot="1"/><patchRef name="B" slot="3"/>)", { "", "A", "", "B" }, nullptr },
        { "no slot: the free slots",    R"(<patchRef name="A"/><patchRef name="B"/>)",                   { "A", "B" },         nullptr },
        { "no slot: after the slotted", R"(<patchRef name="A"/><patchRef name="B" slot="0"/>)",          { "B", "A" },         nullptr },
        { "no slot: none free",         R"(<patchRef name="A" slot="0"/><patchRef name="A" slot="1"/><patchRef name="A" slot="2"/>)"
                                        R"(<patchRef name="B"/><patchRef name="A" slot="3"/><patchRef name="A"/>)",
                                                                            { "A", "A", "A", "A" }, "2 entries naming patches were left out: 2 without a slot, with no free slot left" },
        { "slots outside",              R"(<patchRef name="A" slot="4"/><patchRef name="B" slot="-1"/><patchRef name="B" slot="2"/>)",
                                                                            { "", "", "B" },        "2 entries naming patches were left out: 2 in a slot outside 0 to 3" },
        { "two in one slot",            R"(<patchRef name="A" slot="2"/><patchRef name="B" slot="2"/>)",
                                                                            { "", "", "B" },        "1 entry naming patches was left out: 1 in a slot a later entry took" },
        { "another tag",                R"(<ref name="A" slot="0"/><patchRef name="B" slot="1"/><group><ref name="B"/></group>)",
                                                                            { "", "B" },            "2 entries naming patches were left out: 2 of another tag than <patchRef>" },
        { "names of no patch",          R"(<patchRef name="X" slot="9"/><ref name="X"/><patchRef name="X"/><patchRef name="A" slot="0"/>)"
                                        R"(<patchRef name="X" slot="0"/><patchRef slot="1"/>)",
                                                                            { "A" },                nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SlottedRefPatchList four ("F", rig.library, 4);
        // The first literal is wrapped in a juce::String because two C strings cannot be joined
        // with +.
        const auto result = four.restoreFromXml (*xml (juce::String ("<RefPatchList listname=\"F\">") + c.refs + "</RefPatchList>"));

        EXPECT_EQ (slotsOf (four), c.slots);
        EXPECT_EQ (result.getErrorMessage(), c.leftOut != nullptr ? c.leftOut : "");
    }

    // The plain list leaves out only entries of another tag.
    EXPECT_EQ (plain.restoreFromXml (*xml (R"(<RefPatchList><patchRef name="A"/><other name="B"/><other name="X"/></RefPatchList>)"))
                   .getErrorMessage(),
               "1 entry naming patches was left out: 1 of another tag than <patchRef>");
    // An error result does not undo the restore: the entries that could be read are in the list.
    EXPECT_EQ (plain.getPatchList(), juce::StringArray ("A"));
    // X belongs to no master patch, so leaving it out is no error, whatever its tag.
    EXPECT_TRUE (plain.restoreFromXml (*xml (R"(<RefPatchList><patchRef name="X"/><other name="X"/></RefPatchList>)")).wasOk());
}

TEST_F (RefPatchListTest, SlottedListReadsBackExactlyWithTagsInAnyCase)
{
    // Two of the five entries can stay. X is unknown, and slots run from 0 to 239, so 240 is the
    // first one too high and -2 is too low.
    const auto stored = xml (R"(<RefPatchList listname="S"><PATCHREF name="A" slot="3"/><patchRef name="B" slot="7"/>)"
                             R"(<patchRef name="X" slot="1"/><patchRef name="A" slot="240"/><patchRef name="B" slot="-2"/></RefPatchList>)");
    slotted.restoreFromXml (*stored);

    EXPECT_EQ (slotsOf (slotted), juce::StringArray ("", "", "", "A", "", "", "", "B"));
    EXPECT_EQ (slotted.getPatchList(), juce::StringArray ("A", "B"));

    const auto written = slotted.createXml();
    // Just the occupied slots are written, each with its number, so the gaps need no entries of
    // their own.
    EXPECT_EQ (written->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               R"(<RefPatchList listname="S"><patchRef name="A" slot="3"/><patchRef name="B" slot="7"/></RefPatchList>)");

    SlottedRefPatchList copy ("other", rig.library, kNumHardwarePatches);
    // Filled beforehand to prove that the restore clears old content: slot 0 has to be empty
    // afterwards.
    copy.setPatchInSlot ("B", 0, false);
    copy.restoreFromXml (*written);
    EXPECT_EQ (slotsOf (copy), slotsOf (slotted));
    EXPECT_EQ (copy.getListName(), "S");
    // The list is called "S" by now. A release booked under the new name would leave the old count
    // standing here.
    EXPECT_EQ (rig.refs ("B", "other"), 0);

    // No slot reads as slot 0.
    copy.restoreFromXml (*xml (R"(<RefPatchList listname="S"><patchref name="B"/></RefPatchList>)"));
    // The restore empties the list first, so slot 0 is the first free one; B does not go behind
    // the entries in slots 3 and 7.
    EXPECT_EQ (slotsOf (copy), juce::StringArray ("B"));
}
