/*
 * Checks how a Patch compares itself with the copy a controller sends back, in both record
 * layouts. Typically a second Patch plays the controller: its data is turned into a received patch
 * record and name record, both are stored in the patch under test, and calculateAllSnapShotDiffs
 * then works out the rows. rowsOf prints those rows and applyRows writes them back into the patch,
 * so a new comparison has to follow each store or apply before the rows are current. The fixed
 * cases pin row text and order, while the factory and random cases check that applying the rows
 * leaves equal bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "library/PatchPersistence.h"
#include "patch/FactoryHardwarePatchTable.h"
#include "patch/Patch.h"
#include "patch/PatchSysExPacket.h"

namespace
{
    using Packet = PatchSysExPacket;
    using Bytes = std::vector<juce::uint8>;

    // Versions up to and including 225 use the older layout, anything above it the newer one. The
    // two constants sit on either side of that border, so a loop over both covers each layout
    // once.
    constexpr int kOlderVersion = 225;
    constexpr int kNewerVersion = 226;

    Bytes recordOf (const Patch& patch)
    {
        juce::Array<juce::uint8> data;
        patch.getData (data);
        return { data.begin(), data.end() };
    }

    /** The same patch as older controller firmware lays it out: no mono/poly byte, and the high
        bits after a full melody. */
    Bytes olderLayout (const Bytes& newer)
    {
        // Copying stops before the mono/poly byte and resumes at the first sound, so what follows
        // sits earlier than in the newer layout. The name is dropped, and the two high-bit bytes
        // are moved up to close the record.
        Bytes older (newer.begin(), newer.begin() + Packet::kPolyForPatch);
        older.insert (older.end(), newer.begin() + Packet::kFirstSound, newer.begin() + Packet::kName);
        older.push_back (newer[Packet::kHighBitsA]);
        older.push_back (newer[Packet::kHighBitsB]);
        return older;
    }

    /** A received message: start byte, maker, device, command and record number, the body padded to
        the stored 140 bytes, end byte. */
    juce::MidiMessage message (const Bytes& body)
    {
        // The header bytes after F0 stay zero and the body starts at index 8. The copy has no
        // bounds check and runs after F7 is written, so a body longer than kRecordMessageSize - 9
        // would overwrite the end byte; with 140 bytes, 131 is the most that fits.
        Bytes raw (Patch::kRecordMessageSize, 0);
        raw.front() = 0xF0;
        raw.back() = 0xF7;
        std::copy (body.begin(), body.end(), raw.begin() + 1 + 7);
        return juce::MidiMessage (raw.data(), static_cast<int> (raw.size()));
    }

    /** A name record: the length byte (the name's unless given), up to 32 name bytes, the bend range. */
    Bytes nameRecord (const std::string& name, int bendRange = 0, int length = -1)
    {
        Bytes body (34, 0);
        // The length byte is independent of the bytes copied, so a test can send one that
        // disagrees with the name: 2 with "Lead" still stores four letters. Names are cut at 32 so
        // that they can't run into the bend range at index 33.
        body[0] = static_cast<juce::uint8> (length < 0 ? static_cast<int> (name.size()) : length);
        std::copy_n (name.begin(), std::min<size_t> (name.size(), 32), body.begin() + 1);
        body[33] = static_cast<juce::uint8> (bendRange);
        return body;
    }

    /** The controller's copy of `controller` as `patch` receives it, in the layout of `version`. */
    void receive (Patch& patch, const Patch& controller, int version, bool viaLaterReceiver = false)
    {
        // The record is copied before anything is stored, so the same Patch may be passed as both
        // arguments. The layout built here has to match what version and viaLaterReceiver tell the
        // patch, or the bytes are read at the wrong offsets. A failed ASSERT_TRUE leaves only this
        // helper; the calling test goes on.
        const auto record = recordOf (controller);
        const bool newer = version > kOlderVersion || viaLaterReceiver;
        ASSERT_TRUE (patch.storeReceivedPatchRecord (message (newer ? record : olderLayout (record)), version, viaLaterReceiver));
        ASSERT_TRUE (patch.storeReceivedNameRecord (message (nameRecord (controller.getDisplayedName().toStdString(),
                                                                       controller.bendRangeForPatch.getValue()))));
    }

    juce::StringArray rowsOf (const Patch& patch)
    {
        // Patch-level rows have an empty soundId and print as "bendRangeForPatch 12->7 (Bend
        // Range/BendRange)"; sound rows get a prefix, as in "sound3.volume 0->128
        // (Volume/Volume)". The order is that of getRows, so comparing the whole array checks the
        // order too.
        juce::StringArray rows;

        for (const auto* row : patch.getSnapshotDiffs().getRows())
            rows.add ((row->soundId.isEmpty() ? "" : row->soundId + ".") + row->key + " " + row->currentValue + "->"
                      + row->deviceValue + " (" + row->label + "/" + row->kind + ")");

        return rows;
    }

    /** Takes the controller's side of every row the way the play model does. */
    void applyRows (Patch& patch)
    {
        // These are the rows of the last calculateAllSnapShotDiffs. Nothing is recalculated here,
        // so a caller that wants to see the effect must compare again.
        for (const auto* row : patch.getSnapshotDiffs().getRows())
            patch.setUndoablePropertyFromString (row->key, row->deviceValue, row->soundId);
    }

    /** The bytes the comparison covers: everything but the melody notes and the name, and in the
        older layout, which has none, the mono/poly byte. */
    Bytes comparedBytes (const Bytes& record, int version)
    {
        Bytes out (record.begin(), record.begin() + Packet::kMelody);

        // The older layout doesn't carry this byte, so the patch keeps its own value and may
        // differ from the controller there.
        if (version <= kOlderVersion)
            out.erase (out.begin() + Packet::kPolyForPatch);

        out.push_back (record[Packet::kHighBitsA]);
        out.push_back (record[Packet::kHighBitsB]);
        return out;
    }

    void importFactoryRow (Patch& patch, int slot)
    {
        static const auto lines = juce::StringArray::fromTokens (FactoryHardwarePatchTable::getText(), "\n", "\"");
        patch.importStompelPatchFromCSV (juce::StringArray::fromTokens (lines[slot + 1], ",", "\""));
    }

    /** A patch with every compared value drawn from what the patch's properties can take. */
    void randomise (Patch& patch, juce::Random& random)
    {
        // Both ends are included: nextInt (n) gives 0 to n - 1, so pick (-24, 24) draws from 49
        // values. Adding or moving a draw changes the patches that a fixed seed produces.
        auto pick = [&random] (int low, int high) { return low + random.nextInt (high - low + 1); };

        patch.holdMode.set (pick (0, 6));
        // A split value holds the fret in its low five bits and the string above them, so 32 is
        // string 1, fret 0 and 255 is string 7, fret 31.
        patch.splitLow.set (pick (32, 255));
        patch.splitHigh.set (pick (32, 255));
        patch.arpeggioMode.set (pick (0, 4));
        patch.arpeggioSpeed.set (pick (10, 255));
        patch.arpeggioLength.set (pick (5, 37));
        patch.pickSensitivity.set (pick (1, 10));
        patch.polyForPatch.set (pick (0, 1));
        patch.bendRangeForPatch.set (pick (1, 24));
        patch.setDisplayedName ("Rnd" + juce::String (pick (0, 999)));

        for (int slot = 0; slot < 5; ++slot)
        {
            auto& sound = *patch.getSound (slot);
            sound.programNumber.set (pick (0, 127));
            sound.midiLSB.set (pick (0, 127));
            sound.midiMSB.set (pick (0, 127));
            sound.quantMode.set (pick (0, 3));
            sound.transpose.set (pick (-24, 24));
            sound.volume.set (pick (0, 128));
            sound.dynamicSensitivity.set (pick (0, 10));
            sound.dynamicOffset.set (pick (-10, 10));
            sound.reverb.set (pick (0, 128));
        }
    }

    /** Applying the rows of a controller's copy makes the patch's record that copy. A speed is
        compared only under equal arpeggio modes, so where the modes differed, the comparison after
        the first application brings the speed row, and only that. */
    void expectRowsReproduce (const Patch& controller, int version, const juce::String& what)
    {
        Patch patch;
        receive (patch, controller, version);
        // Read before applyRows, which brings the patch's mode in line with the controller's and
        // would hide that a second round may be needed.
        const auto modesDiffered = patch.arpeggioMode.getValue() != controller.arpeggioMode.getValue();
        patch.calculateAllSnapShotDiffs();
        applyRows (patch);

        // If the modes differed but the speeds were equal, this comparison returns false and
        // nothing is left to apply.
        if (modesDiffered && patch.calculateAllSnapShotDiffs())
        {
            EXPECT_EQ (rowsOf (patch).size(), 1) << what;
            EXPECT_EQ (patch.getSnapshotDiffs().getRows()[0]->key, "arpeggioSpeed") << what;
            applyRows (patch);
        }

        // The name and bend range get their own checks because comparedBytes leaves out the name
        // and the bend range travels in the name record. The final comparison must find nothing;
        // if it does, its rows are printed.
        EXPECT_EQ (comparedBytes (recordOf (patch), version), comparedBytes (recordOf (controller), version)) << what << " version " << version;
        EXPECT_EQ (patch.getDisplayedName(), controller.getDisplayedName()) << what;
        EXPECT_EQ (patch.bendRangeForPatch.getValue(), controller.bendRangeForPatch.getValue()) << what;
        EXPECT_FALSE (patch.calculateAllSnapShotDiffs()) << what << " version " << version << ": "
                                                         << rowsOf (patch).joinIntoString ("; ");
    }
}

//==============================================================================
TEST (PatchSnapshotDiffs, AnEqualCopyGivesNoRowInEitherLayout)
{
    for (auto version : { kOlderVersion, kNewerVersion })
    {
        Patch patch;
        patch.holdMode.set (2);
        // Volume 128 and speed 200, which is 190 on the hardware, don't fit in seven bits, so a
        // lost high bit would show up as a row.
        patch.sound2.volume.set (128);
        patch.arpeggioSpeed.set (200);
        receive (patch, patch, version);

        EXPECT_FALSE (patch.calculateAllSnapShotDiffs()) << rowsOf (patch).joinIntoString ("; ");
        EXPECT_EQ (patch.getSnapshotDiffs().size(), 0);
        EXPECT_FALSE (patch.getSnapshotDiffs().getDeviceValuesApplied());
        EXPECT_EQ (&patch.getSnapshotDiffs().getOwnerPatch(), &patch);
    }
}

TEST (PatchSnapshotDiffs, TheDeviceNameStopsAtAControlCharacterOrAfterThirtyOneCharacters)
{
    // nameRow tells whether the displayed name and the name read from the record should count as
    // different. The comparison is case-sensitive, so "lead" against "Lead" gives a row.
    struct Case
    {
        Bytes record;
        std::string displayed;
        std::string deviceName;
        bool nameRow;
    };

    // Literals such as "Ab\x05" "cd" are split because c and d are hex digits and would otherwise
    // be read into the escape.
    const Case cases[] {
        { nameRecord ("", 0, 0), "", "", false },
        { nameRecord ("", 0, 0), "Lead", "", true },
        { nameRecord ("Ab\x05" "cd"), "Ab", "Ab", false },
        { nameRecord ("Ab\x7f" "cd"), "Ab", "Ab", false },
        { nameRecord ("Ab\xc3" "cd"), "Ab", "Ab", false },
        { nameRecord ("Lead", 0, 2), "Le", "Le", false },
        { nameRecord (std::string (32, 'x'), 0, 40), "x", std::string (31, 'x'), true },
        { nameRecord ("lead"), "Lead", "lead", true },
    };

    for (const auto& c : cases)
    {
        Patch patch;
        patch.setDisplayedName (juce::String (c.displayed));
        receive (patch, patch, kNewerVersion);
        // Replaces the name record that receive stored. Its bend range of 0 counts as 12, the new
        // patch's own value, so a name row is the one difference that can appear.
        ASSERT_TRUE (patch.storeReceivedNameRecord (message (c.record)));

        EXPECT_EQ (patch.calculateAllSnapShotDiffs(), c.nameRow) << c.displayed << " / " << c.deviceName;
        EXPECT_EQ (patch.getSnapshotDiffs().getDeviceName(), juce::String (c.deviceName));

        if (c.nameRow)
        {
            EXPECT_EQ (rowsOf (patch)[0], juce::String ("displayedName " + c.displayed + "->" + c.deviceName + " (Name/DisplayedName)"));
        }
    }
}

TEST (PatchSnapshotDiffs, ABendRangeOfZeroOnTheControllerCountsAsTwelve)
{
    Patch patch;
    receive (patch, patch, kNewerVersion);

    // The bend range travels in the name record, so sending that again is enough; the patch record
    // from receive stays in place.
    ASSERT_TRUE (patch.storeReceivedNameRecord (message (nameRecord ("", 0))));
    EXPECT_FALSE (patch.calculateAllSnapShotDiffs());

    ASSERT_TRUE (patch.storeReceivedNameRecord (message (nameRecord ("", 7))));
    EXPECT_TRUE (patch.calculateAllSnapShotDiffs());
    EXPECT_EQ (rowsOf (patch), juce::StringArray ({ "bendRangeForPatch 12->7 (Bend Range/BendRange)" }));
}

TEST (PatchSnapshotDiffs, PatchLevelRowsCarryWholeValuesInBothLayouts)
{
    Patch patch;
    // (4 << 5) | 9 is 137 and the controller's (5 << 5) | 9 is 169. The newer layout reports the
    // change as one row. The older one adds a LowString row, yet its splitLow row still carries
    // the whole 169.
    patch.splitLow.set ((4 << 5) | 9);
    patch.arpeggioMode.set (1);
    patch.arpeggioSpeed.set (20);               // hardware 10

    Patch controller;
    controller.splitLow.set ((5 << 5) | 9);     // another string, the same fret
    controller.arpeggioMode.set (1);
    controller.arpeggioSpeed.set (150);         // hardware 140: bit 7 set, low bits 12
    controller.polyForPatch.set (1);

    receive (patch, controller, kNewerVersion);
    EXPECT_TRUE (patch.calculateAllSnapShotDiffs());
    EXPECT_EQ (rowsOf (patch), juce::StringArray ({
                                   "splitLow 137->169 (Split Low/Fret)",
                                   "arpeggioSpeed 10->140 (ArpSpeed Low Bits/ArpSpeedLowBits)",
                                   "polyForPatch 0->1 (Mono/Poly/Bool)" }));

    // The second receive replaces the stored record of the same patch, and the rows start afresh,
    // so the polyForPatch row from the newer layout must be gone.
    receive (patch, controller, kOlderVersion);
    EXPECT_TRUE (patch.calculateAllSnapShotDiffs());
    EXPECT_EQ (rowsOf (patch), juce::StringArray ({
                                   "splitLow 137->169 (Low Fret/Fret)",
                                   "LowString 4->5 (Low String/GuitarString)",
                                   "arpeggioSpeed 10->140 (ArpSpeed Low Bits/ArpSpeedLowBits)" }))
        << "the older layout has no mono/poly byte";
}

TEST (PatchSnapshotDiffs, TheArpeggioSpeedIsComparedOnlyWhenTheArpeggioModesAreEqual)
{
    // The second and third cases differ in the device speed alone and expect the same single mode
    // row, so a speed difference must go unreported while the modes differ.
    struct Case
    {
        int ownMode, ownSpeed, deviceMode, deviceSpeed;
        juce::StringArray rows;
    };

    // Model speeds; the hardware value is 10 lower.
    const Case cases[] {
        { 1, 20, 1, 150, { "arpeggioSpeed 10->140 (ArpSpeed Low Bits/ArpSpeedLowBits)" } },
        { 1, 20, 2, 150, { "arpeggioMode 1->2 (Arpeggio Mode/ArpeggioMode)" } },
        { 1, 20, 2, 20,  { "arpeggioMode 1->2 (Arpeggio Mode/ArpeggioMode)" } },
        { 3, 20, 3, 20,  {} },
    };

    for (const auto& c : cases)
    {
        for (auto version : { kOlderVersion, kNewerVersion })
        {
            Patch patch;
            patch.arpeggioMode.set (c.ownMode);
            patch.arpeggioSpeed.set (c.ownSpeed);

            Patch controller;
            controller.arpeggioMode.set (c.deviceMode);
            controller.arpeggioSpeed.set (c.deviceSpeed);

            receive (patch, controller, version);
            EXPECT_EQ (patch.calculateAllSnapShotDiffs(), ! c.rows.isEmpty());
            EXPECT_EQ (rowsOf (patch), c.rows) << "modes " << c.ownMode << "/" << c.deviceMode << ", speeds " << c.ownSpeed
                                               << "/" << c.deviceSpeed << ", version " << version;
        }
    }
}

TEST (PatchSnapshotDiffs, SoundRowsRebuildEightBitVolumesAndReverbs)
{
    for (auto version : { kOlderVersion, kNewerVersion })
    {
        Patch patch;
        Patch controller;
        // The low seven bits of 128 are clear, so without the eighth bit it would read as 0 and
        // equal the patch's own volume; 129 would read as 1. Transpose rows show a value 24 above
        // the model's: 0 appears as 24 and -3 as 21.
        controller.sound3.volume.set (128);
        controller.holdSound.reverb.set (129);
        controller.sound1.midiLSB.set (5);
        controller.sound1.transpose.set (-3);

        receive (patch, controller, version);
        EXPECT_TRUE (patch.calculateAllSnapShotDiffs());
        EXPECT_EQ (rowsOf (patch), juce::StringArray ({
                                       "holdSound.reverb 0->129 (Reverb/Reverb)",
                                       "sound1.midiLSB 0->5 (Bank LSB/BankLSB)",
                                       "sound1.transpose 24->21 (Transpose/Transpose)",
                                       "sound3.volume 0->128 (Volume/Volume)" }))
            << "version " << version;
    }
}

TEST (PatchSnapshotDiffs, TheLayoutFollowsTheVersionAndTheReceiver)
{
    struct Case
    {
        int version;
        bool viaLaterReceiver;
        bool newer;
    };

    // Version 225 counts as newer when viaLaterReceiver is set, 300 counts as newer without it,
    // and 0 falls to the older layout.
    for (const auto& c : { Case { 225, true, true }, Case { 225, false, false }, Case { 300, false, true }, Case { 0, false, false } })
    {
        Patch patch;
        // The program number and melody put nonzero bytes behind the mono/poly byte, so reading
        // the record in the wrong layout finds differences.
        patch.sound2.programNumber.set (7);
        patch.setMelody ({ 1, 2 });

        // The patch's own bytes as they would arrive: equal only when read in the newer layout.
        ASSERT_TRUE (patch.storeReceivedPatchRecord (message (recordOf (patch)), c.version, c.viaLaterReceiver));
        ASSERT_TRUE (patch.storeReceivedNameRecord (message (nameRecord (""))));

        EXPECT_EQ (patch.calculateAllSnapShotDiffs(), ! c.newer) << c.version << " " << c.viaLaterReceiver;
    }
}

TEST (PatchSnapshotDiffs, RecomputingGivesTheSameRowsOnceEach)
{
    Patch patch;
    Patch controller;
    juce::Random random (11);
    randomise (controller, random);
    controller.setMelody ({ 4, 5, 6 });
    receive (patch, controller, kNewerVersion);

    patch.calculateAllSnapShotDiffs();
    const auto first = rowsOf (patch);
    // A second call on unchanged records must replace the rows, not append to them.
    patch.calculateAllSnapShotDiffs();
    EXPECT_EQ (rowsOf (patch), first);

    // The same key can occur under several sounds, so it is the pair of soundId and key that must
    // be unique. On a repeat, insert returns false in second.
    std::set<juce::String> fields;
    for (const auto* row : patch.getSnapshotDiffs().getRows())
    {
        EXPECT_TRUE (fields.insert (row->soundId + "." + row->key).second) << row->key;
        EXPECT_TRUE (row->differs);
    }

    EXPECT_TRUE (first.contains ("melodyLen 0->3 (Actual Melody Length/ActualMelodyLength)"));
}

TEST (PatchSnapshotDiffs, ApplyingTheRowsReproducesEveryFactoryRecordInBothLayouts)
{
    const auto& table = PatchPersistence::getInstance()->getPatchProperties();

    for (int slot = 0; slot < 240; ++slot)
    {
        Patch controller;
        importFactoryRow (controller, slot);

        for (auto version : { kOlderVersion, kNewerVersion })
            expectRowsReproduce (controller, version, "factory slot " + juce::String (slot));
    }

    // Every row names a property of the table, except the older layout's separate string rows.
    Patch patch;
    Patch controller;
    importFactoryRow (controller, 17);
    receive (patch, controller, kOlderVersion);
    // Without a row the loop below would check nothing, so an empty comparison ends the test here.
    ASSERT_TRUE (patch.calculateAllSnapShotDiffs());

    for (const auto* row : patch.getSnapshotDiffs().getRows())
    {
        if (row->key != "LowString" && row->key != "HighString")
        {
            EXPECT_NE (table.getProperty (row->key, row->soundId), nullptr) << row->key;
        }
    }
}

TEST (PatchSnapshotDiffs, ApplyingTheRowsReproducesRandomRecordsInBothLayouts)
{
    // The fixed seed makes runs repeatable, but patch i depends on the draws before it, so a
    // failing index has to be reached by running the loop from the start. randomise leaves the
    // melody alone, in keeping with comparedBytes, which skips the notes.
    juce::Random random (20240611);

    for (int i = 0; i < 200; ++i)
    {
        Patch controller;
        randomise (controller, random);

        for (auto version : { kOlderVersion, kNewerVersion })
            expectRowsReproduce (controller, version, "random patch " + juce::String (i));
    }
}
