/*
 * Checks a Patch from construction through edits, device reports and copying, reading results back
 * through the patch's own getters. The tests without a fixture leave the patch unbound, where a
 * set stores its number at once. BoundPatchTest adds a simulated control link: after setActive, a
 * set on a device parameter becomes a request that shows up in the link as number pairs while the
 * value stays as it was. Reports go the other way and change a value directly, but the patch's
 * unsaved flag and the change broadcast follow on the message loop, so those tests pump it before
 * they look.
 */
#include <gtest/gtest.h>

#include "base/KvHandOver.h"
#include "support/ModelTestHelpers.h"

#include <atomic>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

#include "patch/Patch.h"
#include "support/MessageLoop.h"
#include "support/SimControlLink.h"
#include "support/TemporarySettings.h"

namespace
{
    using Pairs = std::vector<std::pair<int, int>>;

    // Writes each attribute as a double on one XML element and packs it with JUCE's
    // copyXmlToBinary. Settings that are not passed are absent from the block, which is how the
    // mixer test reaches the comparison of missing settings with their defaults.
    juce::MemoryBlock mixerBlock (std::initializer_list<std::pair<const char*, double>> attributes)
    {
        juce::XmlElement xml ("PATCHMIXERSETTINGS");

        for (const auto& [name, value] : attributes)
            xml.setAttribute (name, value);

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    }
}

//==============================================================================
TEST (Patch, ANewPatchShowsItsDefaults)
{
    // The clock must exist before the patch, because the patch takes both of its times while it is
    // being constructed.
    kvtest::ManualClock clock (1'700'000'000'123);
    Patch patch;

    // A split point packs string and fret into one number, string * 32 + fret, so these defaults
    // are 4 * 32 + 9 = 137 and 4 * 32 + 10 = 138.
    EXPECT_EQ (patch.splitLow.getFormatedValue(), "String: 4 Fret: 9");
    EXPECT_EQ (patch.splitHigh.getFormatedValue(), "String: 4 Fret: 10");
    EXPECT_EQ (patch.bendRangeForPatch.getFormatedValue(), "12 semitone");
    EXPECT_EQ (patch.polyForPatch.getFormatedValue(), "Off");
    EXPECT_EQ (patch.arpeggioMode.getFormatedValue(), "Sequential");
    // The default is the number 3 without the valid mark. Formatting ignores validity and still
    // gives a text, so code that must know whether the mode was set has to ask isValid().
    EXPECT_EQ (patch.holdMode.getFormatedValue(), "Hold (up)");
    EXPECT_FALSE (patch.holdMode.isValid());
    EXPECT_EQ (patch.pickSensitivity.getValue(), 1);
    // The device counts this value from zero and the patch from one, so 1 here is 0 on the
    // hardware side.
    EXPECT_EQ (patch.pickSensitivity.getHardwareValue(), 0);
    EXPECT_FALSE (patch.pickSensitivity.isValid());
    EXPECT_EQ (patch.arpeggioSpeed.getFormatedValue(), "0") << "no format proxy: decimal";
    EXPECT_EQ (patch.patchTempo.getValue(), 120);
    EXPECT_TRUE (patch.patchTempo.isValid());
    EXPECT_TRUE (patch.splitLow.isValid());
    // This starts at 0 and not at the default 137, so it cannot be read as a copy of the current
    // value.
    EXPECT_EQ (patch.splitLow.getLastSentValue(), 0);

    // The pedal and sustain modes are derived from holdMode: hold mode 3 reads as pedal 3 - 2 = 1.
    // With no hold-sound plug-in the pedal's range shrinks to 7..7 and sustain keeps 0..1; a
    // plug-in turns this round.
    EXPECT_EQ (patch.pedalMode.getValue(), 1);
    EXPECT_EQ (patch.pedalMode.getMinValue(), 7);
    EXPECT_EQ (patch.pedalMode.getMaxValue(), 7);
    EXPECT_EQ (patch.pedalMode.getFormatedValue(), "Hold (up)");
    EXPECT_EQ (patch.sustainMode.getValue(), 0);
    EXPECT_EQ (patch.sustainMode.getMinValue(), 0);
    EXPECT_EQ (patch.sustainMode.getMaxValue(), 1);
    EXPECT_EQ (patch.sustainMode.getFormatedValue(), "Unavailable");

    EXPECT_EQ (patch.getCreateTime(), 1'700'000'000'123);
    EXPECT_EQ (patch.getModTime(), 1'700'000'000'123);
    EXPECT_EQ (patch.getSelectedSound(), -1);
    EXPECT_EQ (patch.getSlotNumber(), -1);
    EXPECT_EQ (patch.getDeviceVersion(), 226);
    EXPECT_FALSE (patch.hasAnyUnsavedChanges());
    EXPECT_FALSE (patch.isBound());
    EXPECT_EQ (patch.vgrSound.getSlot(), eVgrSound);
    EXPECT_EQ (patch.holdSound.transpose.getSoundId(), "holdSound");
    EXPECT_EQ (patch.sound4.transpose.getOwner(), &patch);
}

TEST (Patch, HoldModeTextsForEachValue)
{
    Patch patch;
    struct Row { int hold; const char* holdText; const char* pedalText; const char* sustainText; int pedal; };
    // Hold modes 2, 3 and 4 give pedal 0, 1 and 2 by subtracting 2, and the other rows, Loop
    // included, read as pedal 3. Mode 5 is a gap between named modes and formats as empty text, as
    // 8 does.
    const Row rows[] {
        { 0, "Block new MIDI notes", "Unavailable", "Block new MIDI notes", 3 },
        { 1, "Standard", "Unavailable", "Standard", 3 },
        { 2, "Hold (down)", "Hold (down)", "Unavailable", 0 },
        { 3, "Hold (up)", "Hold (up)", "Unavailable", 1 },
        { 4, "Alternate", "Alternate", "Unavailable", 2 },
        { 5, "", "", "", 3 },
        { 6, "Loop", "Loop", "Unavailable", 3 },
        { 7, "Not Set", "Not Set", "Not Set", 3 },
        { 8, "", "", "", 3 },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.hold);
        patch.holdMode.setLocal (r.hold);
        EXPECT_EQ (patch.holdMode.getFormatedValue(), r.holdText);
        EXPECT_EQ (patch.pedalMode.getFormatedValue(), r.pedalText);
        EXPECT_EQ (patch.sustainMode.getFormatedValue(), r.sustainText);
        EXPECT_EQ (patch.pedalMode.getValue(), r.pedal);
        EXPECT_EQ (patch.sustainMode.getValue(), r.hold == 1 ? 1 : 0);
    }

    const char* arpeggio[] { "Sequential", "Up", "Down", "Up Down", "Random", "Not Set", "" };
    for (int mode = 0; mode < 7; ++mode)
    {
        patch.arpeggioMode.setLocal (mode);
        EXPECT_EQ (patch.arpeggioMode.getFormatedValue(), arpeggio[mode]) << mode;
    }

    // 223 = 6 * 32 + 31, the same number that the text edit "OFF" stores for a split point.
    patch.splitLow.setLocal (223);
    EXPECT_EQ (patch.splitLow.getFormatedValue(), "String: 6 Fret: 31");
    patch.polyForPatch.setLocal (1);
    EXPECT_EQ (patch.polyForPatch.getFormatedValue(), "On");
    EXPECT_EQ (patch.getFormatedValue (nullptr), "");
}

TEST (Patch, PedalAndSustainWriteTheHoldModeByTheHoldSoundsPlugin)
{
    Patch patch;

    patch.sustainMode.set (1);
    EXPECT_EQ (patch.holdMode.getValue(), 1);
    EXPECT_TRUE (patch.holdMode.isValid());
    EXPECT_EQ (patch.sustainMode.getValue(), 1);
    EXPECT_EQ (patch.sustainMode.getFormatedValue(), "Standard");

    patch.pedalMode.set (2);
    EXPECT_EQ (patch.holdMode.getValue(), 1) << "no pedal without a hold-sound plug-in";

    const auto pad = kvtest::makePlugin ("Pad", "/p/pad", 1, "VST3", "Synth");
    // Hold mode 1 is a sustain setting, which is not available beside a hold-sound plug-in, so
    // assigning one moves the mode to 3, the one behind pedal 1.
    patch.setPlugin (eHoldSound, &pad);
    EXPECT_EQ (patch.holdMode.getValue(), 3) << "hold mode 1 becomes 3 with a plug-in";
    EXPECT_EQ (patch.pedalMode.getMinValue(), 0);
    EXPECT_EQ (patch.pedalMode.getMaxValue(), 3);
    EXPECT_EQ (patch.sustainMode.getMinValue(), 7);

    // Pedal 3 maps back to Loop, 6, and not to 3 + 2 = 5, which has no text. A pedal number
    // outside 0..3, such as 9, ends at hold mode 3.
    patch.pedalMode.set (3);
    EXPECT_EQ (patch.holdMode.getValue(), 6);
    EXPECT_EQ (patch.holdMode.getFormatedValue(), "Loop");
    patch.pedalMode.set (9);
    EXPECT_EQ (patch.holdMode.getValue(), 3);

    patch.sustainMode.set (1);
    EXPECT_EQ (patch.holdMode.getValue(), 3) << "no sustain switch with a plug-in";
}

TEST (Patch, ValuesByName)
{
    Patch patch;

    // The lookup ignores case and returns the address of the patch's own member, so a write
    // through the pointer changes the patch. Unknown and empty names give null, which a caller has
    // to check.
    EXPECT_EQ (patch.getParameter ("HOLDMODE"), &patch.holdMode);
    EXPECT_EQ (patch.getParameter ("patchtempo"), &patch.patchTempo);
    EXPECT_EQ (patch.getParameter ("sustainMode"), &patch.sustainMode);
    EXPECT_EQ (patch.getParameter ("volume"), nullptr);
    EXPECT_EQ (patch.getParameter (""), nullptr);

    // For sound properties the index picks the sound: 0 is holdSound and 3 is sound3. The lookup
    // name can differ from the member's, as "lsb" does for midiLSB.
    EXPECT_EQ (patch.getArrayParameter ("PEDALMODE", 2), &patch.pedalMode);
    EXPECT_EQ (patch.getArrayParameter ("pedalMode", 5), nullptr);
    EXPECT_EQ (patch.getArrayParameter ("transpose", 0), &patch.holdSound.transpose);
    EXPECT_EQ (patch.getArrayParameter ("lsb", 3), &patch.sound3.midiLSB);
    EXPECT_EQ (patch.getArrayParameter ("volume", 1), nullptr);
    EXPECT_EQ (patch.getArrayParameter ("transpose", -1), nullptr);
}

//==============================================================================
class BoundPatchTest : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order, so the patch goes first and the link whose channel
    // it was bound to is still alive at that point.
    kvtest::SimControlLink link_;
    Patch patch_;
};

TEST_F (BoundPatchTest, BindingSendsNothingAndUnbindingForgetsTheSelectedSound)
{
    patch_.setSelectedSound (2);
    patch_.setActive (&link_.channel());

    EXPECT_TRUE (patch_.isBound());
    EXPECT_TRUE (patch_.holdMode.isBound());
    EXPECT_TRUE (patch_.sound2.volume.isBound());
    EXPECT_EQ (patch_.vgrSound.getChangeCallback(), &patch_);
    // Binding keeps a selection made earlier, whereas unbinding resets it to -1, as the end of
    // this test shows.
    EXPECT_EQ (patch_.getSelectedSound(), 2);
    EXPECT_TRUE (link_.receiver().received().empty());

    // While frozen, even a null channel is ignored, so code that wants to unbind must thaw the
    // binding first and then call setActive, in the order used below.
    patch_.setBindingFrozen (true);
    patch_.setActive (nullptr);
    EXPECT_TRUE (patch_.isBound()) << "a frozen binding does not change";

    patch_.setBindingFrozen (false);
    patch_.setActive (nullptr);
    EXPECT_FALSE (patch_.isBound());
    EXPECT_FALSE (patch_.sound2.volume.isBound());
    EXPECT_EQ (patch_.holdSound.getChangeCallback(), nullptr);
    EXPECT_EQ (patch_.getSelectedSound(), -1);
}

TEST_F (BoundPatchTest, ABoundPatchRequestsAndAnUnboundOneStores)
{
    patch_.pickSensitivity.set (5);
    EXPECT_EQ (patch_.pickSensitivity.getValue(), 5);
    EXPECT_TRUE (link_.parameterPairs().empty());

    patch_.setActive (&link_.channel());
    patch_.pickSensitivity.set (7);
    patch_.splitLow.set (200);
    patch_.sound3.transpose.set (-2);
    // 7 goes out as 6 because the device counts from zero. 200 does not fit in seven bits, so
    // splitLow sends 200 - 128 = 72 to parameter 72. The transpose takes two pairs: 82 with the
    // sound's number 3, then 44 with -2 + 24 = 22.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 79, 6 }, { 72, 72 }, { 82, 3 }, { 44, 22 } }));
    EXPECT_EQ (patch_.pickSensitivity.getValue(), 5);
}

TEST_F (BoundPatchTest, DeviceReportsMakeABoundPatchUnsavedOnceOnTheMessageThread)
{
    juce::ChangeBroadcaster currentPatch;
    kvtest::ChangeCounter counter (currentPatch);
    patch_.setChangeBroadcaster (&currentPatch);

    patch_.arpeggioMode.setFromHardwareValue (2, false);
    kvtest::dispatchPending();
    EXPECT_FALSE (patch_.hasUnsavedChanges()) << "an unbound patch does not listen";

    patch_.setActive (&link_.channel());
    patch_.setLoading (true);
    // The reports in this test carry 2, 3 and 4 in turn, so each differs from the one before and a
    // repeated value cannot explain why the flag stays clear.
    patch_.arpeggioMode.setFromHardwareValue (3, false);
    patch_.sound1.updateSoundVolume (40);
    kvtest::dispatchPending();
    EXPECT_FALSE (patch_.hasUnsavedChanges()) << "ignored while loading";
    EXPECT_EQ (counter.count, 0);

    patch_.setLoading (false);
    patch_.arpeggioMode.setFromHardwareValue (4, false);
    patch_.patchTempo.set (90);
    // The flag is still clear because a report only leaves work for the message loop. Reading it
    // straight after a report gives the old answer.
    EXPECT_FALSE (patch_.hasUnsavedChanges());
    ASSERT_TRUE (kvtest::runUntil ([&] { return counter.count > 0; }));
    // Draining the queue again before counting shows that the two changes above end in a single
    // broadcast.
    kvtest::dispatchPending();
    EXPECT_TRUE (patch_.hasUnsavedChanges());
    EXPECT_EQ (counter.count, 1);

    patch_.clearUnsavedChanges();
    patch_.sound2.updateSoundReverb (10);
    // The instrument raises its own flag at once; it is the patch's flag that waits for the
    // message loop.
    EXPECT_TRUE (patch_.sound2.isChanged());
    ASSERT_TRUE (kvtest::runUntil ([&] { return patch_.hasUnsavedChanges(); }));

    // The patch belongs to the fixture and outlives the local broadcaster, so it stops listening
    // before the broadcaster goes out of scope.
    patch_.setActive (nullptr);
}

TEST_F (BoundPatchTest, ReportsFromTheBlockProcessingThreadReachTheMessageThread)
{
    juce::ChangeBroadcaster currentPatch;
    kvtest::ChangeCounter counter (currentPatch);
    patch_.setChangeBroadcaster (&currentPatch);
    patch_.setActive (&link_.channel());

    std::thread blockThread ([this]
    {
        // The last pass, v = 50, decides the final state: volume 50 and selected sound 50 % 5 = 0.
        for (int v = 1; v <= 50; ++v)
        {
            patch_.sound1.updateSoundVolume (v);
            patch_.splitLow.setFromHardwareValue (v, false);
            patch_.setSelectedSound (v % 5);
        }
    });
    // Joining first means the thread's last writes are complete and visible to the checks below.
    blockThread.join();

    // Nothing was posted: the engine's queue pump makes the requests the block thread left.
    KvHandOver::deliverPending();
    ASSERT_TRUE (kvtest::runUntil ([&] { return counter.count > 0 && patch_.sound1.isChanged(); }));
    EXPECT_TRUE (patch_.hasUnsavedChanges());
    EXPECT_EQ (patch_.sound1.volume.getValue(), 50);
    EXPECT_EQ (patch_.getSelectedSound(), 0);

    patch_.setActive (nullptr);
}

TEST_F (BoundPatchTest, RemovingTheHoldPluginSendsHoldModeZeroOnlyWhenBound)
{
    const auto pad = kvtest::makePlugin ("Pad", "/p/pad", 1, "VST3", "Synth");

    for (const bool bound : { false, true })
    {
        SCOPED_TRACE (bound);
        // A new patch for each pass keeps the plug-in and unsaved flag of the unbound pass out of
        // the bound one.
        Patch patch;
        patch.setPlugin (eHoldSound, &pad);
        patch.holdMode.setFromHardwareValue (4, false);
        patch.setActive (bound ? &link_.channel() : nullptr);
        // Anything the preparation sent is dropped here, so the pairs compared below come from the
        // removal alone.
        link_.receiver().clearReceived();

        patch.setPlugin (eHoldSound, nullptr);

        EXPECT_EQ (link_.parameterPairs(), (bound ? Pairs { { 70, 0 } } : Pairs {}));
        // Both passes hold a valid 0 at once. Unlike an ordinary set on a bound patch, the removal
        // also writes the mode locally and does not wait for an echo.
        EXPECT_EQ (patch.holdMode.getValue(), 0);
        EXPECT_TRUE (patch.holdMode.isValid());
        EXPECT_TRUE (patch.hasUnsavedChanges());
        EXPECT_EQ (patch.holdSound.volume.getValue(), 0);
        patch.setActive (nullptr);
    }
}

TEST_F (BoundPatchTest, SettingASoundsPluginMarksUnsavedOnlyOnChange)
{
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 1, "VST3", "Synth");
    patch_.setActive (&link_.channel());

    // The slot has no plug-in yet, so assigning null changes nothing and must not mark the patch.
    patch_.setPlugin (eSound2, nullptr);
    EXPECT_FALSE (patch_.hasUnsavedChanges());

    patch_.setPlugin (eSound2, &keys);
    patch_.setPlugin (static_cast<SoundSlot> (6), &keys);
    EXPECT_TRUE (patch_.hasUnsavedChanges());
    EXPECT_TRUE (link_.parameterPairs().empty()) << "the reset applies locally";

    // The flag is lowered first so that the next check proves the vgrSound assignment raises it by
    // itself.
    patch_.setUnsavedChanges (false);
    patch_.setPlugin (eVgrSound, &keys);
    EXPECT_TRUE (patch_.hasUnsavedChanges());
    EXPECT_EQ (patch_.vgrSound.getPlugin().name, "Keys");
    patch_.setActive (nullptr);
}

//==============================================================================
TEST (Patch, MixerStateComparesTheMixerSettingsWithTheSavedState)
{
    Patch patch;

    const auto onlyMaster = mixerBlock ({ { "masterVolume", 1.0 } });
    // The return value tells whether the block differs from the one already held, so repeating it
    // gives false. isMixerChanged answers another question: whether the settings differ from the
    // saved state.
    EXPECT_TRUE (patch.setMixerState (&onlyMaster));
    EXPECT_FALSE (patch.isMixerChanged()) << "defaults against an empty saved state";
    EXPECT_FALSE (patch.setMixerState (&onlyMaster));

    patch.setSavedMixerState (mixerBlock ({ { "channel3Mute", 0.0 } }));
    const auto muted = mixerBlock ({ { "channel3Mute", 1.0 } });
    EXPECT_TRUE (patch.setMixerState (&muted));
    EXPECT_TRUE (patch.isMixerChanged());

    // These four bytes lack the header that copyXmlToBinary writes, so no XML can be read from
    // them. The patch still holds them as its mixer state.
    const auto unreadable = juce::MemoryBlock ("junk", 4);
    EXPECT_TRUE (patch.setMixerState (&unreadable));
    EXPECT_TRUE (patch.isMixerChanged()) << "stays set until cleared";
    EXPECT_EQ (patch.getMixerState(), unreadable);

    patch.clearUnsavedChanges();
    EXPECT_FALSE (patch.isMixerChanged());

    // An empty saved state stands for default settings, and a pan of 0.25 is not the default, so
    // one attribute is enough to count as a change.
    patch.setSavedMixerState ({});
    const auto panned = mixerBlock ({ { "channelVgrPan", 0.25 } });
    EXPECT_TRUE (patch.setMixerState (&panned));
    EXPECT_TRUE (patch.isMixerChanged());
}

TEST (Patch, ClearingUnsavedChangesClearsTheInstrumentsAndTellsTheirCallbacks)
{
    struct Recorder : IInstrumentChangeCallback
    {
        void unsavedChangesUpdate (bool changed) override { calls.add (changed); }
        juce::Array<bool> calls;
    } recorder;

    Patch patch;
    patch.setUnsavedChanges (true);
    patch.sound3.setChanged (true);
    patch.vgrSound.setChanged (true);
    // The recorder is attached after the flags were raised, so it sees just the clearing: one call
    // with false. sound3 has no callback and has to be cleared all the same.
    patch.vgrSound.setChangeCallback (&recorder);
    EXPECT_TRUE (patch.hasAnyUnsavedChanges());

    patch.clearUnsavedChanges();
    EXPECT_FALSE (patch.hasAnyUnsavedChanges());
    EXPECT_EQ (recorder.calls, juce::Array<bool> { false });
}

TEST (Patch, RenamingRenamesTheStateFilesOfAllSixInstruments)
{
    Patch patch;
    patch.setDisplayedName ("Shown");
    patch.setName ("Lead");

    EXPECT_EQ (patch.getName(), "Lead");
    EXPECT_EQ (patch.getDisplayedName(), "Shown");
    // The number in the file name is the instrument's slot, with 0 for the hold sound. vgrSound
    // also has an extension of its own.
    EXPECT_EQ (patch.sound2.getViStateName(), "Lead_2.kvi");
    EXPECT_EQ (patch.holdSound.getViStateName(), "Lead_0.kvi");
    EXPECT_EQ (patch.vgrSound.getViStateName(), "Lead_5.kvv");
}

//==============================================================================
TEST (Patch, ACopyEqualsItsSourceInEveryValueMelodyIncluded)
{
    kvtest::TemporarySettings settings;
    settings.start();
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 1, "VST3", "Synth");
    const auto state = juce::MemoryBlock ("vgr state", 9);

    Patch source;
    source.setName ("Lead");
    source.setInfoText ("info");
    source.setFactoryPatch (true);
    source.setSlotNumber (7);
    source.setFormatVersion (3);
    source.setCreateTime (1000);
    source.setModTime (2000);
    source.setMelody ({ 60, 62, 64 });
    source.holdMode.setFromHardwareValue (4, false);
    source.arpeggioSpeed.setFromHardwareValue (200, false);
    source.splitHigh.setFromHardwareValue (170, false);
    // A 5 is used because copying normalises this switch: the copy holds 1. The expected list is
    // adjusted for that single entry, and the rest must match exactly.
    source.patchTempoEnabled.set (5);
    source.patchTempo.set (90);
    source.sound2.setPlugin (&keys);
    source.sound2.transpose.setFromHardwareValue (30, false);
    source.sound3.volumeUI.setLocal (41);
    source.vgrSound.setPlugin (&keys);
    source.vgrSound.setViState (&state);
    source.getReferences().set ("favorites", 2);
    const auto mixer = mixerBlock ({ { "masterVolume", 0.5 } });
    source.setMixerState (&mixer);
    source.setSavedState (std::make_unique<juce::XmlElement> ("patch"));

    Patch copy (source);

    auto expected = kvtest::describeValues (source);
    expected.set (expected.indexOf ("patchTempoEnabled=5"), "patchTempoEnabled=1");
    EXPECT_EQ (kvtest::describeValues (copy), expected);

    EXPECT_EQ (copy.getMelody(), source.getMelody());
    EXPECT_EQ (copy.getName(), "Lead");
    // The source was given no displayed name, so the copy receives the name it shows in its place.
    EXPECT_EQ (copy.getDisplayedName(), "Lead") << "the source shows its name";
    EXPECT_EQ (copy.getInfoText(), "info");
    EXPECT_TRUE (copy.isFactoryPatch());
    EXPECT_EQ (copy.getCreateTime(), 1000);
    EXPECT_EQ (copy.getModTime(), 2000);
    // Slot number and format version are not carried over: the source's 7 and 3 become -1 and 0.
    EXPECT_EQ (copy.getSlotNumber(), -1);
    EXPECT_EQ (copy.getFormatVersion(), 0);
    EXPECT_EQ (copy.getReferences()["favorites"], 2);
    EXPECT_EQ (copy.getMixerState(), mixer);
    // The source's current mixer becomes the copy's saved one, so the source's mixer difference
    // survives only as the unsaved flag checked at the end.
    EXPECT_EQ (copy.getSavedMixerState(), mixer);
    ASSERT_NE (copy.getSavedState(), nullptr);
    // The copy needs its own XML tree, since each patch owns its saved state through a unique_ptr.
    EXPECT_NE (copy.getSavedState(), source.getSavedState());

    EXPECT_TRUE (copy.sound2 == source.sound2);
    EXPECT_EQ (copy.vgrSound.getViState(), state);
    EXPECT_EQ (copy.vgrSound.getInitialPlugin().name, "Keys");
    EXPECT_EQ (copy.sound2.transpose.getOwner(), &copy);
    EXPECT_EQ (copy.holdMode.getFormatedValue(), "Alternate");
    EXPECT_EQ (copy.arpeggioSpeed.getHardwareValue(), 200);
    EXPECT_EQ (copy.splitHigh.getSecondParameterNumber(), 74);
    EXPECT_FALSE (copy.isBound());
    EXPECT_TRUE (copy.hasUnsavedChanges()) << "the source's mixer differs from its saved state";
}

TEST (Patch, CopiesOnTwoThreadsOnlyReadTheirSource)
{
    kvtest::TemporarySettings settings;
    settings.start();

    Patch source;
    source.setName ("Lead");
    // The test sets no plug-in state in memory, so the bytes each copy returns have to come from
    // these files.
    for (auto* instrument : source.getInstruments())
        ASSERT_TRUE (AppSettings::getPluginStateFile (instrument->getViStateName()).replaceWithText ("state"));

    // The patch importer copies on its worker thread while the message thread uses the source.
    std::atomic<int> wrongStates { 0 };
    // Both threads run this at once, giving 2 * 20 copies with six instruments each. Mismatches go
    // into the atomic counter and are judged after the join.
    auto copyRepeatedly = [&]
    {
        for (int i = 0; i < 20; ++i)
        {
            Patch copy (source);
            for (auto* instrument : copy.getInstruments())
                if (instrument->getViState() != juce::MemoryBlock ("state", 5))
                    ++wrongStates;
        }
    };

    std::thread worker (copyRepeatedly);
    copyRepeatedly();
    worker.join();

    EXPECT_EQ (wrongStates.load(), 0);
}

TEST (Patch, ACopyIsUnsavedWhenAnyPartOfItsSourceIs)
{
    Patch source;
    source.setDisplayedName ("Shown");
    EXPECT_FALSE (Patch (source).hasUnsavedChanges());
    EXPECT_EQ (Patch (source).getDisplayedName(), "Shown");

    source.sound4.setChanged (true);
    EXPECT_TRUE (Patch (source).hasUnsavedChanges());
    // Lowering this flag again leaves the mixer as the one possible cause in the next check.
    source.sound4.setChanged (false);

    const auto mixer = mixerBlock ({ { "channel1Solo", 1.0 } });
    source.setMixerState (&mixer);
    EXPECT_TRUE (Patch (source).hasUnsavedChanges());
}

TEST (Patch, ReceivedRecordsOfTheWrongLengthAreRefused)
{
    // Every byte of a record gets the same fill, so a single byte read back tells which call
    // stored it. The two framing bytes make a 140-byte record a 142-byte message.
    auto record = [] (int size, juce::uint8 fill)
    {
        juce::HeapBlock<juce::uint8> bytes (static_cast<size_t> (size));
        std::fill_n (bytes.get(), size, fill);
        return juce::MidiMessage::createSysExMessage (bytes.get(), size);   // adds start and end bytes
    };

    Patch patch;
    EXPECT_TRUE (patch.storeReceivedPatchRecord (record (140, 5), 250, false));
    EXPECT_EQ (patch.getReceivedPatchRecord()[139], 5);

    // Version 200 selects the older layout, yet the record is read through the same getter as the
    // one stored with version 250.
    EXPECT_TRUE (patch.storeReceivedPatchRecord (record (140, 6), 200, false));
    EXPECT_FALSE (patch.receivedRecordHasNewerLayout());
    EXPECT_EQ (patch.getReceivedPatchRecord()[0], 6);

    for (const int size : { 0, 1, 139, 141, 400 })
    {
        SCOPED_TRACE (size);
        // The refused calls pass 250 and true, both different from what is stored, so even a
        // partly applied record would show in the checks after the loop.
        EXPECT_FALSE (patch.storeReceivedPatchRecord (record (size, 9), 250, true));
        EXPECT_FALSE (patch.storeReceivedNameRecord (record (size, 9)));
    }

    EXPECT_EQ (patch.getDeviceVersion(), 200) << "a refused record changes nothing";
    EXPECT_FALSE (patch.wasReceivedViaLaterReceiver());
    EXPECT_EQ (patch.getReceivedPatchRecord()[0], 6);

    EXPECT_TRUE (patch.storeReceivedPatchRecord (record (140, 7), 200, true));
    EXPECT_EQ (patch.getReceivedPatchRecord()[0], 7) << "a later receiver means the newer layout";

    EXPECT_TRUE (patch.storeReceivedNameRecord (record (140, 8)));
    EXPECT_EQ (patch.getReceivedNameRecord()[139], 8);
}
