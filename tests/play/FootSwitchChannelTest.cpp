/*
 * Drives a foot-switch input with MIDI messages and checks where each one ends up: as a patch
 * change in the play model's queue, as a note for the instruments, on the receiver's command
 * channel, in a switch or tempo value, or in the mixer of the current patch. Messages enter either
 * through route(), which passes a null source as the receiver's do, or through a simulated pedal
 * board whose port is emptied by processIncomingMidi(). Results are taken out with
 * takePatchChanges() and takeNotes(), which empty what they read, so a later check sees only newer
 * messages. Timers are fired by hand in most tests, while a few run the real message loop or a
 * block thread beside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "audio/PatchMixer.h"
#include "audio/PatchSwitcher.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/HandOverPump.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/SimControlLink.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"

namespace
{
    using kvsim::Bytes;
    using Items = std::vector<PatchChangeQueueItem>;

    const juce::String kPedalBoard { "Pedal Board MIDI 1" };

    juce::MidiMessage cc (int channel, int controller, int value)  { return juce::MidiMessage::controllerEvent (channel, controller, value); }
    juce::MidiMessage pc (int channel, int program)                { return juce::MidiMessage::programChange (channel, program); }

    std::vector<Bytes> bytesOf (const std::vector<juce::MidiMessage>& messages)
    {
        std::vector<Bytes> out;

        for (const auto& m : messages)
            out.push_back (kvsim::bytesOf (m));

        return out;
    }

    /** Runs the asynchronous update that starts a 1 ms timer, checks its interval and fires it,
        then delivers what it sent. The loop may fire so short a timer before the test does. */
    void fireOneMsTimer (FootSwitchChannel& channel, int timerId)
    {
        // The timer is started by an asynchronous update, so that update has to run before there
        // is a timer to look at.
        kvtest::dispatchPending();

        // A timer that isn't running has either fired already or was not started at all. This
        // helper can't tell the two apart, so its callers count the broadcasts.
        if (channel.isTimerRunning (timerId))
        {
            EXPECT_TRUE (kvtest::fireTimer (channel, timerId, 1));
        }

        EXPECT_FALSE (channel.isTimerRunning (timerId));
        kvtest::dispatchPending();
    }

    /** A foot-switch input over the simulated devices, with its settings in a temporary folder,
        the receiver's command channel open on a recording receiver, and this process the active
        instance. The foot switch's own input is the test's to add. */
    struct FootSwitchTest : ::testing::Test
    {
        // The settings have to be in the context before the channel is initialised, because
        // initialisation reads the switch controller numbers from them.
        FootSwitchTest()
        {
            context().appSettings = &settings.start();
            context().footSwitchChannel = &channel;
            channel.initFootSwitchChannel (&context());

            // The queued patch changes are the test's to take: the refresh pass leaves them.
            playModel().processingPatchChanges_ = true;
        }

        ~FootSwitchTest() override
        {
            // The context and its play model belong to `link`, which is declared before the patch,
            // the switcher and the channel's own member and so outlives two of them: members are
            // destroyed in reverse order. The pointers are cleared here, while everything they
            // point to still exists.
            context().footSwitchChannel = nullptr;
            playModel().currentPatch_ = nullptr;
            playModel().patchSwitcher_ = nullptr;
            playModel().patchCache_.clear();
        }

        kvtest::RigContext& context()           { return link.rig().context; }
        PlayModel& playModel()                  { return context().playModel; }
        kvsim::SimMidiDevices& devices()        { return link.rig().devices; }
        KvSettingsFile& userSettings()    { return *context().appSettings->appProperties->getUserSettings(); }

        /** The receiver's messages as the processor core hands them over. */
        void route (const juce::MidiMessage& message)   { channel.handleIncomingMidiMessage (nullptr, message); }

        void route (const std::vector<juce::MidiMessage>& messages)
        {
            for (const auto& m : messages)
                route (m);
        }

        Items takePatchChanges()
        {
            const auto taken = playModel().takePatchChanges();
            // Copied into a vector so that the result can be compared with the expected items.
            return { taken.begin(), taken.end() };
        }

        std::vector<juce::MidiMessage> takeNotes()
        {
            juce::MidiBuffer buffer;
            channel.takeNotes (buffer);
            std::vector<juce::MidiMessage> notes;

            for (const auto metadata : buffer)
            {
                // Notes carry no time within the block: each one is placed at its first sample.
                EXPECT_EQ (metadata.samplePosition, 0);
                notes.push_back (metadata.getMessage());
            }

            return notes;
        }

        /** Puts `patch` as the current patch into cache entry 1, whose slot has the mixer. */
        void cacheCurrentPatch()
        {
            // Rebuilt from scratch on each call, so a test that breaks one of these links gets a
            // whole set again for its next case. The patch sits in entry 1 behind a null entry,
            // which makes its index differ from the first slot: an update that reached for slot 0
            // would not find this mixer.
            switcher.patchSlots_.clear();
            switcher.patchSlots_.add (new PatchSlot());
            switcher.patchSlots_.add (new PatchSlot());
            switcher.patchSlots_[1]->mixer = &mixer;
            playModel().patchSwitcher_ = &switcher;
            playModel().patchCache_ = { nullptr, &patch };
            playModel().currentPatch_ = &patch;
        }

        static juce::MemoryBlock stateOf (PatchMixer& m)
        {
            juce::MemoryBlock state;
            m.getStateInformation (state);
            return state;
        }

        kvtest::TemporarySettings settings;
        kvtest::SimControlLink link;
        PatchSwitcher switcher { nullptr };
        PatchMixer mixer;
        Patch patch;
        // Declared last, so it is destroyed first, while the devices and the patch data are still
        // there.
        FootSwitchChannel channel { &link.rig().host };
    };
}

//==============================================================================
TEST_F (FootSwitchTest, BankSelectsAndProgramChangesQueueTheirPatchChangesInOrder)
{
    struct Case { const char* what; std::vector<juce::MidiMessage> messages; Items queued; };

    // The cases run on one channel and build on each other, so their order matters. Program
    // numbers are the bank LSB times 128 plus the program: LSB 5 and program 10 give 650. The
    // second case sends no bank select and still gets 5 * 128 + 3 = 643. In the third, the LSB of
    // 9 arrives before the MSB, which sets it back to 0, so both the user set and the program are
    // 0.
    const Case cases[] {
        { "a library on channel 1", { cc (1, 0, 2), cc (1, 32, 5), pc (1, 10) },
          { { eSelectListType, 7, 0 }, { eSelectLibrary, 0, 5 }, { eSelectProgram, 0, 650 } } },
        { "no bank select since: the LSB stays", { pc (1, 3) }, { { eSelectProgram, 0, 643 } } },
        { "the MSB resets the LSB", { cc (8, 32, 9), cc (8, 0, 3), pc (8, 0) },
          { { eSelectListType, 3, 0 }, { eSelectUserSet, 0, 0 }, { eSelectProgram, 0, 0 } } },
        { "MSB 9 selects no list", { cc (1, 0, 9), pc (1, 4) }, { { eSelectProgram, 0, 4 } } },
        { "favourites", { cc (1, 0, 0), pc (1, 7) }, { { eSelectListType, 1, 0 }, { eSelectProgram, 0, 7 } } },
        { "factory", { cc (8, 0, 1), cc (8, 32, 1), pc (8, 2) }, { { eSelectListType, 2, 0 }, { eSelectProgram, 0, 130 } } },
        { "a user set by MSB 32", { cc (1, 0, 32), cc (1, 32, 4), pc (1, 1) },
          { { eSelectListType, 3, 0 }, { eSelectUserSet, 0, 4 }, { eSelectProgram, 0, 513 } } },
        { "the hardware list", { cc (1, 0, 4), pc (1, 127) }, { { eSelectListType, 5, 0 }, { eSelectProgram, 0, 127 } } },
        { "MSB 33 selects no list", { cc (1, 0, 33), pc (1, 1) }, { { eSelectProgram, 0, 1 } } },
        { "channel 2 selects nothing", { cc (2, 0, 1), pc (2, 5) }, {} },
    };

    for (const auto& c : cases)
    {
        route (c.messages);
        EXPECT_EQ (takePatchChanges(), c.queued) << c.what;
        EXPECT_EQ (playModel().isUpdatePending(), ! c.queued.empty()) << c.what;
        // Cancelled so that the next case's pending check reflects only its own messages.
        playModel().cancelPendingUpdate();
    }

    // Notes are taken once, after all cases. That only the channel 2 messages are there also shows
    // that no bank select or program change on channels 1 and 8 leaked through to the instruments.
    EXPECT_EQ (bytesOf (takeNotes()), bytesOf ({ cc (2, 0, 1), pc (2, 5) }));
}

TEST_F (FootSwitchTest, AStepOfSeveralPatchChangesGoesIntoANearlyFullQueueWholeOrNotAtAll)
{
    // The changes the refresh pass has not taken yet leave room for none to all three of a
    // library's selection.
    const auto capacity = static_cast<int> (PlayModel::kPatchChangeCapacity);
    const Items step { { eSelectListType, 7, 0 }, { eSelectLibrary, 0, 5 }, { eSelectProgram, 0, 650 } };
    // The drop is reported through the communication log, which has to be switched on for the line
    // to appear.
    playModel().comLogEnabled_ = true;

    for (const auto room : { 0, 1, 2, 3 })
    {
        SCOPED_TRACE (room);
        Items expected;

        // Fills the queue up to `room` free places. The numbered indexes show whether the earlier
        // changes keep their place and order.
        for (int i = 0; i < capacity - room; ++i)
        {
            playModel().addPatchChange ({ eSelectPatchIndex, 0, i });
            expected.push_back ({ eSelectPatchIndex, 0, i });
        }

        route ({ cc (1, 0, 2), cc (1, 32, 5), pc (1, 10) });

        // A step needs three places. With 0, 1 or 2 free, none of it may be queued: a list type
        // without its program would leave the selection half done.
        if (room >= 3)
            expected.insert (expected.end(), step.begin(), step.end());

        // Remembers how long the log is, so that a drop reported in an earlier round isn't taken
        // for one of this round.
        const auto told = playModel().getComLog().size();
        // The refresh pass writes the report of dropped changes. It leaves the queued ones alone
        // because the fixture marks them as being processed, so they can still be compared
        // afterwards.
        playModel().handleTimedRefresh();
        EXPECT_EQ (takePatchChanges(), expected);

        const auto lines = playModel().getComLog();
        const auto dropTold = std::any_of (lines.begin() + told, lines.end(), [] (const juce::String& line)
                                           { return line.endsWith ("3 patch changes dropped: too many came between two refresh passes"); });
        EXPECT_EQ (dropTold, room < 3) << lines.joinIntoString ("\n");
        playModel().cancelPendingUpdate();
    }
}

TEST_F (FootSwitchTest, WhatIsNotForTheSystemReachesTheInstrumentsAndChannelNineGoesToTheOtherChannels)
{
    // Channel 9 stands for all other channels: such a message is copied to 1 to 7 and 10 to 16, 14
    // copies in rising order. Notes are the exception and stay single on channel 9.
    std::vector<juce::MidiMessage> allButEightAndNine;

    for (int midiChannel = 1; midiChannel <= 16; ++midiChannel)
        if (midiChannel != 8 && midiChannel != 9)
            allButEightAndNine.push_back (pc (midiChannel, 5));

    struct Case { const char* what; bool active; juce::MidiMessage message; std::vector<juce::MidiMessage> notes; };

    // `active` tells whether this process is the active instance. An inactive one selects no
    // patches, so a program change on channel 1 goes to the instruments instead. The last two
    // cases carry data bytes above 127, 0xf8 = 248 on channel 5 and 0x91 = 145 on channel 1, where
    // controller values are stored by number.
    const Case cases[] {
        { "a program change of another instance", false, pc (1, 5), { pc (1, 5) } },
        { "on channel 9, copied", false, pc (9, 5), allButEightAndNine },
        { "a program change on channel 9, even active", true, pc (9, 5), allButEightAndNine },
        { "a note on channel 9, once", true, juce::MidiMessage::noteOn (9, 60, juce::uint8 (90)),
          { juce::MidiMessage::noteOn (9, 60, juce::uint8 (90)) } },
        { "a note off", true, juce::MidiMessage::noteOff (3, 60), { juce::MidiMessage::noteOff (3, 60) } },
        { "pitch bend", true, juce::MidiMessage::pitchWheel (2, 9000), { juce::MidiMessage::pitchWheel (2, 9000) } },
        { "poly aftertouch", true, juce::MidiMessage::aftertouchChange (1, 60, 40), { juce::MidiMessage::aftertouchChange (1, 60, 40) } },
        { "sustain on channel 1", true, cc (1, 64, 127), { cc (1, 64, 127) } },
        { "any controller on channel 5", true, cc (5, 67, 127), { cc (5, 67, 127) } },
        { "channel pressure, dropped", true, juce::MidiMessage::channelPressureChange (1, 50), {} },
        { "channel pressure on channel 9, dropped", true, juce::MidiMessage::channelPressureChange (9, 50), {} },
        { "system exclusive, dropped", true, juce::MidiMessage::createSysExMessage (Bytes { 0x7E, 0x7F, 0x06, 0x01 }.data(), 4), {} },
        { "a clock, dropped", true, juce::MidiMessage::midiClock(), {} },
        { "a controller number beyond 127, dropped", true, juce::MidiMessage (0xb4, 0xf8, 0x40), {} },
        { "a controller number beyond 127 on the recorded channel, dropped", true, juce::MidiMessage (0xb0, 0x91, 0x40), {} },
    };

    for (const auto& c : cases)
    {
        link.rig().status.setActiveInstance (c.active);
        route (c.message);
        EXPECT_EQ (bytesOf (takeNotes()), bytesOf (c.notes)) << c.what;
        EXPECT_TRUE (takePatchChanges().empty()) << c.what;
    }

    EXPECT_EQ (channel.ccModel_.values_[64].getValue(), 127);
    EXPECT_TRUE (channel.ccModel_.values_[64].isValid()) << "channel 1's controllers are recorded";
    EXPECT_FALSE (channel.ccModel_.values_[67].isValid()) << "other channels' are not";
}

TEST_F (FootSwitchTest, NextAndPreviousSwitchesStepPatchesOnlyWhenPressedAndAlwaysSetTheirValue)
{
    struct Case { juce::MidiMessage message; Items queued; ZIntWithValid& value; int expected; };

    // Any value above 0 counts as a press, as the case with value 1 shows. A release queues
    // nothing but is still stored and broadcast, so listeners see the switch go up.
    const Case cases[] {
        { cc (1, 67, 127), { { eStepPatch, 0, 1 } }, channel.nextSwitch_, 127 },
        { cc (1, 67, 0), {}, channel.nextSwitch_, 0 },
        { cc (8, 68, 1), { { eStepPatch, 0, -1 } }, channel.prevSwitch_, 1 },
        { cc (8, 68, 0), {}, channel.prevSwitch_, 0 },
    };

    for (const auto& c : cases)
    {
        // A new counter for each case starts at 0, so exactly one broadcast per message can be
        // expected.
        kvtest::ChangeCounter switches (channel.switchBroadcaster_);
        route (c.message);
        EXPECT_EQ (takePatchChanges(), c.queued) << c.message.getDescription();
        EXPECT_EQ (c.value.getValue(), c.expected) << c.message.getDescription();

        fireOneMsTimer (channel, FootSwitchChannel::eSwitchTimer);
        EXPECT_EQ (switches.count, 1);
    }

    EXPECT_TRUE (takeNotes().empty());
}

TEST_F (FootSwitchTest, TheHoldPedalGoesToTheReceiverUnchangedUnlessTappingTakesIt)
{
    route (cc (1, 66, 100));
    EXPECT_EQ (channel.holdSwitch_.getValue(), 100);
    // The message reaches the simulated receiver with a delay, hence the wait rather than an
    // immediate check.
    ASSERT_TRUE (kvtest::runUntil ([this] { return ! link.receiver().received().empty(); }));
    EXPECT_EQ (bytesOf (link.receiver().received()), bytesOf ({ cc (1, 66, 100) }));

    link.receiver().clearReceived();
    channel.tapEnabled_ = true;
    route (cc (8, 66, 127));
    // Nothing is expected to arrive, so the loop runs for a while to give a message sent by
    // mistake time to show up.
    kvtest::runFor (20);

    EXPECT_TRUE (link.receiver().received().empty());
    // Still the 100 from before: with tapping enabled the same controller sets the tap switch and
    // leaves the hold value alone.
    EXPECT_EQ (channel.holdSwitch_.getValue(), 100);
    EXPECT_EQ (channel.tapSwitch_.getValue(), 127);
    EXPECT_TRUE (takeNotes().empty());
}

TEST_F (FootSwitchTest, TheSwitchControllersComeFromTheSettingsAtEveryInitialisation)
{
    userSettings().setValue (FootSwitchChannel::kHoldPedalKey, 64);
    userSettings().setValue (FootSwitchChannel::kNextChainKey, 80);
    userSettings().setValue (FootSwitchChannel::kPrevChainKey, 81);
    // The numbers are read during initialisation, so changed settings take effect only after this
    // second call.
    channel.initFootSwitchChannel (&context());

    // The receiver knows its hold pedal as 66; the user's own number goes to it unchanged all the same.
    link.receiver().allowUnexpected (true);
    route ({ cc (1, 80, 127), cc (1, 81, 127), cc (1, 67, 127), cc (8, 64, 90) });

    EXPECT_EQ (takePatchChanges(), (Items { { eStepPatch, 0, 1 }, { eStepPatch, 0, -1 } }));
    EXPECT_EQ (channel.holdSwitch_.getValue(), 90);
    EXPECT_EQ (bytesOf (takeNotes()), bytesOf ({ cc (1, 67, 127) })) << "67 is an ordinary controller now";
    ASSERT_TRUE (kvtest::runUntil ([this] { return ! link.receiver().received().empty(); }));
    EXPECT_EQ (bytesOf (link.receiver().received()), bytesOf ({ cc (8, 64, 90) }));
}

TEST_F (FootSwitchTest, ControllerSevenSetsTheGuitarVolume)
{
    auto& status = link.rig().status;
    kvtest::ChangeCounter volumes (status.volumeBroadcaster);

    // Controller 7 ends in the status as the volume, with one broadcast, and is kept from the
    // instruments.
    route (cc (8, 7, 99));
    kvtest::dispatchPending();

    EXPECT_EQ (status.volumeValue.getValue(), 99);
    EXPECT_EQ (volumes.count, 1);
    EXPECT_TRUE (takeNotes().empty());
}

//==============================================================================
TEST_F (FootSwitchTest, TapsGiveTheMeanOfUpToTheFourLatestIntervalsCappedAt127)
{
    struct Case { const char* what; std::vector<int> gaps; std::vector<int> tempos; };

    // gaps[0] is the time before the first tap; tempos are read after each tap.
    const Case cases[] {
        { "500 ms apart, then 600", { 0, 500, 600 }, { 0, 120, 109 } },
        { "the ring keeps four", { 0, 500, 500, 500, 500, 1000 }, { 0, 120, 120, 120, 120, 96 } },
        { "400 ms apart is 150, stored as 127", { 0, 400, 400 }, { 0, 127, 127 } },
        { "a second tap in the same millisecond computes nothing", { 0, 0 }, { 0, 0 } },
    };

    for (const auto& c : cases)
    {
        kvtest::ManualClock clock;
        // Each case gets its own channel, because tap history left from the case before would
        // enter the mean.
        FootSwitchChannel tapper (nullptr);
        tapper.initFootSwitchChannel (&context());
        tapper.tapEnabled_ = true;
        kvtest::ChangeCounter tempos (tapper.tempoBroadcaster_);

        for (size_t i = 0; i < c.gaps.size(); ++i)
        {
            clock.advance (c.gaps[i]);
            tapper.handleIncomingMidiMessage (nullptr, cc (1, 66, 127));
            EXPECT_EQ (tapper.tapTempo_.getValue(), c.tempos[i]) << c.what << ", tap " << i;
        }

        kvtest::dispatchPending();
        EXPECT_EQ (tapper.getTimerInterval (FootSwitchChannel::eTapResetTimer), 4000) << c.what;

        fireOneMsTimer (tapper, FootSwitchChannel::eTempoTimer);
        // Several tempo changes in a row end in one broadcast, and a tempo that was not computed
        // gives none.
        EXPECT_EQ (tempos.count, c.tempos.back() != 0 ? 1 : 0) << c.what;
    }

    EXPECT_TRUE (takeNotes().empty());
}

TEST_F (FootSwitchTest, FourSecondsWithoutATapForgetTheHistoryAndAReleasedSwitchIsNoTap)
{
    kvtest::ManualClock clock;
    channel.tapEnabled_ = true;

    route (cc (1, 66, 127));
    clock.advance (500);
    route (cc (1, 66, 127));
    ASSERT_EQ (channel.tapTempo_.getValue(), 120);

    route (cc (1, 66, 0));
    EXPECT_EQ (channel.tapSwitch_.getValue(), 127) << "value 0 does nothing";

    kvtest::dispatchPending();
    // The timer is fired by hand and doesn't move the manual clock, so the clock is advanced
    // separately below.
    ASSERT_TRUE (kvtest::fireTimer (channel, FootSwitchChannel::eTapResetTimer, 4000));
    EXPECT_FALSE (channel.isTimerRunning (FootSwitchChannel::eTapResetTimer));

    clock.advance (4100);
    route (cc (1, 66, 100));
    // With the old history, the 4100 ms gap would have been averaged with the earlier 500 to 2300
    // ms, a tempo of 26. That the value stays at 120 shows the gap was not used.
    EXPECT_EQ (channel.tapTempo_.getValue(), 120) << "the first tap after the reset only records its time";
    clock.advance (300);
    route (cc (1, 66, 100));

    // 300 ms alone is 200 beats per minute, capped at 127.
    EXPECT_EQ (channel.tapTempo_.getValue(), 127) << "300 ms after it";
    EXPECT_EQ (channel.tapSwitch_.getValue(), 100);
}

TEST_F (FootSwitchTest, TheTapTempoAndTheSwitchesAreFoundByName)
{
    // Names match regardless of case. The tap switch is not offered by name, and an unknown or
    // empty name gives a null pointer, which the caller has to expect.
    const std::pair<const char*, ZIntWithValid*> cases[] {
        { "tapTempo", &channel.tapTempo_ }, { "TAPTEMPO", &channel.tapTempo_ }, { "holdSwitch", &channel.holdSwitch_ },
        { "nextswitch", &channel.nextSwitch_ }, { "prevSwitch", &channel.prevSwitch_ }, { "tapSwitch", nullptr }, { "", nullptr },
    };

    for (const auto& [name, value] : cases)
        EXPECT_EQ (channel.findValue (name), value) << name;

    EXPECT_FALSE (channel.tapSwitch_.isValid());
    EXPECT_TRUE (channel.holdSwitch_.isValid());
    EXPECT_TRUE (channel.tapTempo_.isValid());
}

//==============================================================================
TEST (FootSwitchLevelCurve, GivesDecibelsAndGainsAtTheCurvesPoints)
{
    struct Case { int value; float decibels; float gain; };

    // Two straight lines in decibels meet between 21 and 22. The upper one rises about 0.283 dB
    // per step, the lower one about 3.4 dB. The gain is 10 to the power of decibels / 20, so 6 dB
    // gives 1.995.
    const Case cases[] {
        { 127, 6.0f, 1.9952623f },           // the top of the upper segment
        { 22, -23.76378f, 0.06483523f },      // the bottom of the upper segment
        { 21, -24.566929f, 0.05910899f },     // the top of the lower segment
        { 1, -92.598425f, 2.3446539e-5f },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (FootSwitchChannel::levelToDecibels (c.value), c.decibels, 1e-4f) << c.value;
        // The tolerance is relative because the gains run from about 2 down to 0.00002, where a
        // fixed one would accept nearly anything.
        EXPECT_NEAR (FootSwitchChannel::levelToGain (c.value), c.gain, c.gain * 1e-5f) << c.value;
    }

    // 0 lies outside both segments: it has its own decibel value and a gain of exactly 0, which is
    // real silence.
    EXPECT_EQ (FootSwitchChannel::levelToDecibels (0), -99999.0f);
    EXPECT_EQ (FootSwitchChannel::levelToGain (0), 0.0f);
}

TEST_F (FootSwitchTest, MixerControllersSetTheCurrentPatchsVolumesOnTheMessageThread)
{
    cacheCurrentPatch();
    // The patch is made a member of the favourites only. That is why the favourites and the
    // current patch are expected to broadcast below, and the factory list is not.
    patch.getReferences().set ("Favorites List", 1);
    kvtest::ChangeCounter favourites (playModel().favoriteListBroadcaster);
    kvtest::ChangeCounter factory (playModel().factoryListBroadcaster);
    kvtest::ChangeCounter current (playModel().currentPatchBroadcaster);

    // Pairs of controller and mixer parameter. 110 is out of line with the others and belongs to
    // parameter 20, while 111 to 115 step through 0, 4, 8, 12 and 16.
    const std::pair<int, int> parameterOf[] { { 110, 20 }, { 111, 0 }, { 112, 4 }, { 113, 8 }, { 114, 12 }, { 115, 16 } };

    // From a block thread, each pedal moved twice: nothing is set there, and each volume ends
    // at its pedal's latest value.
    std::thread block ([this, &parameterOf]
    {
        // The first value is 127 for each pedal. The second is 0 for 111, 1 for 112 and so on up
        // to 4 for 115, so each parameter ends at a different gain and a mix-up would show. 110
        // stays at 127.
        for (const auto& [controller, parameter] : parameterOf)
            route ({ cc (1, controller, 127), cc (8, controller, parameter == 20 ? 127 : controller - 111) });
    });

    block.join();

    for (const auto& [controller, parameter] : parameterOf)
        EXPECT_EQ (mixer.getParameter (parameter), 1.0f) << controller;

    const auto before = patch.getMixerState();
    KvHandOver::deliverPending();     // as the engine's queue pump does
    kvtest::dispatchPending();

    for (const auto& [controller, parameter] : parameterOf)
        EXPECT_EQ (mixer.getParameter (parameter), FootSwitchChannel::levelToGain (parameter == 20 ? 127 : controller - 111)) << controller;

    EXPECT_EQ (mixer.getParameter (0), 0.0f) << "111 = 0 is silence";
    EXPECT_NEAR (mixer.getParameter (20), 1.9952623f, 1e-6f);
    EXPECT_NE (patch.getMixerState(), before);
    EXPECT_EQ (patch.getMixerState(), stateOf (mixer)) << "the state is kept in the patch";
    EXPECT_TRUE (patch.isMixerChanged());
    EXPECT_TRUE (takeNotes().empty());

    kvtest::dispatchPending();
    EXPECT_GE (favourites.count, 1);
    EXPECT_GE (current.count, 1);
    EXPECT_EQ (factory.count, 0);
}

TEST_F (FootSwitchTest, MixerControllersWithoutACachedCurrentPatchWithAMixerChangeNothing)
{
    Patch other;

    struct Case { const char* what; std::function<void()> arrange; };

    // Each case breaks one link on the way from the current patch through its cache entry and the
    // slot with the same index to the mixer. A missing link has to end the update quietly, leaving
    // both the mixer and the patch's stored state as they were.
    const Case cases[] {
        { "no current patch", [this] { playModel().currentPatch_ = nullptr; } },
        { "another object is current", [this, &other] { playModel().currentPatch_ = &other; } },
        { "no slot for its entry", [this] { switcher.patchSlots_.removeLast(); } },
        { "a slot without mixer", [this] { switcher.patchSlots_[1]->mixer = nullptr; } },
        { "no switcher", [this] { playModel().patchSwitcher_ = nullptr; } },
    };

    // As text: the framework's comparison of two empty blocks hands memcmp null pointers.
    const auto before = patch.getMixerState().toBase64Encoding();

    for (const auto& c : cases)
    {
        // Restores all links first, so that each case fails at its own link and not at one broken
        // before.
        cacheCurrentPatch();
        c.arrange();

        route (cc (1, 111, 0));
        kvtest::dispatchPending();

        EXPECT_EQ (mixer.getParameter (0), 1.0f) << c.what;
        EXPECT_EQ (patch.getMixerState().toBase64Encoding(), before) << c.what;
        EXPECT_TRUE (takeNotes().empty()) << c.what;
    }
}

//==============================================================================
TEST_F (FootSwitchTest, TheInputNamedInTheSettingsOpensIgnoringCaseAndItsMessagesAreRouted)
{
    devices().addInput ("Other");
    devices().addInput (kPedalBoard);
    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard.toUpperCase());

    // The setting is in upper case and the device is not, so opening works only if case is
    // ignored. The check further down shows that the user's spelling is kept in the settings.
    channel.openMidiDevice();

    ASSERT_TRUE (channel.getPort().isOpen());
    EXPECT_EQ (devices().openCount (kPedalBoard), 1);
    EXPECT_EQ (channel.getInputNames(), devices().getInputNames());
    EXPECT_TRUE (channel.getInputNames().contains (kPedalBoard));
    EXPECT_FALSE (channel.isTimerRunning (FootSwitchChannel::eReopenTimer));
    EXPECT_EQ (userSettings().getValue (FootSwitchChannel::kSettingKey), kPedalBoard.toUpperCase());

    channel.openMidiDevice();
    EXPECT_EQ (devices().openCount (kPedalBoard), 1) << "an open port stays as it is";

    // The port's messages, taken on a block thread.
    const std::vector<juce::MidiMessage> presses { cc (1, 67, 127), cc (1, 80, 33), juce::MidiMessage::noteOn (2, 40, juce::uint8 (1)) };
    EXPECT_EQ (devices().injectFromThread (kPedalBoard, presses), 3);
    std::thread ([this] { channel.processIncomingMidi(); }).join();

    // The next switch is used up as a patch step. Controller 80 has no such role here, so it is
    // both recorded and passed on, and the note goes straight through.
    EXPECT_EQ (takePatchChanges(), (Items { { eStepPatch, 0, 1 } }));
    EXPECT_EQ (channel.ccModel_.values_[80].getValue(), 33);
    EXPECT_EQ (bytesOf (takeNotes()), bytesOf ({ cc (1, 80, 33), presses[2] }));

    // Messages of another source are dropped.
    struct OtherDevice : KvMidiInputDevice
    {
        void start() override {}
        void stop() override {}
    } other;

    // A null source stands for the receiver and is accepted. A device is accepted only if it is
    // the channel's own port, which this one is not.
    channel.handleIncomingMidiMessage (&other, cc (1, 67, 127));
    EXPECT_TRUE (takePatchChanges().empty());

    // Closing forgets the controller values.
    channel.closeMidiDevice();
    EXPECT_FALSE (channel.getPort().isOpen());
    EXPECT_FALSE (channel.ccModel_.values_[80].isValid());
    EXPECT_FALSE (channel.ccModel_.values_[64].isValid());
}

TEST_F (FootSwitchTest, TheBlockThreadRoutesPatchStepsAndTakesNotesWithoutALock)
{
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    devices().addInput (kPedalBoard);
    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
    channel.openMidiDevice();
    ASSERT_TRUE (channel.getPort().isOpen());

    // An expression pedal and a few notes from the pedal board, its next and previous switches
    // and a bank and program, then what a guitar plays: notes and bends on the string channels,
    // and channel-9 controllers that go to every other channel.
    std::vector<juce::MidiMessage> pedals, guitar;

    for (int i = 0; i < 40; ++i)
        pedals.push_back (i % 4 == 0 ? juce::MidiMessage::noteOn (2, 40 + i, juce::uint8 (100)) : cc (2, 11, i));

    for (const auto& step : { cc (1, 67, 127), cc (1, 68, 127), cc (1, 0, 3), cc (1, 32, 2), pc (1, 5) })
        pedals.push_back (step);

    for (int i = 0; i < 30; ++i)
    {
        guitar.push_back (juce::MidiMessage::noteOn (1 + i % 6, 40 + i, juce::uint8 (90)));
        guitar.push_back (juce::MidiMessage::pitchWheel (1 + i % 6, 8192 + i * 10));
        guitar.push_back (cc (9, 1, i));
    }

    ASSERT_EQ (devices().injectFromThread (kPedalBoard, pedals), 45);

    juce::MidiBuffer notes;
    // Reserved ahead, so that takeNotes() doesn't have to grow the buffer inside the counted
    // block.
    notes.ensureSize (16384);
    // Starts at -1, so a block that didn't get as far as storing its count can't pass for one
    // without locks.
    int locks = -1;

    // Taps on the tap switch, the last after its reset timer ran out. The first tap is routed
    // here: the message it posts waits in the queue, so the block's posts find it there.
    kvtest::ManualClock clock;
    channel.tapEnabled_ = true;
    route (cc (1, 66, 127));
    kvtest::dispatchPending();
    ASSERT_TRUE (kvtest::fireTimer (channel, FootSwitchChannel::eTapResetTimer, 4000));
    // This tap comes after the reset and so only records its time. The one routed in the block
    // follows 500 ms later on the manual clock and gives 60000 / 500 = 120.
    route (cc (1, 66, 127));
    clock.advance (500);

    std::thread block ([&]
    {
        const kvtest::ScopedLockCounter counter;
        channel.processIncomingMidi();
        route (guitar);
        route (cc (1, 66, 127));
        channel.takeNotes (notes);
        locks = counter.count();
    });

    block.join();
    EXPECT_EQ (locks, 0);
    EXPECT_EQ (channel.tapTempo_.getValue(), 120) << "the tap after the reset found the history forgotten";
    // 40 messages from the pedal board, 60 notes and bends, and 14 copies of each of the 30
    // channel 9 controllers: 520 events. The five switch and bank messages become patch changes
    // and the tap sets the tempo, so they are not among them.
    EXPECT_EQ (notes.getNumEvents(), 40 + 30 * 2 + 30 * 14);
    EXPECT_EQ (takePatchChanges(), (Items { { eStepPatch, 0, 1 }, { eStepPatch, 0, -1 }, { eSelectListType, 3, 0 },
                                            { eSelectUserSet, 0, 2 }, { eSelectProgram, 0, 2 * 128 + 5 } }));
}

TEST_F (FootSwitchTest, LongSystemExclusiveMessagesFromThePedalBoardAreDroppedWithoutAllocating)
{
    devices().addInput (kPedalBoard);
    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
    channel.openMidiDevice();
    ASSERT_TRUE (channel.getPort().isOpen());

    // Of 14 and 42 bytes, longer than a framework message holds by itself, and of 10,000 and
    // 65,535, longer than the input's reserve, among what is routed.
    const auto sysex = [] (int size)
    {
        const std::vector<juce::uint8> body (static_cast<size_t> (size - 2), 0x11);
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    };

    const std::vector<juce::MidiMessage> fromPedals { sysex (14), juce::MidiMessage::noteOn (2, 40, juce::uint8 (100)), sysex (42),
                                                      sysex (10'000), cc (1, 67, 127), sysex (65'535) };
    // The messages are built and injected before the counter exists, so only the work of
    // processIncomingMidi() is measured.
    ASSERT_EQ (devices().injectFromThread (kPedalBoard, fromPedals), 6);
    int allocations = -1;

    // As many blocks as a take per message would need.
    std::thread ([&]
    {
        const kvtest::ScopedAllocationCounter counter;

        for (size_t block = 0; block < fromPedals.size(); ++block)
            channel.processIncomingMidi();

        allocations = counter.count();
    }).join();

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (bytesOf (takeNotes()), bytesOf ({ fromPedals[1] })) << "nothing of a system-exclusive message is routed";
    EXPECT_EQ (takePatchChanges(), (Items { { eStepPatch, 0, 1 } }));
}

TEST_F (FootSwitchTest, AMissingInputIsTriedEveryFourSecondsAndAnEmptySettingTriesNothing)
{
    // With no input named there is nothing to look for, so no retry timer is started.
    channel.openMidiDevice();
    EXPECT_FALSE (channel.isTimerRunning (FootSwitchChannel::eReopenTimer));
    EXPECT_FALSE (userSettings().containsKey (FootSwitchChannel::kSettingKey)) << "nothing is written back";

    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
    channel.openMidiDevice();
    // The input is still absent on this try, so the timer has to keep running for the next one. It
    // stops only when the port has really opened, as the last step shows.
    ASSERT_TRUE (kvtest::fireTimer (channel, FootSwitchChannel::eReopenTimer, 4000));
    EXPECT_TRUE (channel.isTimerRunning (FootSwitchChannel::eReopenTimer));

    // Listed but failing to open: still missing.
    devices().addInput (kPedalBoard);
    devices().setOpenFails (kPedalBoard, true);
    ASSERT_TRUE (kvtest::fireTimer (channel, FootSwitchChannel::eReopenTimer, 4000));
    EXPECT_FALSE (channel.getPort().isOpen());
    EXPECT_TRUE (channel.isTimerRunning (FootSwitchChannel::eReopenTimer));

    devices().setOpenFails (kPedalBoard, false);
    ASSERT_TRUE (kvtest::fireTimer (channel, FootSwitchChannel::eReopenTimer, 4000));
    EXPECT_TRUE (channel.getPort().isOpen());
    EXPECT_FALSE (channel.isTimerRunning (FootSwitchChannel::eReopenTimer));
}

TEST_F (FootSwitchTest, NothingIsRoutedBeforeInitialisationOrWhileDisabled)
{
    // This channel is left uninitialised on purpose. Controller 67 would be a patch step and 20 an
    // ordinary controller, so both ways through the routing are tried, here and again on the
    // disabled channel.
    FootSwitchChannel fresh (nullptr);
    fresh.handleIncomingMidiMessage (nullptr, cc (1, 67, 127));
    fresh.handleIncomingMidiMessage (nullptr, cc (1, 20, 1));
    EXPECT_EQ (fresh.nextSwitch_.getValue(), 0);

    channel.disabled_ = true;
    route ({ cc (1, 67, 127), pc (1, 3), cc (1, 20, 1) });

    EXPECT_TRUE (takePatchChanges().empty());
    EXPECT_TRUE (takeNotes().empty());
    juce::MidiBuffer freshNotes;
    fresh.takeNotes (freshNotes);
    EXPECT_TRUE (freshNotes.isEmpty());
    EXPECT_FALSE (channel.ccModel_.values_[20].isValid());
}

//==============================================================================
TEST_F (FootSwitchTest, SwitchAndTempoBroadcastsFollowOnTheRealLoop)
{
    kvtest::ManualClock clock;
    kvtest::ChangeCounter switches (channel.switchBroadcaster_);
    kvtest::ChangeCounter tempos (channel.tempoBroadcaster_);
    channel.tapEnabled_ = true;

    // Two taps and a next switch change three values in one go. The first tap gives no tempo yet,
    // so the tempo changes only once, at the second.
    route (cc (1, 66, 127));
    clock.advance (500);
    route (cc (1, 66, 127));
    route (cc (1, 67, 127));

    EXPECT_TRUE (kvtest::runUntil ([&] { return switches.count > 0 && tempos.count > 0; }));
    // Runs on after the first broadcasts, because a surplus one would come only later.
    kvtest::runFor (20);
    EXPECT_EQ (switches.count, 1) << "a burst gives one change message";
    EXPECT_EQ (tempos.count, 1);
}

TEST_F (FootSwitchTest, OnTheRealLoopTheTapHistoryIsForgottenAndAMissingInputOpensOnceItAppears)
{
    kvtest::ManualClock clock;
    channel.tapEnabled_ = true;
    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
    channel.openMidiDevice();
    // The reset timer runs in real time while the tap times come from the manual clock, which
    // stands still until it is advanced below.
    route (cc (1, 66, 127));
    devices().addInput (kPedalBoard);

    const auto done = kvtest::runUntil ([this]
    {
        // Both timers take four seconds, the one that retries the input and the one that forgets
        // the taps, so the limit of 6000 ms leaves some margin.
        return channel.getPort().isOpen() && ! channel.isTimerRunning (FootSwitchChannel::eTapResetTimer);
    }, 6000);

    ASSERT_TRUE (done);
    clock.advance (500);
    route (cc (1, 66, 127));
    // Had the earlier tap been kept, the 500 ms between the two would have given 120.
    EXPECT_EQ (channel.tapTempo_.getValue(), 0) << "the tap before the reset is forgotten";
}

//==============================================================================
TEST_F (FootSwitchTest, RoutingRunsOnTheBlockThreadWhileTheMessageThreadWorks)
{
    cacheCurrentPatch();
    devices().addInput (kPedalBoard);
    userSettings().setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
    channel.openMidiDevice();
    channel.tapEnabled_ = true;
    ASSERT_TRUE (channel.getPort().isOpen());

    std::vector<juce::MidiMessage> fromPedals;

    // In each round the four messages take different ways: a patch step, a mixer volume, a tap and
    // a note. The volume rises from 0 to 99, so its last value is known whatever the timing.
    for (int i = 0; i < 100; ++i)
    {
        fromPedals.push_back (cc (1, 67, 127));
        fromPedals.push_back (cc (1, 111, i));
        fromPedals.push_back (cc (1, 66, 127));
        fromPedals.push_back (juce::MidiMessage::noteOn (1, 40 + i % 20, juce::uint8 (100)));
    }

    std::atomic<int> notes { 0 };
    juce::MidiBuffer block;   // only the block thread touches it until it stops
    kvtest::HandOverPump queuePump;

    kvtest::BlockThread blockThread ([&]
    {
        channel.processIncomingMidi();
        route (cc (9, 1, 64));

        block.clear();
        channel.takeNotes (block);
        notes += block.getNumEvents();
    });

    std::thread midiThread ([&] { devices().injectFromThread (kPedalBoard, fromPedals); });
    midiThread.join();

    kvtest::runFor (50);
    // The block thread has to stop before the test itself takes messages and notes, so that the
    // two don't empty the same queues at once.
    blockThread.stop();

    // Whatever the block thread had not taken yet, as its next block would.
    channel.processIncomingMidi();
    juce::MidiBuffer last;
    channel.takeNotes (last);
    notes += last.getNumEvents();
    KvHandOver::deliverPending();     // as the engine's queue pump does
    kvtest::dispatchPending();

    EXPECT_EQ (takePatchChanges().size(), 100);
    // Intermediate volumes may be skipped, but the last one, 99, has to be the one that stays.
    EXPECT_EQ (mixer.getParameter (0), FootSwitchChannel::levelToGain (99));
    EXPECT_EQ (patch.getMixerState(), stateOf (mixer));
    EXPECT_GT (notes.load(), 100);
    // The number of blocks varies from run to run, so only the remainder is fixed: each block adds
    // 14 events and the pedal board 100 notes, and 100 % 14 is 2. A single lost note or copy would
    // change it.
    EXPECT_EQ (notes.load() % 14, 100 % 14) << "14 copies of each channel-9 controller and the 100 notes";
}
