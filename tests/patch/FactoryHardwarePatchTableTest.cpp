#include <gtest/gtest.h>

#include <KvEngineData.h>

#include "patch/FactoryHardwarePatchTable.h"
#include "patch/KvPatchCSVRowProperty.h"

namespace
{
    // Split as the factory reset splits: at LF, then at commas, double quotes protecting both.
    juce::StringArray tableLines()
    {
        // The text ends in a line feed, so the split yields one empty string after the last patch.
        return juce::StringArray::fromTokens (FactoryHardwarePatchTable::getText(), "\n", "\"");
    }

    juce::StringArray cellsOf (const juce::String& line)
    {
        return juce::StringArray::fromTokens (line, ",", "\"");
    }

    const juce::String kLine1 =
        "1,Poly Program 1,SUSTAIN,216,223,SEQUENTIAL,120,60,P5,0,0,0,Trigger,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,"
        "0,0,0,Auto,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,1,On,Off,Off,Off,Off,2";
    const juce::String kLine129 =
        "129,Mono Program 1,SUSTAIN,216,223,SEQUENTIAL,120,60,P5,0,0,0,Auto,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,"
        "0,0,0,Auto,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,0,0,0,Auto,0,off,10,0,off,0,On,Off,Off,Off,Off,12";
}

TEST (FactoryHardwarePatchTable, IsZeroTerminatedAsciiOfExactSize)
{
    // Read as unsigned, so a byte above 0x7f is reported by its value and not as a negative
    // number.
    const auto* bytes = reinterpret_cast<const unsigned char*> (KvEngineData::FactoryHardwarePatchTable_csv);
    const auto size = KvEngineData::FactoryHardwarePatchTable_csvSize;

    // Fatal, because the size is used as an index right below.
    ASSERT_EQ (size, 51867);
    // The terminator comes after the counted bytes and isn't part of the size.
    EXPECT_EQ (bytes[size], 0);
    EXPECT_EQ (bytes[size - 1], '\n');

    int lineFeeds = 0;
    for (int i = 0; i < size; ++i)
    {
        // Line feed is the only control character allowed, so a carriage return or a tab fails as
        // well.
        if (bytes[i] == '\n')
            ++lineFeeds;
        else
            ASSERT_TRUE (bytes[i] >= 0x20 && bytes[i] < 0x7f) << "byte " << i << " is " << int (bytes[i]);
    }
    // One for the header and one for each of the 240 patches.
    EXPECT_EQ (lineFeeds, 241);

    // In ASCII each byte is one character, so an equal length shows that the conversion to a
    // string lost nothing.
    EXPECT_EQ (FactoryHardwarePatchTable::getText().length(), 51867);
}

TEST (FactoryHardwarePatchTable, HeaderAndSampleLinesAreVerbatim)
{
    const auto lines = tableLines();
    // 241 lines and the empty string after the final line feed.
    ASSERT_EQ (lines.size(), 242);
    EXPECT_TRUE (lines[241].isEmpty());

    juce::Array<KvPatchCSVRowProperty> columns;
    appendKvPatchCSVRowProperties (columns);
    juce::StringArray labels;
    for (const auto& column : columns)
        labels.add (column.columnLabel);

    // The header is rebuilt from the column records, so a label changed or moved in only one of
    // the two places fails here.
    EXPECT_EQ (lines[0], labels.joinIntoString (","));
    EXPECT_TRUE (lines[0].startsWith ("Patch No:,Patch Name:,Patch Hold Mode:"));
    EXPECT_TRUE (lines[0].endsWith (",Mono/Poly:,Sound1 Enable:,Sound2 Enable:,Sound3 Enable:,Sound4 Enable:,"
                                    "Hold Enable:,Bend Range:"));
    EXPECT_EQ (lines[1], kLine1);
    EXPECT_EQ (lines[129], kLine129);
    EXPECT_TRUE (lines[240].startsWith ("240,Basic Mode Settings,SUSTAIN,"));
}

TEST (FactoryHardwarePatchTable, EveryPatchLineFollowsTheFactoryRule)
{
    const auto lines = tableLines();
    ASSERT_EQ (lines.size(), 242);

    // Expected in columns 2 to 8 of every patch.
    const juce::StringArray patchSettings { "SUSTAIN", "216", "223", "SEQUENTIAL", "120", "60", "P5" };
    // The nine columns of one sound, in the order each of the five blocks repeats them.
    const juce::StringArray idleSound { "0", "0", "0", "Auto", "0", "off", "10", "0", "off" };
    const juce::StringArray enables { "On", "Off", "Off", "Off", "Off" };

    for (int n = 1; n <= 240; ++n)
    {
        SCOPED_TRACE ("line " + std::to_string (n));
        const auto cells = cellsOf (lines[n]);
        // Fatal, since the checks below use fixed column numbers up to 60.
        ASSERT_EQ (cells.size(), kNumPatchCSVColumns);

        for (const auto& cell : cells)
        {
            EXPECT_TRUE (cell.isNotEmpty());
            EXPECT_EQ (cell, cell.trim());
            // A quote would remain in the cell after the split, so its absence shows that the
            // table needs no quoting at all.
            EXPECT_FALSE (cell.containsChar ('"'));
        }

        EXPECT_EQ (cells[0], juce::String (n));

        for (int i = 0; i < patchSettings.size(); ++i)
            EXPECT_EQ (cells[2 + i], patchSettings[i]) << "column " << 2 + i;

        // Sound1 differs only in program and quantize mode; the other four sounds are idle.
        for (int i = 9; i <= 53; ++i)
        {
            // These two columns vary by patch and are checked further down.
            if (i == 9 || i == 12)
                continue;

            // Takes the place within the block: column 21 gives (21 - 9) % 9 = 3, so sound 2 is
            // expected to hold "Auto" there.
            EXPECT_EQ (cells[i], idleSound[(i - 9) % 9]) << "column " << i;
        }

        for (int i = 0; i < enables.size(); ++i)
            EXPECT_EQ (cells[55 + i], enables[i]) << "column " << 55 + i;

        // Three patches have both "Trigger" for sound 1 and a bend range of 2; all the others have
        // "Auto" and 12.
        const bool quickPatch = (n == 1 || n == 3 || n == 240);
        EXPECT_EQ (cells[12], quickPatch ? "Trigger" : "Auto");
        EXPECT_EQ (cells[60], quickPatch ? "2" : "12");

        const auto& name = cells[1];
        // Patches 3 and 4 are mono although they lie in the poly half of the table.
        const bool mono = (n == 3 || n == 4 || (n >= 129 && n <= 239));

        if (n == 240)
        {
            EXPECT_EQ (name, "Basic Mode Settings");
            EXPECT_EQ (cells[9], "0");
            EXPECT_EQ (cells[54], "1");
            // The last patch's name has no program number, so the rules below don't apply to it.
            continue;
        }

        const int programInName = name.fromLastOccurrenceOf (" ", false, false).getIntValue();
        EXPECT_EQ (name, juce::String (mono ? "Mono Program " : "Poly Program ") + juce::String (programInName));
        // Numbering starts again in the second half: patch 129 is program 1 and patch 239 is
        // program 111.
        EXPECT_EQ (programInName, n <= 128 ? n : n - 128);
        // Programs are stored from zero, one less than in the name. Patch 147 is the exception:
        // its name says 19, but the cell holds 20 instead of 18.
        EXPECT_EQ (cells[9], juce::String (n == 147 ? 20 : programInName - 1));
        EXPECT_EQ (cells[54], mono ? "0" : "1");
    }
}

TEST (KvPatchCSVRowProperty, RecordsDescribeEveryColumnInOrder)
{
    juce::Array<KvPatchCSVRowProperty> columns;
    // An entry put in beforehand shows that the function appends and doesn't clear the array.
    columns.add ({ "kept", {}, "Kept:" });
    appendKvPatchCSVRowProperties (columns);

    ASSERT_EQ (columns.size(), 1 + kNumPatchCSVColumns);
    EXPECT_EQ (columns[0].propertyName, "kept");
    // Removed again so that array indexes equal column numbers from here on.
    columns.remove (0);

    struct Expected
    {
        int column;
        const char* property;
        const char* soundId;
        const char* label;
    };

    // Samples from every part of the row. Column 34, for instance, is 25 past the first sound
    // column: block 2, which is sound 3, and place 7 within it.
    const Expected expected[] {
        { 0, "patchNumber", "", "Patch No:" },
        { 1, "displayedName", "", "Patch Name:" },
        { 8, "pickSensitivity", "", "Patch Pick Sens.:" },
        { 9, "programNumber", "sound1", "Sound1 Program:" },
        { 13, "transpose", "sound1", "Sound1 Transpose:" },
        { 23, "volume", "sound2", "Sound2 Volume:" },
        { 34, "dynamicOffset", "sound3", "Sound3 Dynamics Offs:" },
        { 39, "quantMode", "sound4", "Sound4 Quantize Mode:" },
        { 45, "programNumber", "holdSound", "Hold Program:" },
        { 46, "midiLSB", "holdSound", "Hold Bank LSB:" },
        { 53, "reverb", "holdSound", "Hold Reverb:" },
        { 54, "polyForPatch", "", "Mono/Poly:" },
        { 55, "enable", "sound1", "Sound1 Enable:" },
        { 59, "enable", "holdSound", "Hold Enable:" },
        { 60, "bendRangeForPatch", "", "Bend Range:" },
    };

    for (const auto& e : expected)
    {
        SCOPED_TRACE ("column " + std::to_string (e.column));
        EXPECT_EQ (columns[e.column].propertyName, juce::String (e.property));
        EXPECT_EQ (columns[e.column].soundId, juce::String (e.soundId));
        EXPECT_EQ (columns[e.column].columnLabel, juce::String (e.label));
    }

    // Each sound column's sound id matches its label's prefix.
    const char* prefixes[] { "Sound1 ", "Sound2 ", "Sound3 ", "Sound4 ", "Hold " };
    const char* soundIds[] { "sound1", "sound2", "sound3", "sound4", "holdSound" };
    for (int i = 9; i <= 53; ++i)
    {
        // Whole-number division picks the block: column 44 gives 35 / 9 = 3, the fourth sound, and
        // column 45 gives 4, the hold sound.
        const auto block = static_cast<size_t> ((i - 9) / 9);
        EXPECT_TRUE (columns[i].columnLabel.startsWith (prefixes[block])) << "column " << i;
        EXPECT_EQ (columns[i].soundId, soundIds[block]) << "column " << i;
    }
}
