/*
 * Checks the two ways a patch gets its starting content: the defaults for a MIDI program slot, and
 * the import of one line of the factory CSV table. Both write through undoable edits, so the tests
 * compare the edit history as well as the resulting values. Several values exist in two forms, the
 * hardware number that is stored or sent and the model value from getValue(), and the expected
 * numbers differ between them. The last tests tie the column records to the table's header line
 * and the shared property table to its types.
 */
#include <gtest/gtest.h>

#include "support/ModelTestHelpers.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginFormat.h"
#include "library/PatchPersistence.h"
#include "patch/FactoryHardwarePatchTable.h"
#include "patch/Patch.h"
#include "support/MessageLoop.h"
#include "support/StringArrayPrinter.h"

namespace
{
    // Split as the factory reset splits: at LF, then at commas, double quotes protecting both.
    juce::String tableLine (int n)
    {
        return juce::StringArray::fromTokens (FactoryHardwarePatchTable::getText(), "\n", "\"")[n];
    }

    // The double quotes stay in the cell after splitting; the import takes them off.
    juce::StringArray cellsOf (const juce::String& line)
    {
        return juce::StringArray::fromTokens (line, ",", "\"");
    }

    juce::StringArray tableCells (int n)
    {
        return cellsOf (tableLine (n));
    }

    // Compared byte by byte, so attribute order, spacing and number format all count. Any change
    // here also changes the length of 499 and the block size of 508 expected below. Only
    // channelVgr starts muted.
    const char* const kDefaultMixerXml =
        "<PATCHMIXERSETTINGS channel1Volume=\"1\" channel1Pan=\"0.5\" channel1Mute=\"0\" channel1Solo=\"0\" "
        "channel2Volume=\"1\" channel2Pan=\"0.5\" channel2Mute=\"0\" channel2Solo=\"0\" "
        "channel3Volume=\"1\" channel3Pan=\"0.5\" channel3Mute=\"0\" channel3Solo=\"0\" "
        "channel4Volume=\"1\" channel4Pan=\"0.5\" channel4Mute=\"0\" channel4Solo=\"0\" "
        "channelHoldVolume=\"1\" channelHoldPan=\"0.5\" channelHoldMute=\"0\" channelHoldSolo=\"0\" "
        "channelVgrVolume=\"1\" channelVgrPan=\"0.5\" channelVgrMute=\"1\" channelVgrSolo=\"0\" "
        "masterVolume=\"1\" masterMute=\"0\"/>";
}

//==============================================================================
TEST (DefaultPatch, ProgramAndBankFollowTheSlot)
{
    // The program is the slot modulo 128 and the bank is the slot divided by 128: slot 239 gives
    // 239 - 128 = 111 in bank 1.
    struct Case { int slot; int program; int bankLsb; };
    const Case cases[] { { 0, 0, 0 }, { 5, 5, 0 }, { 127, 127, 0 }, { 128, 0, 1 }, { 239, 111, 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.slot);
        Patch patch;
        patch.initializeForMidiProgramChange (c.slot);

        EXPECT_EQ (patch.sound1.programNumber.getValue(), c.program);
        EXPECT_EQ (patch.sound1.midiLSB.getValue(), c.bankLsb);
        // The same number has to be visible through the lookup by property name, not just in the
        // member.
        EXPECT_EQ (patch.getPropertyValue ("programNumber", "sound1"), juce::String (c.program));
        EXPECT_EQ (patch.getSlotNumber(), c.slot);
    }
}

TEST (DefaultPatch, SetsThePatchSoundOneAndTheHistory)
{
    kvtest::ManualClock clock;
    Patch patch;
    patch.initializeForMidiProgramChange (5);

    EXPECT_FALSE (patch.isLoading());
    EXPECT_EQ (patch.getFormatVersion(), 4);
    EXPECT_FALSE (patch.isFactoryPatch());

    // The hardware values that go into the controller's record of the patch.
    struct Hardware { const RemoteIntReadOnly& value; int expected; };
    // Hardware numbers, not model values: the arpeggio speed is 30 here and 40 from getValue()
    // below. The struct holds references, so the checks run on the patch's own values.
    const Hardware hardware[] {
        { patch.holdMode, 0 }, { patch.splitLow, 223 }, { patch.splitHigh, 223 }, { patch.arpeggioMode, 0 },
        { patch.arpeggioSpeed, 30 }, { patch.arpeggioLength, 0 }, { patch.pickSensitivity, 4 },
        { patch.polyForPatch, 0 }, { patch.bendRangeForPatch, 12 },
    };
    for (const auto& h : hardware)
    {
        EXPECT_TRUE (h.value.isValid()) << h.value.getName();
        EXPECT_EQ (h.value.getHardwareValue(), h.expected) << h.value.getName();
    }
    EXPECT_EQ (patch.arpeggioSpeed.getValue(), 40);
    EXPECT_EQ (patch.patchTempoEnabled.getValue(), 0);
    EXPECT_EQ (patch.patchTempo.getValue(), 120);

    // These defaults carry a description of their own, with -1 as the id. The import further down
    // attaches a plug-in of the same name but takes the internal format's description, with
    // another id and manufacturer, so the name alone does not tell the two apart.
    const auto& plugin = patch.sound1.getPlugin();
    EXPECT_EQ (plugin.name, "Hardware Synth Plugin");
    EXPECT_EQ (plugin.pluginFormatName, "Internal");
    EXPECT_EQ (plugin.category, "internal");
    EXPECT_EQ (plugin.manufacturerName, "Lumbrant");
    EXPECT_EQ (plugin.version, "1.0");
    EXPECT_EQ (plugin.uniqueId, -1);
    EXPECT_TRUE (plugin.isInstrument);
    EXPECT_TRUE (plugin.fileOrIdentifier.isEmpty());

    const auto& s1 = patch.sound1;
    EXPECT_EQ (s1.transpose.getValue(), 0);
    EXPECT_EQ (s1.volume.getValue(), 128);
    // The UI value lies one below its partner: 128 gives 127 here, and a reverb of 15 gives 14.
    EXPECT_EQ (s1.volumeUI.getValue(), 127);
    EXPECT_EQ (s1.volumeSendUI.getValue(), 1);
    EXPECT_EQ (s1.dynamicSensitivity.getValue(), 10);
    EXPECT_EQ (s1.dynamicOffset.getValue(), 0);
    EXPECT_EQ (s1.reverb.getValue(), 15);
    EXPECT_EQ (s1.reverbUI.getValue(), 14);
    EXPECT_EQ (s1.reverbSendUI.getValue(), 1);
    EXPECT_EQ (s1.quantMode.getValue(), 0);

    // Only sound 1 gets a plug-in and values; the other sounds stay as constructed.
    EXPECT_TRUE (patch.sound2.getPlugin().name.isEmpty());
    EXPECT_EQ (patch.sound2.volume.getValue(), 0);
    EXPECT_TRUE (patch.holdSound.getPlugin().name.isEmpty());

    // 23 applied edits, one transaction each; the two send edits have no row and are refused.
    const auto history = kvtest::undoableEdits (patch);
    // Twelve patch edits at 0 to 11, then eleven for sound 1 starting with its program number: 12
    // + 11 = 23.
    EXPECT_EQ (history.size(), 23);
    EXPECT_EQ (history[0], "holdMode to 0");
    EXPECT_EQ (history[11], "patchTempo to 120");
    EXPECT_EQ (history[12], "programNumber to 5");
    // The value of volumeSendUI is 1 all the same, as checked above; it just leaves no trace in
    // the history.
    EXPECT_FALSE (history.contains ("volumeSendUI to 1"));
    // The undo manager lists the newest transaction first, whereas the history above runs from the
    // oldest.
    EXPECT_EQ (patch.getUndoManager().getUndoDescriptions()[0], "Setting property: reverbUI to 14");

    // The edits can be undone, yet setting up defaults does not count as a change to save.
    EXPECT_FALSE (patch.hasAnyUnsavedChanges());
}

TEST (DefaultPatch, MixerStateIsTheExactDefaultBlock)
{
    Patch patch;
    // A slot in the second bank: the mixer block does not depend on the slot and equals the static
    // default.
    patch.initializeForMidiProgramChange (200);

    const juce::String xml (kDefaultMixerXml);
    ASSERT_EQ (xml.length(), 499);

    // JUCE's binary form of an XML document: four marker bytes, the text length as a little-endian
    // 32-bit number, the text, and a closing zero byte. That makes 4 + 4 + 499 + 1 = 508.
    juce::MemoryBlock expected;
    expected.append ("VC2!", 4);
    // 499 is 0x1F3, so the bytes are F3, 01, 00, 00.
    const juce::uint8 length[] { 499 & 0xFF, 499 >> 8, 0, 0 };
    expected.append (length, 4);
    expected.append (xml.toRawUTF8(), static_cast<size_t> (xml.length()));
    // One byte of an empty literal is its terminating zero.
    expected.append ("", 1);

    const auto block = patch.getMixerState();
    EXPECT_EQ (block.getSize(), 508u);
    EXPECT_EQ (block, expected);
    EXPECT_EQ (Patch::getDefaultMixerState(), expected);
    EXPECT_FALSE (patch.isMixerChanged()) << "a default is no unsaved change";

    // Read back with the framework's own reader, to show that the hand-built layout is one it
    // accepts.
    const auto document = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    ASSERT_NE (document, nullptr);
    EXPECT_TRUE (document->hasTagName ("PATCHMIXERSETTINGS"));
    EXPECT_EQ (document->getIntAttribute ("channelVgrMute"), 1);

    for (const auto* channel : { "channel1", "channel2", "channel3", "channel4", "channelHold" })
        EXPECT_EQ (document->getIntAttribute (juce::String (channel) + "Mute", -1), 0) << channel;
}

//==============================================================================
TEST (FactoryPatchImport, TheWorkingPatchLineMakesItsEditsInColumnOrder)
{
    kvtest::ManualClock clock;
    Patch patch;
    // Put on sounds 3 and 5 beforehand, so the checks at the end can tell a cleared plug-in from
    // one that was never set.
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 7);
    patch.setPlugin (eSound3, &keys);
    patch.setPlugin (eHoldSound, &keys);

    patch.importStompelPatchFromCSV (tableCells (240));

    // Words go into the edits as the table spells them, while numbers are already in hardware
    // form. The history therefore shows "holdMode to SUSTAIN" but "pickSensitivity to 4".
    juce::StringArray expected { "displayedName to Basic Mode Settings", "holdMode to SUSTAIN", "splitLow to 216",
                                 "splitHigh to 223", "arpeggioMode to SEQUENTIAL", "arpeggioSpeed to 120",
                                 "arpeggioLength to 60", "pickSensitivity to 4" };

    // Each sound makes the same eleven edits, and only sound 1 quantizes by Trigger. Volume and
    // reverb make two edits each, one for the value and one for its UI partner. Transpose and the
    // two dynamic values include their offsets, so "transpose to 24" stands for no transposition.
    for (int sound = 0; sound < 5; ++sound)
        expected.addArray ({ "programNumber to 0", "midiLSB to 0", "midiMSB to 0",
                             sound == 0 ? "quantMode to Trigger" : "quantMode to Auto", "transpose to 24",
                             "volume to 0", "volumeUI to 0", "dynamicSensitivity to 20", "dynamicOffset to 10",
                             "reverb to 0", "reverbUI to 0" });

    expected.addArray ({ "polyForPatch to 1", "bendRangeForPatch to 2" });
    EXPECT_EQ (kvtest::undoableEdits (patch), expected);

    EXPECT_EQ (patch.getDisplayedName(), "Basic Mode Settings");
    // The table's title goes to the displayed name only.
    EXPECT_EQ (patch.getName(), "") << "the name stays";
    EXPECT_EQ (patch.holdMode.getValue(), 1);
    EXPECT_EQ (patch.splitLow.getValue(), 216);
    // Model values again: 120 + 10 for the speed, 60 + 5 for the length and 4 + 1 for the
    // sensitivity.
    EXPECT_EQ (patch.arpeggioSpeed.getValue(), 130);
    EXPECT_EQ (patch.arpeggioLength.getValue(), 65);
    EXPECT_EQ (patch.pickSensitivity.getValue(), 5);
    EXPECT_EQ (patch.polyForPatch.getValue(), 1);
    EXPECT_EQ (patch.bendRangeForPatch.getValue(), 2);
    EXPECT_EQ (patch.sound1.quantMode.getValue(), 3);
    EXPECT_EQ (patch.sound2.quantMode.getValue(), 0);

    // Sound 1 goes on the hardware-synth plug-in as the format describes it; the others are cleared.
    const InternalPluginFormat format;
    const auto& description = format.getHardwareSynthDescription();
    // The id is a hash of the name, so it is computed here in the same way instead of being
    // written as a number.
    EXPECT_EQ (description.uniqueId, juce::String ("Hardware Synth Plugin").hashCode());
    EXPECT_EQ (description.manufacturerName, "Dorvane");

    const auto& plugin = patch.sound1.getPlugin();
    EXPECT_EQ (plugin.name, "Hardware Synth Plugin");
    EXPECT_EQ (plugin.uniqueId, description.uniqueId);
    EXPECT_EQ (plugin.pluginFormatName, "Internal");
    EXPECT_EQ (plugin.category, "internal");
    EXPECT_EQ (plugin.manufacturerName, "Dorvane");
    EXPECT_EQ (plugin.version, "1.0");
    EXPECT_TRUE (plugin.isInstrument);
    EXPECT_TRUE (patch.sound3.getPlugin().name.isEmpty());
    EXPECT_TRUE (patch.holdSound.getPlugin().name.isEmpty());

    // The plug-in's defaults came after the table's values, inside their hold-off: the table's values stay.
    EXPECT_EQ (patch.sound1.volume.getValue(), 0);
    // The stored 24 less the transpose offset of 24.
    EXPECT_EQ (patch.sound1.transpose.getValue(), 0);
    // Unlike setting up defaults, a full import leaves the patch with changes to save.
    EXPECT_TRUE (patch.hasUnsavedChanges());
}

TEST (FactoryPatchImport, SampleLines)
{
    kvtest::ManualClock clock;

    // The line numbers include both ends of the two banks: 1 and 128, 129 and 239. The program is
    // read from its own cell and cannot be worked out from the title: "Mono Program 19" carries
    // 20. A quant of 3 is Trigger and 0 is Auto.
    struct Case { int line; const char* name; int program; int quant; int poly; int bend; };
    const Case cases[] {
        { 1, "Poly Program 1", 0, 3, 1, 2 },
        { 2, "Poly Program 2", 1, 0, 1, 12 },
        { 3, "Mono Program 3", 2, 3, 0, 2 },
        { 128, "Poly Program 128", 127, 0, 1, 12 },
        { 129, "Mono Program 1", 0, 0, 0, 12 },
        { 147, "Mono Program 19", 20, 0, 0, 12 },
        { 239, "Mono Program 111", 110, 0, 0, 12 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // A new patch for each line, so no value can be left over from the line before.
        Patch patch;
        patch.importStompelPatchFromCSV (tableCells (c.line));

        EXPECT_EQ (patch.getDisplayedName(), c.name);
        EXPECT_EQ (patch.sound1.programNumber.getValue(), c.program);
        EXPECT_EQ (patch.sound1.quantMode.getValue(), c.quant);
        EXPECT_EQ (patch.polyForPatch.getValue(), c.poly);
        EXPECT_EQ (patch.bendRangeForPatch.getValue(), c.bend);
        EXPECT_EQ (patch.sound1.getPlugin().name, "Hardware Synth Plugin");
    }
}

TEST (FactoryPatchImport, CellRules)
{
    // The first column + 1 cells of line 1 with one cell replaced; the last `count` edits it made.
    auto lastEdits = [] (int column, const juce::String& cell, int count)
    {
        auto cells = tableCells (1);
        // Cutting the line after the tested column makes that column's edits the last in the
        // history. Without the cut, the edits of later columns would follow them.
        cells.removeRange (column + 1, cells.size());
        cells.set (column, cell);

        Patch patch;
        patch.importStompelPatchFromCSV (cells);
        const auto all = kvtest::undoableEdits (patch);
        // Copies the last `count` entries. The history must hold at least that many, or the start
        // pointer would lie before the array.
        return juce::StringArray (all.begin() + all.size() - count, count);
    };

    // Column 8 takes "P" and a number and subtracts one; everything else, P0 included, gives -1,
    // whereas the property type's own text path gives 0. Transpose adds 24 and the dynamic values
    // add 10, so an empty cell counts as 0 and gives just the offset. Both the parsing and the sum
    // stop at the largest int.
    struct Case { int column; const char* cell; juce::StringArray expected; };
    const Case cases[] {
        { 8, "P5", { "pickSensitivity to 4" } },
        { 8, "P10", { "pickSensitivity to 9" } },
        { 8, "P0", { "pickSensitivity to -1" } },
        { 8, "5", { "pickSensitivity to -1" } },
        { 8, "", { "pickSensitivity to -1" } },
        { 13, "-24", { "transpose to 0" } },
        { 13, "", { "transpose to 24" } },
        { 13, "2147483647", { "transpose to 2147483647" } },
        { 15, "99999999999", { "dynamicSensitivity to 2147483647" } },
        { 15, "10", { "dynamicSensitivity to 20" } },
        { 16, "", { "dynamicOffset to 10" } },
        { 14, "off", { "volume to 0", "volumeUI to 0" } },
        { 14, "OFF", { "volume to 0", "volumeUI to 0" } },
        { 14, "7", { "volume to 7", "volumeUI to 6" } },
        { 14, "-5", { "volume to -5", "volumeUI to -5" } },
        { 14, "", { "volume to ", "volumeUI to " } },
        { 17, "Off", { "reverb to 0", "reverbUI to 0" } },
        { 17, "40", { "reverb to 40", "reverbUI to 39" } },
        { 12, "trigger", { "quantMode to trigger" } },
        { 1, "\"Lead\"", { "displayedName to Lead" } },
    };

    // For volume and reverb, "off" in either case gives 0 for both edits. A positive number gives
    // the UI one less, 7 and 6, while -5 is passed on unchanged and an empty cell stays empty in
    // both. "trigger" keeps its spelling, since the word is not translated at this stage.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.column) + " \"" + c.cell + "\"");
        // The number of expected edits also decides how many are taken from the end of the
        // history.
        EXPECT_EQ (lastEdits (c.column, c.cell, c.expected.size()), c.expected);
    }
}

TEST (FactoryPatchImport, EnableCellsSetOrClearTheSlotsPlugin)
{
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 7);

    // Only "on", in any case, attaches the plug-in; "1", "Yes" and an empty cell clear it just as
    // "Off" does.
    for (const auto* cell : { "On", "on", "ON", "1", "Yes", "", "Off" })
    {
        SCOPED_TRACE (cell);
        Patch patch;
        // With another plug-in in place first, both outcomes are visible: it is either replaced or
        // removed.
        patch.setPlugin (eSound2, &keys);
        auto cells = tableCells (1);
        cells.set (56, cell);

        patch.importStompelPatchFromCSV (cells);
        const bool attached = juce::String (cell).equalsIgnoreCase ("on");
        EXPECT_EQ (patch.sound2.getPlugin().name, attached ? "Hardware Synth Plugin" : "");
    }

    // Each enable column reaches its own sound: columns 55 to 59 are sounds 1 to 4, then the hold sound.
    const SoundSlot slotOfColumn[] { eSound1, eSound2, eSound3, eSound4, eHoldSound };

    for (int column = 55; column <= 59; ++column)
    {
        SCOPED_TRACE (column);
        Patch patch;
        auto cells = tableCells (1);

        // Exactly one column is on, so a column wired to the wrong sound fails twice: once for the
        // sound it fills and once for the one it leaves empty.
        for (int other = 55; other <= 59; ++other)
            cells.set (other, other == column ? "On" : "Off");

        patch.importStompelPatchFromCSV (cells);

        // Both sides are bools: whether this sound has a plug-in, and whether it is the one the
        // column stands for.
        for (int slot = 0; slot < 5; ++slot)
            EXPECT_EQ (patch.getSound (slot)->getPlugin().name.isNotEmpty(), slot == slotOfColumn[column - 55]) << slot;
    }
}

TEST (FactoryPatchImport, ShortLongAndQuotedLines)
{
    const auto line1 = tableCells (1);
    // The history of the unchanged line, which the padded line has to reproduce exactly.
    Patch reference;
    reference.importStompelPatchFromCSV (line1);

    auto padded = line1;
    // Property names placed in cells must have no effect, because a cell's meaning comes from its
    // position alone.
    padded.set (0, "displayedName");
    padded.addArray ({ "x", "holdMode", "7" });
    Patch patch;
    patch.importStompelPatchFromCSV (padded);
    EXPECT_EQ (kvtest::undoableEdits (patch), kvtest::undoableEdits (reference)) << "cell 0 and cells after the last column are not applied";

    Patch shortLine;
    // The import stops where the cells end. The enable columns are never reached, so no plug-in is
    // attached, and the patch reports no unsaved changes although one edit is in its history.
    shortLine.importStompelPatchFromCSV ({ "1", "Lead" });
    EXPECT_EQ (kvtest::undoableEdits (shortLine), juce::StringArray ("displayedName to Lead"));
    EXPECT_TRUE (shortLine.sound1.getPlugin().name.isEmpty());
    EXPECT_FALSE (shortLine.hasUnsavedChanges());

    Patch quoted;
    // The comma inside the quotes must not split the cell; otherwise there would be four cells and
    // the hold mode would be read from the wrong one.
    const auto cells = cellsOf ("5,\"Lead, Bright\",SUSTAIN");
    ASSERT_EQ (cells.size(), 3);
    quoted.importStompelPatchFromCSV (cells);
    EXPECT_EQ (quoted.getDisplayedName(), "Lead, Bright");
    EXPECT_EQ (quoted.holdMode.getValue(), 1);

    // No cells means no edits, not even for the displayed name.
    Patch empty;
    empty.importStompelPatchFromCSV ({});
    EXPECT_TRUE (kvtest::undoableEdits (empty).isEmpty());
}

TEST (FactoryPatchImport, ColumnRecordsAreRebuiltFromScratch)
{
    juce::Array<KvPatchCSVRowProperty> columns;
    // A leftover record that has to be gone afterwards: the call replaces the contents and does
    // not append to them.
    columns.add ({ "stale", "sound9", "Stale:" });

    Patch::initializeCSVRowPropertiesArray (&columns);
    ASSERT_EQ (columns.size(), kNumPatchCSVColumns);
    EXPECT_EQ (columns[0].propertyName, "patchNumber");
    EXPECT_EQ (columns[59].soundId, "holdSound");

    juce::StringArray labels;
    for (const auto& column : columns)
        labels.add (column.columnLabel);
    // Ties the column records to the header line of the table itself. A column added, renamed or
    // moved in only one of the two places fails here.
    EXPECT_EQ (labels.joinIntoString (","), tableLine (0));

    // A null array is accepted; the test only needs the call to return.
    Patch::initializeCSVRowPropertiesArray (nullptr);
}

//==============================================================================
TEST (PatchPersistence, OwnsOneTableBuiltFromItsOwnTypes)
{
    // One shared instance for the whole process, so this test only reads from it and leaves it in
    // place.
    auto* persistence = PatchPersistence::getInstance();
    EXPECT_EQ (PatchPersistence::getInstance(), persistence);

    const auto& types = persistence->getPropertyTypes();
    const auto& table = persistence->getPatchProperties();
    EXPECT_EQ (types.size(), 15);
    ASSERT_EQ (table.getNumProperties(), kNumPatchProperties);
    // The same object, not an equal copy: the table's rows point to types owned by this list.
    EXPECT_EQ (&table.getPropertyTypes(), &types);

    // The standard list has to cover every type name the rows ask for, because a row whose name is
    // missing gets null.
    for (int i = 0; i < table.getNumProperties(); ++i)
        EXPECT_NE (table.getPropertyAt (i)->getType(), nullptr) << i;
}
