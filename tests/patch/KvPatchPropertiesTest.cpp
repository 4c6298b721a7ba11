/*
 * Checks the table that gives patch properties their index, name, sound id and type: sixteen
 * patch-wide rows, then a block of eleven rows for each of five sounds. The fixture fills a
 * standard type list and builds the table from it; the tests then read rows by position or look
 * them up by name and sound id. Rows refer to type objects inside that list, so types are compared
 * by address. The last test uses lists of its own to show what a row gets when its type name is
 * missing or occurs twice.
 */
#include <gtest/gtest.h>

#include "patch/KvPatchProperties.h"

namespace
{
    class KvPatchPropertiesTest : public ::testing::Test
    {
    protected:
        KvPatchPropertiesTest()
        {
            types_.addStandardTypes();
            table_ = std::make_unique<KvPatchProperties> (types_);
        }

        // Members are destroyed in reverse order of declaration, so the table goes before the list
        // its rows point into. Swapping the two would turn that round.
        KvPropertyTypes types_;
        std::unique_ptr<KvPatchProperties> table_;
    };

    // In block order: the block at position b starts at row 16 + 11 * b and carries the id at
    // position b here.
    const char* const kSoundIds[] { "sound1", "sound2", "sound3", "sound4", "holdSound" };
}

TEST_F (KvPatchPropertiesTest, HasSeventyOneRowsEachIndexedByPositionWithAType)
{
    ASSERT_EQ (table_->getNumProperties(), kNumPatchProperties);
    EXPECT_EQ (kNumPatchProperties, 71);
    EXPECT_EQ (&table_->getPropertyTypes(), &types_);
    EXPECT_EQ (table_->getPropertyAt (-1), nullptr);
    EXPECT_EQ (table_->getPropertyAt (71), nullptr);

    for (int i = 0; i < table_->getNumProperties(); ++i)
    {
        const auto* row = table_->getPropertyAt (i);
        ASSERT_NE (row, nullptr);
        EXPECT_EQ (row->getIndex(), i);
        EXPECT_NE (row->getType(), nullptr) << row->getPropertyName();
        // Rows 0 to 15 belong to the patch and have no sound id; the five blocks fill the rest, 16
        // + 5 * 11 = 71.
        EXPECT_EQ (row->getSoundId().isEmpty(), i < 16) << i;
    }
}

TEST_F (KvPatchPropertiesTest, SampleRowsVerbatim)
{
    const struct
    {
        int index;
        const char* name;
        const char* typeName;
        const char* soundId;
    } rows[] {
        { 0, "name", "string", "" },
        { 1, "displayedName", "string", "" },
        { 2, "holdMode", "holdMode", "" },
        { 5, "arpeggioMode", "arpMode", "" },
        { 6, "arpeggioSpeed", "arpSpeed", "" },
        { 8, "pickSensitivity", "pickSensitivity", "" },
        { 11, "factoryPatch", "bool", "" },
        { 12, "tapTempoEnabled", "bool", "" },
        { 15, "melody", "bytes", "" },
        { 16, "programNumber", "int", "sound1" },
        { 19, "quantMode", "quantizeMode", "sound1" },
        { 32, "volume", "int", "sound2" },
        { 45, "dynamicOffset", "dynamicOffset", "sound3" },
        { 53, "transpose", "transpose", "sound4" },
        { 60, "programNumber", "int", "holdSound" },
        { 66, "dynamicSensitivity", "dynamicSensitivity", "holdSound" },
        { 70, "volumeUI", "int", "holdSound" },
    };

    for (const auto& r : rows)
    {
        const auto* row = table_->getPropertyAt (r.index);
        ASSERT_NE (row, nullptr);
        EXPECT_EQ (row->getPropertyName(), r.name) << r.index;
        EXPECT_EQ (row->getType(), types_.findType (r.typeName)) << r.index;
        EXPECT_EQ (row->getSoundId(), r.soundId) << r.index;
    }
}

TEST_F (KvPatchPropertiesTest, FiveSoundBlocksRepeatTheSameElevenRows)
{
    const char* const blockNames[] { "programNumber", "midiMSB", "midiLSB", "quantMode", "transpose", "volume",
                                     "dynamicSensitivity", "dynamicOffset", "reverb", "reverbUI", "volumeUI" };

    for (int block = 0; block < 5; ++block)
    {
        for (int offset = 0; offset < 11; ++offset)
        {
            // Block 2 at offset 7 is row 16 + 22 + 7 = 45, the dynamicOffset of sound3.
            const auto* row = table_->getPropertyAt (16 + block * 11 + offset);
            const auto* first = table_->getPropertyAt (16 + offset);
            EXPECT_EQ (row->getPropertyName(), blockNames[offset]);
            EXPECT_EQ (row->getSoundId(), kSoundIds[block]);
            EXPECT_EQ (row->getType(), first->getType());
        }
    }
}

TEST_F (KvPatchPropertiesTest, LookupBySuffixIgnoringCaseAndExactSoundId)
{
    // A row matches when the requested name ends with the row's name, so "mySoundTranspose" finds
    // "transpose" at 60 + 4 = 64. The reverse does not hold: "volumeUI" passes over "volume" at
    // row 21 and finds its own row, 26. The sound id must match in full and in case, which is why
    // "Sound2" finds nothing, and an empty id reaches only the patch-wide rows.
    const struct
    {
        const char* name;
        const char* soundId;
        int expectedIndex; // -1: no row
    } cases[] {
        // "displayedName" ends with "name", and that row comes first.
        { "displayedName", "", 0 },     { "name", "", 0 },              { "NAME", "", 0 },
        { "holdMode", "", 2 },          { "HoldMode", "", 2 },          { "tapTempoEnabled", "", 12 },
        { "patchTempo", "", 13 },       { "melodyLen", "", 14 },        { "melody", "", 15 },
        { "VOLUME", "sound2", 32 },     { "volume", "Sound2", -1 },     { "volume", "sound5", -1 },
        { "holdMode", "sound1", -1 },   { "programNumber", "", -1 },    { "arpeggioLength", "holdSound", -1 },
        { "volumeSendUI", "sound1", -1 }, { "reverbSendUI", "holdSound", -1 },
        { "volumeUI", "sound1", 26 },   { "reverb", "sound3", 46 },     { "quantMode", "sound4", 52 },
        { "transpose", "holdSound", 64 }, { "mySoundTranspose", "holdSound", 64 },
        { "", "", -1 },                 { "patchNumber", "", -1 },      { "enable", "sound1", -1 },
    };

    for (const auto& c : cases)
    {
        const auto* row = table_->getProperty (c.name, c.soundId);
        const int found = row == nullptr ? -1 : row->getIndex();
        EXPECT_EQ (found, c.expectedIndex) << c.name << " / " << c.soundId;
    }
}

// A row whose type name the list lacks gets no type; names are matched exactly, the first wins.
TEST (KvPatchProperties, TakesItsTypesFromTheGivenListByExactName)
{
    KvPropertyTypes standardTypes;
    standardTypes.addStandardTypes();
    const KvPatchProperties standardTable (standardTypes);

    KvPropertyTypes types;
    types.add (std::make_unique<KvPropertyType> ("int"));
    // A second "int" after the first: rows must point to entry 0, never to this one.
    types.add (std::make_unique<KvPropertyType> ("int", 5));
    // Differs from "bool" in case only, so the bool rows stay without a type.
    types.add (std::make_unique<PatchBoolPropertyType> ("Bool"));
    const KvPatchProperties table (types);

    ASSERT_EQ (table.getNumProperties(), 71);
    int intRows = 0;

    for (int i = 0; i < table.getNumProperties(); ++i)
    {
        // The standard table tells which rows ask for "int", since the table under test has no
        // type to ask on the other rows.
        const bool wantsInt = standardTable.getPropertyAt (i)->getType()->getName() == "int";
        intRows += wantsInt ? 1 : 0;
        EXPECT_EQ (table.getPropertyAt (i)->getType(), wantsInt ? types.getType (0) : nullptr) << i;
    }

    // Five patch-wide rows are plain ints. In each block, quantMode, transpose, dynamicSensitivity
    // and dynamicOffset have types of their own, which leaves 11 - 4 = 7.
    EXPECT_EQ (intRows, 5 + 5 * 7);
}
