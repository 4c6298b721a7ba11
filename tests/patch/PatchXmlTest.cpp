/*
 * Runs patches through createXml and loadFromXml and checks what survives, along with the plug-in
 * reference, block and number texts the format rests on. The helpers split the work: populate
 * fills a patch with distinctive values, valuesOf flattens it into a map so that two patches
 * compare in one step, and expectReadBack lists where a reread patch may differ from its source.
 * The fixture starts temporary settings before each of its tests, because plug-in states can be
 * moved out of the XML into files in the user state folder. The two flags of createXml decide
 * whether the patch is marked as saved and whether states stay inside the XML; the flag of
 * loadFromXml says whether the XML comes from the store.
 */
#include <gtest/gtest.h>

#include "support/ModelTestHelpers.h"

#include <limits>
#include <map>

#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "base/PatchXmlText.h"
#include "patch/Patch.h"
#include "patch/PatchSysExPacket.h"
#include "settings/AppSettings.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"

namespace
{
    using Values = std::map<juce::String, int>;

    // Appends one byte from the address of each int, which is its low byte on a little-endian
    // machine. Values therefore have to lie between 0 and 255 to arrive unchanged.
    juce::MemoryBlock bytes (std::initializer_list<int> values)
    {
        juce::MemoryBlock block;
        for (auto v : values)
            block.append (&v, 1);
        return block;
    }

    // The same size and seed give the same bytes on each run, so a failure can be repeated. Size 0
    // gives an empty block.
    juce::MemoryBlock pseudoRandomBlock (int size, juce::int64 seed)
    {
        juce::Random random (seed);
        juce::MemoryBlock block (static_cast<size_t> (size));
        random.fillBitsRandomly (block.getData(), block.getSize());
        return block;
    }

    // Group size 0 leaves out the spaces, so the bytes 1, 2, 3 become "010203" and an empty block
    // becomes "". Comparing these texts makes a failed expectation print the bytes themselves.
    juce::String blockString (const juce::MemoryBlock& block)
    {
        return juce::String::toHexString (block.getData(), static_cast<int> (block.getSize()), 0);
    }

    /** Every value of the patch and of its five sounds, by name, patch-level names plain and sound
        values prefixed with the slot. */
    Values valuesOf (Patch& patch)
    {
        Values out;

        // Each name has to be one that getParameter knows, because the result is dereferenced at
        // once.
        for (const auto* name : { "holdMode", "splitLow", "splitHigh", "arpeggioMode", "arpeggioSpeed", "arpeggioLength",
                                  "pickSensitivity", "polyForPatch", "bendRangeForPatch", "patchTempoEnabled", "patchTempo" })
            out[name] = patch.getParameter (name)->getValue();

        // Key 0 stands for the hold sound and keys 1 to 4 for the numbered sounds. A key such as
        // "2volume" is the slot followed by the name the value itself reports.
        for (int slot = 0; slot < 5; ++slot)
        {
            auto& s = *patch.getSound (slot);

            for (const auto* v : std::initializer_list<const ZIntWithValid*> { &s.programNumber, &s.midiMSB, &s.midiLSB, &s.quantMode,
                                                                               &s.transpose, &s.volume, &s.dynamicSensitivity,
                                                                               &s.dynamicOffset, &s.reverb })
                out[juce::String (slot) + v->getName()] = v->getValue();

            // The interface values are added with keys written out here, so a test can tell a
            // wrong hardware value from a wrong interface value.
            out[juce::String (slot) + "volumeUI"] = s.volumeUI.getValue();
            out[juce::String (slot) + "volumeSendUI"] = s.volumeSendUI.getValue();
            out[juce::String (slot) + "reverbUI"] = s.reverbUI.getValue();
            out[juce::String (slot) + "reverbSendUI"] = s.reverbSendUI.getValue();
        }

        return out;
    }

    // Joins the compared fields into one text, so that a mismatch shows them together. The file
    // path is not among them: two plug-ins that differ only in fileOrIdentifier count as equal
    // here.
    juce::String describePlugin (const Plugin& p)
    {
        return p.name + "|" + p.pluginFormatName + "|" + p.category + "|" + p.manufacturerName + "|" + p.version
               + "|" + juce::String (p.uniqueId) + "|" + (p.isInstrument ? "instrument" : "effect");
    }

    // The base keeps sounds apart: callers pass ten times the slot, so slot 2 gets program 21, MSB
    // 22 and LSB 23. A sound read into the wrong slot then shows up in the comparison.
    void setSoundValues (Sound& sound, int base)
    {
        sound.programNumber.set (base + 1);
        sound.midiMSB.set (base + 2);
        sound.midiLSB.set (base + 3);
        sound.quantMode.set (2);
        sound.transpose.set (-7);
        sound.dynamicSensitivity.set (3);
        sound.dynamicOffset.set (-4);
        sound.volumeUI.set (99);
        sound.volumeSendUI.set (1);
        sound.reverbUI.set (127);
        sound.reverbSendUI.set (1);
        // Has to come after the four interface values, since it derives the hardware ones from
        // them. With sending switched on, the hardware value is one above the interface value.
        sound.updateFromUIVars();           // volume 100, reverb 128
    }

    /** A patch with every value away from its default: four sounds with plug-ins (one of them the
        hardware synth) and states, sound 3 empty, the guitar-processing slot, melody, mixer state. */
    void populate (Patch& patch)
    {
        patch.setName ("Lead Stack");
        patch.setDisplayedName ("Lead Stack (live)");
        patch.setSlotNumber (17);
        patch.setFactoryPatch (true);

        // The ids cover -1, a large positive number, 0 and -99. Zero matters most, because a
        // reference with id 0 is written without its uid attribute.
        const Plugin hardwareSynth = kvtest::makePlugin (Plugin::kHardwareSynthName, "hw", -1, "Internal", "internal");
        const Plugin pad = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 0x1234567, "VST3", "Instrument|Synth");
        const Plugin drone = kvtest::makePlugin ("Drone", "/plugins/drone.so", 0, "LV2", "Generator");
        const Plugin amp = kvtest::makePlugin ("Amp Sim", "/plugins/amp.vst3", -99, "VST3", "Fx|Distortion");

        patch.setPlugin (eSound1, &hardwareSynth);
        patch.setPlugin (eSound2, &pad);
        patch.setPlugin (eSound4, &drone);
        patch.setPlugin (eHoldSound, &pad);
        patch.setPlugin (eVgrSound, &amp);

        // The hold sound has slot 0, so its base is 0 and its program, MSB and LSB become 1, 2 and
        // 3.
        for (auto* p : { &patch.sound1, &patch.sound2, &patch.sound4, &patch.holdSound })
            setSoundValues (*p, 10 * p->getSlot());

        patch.holdMode.set (6);
        patch.splitLow.set (165);
        patch.splitHigh.set (223);
        patch.arpeggioMode.set (3);
        patch.arpeggioSpeed.set (200);
        patch.arpeggioLength.set (40);
        patch.pickSensitivity.set (7);
        patch.polyForPatch.set (1);
        patch.bendRangeForPatch.set (7);
        patch.patchTempoEnabled.set (1);
        patch.patchTempo.set (98);
        // Mixes bytes that need a leading zero as two hexadecimal digits with bytes above 0x7f,
        // which would turn negative if they were handled as signed characters.
        patch.setMelody ({ 0x00, 0x0a, 0x7f, 0x80, 0xff });
        patch.setCreateTime (0x18b2c3d4e5f);
        // The largest signed 64-bit number, which has to pass through the hexadecimal text without
        // losing its upper bits.
        patch.setModTime (0x7fffffffffffffff);

        // 301 bytes are 2408 bits, which is no multiple of the 6 bits one text character holds, so
        // the last character is only partly used.
        const auto mixer = pseudoRandomBlock (301, 7);
        patch.setMixerState (&mixer);

        int seed = 1;
        for (auto* instrument : { static_cast<Instrument*> (&patch.sound1), static_cast<Instrument*> (&patch.sound2),
                                  static_cast<Instrument*> (&patch.sound4), static_cast<Instrument*> (&patch.holdSound),
                                  static_cast<Instrument*> (&patch.vgrSound) })
        {
            // Seeds 1 to 5 give sizes 1001 to 1005, so a state that lands in the wrong instrument
            // differs in length as well as in content.
            const auto state = pseudoRandomBlock (1000 + seed, seed);
            instrument->setViState (&state);
            ++seed;
        }
    }

    // Writes the element out and parses it again, so that escaping and whitespace take part in the
    // round trip instead of the element being handed over in memory.
    std::unique_ptr<juce::XmlElement> throughText (const juce::XmlElement& xml)
    {
        return juce::parseXML (xml.toString());
    }

    // Uses EXPECT because a fatal assertion needs a function returning void. A text that does not
    // parse is printed here, and the null pointer still goes back to the caller.
    std::unique_ptr<juce::XmlElement> parse (const char* text)
    {
        auto xml = juce::parseXML (juce::String (text));
        EXPECT_NE (xml, nullptr) << text;
        return xml;
    }
}

class PatchXmlTest : public ::testing::Test
{
protected:
    // The framework builds a new fixture for each test, so each one begins with settings freshly
    // started.
    PatchXmlTest()  { settings_.start(); }

    /** The round trip's expectations: what a new patch reads back of a populated one. */
    static void expectReadBack (Patch& source, Patch& copy)
    {
        // Starts from the source's own values and then overwrites the places where reading is
        // meant to differ, so a value not mentioned below has to come back unchanged.
        auto expected = valuesOf (source);
        Patch fresh;

        // Software-played sounds are silent on the controller; the empty sound 3 keeps the defaults.
        for (int slot : { 2, 4, 0 })
            expected[juce::String (slot) + "volume"] = 0;

        // Keys that begin with "3" belong to slot 3. Patch-level names begin with a letter, so the
        // prefix cannot catch one of them.
        for (auto& [name, value] : valuesOf (fresh))
            if (name.startsWith ("3"))
                expected[name] = value;

        EXPECT_EQ (valuesOf (copy), expected);
        EXPECT_EQ (copy.getName(), "Lead Stack");
        EXPECT_EQ (copy.getDisplayedName(), "Lead Stack (live)");
        EXPECT_EQ (copy.getSlotNumber(), 17);
        EXPECT_TRUE (copy.isFactoryPatch());
        EXPECT_EQ (copy.getCreateTime(), 0x18b2c3d4e5f);
        EXPECT_EQ (copy.getModTime(), 0x7fffffffffffffff);
        EXPECT_EQ (copy.getMelody(), source.getMelody());
        EXPECT_EQ (blockString (copy.getMixerState()), blockString (source.getMixerState()));
        // Writing stamps the format version into the XML, and reading takes it from there; a
        // freshly read copy therefore reports the version the writer used.
        EXPECT_EQ (copy.getFormatVersion(), 4);

        for (auto* instrument : copy.getInstruments())
        {
            const auto slot = instrument->getSlot();
            // The instrument list holds sounds 1 to 4 at indices 0 to 3, then the hold sound at 4
            // and the guitar-processing slot at 5. Slot 0 therefore needs its own case, as slot -
            // 1 would give -1.
            auto& original = *source.getInstruments()[slot == eHoldSound ? 4 : slot == eVgrSound ? 5 : slot - 1];
            auto expectedPlugin = slot == eSound3 ? Plugin() : original.getPlugin();
            // The plug-ins in populate are marked as effects. Reading a reference inside a sound
            // turns it into an instrument, while the guitar-processing slot stays an effect and
            // the empty sound 3 keeps a default plug-in.
            expectedPlugin.isInstrument = slot != eVgrSound && slot != eSound3;   // a sound's reference is an instrument's

            EXPECT_EQ (describePlugin (instrument->getPlugin()), describePlugin (expectedPlugin)) << "slot " << slot;
            EXPECT_EQ (describePlugin (instrument->getInitialPlugin()), describePlugin (expectedPlugin)) << "slot " << slot;
            EXPECT_EQ (instrument->getOwnerName(), "Lead Stack");
            EXPECT_EQ (blockString (instrument->getViState()), blockString (slot == eSound3 ? juce::MemoryBlock() : original.getViState()))
                << "slot " << slot;
        }
    }

    // Supplies the user state folder and the factory folder the tests look into. A test may stop
    // it early to see how a patch behaves without a settings store.
    kvtest::TemporarySettings settings_;
};

TEST_F (PatchXmlTest, AFullyPopulatedPatchComesBackWithInlineStates)
{
    Patch source;
    populate (source);

    // The first flag would keep this XML as the patch's saved copy, and the second leaves the
    // plug-in states embedded in it.
    const auto xml = source.createXml (false, true);
    EXPECT_EQ (source.getSavedState(), nullptr) << "not marked as saved";

    Patch copy;
    // Passing false reads the XML as a loose document: no saved copy is kept and embedded states
    // are not moved into files, which the last three checks confirm.
    ASSERT_TRUE (copy.loadFromXml (*throughText (*xml), false));
    expectReadBack (source, copy);
    EXPECT_EQ (copy.getSavedState(), nullptr);
    EXPECT_FALSE (copy.isLoading());
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Lead Stack_2.kvi")) << "inline states need no file";
}

TEST_F (PatchXmlTest, AFullyPopulatedPatchComesBackThroughStateFiles)
{
    Patch source;
    populate (source);
    // Recorded before the XML is written, because writing moves the states into files. Without
    // this copy, the later comparison would have nothing independent to check the reread states
    // against.
    const auto states = [&source]
    {
        juce::StringArray out;
        for (auto* instrument : source.getInstruments())
            out.add (blockString (instrument->getViState()));
        return out;
    }();

    const auto xml = source.createXml (true, false);
    // Looks for the tag in the whole text, so a state left embedded in one of the instruments
    // fails the test.
    EXPECT_EQ (xml->toString().indexOf ("vistate"), -1);
    ASSERT_NE (source.getSavedState(), nullptr);
    // The second argument is false, so the attributes have to match in order as well as in value.
    EXPECT_TRUE (source.getSavedState()->isEquivalentTo (xml.get(), false));
    EXPECT_EQ (blockString (source.getSavedMixerState()), blockString (source.getMixerState()));

    // A file name is the patch name, an underscore and the slot. The guitar-processing slot has
    // its own extension, and sound 3 is missing from the list because it has no plug-in and no
    // state.
    for (const auto* name : { "Lead Stack_1.kvi", "Lead Stack_2.kvi", "Lead Stack_4.kvi", "Lead Stack_0.kvi", "Lead Stack_5.kvv" })
        EXPECT_TRUE (settings_.userStateFolder().getChildFile (name).existsAsFile()) << name;

    // The states now live in their files: the source reads them back from there.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (blockString (source.getInstruments()[i]->getViState()), states[i]);

    Patch copy;
    // The XML carries no states, so the copy can match the source only by reading the files that
    // were just written.
    ASSERT_TRUE (copy.loadFromXml (*throughText (*xml), true));
    expectReadBack (source, copy);
    ASSERT_NE (copy.getSavedState(), nullptr);
    EXPECT_EQ (blockString (copy.getSavedMixerState()), blockString (source.getMixerState()));
}

// Combines XML that has its states embedded with a read from the store. The state then has to be
// in its file and still be available from the sound.
TEST_F (PatchXmlTest, ReadingFromTheStoreMovesEmbeddedStatesIntoTheirFiles)
{
    Patch source;
    populate (source);
    // Taken while the state is still in memory, as the reference for both the file and the sound.
    const auto state = blockString (source.sound2.getViState());
    const auto xml = source.createXml (false, true);

    Patch stored;
    ASSERT_TRUE (stored.loadFromXml (*xml, true));

    const auto file = settings_.userStateFolder().getChildFile ("Lead Stack_2.kvi");
    juce::MemoryBlock onDisk;
    ASSERT_TRUE (file.loadFileAsData (onDisk));
    EXPECT_EQ (blockString (onDisk), state);
    EXPECT_EQ (blockString (stored.sound2.getViState()), state);
}

TEST_F (PatchXmlTest, WritingWithoutInliningKeepsAStateThatCannotBeFiled)
{
    // Has to happen before the patch is written, so that the attempt to file the state finds no
    // folder.
    settings_.stop();   // no settings store: there is no state folder to write to

    Patch patch;
    patch.setName ("Orphan");
    const Plugin pad = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 5);
    patch.setPlugin (eSound1, &pad);
    const auto state = bytes ({ 1, 2, 3 });
    patch.sound1.setViState (&state);

    // Asks for the state to be filed rather than embedded. The returned XML does not matter here;
    // the memory copy must stay because it is the only one left.
    patch.createXml (true, false);
    EXPECT_EQ (blockString (patch.sound1.getViState()), "010203");
}

TEST_F (PatchXmlTest, AStateWriteCutShortLeavesThePreviousFileAndKeepsTheStateInMemory)
{
    Patch patch;
    patch.setName ("Lead");
    const Plugin pad = kvtest::makePlugin ("Pad Synth", "/plugins/pad.vst3", 5);
    patch.setPlugin (eSound1, &pad);

    const auto file = AppSettings::getPluginStateFile ("Lead_1.kvi");
    // Gives the state file earlier content, so the test can tell an untouched file from one that
    // was replaced, emptied or removed.
    ASSERT_TRUE (file.replaceWithText ("previous"));

    const auto state = bytes ({ 1, 2, 3 });
    patch.sound1.setViState (&state);

    {
        // Stops the writer before it replaces the target for as long as this object lives. The
        // inner block ends that effect, so the later write can succeed.
        const KvSafeFileWriter::ScopedStopBeforeReplace crashBeforeReplace;
        // Each capture needs its matching GetCapturedStderr call, which also ends it, so the two
        // enclose just the write that is meant to fail.
        testing::internal::CaptureStderr();
        patch.createXml (true, false);
        EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("could not save"));
    }

    EXPECT_EQ (file.loadFileAsString(), "previous");
    EXPECT_EQ (blockString (patch.sound1.getViState()), "010203");

    // The next write files it.
    patch.createXml (true, false);
    // The retry works only because the failed write left the state in memory, and the file now
    // holds those bytes instead of "previous".
    juce::MemoryBlock onDisk;
    ASSERT_TRUE (file.loadFileAsData (onDisk));
    EXPECT_EQ (blockString (onDisk), "010203");
}

TEST_F (PatchXmlTest, AnElementWithOnlyANameTakesTheFormatsDefaults)
{
    Patch patch;
    // The patch starts away from the defaults, so the test can tell a missing attribute that
    // resets its value from one that leaves it alone.
    patch.holdMode.set (5);
    patch.arpeggioMode.set (2);
    patch.setSlotNumber (3);
    patch.setDisplayedName ("Old");
    patch.patchTempoEnabled.set (1);
    patch.setCreateTime (1234);
    patch.setModTime (5678);

    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="Bare"/>)"), false));

    // Compares hardware values, since that is where a missing attribute counts as 0. The value a
    // parameter shows can differ: hardware 0 is -24 for a sound's transpose.
    for (const auto& [value, expected] : { std::pair<const RemoteInt*, int> (&patch.holdMode, 0), { &patch.splitLow, 0 },
                                           { &patch.splitHigh, 0 }, { &patch.arpeggioMode, 0 }, { &patch.polyForPatch, 0 } })
        EXPECT_EQ (value->getHardwareValue(), expected) << value->getName();

    // These parameters have defaults of their own instead of hardware 0, so leaving out the
    // attribute does not give the lowest setting.
    EXPECT_EQ (patch.arpeggioSpeed.getValue(), 10);
    EXPECT_EQ (patch.arpeggioLength.getValue(), 5);
    EXPECT_EQ (patch.pickSensitivity.getValue(), 1);
    EXPECT_EQ (patch.bendRangeForPatch.getValue(), 12);
    EXPECT_EQ (patch.patchTempoEnabled.getValue(), 0);
    EXPECT_EQ (patch.patchTempo.getValue(), 120);
    EXPECT_EQ (patch.getSlotNumber(), -1);
    EXPECT_EQ (patch.getDisplayedName(), "");
    EXPECT_EQ (patch.getFormatVersion(), 0);
    EXPECT_FALSE (patch.isFactoryPatch());
    // The two times are the exception: without their attributes they keep what the patch already
    // had.
    EXPECT_EQ (patch.getCreateTime(), 1234);
    EXPECT_EQ (patch.getModTime(), 5678);
}

TEST_F (PatchXmlTest, TheRootTagIsCheckedIgnoringCase)
{
    Patch patch;
    patch.setName ("Keep");
    patch.holdMode.set (4);

    // "patches" merely begins like the right tag. It has to be refused before a value is touched,
    // so the old name and hold mode remain and the patch does not stay in its loading state.
    EXPECT_FALSE (patch.loadFromXml (*parse (R"(<patches name="Other" holdMode="1"/>)"), false));
    EXPECT_EQ (patch.getName(), "Keep");
    EXPECT_EQ (patch.holdMode.getValue(), 4);
    EXPECT_FALSE (patch.isLoading());

    EXPECT_TRUE (patch.loadFromXml (*parse (R"(<PATCH name="Other" holdMode="1" formatversion="3"/>)"), false));
    EXPECT_EQ (patch.getName(), "Other");
    EXPECT_EQ (patch.holdMode.getValue(), 1);
    EXPECT_EQ (patch.getFormatVersion(), 3);

    // Reading keeps the version of the document, here 3, and writing raises it to 4 both in the
    // XML and in the patch itself.
    EXPECT_EQ (patch.createXml (false, true)->getIntAttribute ("formatversion"), 4);
    EXPECT_EQ (patch.getFormatVersion(), 4);
}

TEST_F (PatchXmlTest, TimesAreHexadecimalAndAnEmptyTimeIsKept)
{
    Patch patch;
    patch.setCreateTime (0);
    patch.setModTime (0x1a2b);
    const auto xml = patch.createXml (false, true);
    EXPECT_EQ (xml->getStringAttribute ("createTime"), "0");
    EXPECT_EQ (xml->getStringAttribute ("modTime"), "1a2b");

    patch.setCreateTime (99);
    // An empty text leaves the creation time at 99. In "x1F-f" the x and the dash drop out, and
    // the digits 1, F, f give 0x1ff, which is 511.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch createTime="" modTime="x1F-f"/>)"), false));
    EXPECT_EQ (patch.getCreateTime(), 99);
    EXPECT_EQ (patch.getModTime(), 0x1ff) << "characters that are no hexadecimal digit are skipped";

    // A written "0" is a real value and replaces the 99, unlike an empty text. Sixteen f digits
    // set all 64 bits, which is -1 as a signed number.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch createTime="0" modTime="ffffffffffffffff"/>)"), false));
    EXPECT_EQ (patch.getCreateTime(), 0);
    EXPECT_EQ (patch.getModTime(), -1);
}

TEST_F (PatchXmlTest, MelodyIsReadTokenByTokenUpToItsBoundedLength)
{
    struct Case
    {
        const char* melody;
        std::vector<int> expected;
    };

    // melodyLen decides the size: missing tokens become 0, surplus ones are dropped, and a zero,
    // negative or absent length gives an empty melody. In the sixth case 1FF keeps its low byte,
    // and the quotes hold "a b" together as 0xab while tab and line feed separate. Two spaces in a
    // row enclose an empty token, which reads as 0.
    const Case cases[] {
        { R"(<melody melodyLen="3">0a 3c 40</melody>)", { 10, 60, 64 } },
        { R"(<melody melodyLen="5">0a</melody>)", { 10, 0, 0, 0, 0 } },
        { R"(<melody melodyLen="0">0a 3c</melody>)", {} },
        { R"(<melody melodyLen="-4">0a</melody>)", {} },
        { R"(<melody>0a</melody>)", {} },
        { R"(<melody melodyLen="3">1FF&#9;"a b"&#10;7</melody>)", { 0xff, 0xab, 7 } },
        { R"(<melody melodyLen="3">0a  3c</melody>)", { 10, 0, 0x3c } },
    };

    for (const auto& c : cases)
    {
        Patch patch;
        const auto xml = parse ((juce::String ("<patch>") + c.melody + "</patch>").toRawUTF8());
        ASSERT_TRUE (patch.loadFromXml (*xml, false));
        // Both sides become vectors of int, so a failure prints numbers instead of characters.
        EXPECT_EQ (std::vector<int> (patch.getMelody().begin(), patch.getMelody().end()), c.expected) << c.melody;
    }

    Patch kept;
    kept.setMelody ({ 1, 2 });
    ASSERT_TRUE (kept.loadFromXml (*parse ("<patch/>"), false));
    EXPECT_EQ (kept.getMelody().size(), 2) << "no melody element leaves the melody alone";

    auto written = kept.createXml (false, true);
    // Bytes are written as two digits with a single space between them, which matters because the
    // reader would take a second space as an extra note of 0.
    EXPECT_EQ (written->getChildByName ("melody")->getAllSubText(), "01 02");
}

TEST_F (PatchXmlTest, APatchWritesWhatTheReaderReadsBackAsItIs)
{
    // What the settings file writes as it stands; anything the reader would read otherwise (an
    // empty text, dropped) makes it write the patch through its text, several times slower.
    Patch fresh;
    Patch hardware;
    hardware.initPropertyValues();
    hardware.setSlotNumber (12);
    hardware.setName ("Hardware 12");
    hardware.initializeForMidiProgramChange (12);
    Patch withMelody;
    withMelody.setMelody ({ 60, 62 });

    // Runs each patch in both modes, because embedded states add elements that the other form
    // lacks. The message names the patch and the mode that failed.
    for (auto* patch : { &fresh, &hardware, &withMelody })
        for (const auto inlineStates : { false, true })
            EXPECT_TRUE (KvXml::readsBackUnchanged (*patch->createXml (false, inlineStates), KvXml::Limits {}))
                << patch->getName() << (inlineStates ? ", states inline" : "");
}

TEST_F (PatchXmlTest, AStoredMelodyIsKeptWholeUpToItsBoundAndALongerOneIsRefused)
{
    // Multiplying by 7 and keeping the low byte gives 256 different values before the pattern
    // repeats, so a lost or shifted note shows. Note 37, for instance, is 259 and becomes 3.
    const auto melodyOf = [] (int length)
    {
        juce::Array<juce::uint8> notes;
        for (int i = 0; i < length; ++i)
            notes.add (static_cast<juce::uint8> (i * 7));
        return notes;
    };

    // Longer than a record carries: read, saved and read again whole; the record carries 64.
    for (const auto length : { 100, Patch::kMaxStoredMelodyLength })
    {
        Patch source;
        source.setMelody (melodyOf (length));
        const auto written = source.createXml (false, true);

        Patch copy;
        ASSERT_TRUE (copy.loadFromXml (*written, false));
        ASSERT_EQ (copy.getMelody(), melodyOf (length)) << length;

        // A second pass catches a melody that is read whole but cut when the copy writes it out
        // again.
        Patch again;
        ASSERT_TRUE (again.loadFromXml (*copy.createXml (false, true), false));
        EXPECT_EQ (again.getMelody(), melodyOf (length)) << length;

        juce::Array<juce::uint8> record;
        copy.getData (record);
        // The record's length byte stays at 64 even though the patch holds 100 notes or more, so
        // shortening for the controller does not touch the stored melody.
        EXPECT_EQ (record[PatchSysExPacket::kMelodyLength], 64);
    }

    // Beyond the bound the melody is refused and the patch keeps the one it had.
    for (const auto* length : { "4097", "2147483647", "99999999999999999999" })
    {
        Patch patch;
        patch.setMelody ({ 1, 2 });
        ASSERT_TRUE (patch.loadFromXml (*parse ((juce::String (R"(<patch name="Long"><melody melodyLen=")") + length
                                                  + R"(">7f 01</melody></patch>)").toRawUTF8()), false));
        EXPECT_EQ (patch.getMelody(), (juce::Array<juce::uint8> { 1, 2 })) << length;
        EXPECT_EQ (patch.getName(), "Long") << "the rest of the patch is read";
    }
}

TEST_F (PatchXmlTest, TheLowestNumberAsAVolumeOrReverbGivesAnInterfaceValueOf0)
{
    Patch patch;
    // An interface value is normally one below the hardware value. Subtracting 1 from -2147483648
    // would overflow an int, and the reverb text does not even fit into 32 bits, so both have to
    // end at 0.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch><sounds>
                                                   <sound mySoundId="2" volume="-2147483648" reverb="-99999999999"/>
                                               </sounds></patch>)"), false));
    EXPECT_EQ (patch.sound2.volumeUI.getValue(), 0);
    EXPECT_EQ (patch.sound2.reverbUI.getValue(), 0);
    EXPECT_EQ (patch.sound2.volumeSendUI.getValue(), 0);
}

TEST_F (PatchXmlTest, SoundsGoToTheSlotTheirIdNames)
{
    Patch patch;
    const auto before = valuesOf (patch);

    // Three cases in one document: no id, an id that belongs to no sound, and the id of sound 3.
    // The element with id 7 must not spill over into another slot.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch><sounds>
                                                   <sound programNumber="5" volume="100"/>
                                                   <anything mySoundId="7" programNumber="9"/>
                                                   <sound mySoundId="3" programNumber="8" volume="0" reverb="20" reverbUI="50"/>
                                               </sounds></patch>)"), false));

    EXPECT_EQ (patch.holdSound.programNumber.getValue(), 5) << "no id is the hold sound";
    EXPECT_EQ (patch.holdSound.getSlot(), eHoldSound);
    EXPECT_EQ (patch.holdSound.volume.getValue(), 100) << "no plug-in: played by the hardware synth";
    // Hardware 100 splits into interface value 99 and a send switch that is on, the reverse of
    // what updateFromUIVars does.
    EXPECT_EQ (patch.holdSound.volumeUI.getValue(), 99);
    EXPECT_EQ (patch.holdSound.volumeSendUI.getValue(), 1);

    EXPECT_EQ (patch.sound3.programNumber.getValue(), 8);
    // Hardware volume 0 means nothing is sent, so the interface value is 0 and the switch is off.
    EXPECT_EQ (patch.sound3.volumeUI.getValue(), 0);
    EXPECT_EQ (patch.sound3.volumeSendUI.getValue(), 0);
    // An explicit reverbUI wins over the value derived from reverb, which would be 19 for a
    // hardware value of 20.
    EXPECT_EQ (patch.sound3.reverbUI.getValue(), 50);
    EXPECT_EQ (patch.sound3.reverbSendUI.getValue(), 1);
    EXPECT_EQ (patch.sound3.transpose.getValue(), -24) << "a missing attribute is hardware value 0";

    for (const auto* untouched : { "1programNumber", "2programNumber", "4programNumber", "1volume" })
        EXPECT_EQ (valuesOf (patch)[untouched], before.at (untouched)) << untouched;
}

TEST_F (PatchXmlTest, OnlyTheHardwareSynthKeepsItsVolume)
{
    // The two documents differ in the plug-in name alone, so the name is what decides whether the
    // volume of 100 is kept or set to 0.
    for (const auto& [name, volume] : { std::pair ("Hardware Synth Plugin", 100), std::pair ("Pad Synth", 0) })
    {
        Patch patch;
        const auto xml = parse ((R"(<patch><sounds><sound mySoundId="1" volume="100"><vi><pluginRef name=")" + juce::String (name)
                                 + R"(" format="VST3" type="Synth" vendor="Maker" version="2.1" uid="-77"/></vi></sound></sounds></patch>)").toRawUTF8());
        ASSERT_TRUE (patch.loadFromXml (*xml, false));

        EXPECT_EQ (patch.sound1.volume.getValue(), volume) << name;
        EXPECT_EQ (describePlugin (patch.sound1.getPlugin()), juce::String (name) + "|VST3|Synth|Maker|2.1|-77|instrument");
    }
}

TEST_F (PatchXmlTest, PluginReferencesAndTheirOlderForm)
{
    const Plugin withoutUid = kvtest::makePlugin ("Drone", "/plugins/drone.so", 0, "LV2", "Generator");
    const auto xml = withoutUid.createXml();
    EXPECT_EQ (xml->getTagName(), "pluginRef");
    EXPECT_FALSE (xml->hasAttribute ("uid"));

    Plugin read;
    // Set to a number other than 0 first, so the check proves that a missing uid resets the id
    // instead of leaving the old one.
    read.uniqueId = 5;
    ASSERT_TRUE (read.loadFromXml (*xml));
    EXPECT_EQ (read.uniqueId, 0);
    EXPECT_EQ (read.name, "Drone");

    // The framework's own description form, as older patches hold it: read, but without its file.
    juce::PluginDescription d;
    d.name = "Old Synth";
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/somewhere/old.vst3";
    d.uniqueId = 42;
    // The tag is in capitals here and in small letters elsewhere in these tests; both have to be
    // found.
    auto vi = std::make_unique<juce::XmlElement> ("VI");
    // addChildElement takes ownership of the element, so the unique pointer has to let go of it to
    // avoid a double delete.
    vi->addChildElement (d.createXml().release());

    juce::XmlElement sound ("sound");
    sound.setAttribute ("mySoundId", 2);
    sound.addChildElement (vi.release());
    juce::XmlElement sounds ("sounds");
    // The parent deletes its children, so it gets a heap copy; adding the local object itself
    // would end in deleting something on the stack.
    sounds.addChildElement (new juce::XmlElement (sound));
    juce::XmlElement patchXml ("patch");
    patchXml.addChildElement (new juce::XmlElement (sounds));

    Patch patch;
    ASSERT_TRUE (patch.loadFromXml (patchXml, false));
    EXPECT_EQ (patch.sound2.getPlugin().name, "Old Synth");
    EXPECT_EQ (patch.sound2.getPlugin().uniqueId, 42);
    EXPECT_EQ (patch.sound2.getPlugin().fileOrIdentifier, "");
    EXPECT_TRUE (patch.sound2.getPlugin().isInstrument);
}

TEST_F (PatchXmlTest, BlockTextsAreTheFrameworksAndHostileSizesAreRefused)
{
    // Sizes 0 to 11 cover the empty block and each way the bits can fill the last 6-bit character:
    // 1 byte leaves 2 bits over, 2 bytes leave 4 and 3 bytes leave none.
    for (int size = 0; size < 12; ++size)
    {
        const auto block = pseudoRandomBlock (size, size);
        EXPECT_EQ (PatchXmlText::blockText (block), block.toBase64Encoding()) << size;

        juce::MemoryBlock decoded;
        ASSERT_TRUE (PatchXmlText::readBlockText (block.toBase64Encoding(), decoded));
        EXPECT_EQ (blockString (decoded), blockString (block));
    }

    // Characters the framework's reader skips or takes as zero are read the same way here.
    for (const auto* text : { "4.AB CD\nEF", "2.z:z", "1.Zz", "3.A/B-C" })
    {
        juce::MemoryBlock ours, theirs;
        ASSERT_TRUE (PatchXmlText::readBlockText (text, ours));
        ASSERT_TRUE (theirs.fromBase64Encoding (text));
        EXPECT_EQ (blockString (ours), blockString (theirs)) << text;
    }

    const auto kept = bytes ({ 9, 8, 7 });

    // The texts have no size, a negative size, a huge size with hardly any data, a size too large
    // for an integer, and a size the data does not reach: 4 bytes need 32 bits, but two characters
    // bring 12.
    for (const auto* text : { "no size", "-1.AAAA", "2000000000.AB", "99999999999999999999.", "4.AB" })
    {
        // A new copy for each text, so the check shows that a refused text leaves the target block
        // as it was.
        auto block = kept;
        EXPECT_FALSE (PatchXmlText::readBlockText (text, block)) << text;
        EXPECT_EQ (blockString (block), "090807");

        Patch patch;
        // The same texts inside a document: the patch still loads, and the mixer state it had
        // before stays in place.
        patch.setMixerState (&kept);
        ASSERT_TRUE (patch.loadFromXml (*parse ((juce::String ("<patch><mixerstate>") + text + "</mixerstate></patch>").toRawUTF8()), false));
        EXPECT_EQ (blockString (patch.getMixerState()), "090807") << text;
    }
}

TEST (PatchXmlText, NumberTextsAreTheFrameworksInsideAndOutsideTheSharedRange)
{
    // The writer's numbers must read exactly as setAttribute (name, int) wrote them, whether the
    // text is a shared one or made for the call; the edges of the shared range come first.
    for (const int n : { -1, 0, 255, -2, 256, 1, 127, 128, 1000, -1000, std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max() })
    {
        EXPECT_EQ (PatchXmlText::numberText (n), juce::String (n)) << n;
        // Repeating the call checks that a text handed out once is still right the next time it is
        // requested.
        EXPECT_EQ (PatchXmlText::numberText (n), juce::String (n)) << n << ", asked again";
    }

    // A value above the shared range still lands in the element as its own decimal text.
    Patch patch;
    patch.setSlotNumber (1000);
    patch.splitLow.set (200);
    const auto xml = patch.createXml (false, true);
    EXPECT_EQ (xml->getStringAttribute ("slotNumber"), "1000");
    EXPECT_EQ (xml->getStringAttribute ("splitLow"), "200");
}

TEST_F (PatchXmlTest, AnEmptyEmbeddedStateChangesNothing)
{
    Patch patch;
    patch.setName ("Keep");
    const auto state = bytes ({ 5, 6 });
    patch.sound1.setViState (&state);

    // "0." is the text of a block with no bytes. Read from the store, an embedded state would
    // normally be filed, so this one could replace the two good bytes with nothing.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="Keep"><sounds><sound mySoundId="1"><vi>
                                                   <pluginRef name="Pad"/><vistate>0.</vistate></vi></sound></sounds></patch>)"), true));
    EXPECT_EQ (blockString (patch.sound1.getViState()), "0506");
    EXPECT_FALSE (AppSettings::isPluginStateFileListed ("Keep_1.kvi"));
}

TEST_F (PatchXmlTest, AuditionNotesComeFromTheFactoryFolderOnly)
{
    const auto notes = settings_.factoryFolder().getChildFile ("Audition").getChildFile ("Clean.info");
    ASSERT_TRUE (notes.getParentDirectory().createDirectory());
    ASSERT_TRUE (notes.replaceWithText ("A clean tone."));
    // Lies one folder above the notes, exactly where "../secret" would lead if the name were
    // joined to the path as it stands.
    ASSERT_TRUE (settings_.factoryFolder().getChildFile ("secret.info").replaceWithText ("outside"));

    Patch patch;
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="Clean"/>)"), false));
    EXPECT_EQ (patch.getInfoText(), "A clean tone.");

    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="Missing"/>)"), false));
    // The text of the previous patch has to be cleared when the new name has no notes, or "A clean
    // tone." would stay on show.
    EXPECT_EQ (patch.getInfoText(), "");

    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="../secret"/>)"), false));
    EXPECT_EQ (patch.getInfoText(), "") << "a name from a document reaches no other folder";
}

TEST_F (PatchXmlTest, TheGuitarProcessingSlotKeepsItsSlot)
{
    Patch patch;
    patch.setName ("Fx");
    // The id 99 in the document is ignored, because this slot is found by its tag. Taking over the
    // id would change the name of the state file and the id written back below.
    ASSERT_TRUE (patch.loadFromXml (*parse (R"(<patch name="Fx"><vgrsound mySoundId="99"><vi>
                                                   <pluginRef name="Amp" format="VST3"/></vi></vgrsound></patch>)"), false));
    EXPECT_EQ (patch.vgrSound.getSlot(), eVgrSound);
    EXPECT_EQ (patch.vgrSound.getViStateName(), "Fx_5.kvv");
    EXPECT_EQ (patch.vgrSound.getPlugin().name, "Amp");
    EXPECT_FALSE (patch.vgrSound.getPlugin().isInstrument);

    const auto xml = patch.createXml (false, false);
    EXPECT_EQ (xml->getChildByName ("vgrsound")->getIntAttribute ("mySoundId"), 5);
}

TEST_F (PatchXmlTest, RestoringGoesBackToTheSavedCopy)
{
    Patch patch;
    // Without a saved copy, restoring has to return without changing anything, even on an
    // untouched patch.
    patch.restoreState();
    EXPECT_EQ (patch.getSavedState(), nullptr);

    populate (patch);
    patch.setUnsavedChanges (true);
    patch.restoreState();
    EXPECT_TRUE (patch.hasUnsavedChanges()) << "nothing to go back to";

    // Creates the saved copy that the second restore goes back to, so the values to compare with
    // are taken right after it.
    patch.createXml (true, false);
    const auto saved = valuesOf (patch);
    const auto savedPlugin = describePlugin (patch.sound2.getPlugin());

    // Changes one thing of each kind: a patch value, a sound value, the melody, a plug-in and the
    // mixer state. Each has to return from the saved copy.
    patch.holdMode.set (1);
    patch.sound4.transpose.set (12);
    patch.setMelody ({ 3 });
    const Plugin other = kvtest::makePlugin ("Other", "/other", 9);
    patch.setPlugin (eSound2, &other);
    const auto otherMixer = bytes ({ 1 });
    patch.setMixerState (&otherMixer);

    patch.restoreState();
    auto expected = saved;
    for (int slot : { 2, 4, 0 })
        expected[juce::String (slot) + "volume"] = 0;   // read back as software-played sounds

    EXPECT_EQ (valuesOf (patch), expected);
    // The plug-in was an effect when it was recorded, and rereading the reference marks it as an
    // instrument, so the expected text is adjusted in that one place.
    EXPECT_EQ (describePlugin (patch.sound2.getPlugin()), savedPlugin.replace ("|effect", "|instrument"))
        << "read back as a sound's reference";
    EXPECT_EQ (patch.getMelody().size(), 5);
    EXPECT_EQ (blockString (patch.getMixerState()), blockString (patch.getSavedMixerState()));
    EXPECT_FALSE (patch.hasAnyUnsavedChanges());
}

TEST_F (PatchXmlTest, AssignmentTakesTheSourcesValuesAndLeavesTheTargetUnbound)
{
    Patch source;
    populate (source);
    // Marks the source as saved while leaving its states embedded, so there is a saved copy for
    // the assignment to carry over.
    source.createXml (true, true);
    source.setUnsavedChanges (true);

    Patch target;
    // Gives the target a slot number, a selected sound and a list reference of its own, to see
    // which of them the assignment leaves alone.
    target.setSlotNumber (239);
    target.setSelectedSound (2);
    target.getReferences().set ("Master List", 1);
    target = source;

    EXPECT_EQ (valuesOf (target), valuesOf (source));
    EXPECT_EQ (target.getName(), "Lead Stack");
    EXPECT_EQ (target.getDisplayedName(), "Lead Stack (live)");
    EXPECT_EQ (target.getMelody(), source.getMelody());
    EXPECT_EQ (blockString (target.getMixerState()), blockString (source.getMixerState()));
    EXPECT_EQ (target.getCreateTime(), source.getCreateTime());
    EXPECT_TRUE (target.isFactoryPatch());
    EXPECT_TRUE (target.hasUnsavedChanges());
    EXPECT_FALSE (target.isBound());
    ASSERT_NE (target.getSavedState(), nullptr);
    EXPECT_TRUE (target.getSavedState()->isEquivalentTo (source.getSavedState(), false));

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (describePlugin (target.getInstruments()[i]->getPlugin()), describePlugin (source.getInstruments()[i]->getPlugin()));
        // The state names are built from the patch name and the slot, so after the assignment both
        // patches point to the same state files.
        EXPECT_EQ (target.getInstruments()[i]->getViStateName(), source.getInstruments()[i]->getViStateName());
        EXPECT_EQ (blockString (target.getInstruments()[i]->getViState()), blockString (source.getInstruments()[i]->getViState()));
    }

    EXPECT_EQ (target.getSlotNumber(), 239) << "list bookkeeping stays the target's";
    EXPECT_EQ (target.getSelectedSound(), -1) << "unbinding clears the selected sound";
    EXPECT_EQ (target.getReferences()["Master List"], 1);

    // With no displayed name set in the source, the target takes the plain name instead of keeping
    // "Lead Stack (live)" from the assignment before.
    Patch unnamedDisplay;
    unnamedDisplay.setName ("Plain");
    target = unnamedDisplay;
    EXPECT_EQ (target.getDisplayedName(), "Plain");
}
