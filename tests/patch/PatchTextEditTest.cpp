/*
 * Checks edits that reach a Patch as text: each text is turned into a hardware number, recorded in
 * the property's row, applied to the value with its offset, and stored as one undoable edit. The
 * first tests follow that path on unbound patches and also cover refusals, reading back, undo and
 * the limit of the history. BoundTextEditTest repeats edits with a simulated link, where some
 * apply at once and hold off reports for a while, and others are sent as requests that change the
 * value only after an echo. Its clock is moved by hand, so the hold-off time can be checked
 * exactly.
 */
#include <gtest/gtest.h>

#include "support/ModelTestHelpers.h"

#include <functional>
#include <limits>
#include <optional>

#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "support/MessageLoop.h"
#include "support/SimControlLink.h"
#include "support/StringArrayPrinter.h"

namespace
{
    using Pairs = std::vector<std::pair<int, int>>;

    /** The text recorded for a property's row, or nothing when the row or its value is missing. */
    std::optional<juce::String> rowText (const Patch& patch, const juce::String& name, const juce::String& soundId)
    {
        const auto* row = PatchPersistence::getInstance()->getPatchProperties().getProperty (name, soundId);

        // The patch has no property values until the first text edit or initPropertyValues, so the
        // row's index may lie past the end of the array. Returning nullopt keeps that case apart
        // from a row whose text is empty.
        if (row == nullptr || ! juce::isPositiveAndBelow (row->getIndex(), patch.getPropertyValues().size()))
            return std::nullopt;

        return patch.getPropertyValues().getReference (row->getIndex()).text;
    }

    ZIntWithValid& patchValue (Patch& patch, const juce::String& property)
    {
        // The text property tapTempoEnabled is held in a member with another name, so it is picked
        // by hand. Any other name must be one that getParameter knows, because its result is
        // dereferenced unchecked.
        if (property == "tapTempoEnabled")
            return patch.patchTempoEnabled;

        return *patch.getParameter (property);
    }

    constexpr int kInvalid = -1000;
}

//==============================================================================
TEST (PatchTextEdits, PatchLevelTextsBecomeValuesWithoutTheirHardwareOffset)
{
    // Each case follows one text through its stages. "P5" for pickSensitivity is recorded as
    // hardware number 4, becomes the value 4 + 1 = 5, and reads back as "4".
    struct Case
    {
        const char* property;
        const char* text;
        const char* canonical;  // what the row records
        int value;              // kInvalid: the value was made invalid
        const char* readBack;   // getPropertyValue afterwards
    };

    // Offsets seen here are 10 for arpeggioSpeed, 5 for arpeggioLength and 1 for pickSensitivity.
    // In the saturated cases the value cannot grow past 2147483647, and reading back removes the
    // offset and keeps the low bits: 2147483647 - 10 ends in 245 with eight bits, 2147483647 - 5
    // in 122 with seven, and 2147483647 - 1 in 126.
    const Case cases[] {
        { "holdMode", "SUSTAIN", "1", 1, "1" },
        { "holdMode", "sustain", "0", 0, "0" },      // words other than COMMON are case-sensitive
        { "holdMode", "common", "0", 0, "0" },
        { "holdMode", "DOWN", "3", 3, "3" },
        { "holdMode", "LOOP", "6", 6, "6" },
        { "holdMode", "7", "7", 7, "7" },            // one past the range: "not set"
        { "holdMode", "8", "8", kInvalid, "2" },
        { "holdMode", "-1", "-1", kInvalid, "2" },
        { "splitLow", "OFF", "223", 223, "223" },
        { "splitLow", "off", "223", 223, "223" },
        { "splitLow", "31", "31", 223, "223" },      // below the first string means no split
        { "splitLow", "32", "32", 32, "32" },
        { "splitLow", "", "0", 223, "223" },
        { "splitHigh", "255", "255", 255, "255" },
        { "arpeggioMode", "RANDOM", "4", 4, "4" },
        { "arpeggioMode", "Random", "4", 4, "4" },
        { "arpeggioMode", "random", "0", 0, "0" },
        { "arpeggioMode", "UP_DOWN", "3", 3, "3" },
        { "arpeggioMode", "5", "5", 5, "5" },
        { "arpeggioMode", "6", "6", kInvalid, "2" },
        { "arpeggioSpeed", "120", "120", 130, "120" },
        { "arpeggioSpeed", "007", "7", 17, "7" },
        { "arpeggioSpeed", "0", "0", 10, "0" },
        { "arpeggioLength", "0", "0", 5, "0" },
        { "arpeggioLength", "60", "60", 65, "60" },
        { "pickSensitivity", "P5", "4", 5, "4" },
        { "pickSensitivity", "P10", "9", 10, "9" },
        { "pickSensitivity", "p5", "0", 1, "0" },
        { "pickSensitivity", "4", "4", 5, "4" },
        { "polyForPatch", "1", "1", 1, "1" },
        { "bendRangeForPatch", "2", "2", 2, "2" },
        { "tapTempoEnabled", "True", "1", 1, "1" },
        { "tapTempoEnabled", "yes", "0", 0, "0" },
        { "patchTempo", "200", "200", 127, "127" },  // clamped to the tempo's range
        { "patchTempo", "-5", "-5", 0, "0" },
        { "patchTempo", "90", "90", 90, "90" },
        // The saturated number of a long text with the offset taken off stays at the int's end.
        { "arpeggioSpeed", "99999999999", "2147483647", 2147483647, "245" },
        { "arpeggioLength", "2147483647", "2147483647", 2147483647, "122" },
        { "pickSensitivity", "2147483647", "2147483647", 2147483647, "126" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.property) + " \"" + c.text + "\"");
        Patch patch;
        // Both modes start at 2 so that a refused number can be told apart: the edit removes the
        // valid mark but keeps the old number, which then reads back as "2".
        patch.holdMode.setLocal (2);
        patch.arpeggioMode.setLocal (2);

        EXPECT_TRUE (patch.setUndoablePropertyFromString (c.property, c.text, {}));

        auto& value = patchValue (patch, c.property);
        if (c.value == kInvalid)
        {
            EXPECT_FALSE (value.isValid());
        }
        else
        {
            EXPECT_TRUE (value.isValid());
            EXPECT_EQ (value.getValue(), c.value);
        }

        // The row keeps the number as parsed, even when the value ends up different: "31" for
        // splitLow is recorded as 31 while the value becomes 223.
        EXPECT_EQ (rowText (patch, c.property, {}), juce::String (c.canonical));
        EXPECT_EQ (patch.getPropertyValue (c.property, {}), c.readBack);
        // The edit's title uses the text as it was typed, not the canonical number in the row.
        EXPECT_EQ (kvtest::undoableEdits (patch), juce::StringArray (juce::String (c.property) + " to " + c.text));
    }
}

TEST (PatchTextEdits, SoundTextsGoToTheirSoundAsHardwareValues)
{
    struct Case
    {
        const char* soundId;
        const char* property;
        const char* text;
        const char* canonical;
        int value;
        const char* readBack;
    };

    // Sound values also differ from their hardware numbers by an offset: transpose 30 becomes 30 -
    // 24 = 6 and dynamicSensitivity 20 becomes 20 - 10 = 10. For quantMode the word "Unknown"
    // gives 4, although the number 4 as text gives 0.
    const Case cases[] {
        { "sound1", "quantMode", "Trigger", "3", 3, "3" },
        { "sound2", "quantMode", "trigger", "3", 3, "3" },
        { "sound3", "quantMode", "Unknown", "4", 4, "4" },
        { "sound4", "quantMode", "4", "0", 0, "0" },    // a number outside 0..3 counts as 0
        { "sound1", "transpose", "0", "0", -24, "0" },
        { "sound2", "transpose", "30", "30", 6, "30" },
        { "holdSound", "dynamicSensitivity", "20", "20", 10, "20" },
        { "sound1", "dynamicOffset", "0", "0", -10, "0" },
        { "sound4", "programNumber", "5", "5", 5, "5" },
        { "holdSound", "midiLSB", "1", "1", 1, "1" },
        { "sound3", "volume", "128", "128", 128, "128" },
        { "sound2", "reverbUI", "14", "14", 14, "14" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.soundId) + " " + c.property + " \"" + c.text + "\"");
        Patch patch;

        EXPECT_TRUE (patch.setUndoablePropertyFromString (c.property, c.text, c.soundId));

        auto* sound = patch.getSound (juce::String (c.soundId) == "holdSound" ? 0 : juce::String (c.soundId).getTrailingIntValue());
        const juce::String property (c.property);
        // volume and midiLSB are read straight from their members and the others by name. The null
        // check below stops the test before a failed lookup is dereferenced.
        const ZIntWithValid* value = property == "volume"  ? &sound->volume
                                   : property == "midiLSB" ? &sound->midiLSB
                                                           : sound->getParameter (property);
        ASSERT_NE (value, nullptr);
        EXPECT_EQ (value->getValue(), c.value);
        EXPECT_EQ (rowText (patch, c.property, c.soundId), juce::String (c.canonical));
        EXPECT_EQ (patch.getPropertyValue (c.property, c.soundId), c.readBack);
    }

    Patch patch;
    patch.setUndoablePropertyFromString ("volume", "128", "sound1");
    // The single volume 128 is split into a level of 127 and a send switch of 1.
    EXPECT_EQ (patch.sound1.volumeUI.getValue(), 127);
    EXPECT_EQ (patch.sound1.volumeSendUI.getValue(), 1);
    EXPECT_EQ (patch.sound2.volume.getValue(), 0) << "only the named sound";
}

TEST (PatchTextEdits, RefusedEditsRecordNothing)
{
    Patch patch;
    patch.holdMode.setLocal (2);

    struct Case { const char* property; const char* soundId; };
    const Case refused[] {
        { "name", "" }, { "melodyLen", "" }, { "melody", "" },
        { "HoldMode", "" },                 // finds the hold-mode row, but rules compare exactly
        { "myholdMode", "" },               // likewise: only ends with a row's name
        { "volumeSendUI", "sound1" }, { "reverbSendUI", "holdSound" },   // no row
        { "volume", "Sound1" }, { "holdMode", "sound1" }, { "programNumber", "sound7" },
        { "unknown", "" },
    };

    // All cases share one patch, so the checks after the loop also show that no refusal left an
    // edit behind or changed the hold mode.
    for (const auto& c : refused)
    {
        SCOPED_TRACE (juce::String (c.property) + "/" + c.soundId);
        EXPECT_FALSE (patch.setUndoablePropertyFromString (c.property, "5", c.soundId));
    }

    EXPECT_TRUE (kvtest::undoableEdits (patch).isEmpty());
    EXPECT_EQ (patch.getName(), "");
    EXPECT_EQ (patch.holdMode.getValue(), 2);
    // Recording comes before the exact name check: "HoldMode" finds the row and writes "5" there,
    // while the value stays at 2. A row's text is therefore no proof that the value was changed.
    EXPECT_EQ (rowText (patch, "holdMode", {}), juce::String ("5")) << "a refused name with a row records its text";
    EXPECT_EQ (patch.getPropertyValues().size(), kNumPatchProperties) << "built by the first text";

    // A sound property with a row is handed on even when the sound knows no such exact name.
    EXPECT_TRUE (patch.setUndoablePropertyFromString ("Volume", "50", "sound1"));
    EXPECT_EQ (patch.sound1.volume.getValue(), 0);
    EXPECT_EQ (kvtest::undoableEdits (patch), juce::StringArray ("Volume to 50"));
}

TEST (PatchTextEdits, FlagsNamesAndReadings)
{
    Patch patch;
    patch.setName ("Lead");

    EXPECT_TRUE (patch.setUndoablePropertyFromString ("factoryPatch", "true", {}));
    EXPECT_TRUE (patch.isFactoryPatch());
    EXPECT_EQ (patch.getPropertyValue ("factoryPatch", {}), "1");
    // A number other than 1 is not taken as true here: "2" switches the flag off.
    EXPECT_TRUE (patch.setUndoablePropertyFromString ("factoryPatch", "2", {}));
    EXPECT_FALSE (patch.isFactoryPatch());
    EXPECT_EQ (patch.getPropertyValue ("factoryPatch", {}), "0");

    EXPECT_TRUE (patch.setUndoablePropertyFromString ("displayedName", "Shown", {}));
    EXPECT_EQ (patch.getPropertyValue ("displayedName", {}), "Shown");
    EXPECT_EQ (patch.getPropertyValue ("name", {}), "Lead");
    EXPECT_TRUE (patch.setUndoablePropertyFromString ("displayedName", "", {}));
    // The stored displayed name really is empty; the fallback to the patch's name happens in
    // getPropertyValue.
    EXPECT_EQ (patch.getDisplayedName(), "");
    EXPECT_EQ (patch.getPropertyValue ("displayedName", {}), "Lead");

    // set does not clamp the tempo as a text edit does, so 200 is stored and the reading keeps its
    // low seven bits: 200 - 128 = 72.
    patch.patchTempo.set (200);
    EXPECT_EQ (patch.getPropertyValue ("patchTempo", {}), "72") << "seven bits";
    patch.splitLow.set (223);
    EXPECT_EQ (patch.getPropertyValue ("splitLow", {}), "223") << "eight bits";
    EXPECT_EQ (patch.getPropertyValue ("melody", {}), "0");
    // A name that differs only in case reads as "0" and not as the value, since the hold mode
    // holds 3 by default. An unknown sound gives empty text instead.
    EXPECT_EQ (patch.getPropertyValue ("HoldMode", {}), "0");
    EXPECT_EQ (patch.getPropertyValue ("transpose", "sound7"), "");
    EXPECT_EQ (patch.getPropertyValue ("Transpose", "sound2"), "0");

    // Up to here the flag, the displayed name and the direct sets left the patch unmarked. The
    // tempo edit by text is the one that marks it.
    EXPECT_FALSE (patch.hasUnsavedChanges()) << "no tempo changed";
    EXPECT_TRUE (patch.setUndoablePropertyFromString ("patchTempo", "100", {}));
    EXPECT_TRUE (patch.hasUnsavedChanges());
}

TEST (PatchTextEdits, PropertyValuesAreBuiltOnceInTableOrder)
{
    Patch patch;
    EXPECT_TRUE (patch.getPropertyValues().isEmpty());

    patch.initPropertyValues();
    const auto& table = PatchPersistence::getInstance()->getPatchProperties();
    ASSERT_EQ (patch.getPropertyValues().size(), table.getNumProperties());

    // A row's index in the table is also its index in the patch's values, and lookups such as
    // rowText rely on the two lists staying in step.
    for (int i = 0; i < table.getNumProperties(); ++i)
    {
        EXPECT_EQ (patch.getPropertyValues().getReference (i).type, table.getPropertyAt (i)->getType());
        EXPECT_TRUE (patch.getPropertyValues().getReference (i).text.isEmpty());
    }

    // The marker would be wiped if the second init rebuilt the list, so its survival shows that
    // init leaves an existing list alone.
    patch.getPropertyValues().getReference (3).text = "kept";
    patch.initPropertyValues();
    EXPECT_EQ (patch.getPropertyValues().getReference (3).text, "kept");
    EXPECT_TRUE (Patch (patch).getPropertyValues().isEmpty()) << "copies start without";
}

//==============================================================================
TEST (PatchTextEdits, UndoAndRedoRestoreTheValues)
{
    Patch patch;
    patch.setName ("Lead");
    patch.arpeggioSpeed.setLocal (40);
    const auto before = std::vector<int> { patch.arpeggioSpeed.getValue(), patch.pickSensitivity.getValue(),
                                           patch.holdMode.getValue(), patch.sound1.transpose.getValue(),
                                           patch.splitLow.getValue() };

    ASSERT_TRUE (patch.setUndoablePropertyFromString ("arpeggioSpeed", "120", {}));
    ASSERT_TRUE (patch.setUndoablePropertyFromString ("pickSensitivity", "P8", {}));
    ASSERT_TRUE (patch.setUndoablePropertyFromString ("holdMode", "LOOP", {}));
    ASSERT_TRUE (patch.setUndoablePropertyFromString ("transpose", "30", "sound1"));
    ASSERT_TRUE (patch.setUndoablePropertyFromString ("splitLow", "OFF", {}));
    ASSERT_TRUE (patch.setUndoablePropertyFromString ("displayedName", "Shown", {}));

    // These follow from the texts: 120 + 10 = 130, P8 is 8, LOOP is 6, 30 - 24 = 6, and OFF is
    // 223.
    const auto after = std::vector<int> { 130, 8, 6, 6, 223 };
    auto values = [&patch]
    {
        return std::vector<int> { patch.arpeggioSpeed.getValue(), patch.pickSensitivity.getValue(),
                                  patch.holdMode.getValue(), patch.sound1.transpose.getValue(),
                                  patch.splitLow.getValue() };
    };
    EXPECT_EQ (values(), after);

    auto& history = patch.getUndoManager();
    // The assertion also ends the loop if an undo fails, which could otherwise leave canUndo true
    // for good.
    while (history.canUndo())
        ASSERT_TRUE (history.undo());

    EXPECT_EQ (values(), before);
    // The displayed name was empty before its edit, so after the undo the reading falls back to
    // the patch's name.
    EXPECT_EQ (patch.getPropertyValue ("displayedName", {}), "Lead");

    while (history.canRedo())
        ASSERT_TRUE (history.redo());

    EXPECT_EQ (values(), after);
    EXPECT_EQ (patch.getDisplayedName(), "Shown");
}

TEST (PatchTextEdits, UndoRestoresExactlyWhatWasThere)
{
    // Everything an edit can touch: the values with their validity, the send switches, the
    // displayed name as stored.
    auto state = [] (Patch& patch)
    {
        // Validity is part of the comparison, with "?" marking an invalid send switch, so an undo
        // that brings back the number but not its validity is caught. Slots 0 to 4 cover the hold
        // sound and the four numbered sounds.
        auto out = kvtest::describeValues (patch);

        for (int slot = 0; slot < 5; ++slot)
            for (const auto* v : { &patch.getSound (slot)->volumeSendUI, &patch.getSound (slot)->reverbSendUI })
                out.add (juce::String (slot) + "send=" + juce::String (v->getValue()) + (v->isValid() ? "" : "?"));

        out.add ("displayedName=" + patch.getDisplayedName());
        return out;
    };

    struct Case
    {
        const char* property;
        const char* soundId;
        const char* text;
        std::function<void (Patch&)> setUp;
    };

    // Several starting values do not survive a trip through hardware text. A tempo of 200 would
    // read as 72 with seven bits, and a split of 300 as 300 - 256 = 44 with eight, so undo has to
    // restore the stored number itself and not the reading.
    const Case cases[] {
        { "displayedName", "", "Shown", nullptr },     // empty: the patch shows its name
        { "displayedName", "", "", [] (Patch& p) { p.setDisplayedName ("Shown"); } },
        { "holdMode", "", "1", nullptr },              // never set: invalid
        { "holdMode", "", "9", [] (Patch& p) { p.holdMode.setLocal (5); } },
        { "arpeggioMode", "", "RANDOM", nullptr },
        { "pickSensitivity", "", "P5", nullptr },
        { "patchTempo", "", "90", [] (Patch& p) { p.patchTempo.set (200); } },
        { "splitLow", "", "OFF", [] (Patch& p) { p.splitLow.set (300); } },
        { "volumeUI", "sound1", "50", nullptr },
        { "volume", "sound2", "101", [] (Patch& p) { p.sound2.volumeUI.setLocal (50); p.sound2.volumeSendUI.setLocal (0); } },
        { "transpose", "holdSound", "30", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.property) + " " + c.soundId + " \"" + c.text + "\"");
        Patch patch;
        patch.setName ("Lead");

        // Cases that start from the defaults leave setUp empty, and calling an empty std::function
        // throws.
        if (c.setUp)
            c.setUp (patch);

        const auto before = state (patch);
        ASSERT_TRUE (patch.setUndoablePropertyFromString (c.property, c.text, c.soundId));
        // The edit has to change something first, otherwise the comparison after the undo would
        // pass without testing anything.
        EXPECT_NE (state (patch), before);

        ASSERT_TRUE (patch.getUndoManager().undo());
        EXPECT_EQ (state (patch), before);
    }
}

TEST (PatchTextEdits, EveryEditIsATransactionOfItsOwnAndTheHistoryStaysBounded)
{
    Patch patch;
    patch.setUndoablePropertyFromString ("splitLow", "100", {});
    patch.setUndoablePropertyFromString ("splitHigh", "120", {});

    const auto titles = patch.getUndoManager().getUndoDescriptions();
    // JUCE lists undo descriptions newest first, so the second edit comes first here.
    EXPECT_EQ (titles, juce::StringArray ("Setting property: splitHigh to 120", "Setting property: splitLow to 100"));

    patch.getUndoManager().undo();
    // 138 is the default split, 4 * 32 + 10, so the undo returns to the value that was there
    // before the edit.
    EXPECT_EQ (patch.splitHigh.getValue(), 138) << "one undo takes back one edit";
    EXPECT_EQ (patch.splitLow.getValue(), 100);

    // Ten units an edit: a history that kept every edit would pass 30000 units here.
    for (int i = 0; i < 3100; ++i)
        patch.setUndoablePropertyFromString ("arpeggioLength", juce::String (i % 90), {});

    // JUCE's UndoManager drops its oldest transactions once the total passes its unit limit. 3100
    // edits of ten units make 31000, so some must have gone, while the next check makes sure that
    // trimming leaves at least 30.
    EXPECT_LE (patch.getUndoManager().getNumberOfUnitsTakenUpByStoredCommands(), 30000);
    EXPECT_GE (patch.getUndoManager().getUndoDescriptions().size(), 30);
}

//==============================================================================
class BoundTextEditTest : public ::testing::Test
{
protected:
    // Binding comes first and clearing second, so that a test sees only the pairs its own edits
    // cause.
    void SetUp() override
    {
        patch_.setActive (&link_.channel());
        link_.receiver().clearReceived();
    }

    void TearDown() override { patch_.setActive (nullptr); }

    // Declared first, the clock is in place before the link and the patch are built and goes away
    // after both.
    kvtest::ManualClock clock_;
    kvtest::SimControlLink link_;
    Patch patch_;
};

TEST_F (BoundTextEditTest, ForcedEditsApplyAtOnceSendNothingAndHoldOffReports)
{
    ASSERT_TRUE (patch_.setUndoablePropertyFromString ("pickSensitivity", "4", {}));
    ASSERT_TRUE (patch_.setUndoablePropertyFromString ("programNumber", "5", "sound2"));

    // Although the patch is bound, both values change without an echo and no pair is sent. The
    // last sent value moves along with the new value as if it had been sent.
    EXPECT_EQ (patch_.pickSensitivity.getValue(), 5);
    EXPECT_EQ (patch_.pickSensitivity.getLastSentValue(), 5);
    EXPECT_EQ (patch_.sound2.programNumber.getValue(), 5);
    EXPECT_TRUE (link_.parameterPairs().empty());

    clock_.advance (999);
    // Reports are refused until the clock has moved by 1000: 999 is still too early. A refused
    // report is not lost, because its hardware number 7 stays readable as pending while the value
    // remains 5.
    EXPECT_FALSE (patch_.pickSensitivity.setFromHardwareValue (7, false));
    EXPECT_FALSE (patch_.sound2.programNumber.setFromHardwareValue (9, false));
    EXPECT_EQ (patch_.pickSensitivity.getPendingHardwareValue(), 7);
    EXPECT_EQ (patch_.pickSensitivity.getValue(), 5);
    EXPECT_EQ (patch_.sound2.programNumber.getValue(), 5);

    clock_.advance (1);
    EXPECT_TRUE (patch_.pickSensitivity.setFromHardwareValue (7, false));
    // The accepted hardware number 7 becomes 7 + 1 = 8.
    EXPECT_EQ (patch_.pickSensitivity.getValue(), 8);
}

TEST_F (BoundTextEditTest, OtherEditsOfABoundPatchAreRequestsWithTheOffsetRestored)
{
    patch_.setUndoablePropertyFromString ("arpeggioSpeed", "120", {});
    patch_.setUndoablePropertyFromString ("arpeggioLength", "60", {});
    patch_.setUndoablePropertyFromString ("splitLow", "OFF", {});
    patch_.setUndoablePropertyFromString ("holdMode", "DOWN", {});

    // Each request carries the hardware number: 130 - 10 = 120 and 65 - 5 = 60. The split 223 is
    // above 127, so it goes to parameter 72 as 223 - 128 = 95.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 76, 120 }, { 78, 60 }, { 72, 95 }, { 70, 3 } }));
    EXPECT_EQ (patch_.arpeggioSpeed.getLastSentValue(), 130);
    EXPECT_FALSE (patch_.arpeggioSpeed.isValid()) << "the value waits for the controller's echo";
}

TEST_F (BoundTextEditTest, UndoingARequestAsksTheControllerForTheOldValue)
{
    patch_.holdMode.setFromHardwareValue (3, false);
    ASSERT_TRUE (patch_.setUndoablePropertyFromString ("holdMode", "1", {}));
    // This plays the controller's echo. It is accepted without moving the clock, since a hold mode
    // edit is a request and starts no hold-off.
    patch_.holdMode.setFromHardwareValue (1, false);

    ASSERT_TRUE (patch_.getUndoManager().undo());
    // Undo takes the same path as the edit, so the old value 3 goes out as a new request and the
    // patch keeps 1 until it is answered.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 70, 1 }, { 70, 3 } }));
    EXPECT_EQ (patch_.holdMode.getValue(), 1) << "the value waits for the controller's echo";
}

TEST_F (BoundTextEditTest, SetUndoableRecordsTheHardwareTextOfTheOwningPatch)
{
    // A bound value is requested by its own set and again when the recorded edit is performed.
    patch_.polyForPatch.setUndoable (1);
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 63, 1 }, { 63, 1 } }));
    EXPECT_EQ (kvtest::undoableEdits (patch_), juce::StringArray ("polyForPatch to 1"));

    // Unbinding lets the edits below apply at once, so values and history can be compared without
    // echoes.
    patch_.setActive (nullptr);
    link_.receiver().clearReceived();

    patch_.arpeggioSpeed.setLocal (50);
    patch_.arpeggioSpeed.setUndoable (40);
    patch_.sound2.transpose.setUndoable (5);
    patch_.patchTempo.setUndoable (99);

    EXPECT_EQ (patch_.arpeggioSpeed.getValue(), 40);
    EXPECT_EQ (patch_.sound2.transpose.getValue(), 5);
    EXPECT_EQ (patch_.patchTempo.getValue(), 99);
    // The titles carry hardware numbers: 40 - 10 = 30 for the speed and 5 + 24 = 29 for the
    // transpose. The tempo changes but leaves no entry.
    EXPECT_EQ (kvtest::undoableEdits (patch_), juce::StringArray ("polyForPatch to 1", "arpeggioSpeed to 30", "transpose to 29"))
        << "values without an owner record nothing";
    EXPECT_TRUE (link_.parameterPairs().empty());

    clock_.advance (500);
    EXPECT_FALSE (patch_.sound2.transpose.setFromHardwareValue (24, false)) << "the recorded sound edit holds off reports";

    // Undoing a value's edit goes back to what the value held before it.
    patch_.getUndoManager().undo();
    EXPECT_EQ (patch_.sound2.transpose.getValue(), 0);
    patch_.getUndoManager().undo();
    EXPECT_EQ (patch_.arpeggioSpeed.getValue(), 50);

    // The hardware text would be the largest int plus 24, which does not fit, so the sum has to
    // stop at the limit.
    patch_.sound3.transpose.setUndoable (std::numeric_limits<int>::max());
    EXPECT_EQ (kvtest::undoableEdits (patch_).strings.getLast(), "transpose to 2147483647") << "saturated, not wrapped";
}
