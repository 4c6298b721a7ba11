/*
 * Tests one sound: its nine device values, the separate interface values for the level and switch
 * of volume and reverb, and its plugin. On an active sound, set() on a device value sends a
 * request, and the value itself changes when the device reports back. Changes of the interface
 * values are handled later on the message thread, so those tests must run the message loop before
 * they look at the result. Reports come in through updateSoundVolume(), updateSoundReverb() or
 * setFromHardwareValue(). Tests of the delay between an edit and a report use a manual clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/ModelTestHelpers.h"

#include "patch/Sound.h"
#include "support/MessageLoop.h"
#include "support/SimControlLink.h"
#include "support/TemporarySettings.h"

namespace
{
    using Pairs = std::vector<std::pair<int, int>>;

    // Records each notice in order, so a test can check how many there were as well as what they
    // said.
    struct RecordingCallback : IInstrumentChangeCallback
    {
        void unsavedChangesUpdate (bool hasUnsavedChanges) override { calls.add (hasUnsavedChanges); }
        juce::Array<bool> calls;
    };

    /** The nine device values of a sound in their fixed order, as model values. */
    std::vector<int> deviceValues (const Sound& s)
    {
        return { s.programNumber.getValue(), s.midiMSB.getValue(), s.midiLSB.getValue(), s.quantMode.getValue(),
                 s.transpose.getValue(), s.volume.getValue(), s.dynamicSensitivity.getValue(),
                 s.dynamicOffset.getValue(), s.reverb.getValue() };
    }
}

TEST (Sound, ANewSoundHasTheDefaults)
{
    Sound sound (nullptr, eSound3, "sound3");
    sound.setOwnerName ("My Patch");

    // The name is built from the owner's name and the slot number, which is why the owner is set
    // first.
    EXPECT_EQ (sound.getViStateName(), "My Patch_3.kvi");
    // The 10 in seventh place is dynamicSensitivity; all other values start at 0.
    EXPECT_EQ (deviceValues (sound), (std::vector<int> { 0, 0, 0, 0, 0, 0, 10, 0, 0 }));
    // The device counts transpose from 0, with 24 as the middle. The hardware value is the model
    // value plus 24, so -2 goes out as 22 and a reported 30 reads as 6.
    EXPECT_EQ (sound.transpose.getHardwareValue(), 24);
    EXPECT_EQ (sound.dynamicSensitivity.getHardwareValue(), 20);
    EXPECT_EQ (sound.dynamicOffset.getHardwareValue(), 10);

    for (const auto* value : { &sound.programNumber, &sound.transpose, &sound.dynamicOffset })
        EXPECT_TRUE (value->isValid());
    EXPECT_TRUE (sound.volume.isValid());
    EXPECT_TRUE (sound.reverb.isValid());

    for (const auto* value : { &sound.reverbUI, &sound.reverbSendUI, &sound.volumeUI, &sound.volumeSendUI })
    {
        // An interface value starts unset: it reads as 0 but is not valid. Copies rely on this
        // difference and derive the level from the device value when the interface was never set.
        EXPECT_FALSE (value->isValid());
        EXPECT_EQ (value->getValue(), 0);
    }

    EXPECT_EQ (sound.transpose.getSoundId(), "sound3");
    EXPECT_EQ (sound.transpose.getSoundSlot(), 3);
    EXPECT_EQ (sound.volume.getMaxValue(), 128);
    // No plugin has been given yet, and such a sound counts as one of the hardware synth.
    EXPECT_TRUE (sound.isHardSynthSound());
}

TEST (Sound, PitchBendModeTexts)
{
    Sound sound (nullptr, eSound1, "sound1");
    // The position is the hardware value. The last entry stands for a value without a text, which
    // gives an empty string and no error.
    const char* texts[] { "Auto", "Stepped", "Smooth", "Trigger", "Not Set", "" };

    for (int mode = 0; mode < 6; ++mode)
    {
        sound.quantMode.setFromHardwareValue (mode, false);
        EXPECT_EQ (sound.quantMode.getFormatedValue(), texts[mode]) << mode;
    }

    // transpose has no text of its own, so the sound answers with an empty one, and it does the
    // same for null.
    EXPECT_EQ (sound.getFormatedValue (&sound.transpose), "");
    EXPECT_EQ (sound.getFormatedValue (nullptr), "");
}

//==============================================================================
class BoundSoundTest : public ::testing::Test
{
protected:
    // Each test gets a new fixture and so a link on which nothing has been sent. The link also
    // outlives the sounds in the test bodies, which use its channel while they are active.
    kvtest::SimControlLink link_;
};

TEST_F (BoundSoundTest, EveryRequestSelectsTheSoundFirst)
{
    Sound sound3 (nullptr, eSound3, "sound3");
    // Binding sends nothing by itself, so the pairs checked below begin with the first request.
    sound3.setActive (&link_.channel());

    sound3.transpose.set (-2);
    // Pair 82 selects the sound by its slot, and the parameter follows with its hardware value: -2
    // + 24 = 22.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 82, 3 }, { 44, 22 } }));
    EXPECT_EQ (sound3.transpose.getValue(), 0) << "the value waits for the controller's report";
    EXPECT_EQ (sound3.transpose.getLastSentValue(), -2);

    // The pairs add up over the test, so the earlier ones are dropped before the next request.
    link_.receiver().clearReceived();
    sound3.programNumber.set (0);
    // The selection is sent again although sound 3 was also the last one selected; a request does
    // not rely on an earlier one.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 82, 3 }, { 40, 0 } })) << "sent even when unchanged";
}

TEST_F (BoundSoundTest, EightBitValuesUseTheSecondNumberFrom128AndSkipTheCurrentValue)
{
    Sound sound2 (nullptr, eSound2, "sound2");
    sound2.setActive (&link_.channel());

    sound2.volume.set (0);
    EXPECT_TRUE (link_.parameterPairs().empty()) << "the current volume is not requested again";

    sound2.volume.set (100);
    sound2.volume.set (128);
    sound2.reverb.set (127);
    // One number carries values up to 127. From 128 on the second number is used with the rest, so
    // a volume of 128 goes out as 46 with 128 - 128 = 0, while 100 goes out as 45 with 100.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 82, 2 }, { 45, 100 }, { 82, 2 }, { 46, 0 }, { 82, 2 }, { 49, 127 } }));
}

TEST_F (BoundSoundTest, AnActiveSoundMarksItselfAndRequestsVolumeFromTheInterfaceValues)
{
    // Declared before the sound, so it is still there when the sound that points to it is
    // destroyed.
    RecordingCallback callback;
    Sound sound (nullptr, eSound1, "sound1");
    sound.setChangeCallback (&callback);
    sound.setActive (&link_.channel());

    // An interface level is one less than the device value, because 0 on the device means off.
    // Level 99 with the switch on becomes 100, the value expected in the request below.
    sound.volumeUI.set (99);
    sound.volumeSendUI.set (1);
    EXPECT_TRUE (link_.parameterPairs().empty()) << "the sound acts on the message thread, later";

    ASSERT_TRUE (kvtest::runUntil ([&] { return sound.isChanged(); }));
    EXPECT_EQ (callback.calls, juce::Array<bool> { true }) << "two notices, one update";
    // Two interface values changed, yet one request goes out. It is built from both when the
    // notices are handled.
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 82, 1 }, { 45, 100 } }));

    sound.setActive (nullptr);
    // Clears the mark left by the first part, so that a new one could come just from the change
    // that follows.
    sound.setChanged (false);
    sound.volumeUI.set (10);
    // Nothing is expected to happen, so there is no condition to wait for; the queued messages are
    // run instead.
    kvtest::dispatchPending();
    EXPECT_FALSE (sound.isChanged()) << "an inactive sound does not listen";
    EXPECT_FALSE (sound.volume.isBound());
}

TEST_F (BoundSoundTest, AVolumeOrReverbTurnedOnTheGuitarIsNotSentBack)
{
    Sound sound (nullptr, eSound1, "sound1");
    // Sets up a state in which both sides agree, 99 + 1 = 100 and 9 + 1 = 10, before the sound is
    // bound. Any request seen later must then come from the reports.
    sound.volumeUI.setLocal (99);
    sound.volumeSendUI.setLocal (1);
    sound.volume.setLocal (100);
    sound.reverbUI.setLocal (9);
    sound.reverbSendUI.setLocal (1);
    sound.reverb.setLocal (10);
    sound.setActive (&link_.channel());

    // The report also moves the interface level to 60 - 1 = 59. That change must not be taken for
    // one made by the user, or the device would be sent its own value.
    sound.updateSoundVolume (60);
    sound.updateSoundReverb (30);
    ASSERT_TRUE (kvtest::runUntil ([&] { return sound.isChanged(); }));
    // The mark may be set while messages are still queued. Running them too makes sure that a late
    // request would be seen below.
    kvtest::dispatchPending();

    EXPECT_TRUE (link_.parameterPairs().empty()) << "the report is the device's own value";
    EXPECT_EQ (sound.volume.getValue(), 60);
    EXPECT_EQ (sound.volumeUI.getValue(), 59);
    EXPECT_EQ (sound.reverb.getValue(), 30);
    EXPECT_EQ (sound.reverbUI.getValue(), 29);

    // Turned off on the guitar: the switch follows, the level stays for when it comes back on.
    sound.updateSoundVolume (0);
    kvtest::dispatchPending();
    EXPECT_TRUE (link_.parameterPairs().empty());
    EXPECT_EQ (sound.volumeSendUI.getValue(), 0);
    // The level of 59 outlives the switching off; setting it to 0 would lose the volume to come
    // back to.
    EXPECT_EQ (sound.volumeUI.getValue(), 59);

    // This change comes from the interface, so it has to be sent: the kept level 59 plus 1 gives
    // 60, the volume from before it was turned off.
    sound.volumeSendUI.set (1);
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! link_.parameterPairs().empty(); }));
    EXPECT_EQ (link_.parameterPairs(), (Pairs { { 82, 1 }, { 45, 60 } }));
}

TEST_F (BoundSoundTest, NoticesWhileLoadingAreIgnored)
{
    Sound sound (nullptr, eSound1, "sound1");
    sound.setActive (&link_.channel());
    // Has to be in force when the messages run and not just when the value is set, as the notice
    // is handled later.
    sound.setLoading (true);
    sound.reverbUI.set (5);
    kvtest::dispatchPending();
    EXPECT_FALSE (sound.isChanged());
    EXPECT_TRUE (link_.parameterPairs().empty());
}

//==============================================================================
TEST (Sound, DeviceReportsOfVolumeApplyParkOrInvalidate)
{
    // Replaces real time, so the test can stop one millisecond before the hold-off after an edit
    // ends.
    kvtest::ManualClock clock;
    RecordingCallback callback;
    Sound sound (nullptr, eSound1, "sound1");
    sound.setChangeCallback (&callback);

    sound.updateSoundVolume (131);
    EXPECT_EQ (sound.volume.getValue(), 131) << "reports are not clamped";
    // A report also becomes the last sent value, so the two agree after it.
    EXPECT_EQ (sound.volume.getLastSentValue(), 131);
    EXPECT_TRUE (sound.isChanged());
    EXPECT_EQ (callback.calls.size(), 1);

    sound.updateSoundVolume (131);
    EXPECT_EQ (callback.calls.size(), 1) << "no change, no report";

    // A text edit starts the hold-off. At 999 ms the report still comes too early: the edited 20
    // stays, and 131 is kept aside as pending.
    sound.setPropertyFromString ("volume", "20");
    clock.advance (999);
    sound.updateSoundVolume (131);
    EXPECT_EQ (sound.volume.getValue(), 20);
    EXPECT_EQ (sound.volume.getPendingHardwareValue(), 131);

    sound.setChanged (false);
    // A negative report makes the value invalid instead of storing it, and this counts as a
    // change.
    sound.updateSoundReverb (-1);
    EXPECT_FALSE (sound.reverb.isValid());
    EXPECT_TRUE (sound.isChanged());
    // One more notice than at the last count, although a text edit, a parked report and setChanged
    // (false) came in between.
    EXPECT_EQ (callback.calls.size(), 2);

    sound.updateSoundReverb (-1);
    EXPECT_EQ (callback.calls.size(), 2) << "an invalid value stays as it is";
}

TEST (Sound, TextPathUsesExactNamesAndHardwareValues)
{
    Sound sound (nullptr, eSound1, "sound1");

    // The text holds the device value, and the interface follows it: 101 gives level 100 and the
    // switch on.
    sound.setPropertyFromString ("volume", "101");
    EXPECT_EQ (sound.volume.getValue(), 101);
    EXPECT_EQ (sound.volumeUI.getValue(), 100);
    EXPECT_EQ (sound.volumeSendUI.getValue(), 1);

    // Unlike the report of 0 to the active sound above, a text of 0 also resets the level; the 100
    // is not kept.
    sound.setPropertyFromString ("volume", "0");
    EXPECT_EQ (sound.volume.getValue(), 0);
    EXPECT_EQ (sound.volumeUI.getValue(), 0);
    EXPECT_EQ (sound.volumeSendUI.getValue(), 0);

    sound.setPropertyFromString ("Volume", "50");
    EXPECT_EQ (sound.volume.getValue(), 0) << "names are case-sensitive here";

    // The device value is stored as given. Its level would be 199, which the interface range cuts
    // to 127.
    sound.setPropertyFromString ("reverb", "200");
    EXPECT_EQ (sound.reverb.getValue(), 200);
    EXPECT_EQ (sound.reverbUI.getValue(), 127) << "clamped to the interface range";
    EXPECT_EQ (sound.getPropertyString ("reverb"), "200");

    // Space, plus sign and trailing words do not disturb the reading. The number is a hardware
    // value, so 24 means 0 and "0" means -24.
    sound.setPropertyFromString ("transpose", " +24 semitones");
    EXPECT_EQ (sound.transpose.getValue(), 0);
    sound.setPropertyFromString ("transpose", "0");
    EXPECT_EQ (sound.transpose.getValue(), -24);
    EXPECT_EQ (sound.getPropertyString ("transpose"), "0");
    // The number is too large for an int, and 24 still has to be subtracted. Both steps must stop
    // at the lowest int, since wrapping would turn a very low value into a high one.
    sound.setPropertyFromString ("transpose", "-99999999999");
    EXPECT_EQ (sound.transpose.getValue(), std::numeric_limits<int>::min()) << "saturated, not wrapped";

    sound.setPropertyFromString ("volumeUI", "300");
    EXPECT_EQ (sound.volumeUI.getValue(), 127);
    sound.setPropertyFromString ("midiLSB", "7");
    EXPECT_EQ (sound.midiLSB.getValue(), 7);
    sound.setPropertyFromString ("lsb", "9");
    EXPECT_EQ (sound.midiLSB.getValue(), 7) << "the lookup name is not a property name";

    // Reading gives the hardware value as well: the default sensitivity of 10 is 20 on the device.
    EXPECT_EQ (sound.getPropertyString ("dynamicSensitivity"), "20");
    // An unknown name, or one in the wrong case, reads as "0" and cannot be told from a real 0 by
    // the text.
    EXPECT_EQ (sound.getPropertyString ("nothing"), "0");
    EXPECT_EQ (sound.getPropertyString ("Transpose"), "0");
}

TEST (Sound, ATextEditHoldsOffOlderDeviceReports)
{
    kvtest::ManualClock clock;
    Sound sound (nullptr, eSound1, "sound1");

    sound.setPropertyFromString ("programNumber", "5");
    clock.advance (500);
    // The result tells whether the report was applied; false means that the edit from 500 ms ago
    // still holds it off.
    EXPECT_FALSE (sound.programNumber.setFromHardwareValue (3, false));
    EXPECT_EQ (sound.programNumber.getValue(), 5);

    // 500 + 500 = 1000 ms is the first moment at which a report is applied again.
    clock.advance (500);
    EXPECT_TRUE (sound.programNumber.setFromHardwareValue (3, false));
}

TEST (Sound, LookupByNameIgnoresCase)
{
    Sound sound (nullptr, eSound1, "sound1");

    EXPECT_EQ (sound.getParameter ("VOLUMEUI"), &sound.volumeUI);
    // The two MIDI bank values are found by the short names "lsb" and "msb", while the text path
    // above wants "midiLSB". The two sets of names are not interchangeable.
    EXPECT_EQ (sound.getParameter ("lsb"), &sound.midiLSB);
    EXPECT_EQ (sound.getParameter ("MSB"), &sound.midiMSB);
    EXPECT_EQ (sound.getParameter ("quantmode"), &sound.quantMode);
    // The device values of volume and reverb are not found this way, though their interface values
    // are. A caller has to expect null for them.
    EXPECT_EQ (sound.getParameter ("volume"), nullptr);
    EXPECT_EQ (sound.getParameter ("reverb"), nullptr);
    EXPECT_EQ (sound.getParameter ("midiLSB"), nullptr);
}

//==============================================================================
TEST (Sound, APluginChangeResetsTheValues)
{
    Sound sound (nullptr, eSound1, "sound1");
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 1, "Internal", "internal");
    const auto hardSynth = kvtest::makePlugin (Plugin::kHardwareSynthName, "", 2, "Internal", "internal");

    EXPECT_FALSE (sound.setPlugin (nullptr)) << "already empty";

    EXPECT_TRUE (sound.setPlugin (&keys));
    EXPECT_EQ (sound.volume.getValue(), 0);
    EXPECT_FALSE (sound.isHardSynthSound());

    // A value that differs from the default, so a reset would be noticed.
    sound.programNumber.setLocal (9);
    // Path and number are the same as before and just the name differs, so this counts as the same
    // plugin.
    const auto renamed = kvtest::makePlugin ("Keys Renamed", "/p/keys", 1, "Internal", "internal");
    EXPECT_FALSE (sound.setPlugin (&renamed));
    EXPECT_EQ (sound.programNumber.getValue(), 9) << "no change, values untouched";

    EXPECT_TRUE (sound.setPlugin (&hardSynth));
    EXPECT_EQ (sound.programNumber.getValue(), 0);
    // The hardware synth starts at a volume of 100, the other plugin above at 0.
    EXPECT_EQ (sound.volume.getValue(), 100);
    EXPECT_TRUE (sound.isHardSynthSound());

    // Removing the plugin is a change too. The volume goes to 0 and not to 100, although a new
    // sound without a plugin counts as a hardware synth sound.
    EXPECT_TRUE (sound.setPlugin (nullptr));
    EXPECT_EQ (sound.volume.getValue(), 0);
}

TEST (Sound, AssignmentTakesValuesAndDerivesVolumeAndReverbFromTheInterface)
{
    // Started before the sounds are made, as in the other tests that copy one, and declared first
    // so that it outlives them.
    kvtest::TemporarySettings settings;
    settings.start();
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 1, "Internal", "internal");

    Sound other (nullptr, eSound2, "sound2");
    other.setPlugin (&keys);
    other.programNumber.setLocal (5);
    other.transpose.setLocal (-4);
    other.quantMode.setLocal (2);
    // The switch volumeSendUI is left unset on purpose. A volume of 51 is above 0, so the copy
    // derives "on" and gets 50 + 1 = 51 again.
    other.volume.setLocal (51);
    other.volumeUI.setLocal (50);
    // Here the interface level is unset as well, so it is taken from the device value: 10 - 1 = 9.
    other.reverb.setLocal (10);

    Sound sound (nullptr, eSound2, "sound2");
    sound.transpose.setLocal (7);
    sound = other;

    EXPECT_EQ (sound.programNumber.getValue(), 5);
    EXPECT_EQ (sound.transpose.getValue(), -4);
    EXPECT_EQ (sound.quantMode.getValue(), 2);
    EXPECT_EQ (sound.volume.getValue(), 51) << "switch on from the volume, level from the interface";
    EXPECT_EQ (sound.reverb.getValue(), 10) << "an interface level never set follows the reverb";
    EXPECT_EQ (sound.reverbUI.getValue(), 9);
    EXPECT_EQ (sound.getPlugin().name, "Keys");
    EXPECT_EQ (sound.quantMode.getFormatedValue(), "Smooth");

    // An assignment that skipped zeros would leave the -4 from before in place.
    Sound zero (nullptr, eSound2, "sound2");
    sound = zero;
    EXPECT_EQ (sound.transpose.getValue(), 0) << "an assigned 0 stays 0";
}

TEST (Sound, ACopyForAnotherPatchHasTheValuesUnboundAndDerivesItsSwitches)
{
    kvtest::TemporarySettings settings;
    settings.start();
    kvtest::SimControlLink link;

    Sound other (nullptr, eSound4, "sound4");
    other.setOwnerName ("Lead");
    other.midiMSB.setLocal (3);
    other.volume.setLocal (64);
    other.volumeUI.setLocal (63);
    other.reverb.setLocal (20);
    // Bound so that the test can tell whether the copy takes over the binding; it must not, or
    // both would send on one channel.
    other.setActive (&link.channel());

    const Sound copy (nullptr, other, "sound4");
    EXPECT_EQ (deviceValues (copy), deviceValues (other));
    EXPECT_EQ (copy.volumeSendUI.getValue(), 1);
    EXPECT_EQ (copy.reverbSendUI.getValue(), 1);
    EXPECT_EQ (copy.reverb.getValue(), 20) << "an interface level never set follows the reverb";
    EXPECT_EQ (copy.volume.getValue(), 64);
    // The second number has to survive the copy, because volumes from 128 on are sent with it.
    EXPECT_EQ (copy.volume.getSecondParameterNumber(), 46);
    EXPECT_EQ (copy.volume.getSoundSlot(), 4);
    EXPECT_FALSE (copy.volume.isBound());
    EXPECT_EQ (copy.getViStateName(), "Lead_4.kvi");
    // The two differ in their switches and in being bound, since those of the source were never
    // set and the copy has no channel. Neither counts for equality.
    EXPECT_TRUE (copy == other);

    other.transpose.setLocal (1);
    EXPECT_FALSE (copy == other);
}

TEST (Sound, CopiesOfASoundWhoseInterfaceWasNeverSetKeepItsVolume)
{
    kvtest::TemporarySettings settings;
    settings.start();
    const auto hardSynth = kvtest::makePlugin (Plugin::kHardwareSynthName, "", 2, "Internal", "internal");

    Sound source (nullptr, eSound1, "sound1");
    source.setPlugin (&hardSynth);
    // Both conditions are asserted because the rest means nothing without them: a device volume of
    // 100 and an interface that was never set.
    ASSERT_EQ (source.volume.getValue(), 100);
    ASSERT_FALSE (source.volumeUI.isValid());

    // Copy constructor, assignment and import each have to derive the missing level; without it, a
    // level that reads as 0 could replace the volume of 100.
    const Sound copy (nullptr, source, "sound1");
    Sound assigned (nullptr, eSound1, "sound1");
    assigned = source;
    Sound imported (nullptr, eSound1, "sound1");
    imported.copyDataWithoutInitialState (source);

    // The type is spelled out because the copy is const and the others are not, so the pointers
    // have no common type to deduce.
    for (const auto* taken : std::initializer_list<const Sound*> { &copy, &assigned, &imported })
    {
        EXPECT_EQ (taken->volume.getValue(), 100);
        EXPECT_EQ (taken->volumeUI.getValue(), 99);
        EXPECT_EQ (taken->volumeSendUI.getValue(), 1);
        // A reverb of 0 means off and must not turn into 1 through the step between level and
        // device value.
        EXPECT_EQ (taken->reverb.getValue(), 0);
    }
}

TEST (Sound, CopyWithoutInitialStateKeepsTheSavedPlugin)
{
    kvtest::TemporarySettings settings;
    settings.start();
    const auto keys = kvtest::makePlugin ("Keys", "/p/keys", 1, "Internal", "internal");
    const auto saved = kvtest::makePlugin ("Saved", "/p/saved", 2, "Internal", "internal");

    Sound other (nullptr, eSound1, "sound1");
    other.setPlugin (&keys);
    // Set as a report, so that value and last sent value both become 30 - 24 = 6 and the copy can
    // be checked for both.
    other.transpose.setFromHardwareValue (30, false);
    other.reverb.setLocal (12);

    Sound sound (nullptr, eSound1, "sound1");
    sound.setInitialPlugin (saved);
    // Set beforehand to show that the copy ends the loading state itself.
    sound.setLoading (true);
    sound.copyDataWithoutInitialState (other);

    EXPECT_EQ (sound.getPlugin().name, "Keys");
    // The current plugin follows the source, while the saved one stays and can still be compared
    // with it.
    EXPECT_EQ (sound.getInitialPlugin().name, "Saved");
    EXPECT_EQ (sound.transpose.getValue(), 6);
    EXPECT_EQ (sound.transpose.getLastSentValue(), 6);
    EXPECT_EQ (sound.reverbSendUI.getValue(), 1);
    EXPECT_EQ (sound.reverb.getValue(), 12) << "an interface level never set follows the reverb";
    EXPECT_FALSE (sound.isLoading());
}
