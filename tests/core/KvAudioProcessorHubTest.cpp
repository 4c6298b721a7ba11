/*
 * Checks how the processor core decodes the receiver's stream and shares the resulting work
 * between threads. Messages go in through a receiver pass or straight into the dispatcher, values
 * land at once in the guitar status, global settings and current patch, and follow-ups such as
 * timers, change messages and all-notes-off wait for the queue pump on the message thread. Several
 * tests run whole blocks on their own thread and count allocations and locks there. The tests that
 * lend the core a patch or callback from their own stack take it back before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "audio/HardwareSynthChannel.h"
#include "audio/InternalPluginFormat.h"
#include "audio/MainGraph.h"
#include "audio/PatchSwitcher.h"
#include "audio/PluginSlotInterface.h"
#include "audio/ViHosterGraph.h"
#include "core/KvAudioProcessor.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/StompelSysEx.h"
#include "link/SysControlParameterMap.h"
#include "play/FootSwitchChannel.h"
#include "play/StompelProcessor.h"
#include "settings/AppSettings.h"
#include "settings/KvApplicationProperties.h"
#include "settings/KvSettingsFile.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimExternalSynth.h"
#include "sim/SimPeer.h"
#include "sim/SimReceiver.h"
#include "sim/SimStompel.h"
#include "sim/SimUsbDevices.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/InstanceLockHolder.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/PatchTestData.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"

namespace
{
    /** The processor core over temporary settings and the simulated rig without a receiver; the
        receiver's stream is handed to the hub's decoding message by message. */
    struct HubTest : ::testing::Test
    {
        // A patch singleton left by an earlier test is deleted first, so the core does not start
        // on that test's patches. The settings, clock and simulated devices are members declared
        // before the core and exist by now.
        HubTest()
        {
            PatchPersistence::deleteInstance();
            core = std::make_unique<KvAudioProcessor> (nullptr, word, stompelWord);
        }

        // The core is destroyed while the simulated devices and the peer still exist. The lock
        // files carry names unique to this run and would otherwise be left behind.
        ~HubTest() override
        {
            core.reset();
            PatchPersistence::deleteInstance();

            for (const auto& w : { word, stompelWord })
                kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        /** Builds the core anew with a receiver on `port`. */
        void rebuildWithReceiver (const juce::String& port)
        {
            // The old core must be gone before the singleton is deleted and a second core with the
            // same words is made. The peer is put up before the new core, because callers read the
            // receiver's generation right after this call. References taken from the old core, its
            // models and its broadcasters are dangling afterwards.
            core.reset();
            PatchPersistence::deleteInstance();
            peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (port));
            core = std::make_unique<KvAudioProcessor> (nullptr, word, stompelWord);
        }

        /** Decodes the messages as one receiver list. */
        void receive (std::initializer_list<juce::MidiMessage> messages)
        {
            // All messages share one pass object, as those of one block do. A call with two
            // messages therefore differs from two calls with one each.
            auto pass = core->beginReceiverPass();

            for (const auto& m : messages)
                core->processMidi (m, pass);
        }

        void report (int controller, int value, int channel = 8)
        {
            receive ({ juce::MidiMessage::controllerEvent (channel, controller, value) });
        }

        /** An RPN sequence on `channel`: 101/0, 100/number, 6/msb, 38/lsb. */
        void rpn (int channel, int number, int msb = 12, int lsb = 0)
        {
            // Data entry is sent in two halves and joined as msb * 128 + lsb, so the default 12
            // and 0 give 1536.
            receive ({ juce::MidiMessage::controllerEvent (channel, 101, 0), juce::MidiMessage::controllerEvent (channel, 100, number),
                       juce::MidiMessage::controllerEvent (channel, 6, msb), juce::MidiMessage::controllerEvent (channel, 38, lsb) });
        }

        /** The all-notes-off burst left for the message thread is queued: what the queue has
            already sent on its own timer, the simulated receiver has taken. */
        bool allNotesOffQueued() const
        {
            // The burst is 32 messages: controllers 123 and 120 for each of 16 channels. Part of
            // it may already have left the queue, so what the peer received is added to what still
            // waits. The queue's size is not filtered by kind, which makes this a condition to
            // wait for and not an exact count. Without a peer only the queue counts.
            int taken = 0;

            if (peer != nullptr)
                for (const auto& m : peer->received())
                    taken += (m.isControllerOfType (120) || m.isControllerOfType (123)) ? 1 : 0;

            return core->getCommandChannel()->getQueueSize() + taken >= 32;
        }

        /** One pass of the queue pump: what blocks on their own thread left for the message
            thread is taken there (the change messages it makes are posted, not yet delivered). */
        void pump()
        {
            EXPECT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs));
        }

        // Looked up through the core at each call, so the two accessors stay right after
        // rebuildWithReceiver has replaced the core.
        GuitarStatus& status()      { return *core->getGuitarStatus(); }
        GlobalSettings& globals()   { return *core->getGlobalModel(); }

        kvtest::TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        kvtest::ManualClock clock;
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        // Null until rebuildWithReceiver is called. It is declared before the core so that the
        // core is destroyed first.
        std::unique_ptr<kvsim::SimPeer> peer;
        const juce::String word = kvtest::uniqueApplicationWord() + "Hub";
        const juce::String stompelWord = kvtest::uniqueApplicationWord() + "HubStompel";
        std::unique_ptr<KvAudioProcessor> core;
    };

    /** The audio model's side as the core sees it: what it was told. */
    struct PumpStatusRecorder : IKvAudioProcessorCallback
    {
        void audioConnected (bool) override    {}
        bool checkAudioParams() override        { return true; }
        void audioPumpStatus (bool running) override { calls.push_back (running); }

        // One entry for each notification, in order: true when audio starts and false when it
        // ends. Comparing the whole vector also catches a notification that is sent twice.
        std::vector<bool> calls;
    };

    /** Runs `work` on a thread of its own, as the audio device's callback does, and waits for it. */
    void onBlockThread (const std::function<void()>& work)
    {
        // The work runs under another thread identity, so the core treats it as a block and not as
        // the message thread. The join makes everything the work wrote visible to the caller, so
        // plain locals captured by reference can be read afterwards without atomics.
        std::thread thread (work);
        thread.join();
    }
}

//==============================================================================
TEST_F (HubTest, TunerNoteReportsKeepThePitchClassAndSixtySixClearsIt)
{
    kvtest::ChangeCounter tuner { status().tunerBroadcaster };

    // 67 stands for pitch class 0 and 78 for 11. 79 starts again at 0, and 127 is 60 steps above
    // 67, a multiple of 12, so it gives 0 too. Values below 67 give 0, except 66, which makes the
    // note invalid. The -1 in that row is a filler and is not compared.
    const struct { int value; bool valid; int note; } cases[] {
        { 67, true, 0 }, { 78, true, 11 }, { 79, true, 0 }, { 60, true, 0 }, { 66, false, -1 }, { 0, true, 0 }, { 127, true, 0 }
    };

    for (const auto& c : cases)
    {
        report (29, c.value);
        EXPECT_EQ (status().tunerNote.isValid(), c.valid) << c.value;

        if (c.valid)
        {
            EXPECT_EQ (status().tunerNote.getValue(), c.note) << c.value;
        }
    }

    // Change messages are asynchronous and several can merge into one, so the test asks for at
    // least one and not for one per report.
    kvtest::runUntil ([&] { return tuner.count > 0; });
    EXPECT_GT (tuner.count, 0);
}

TEST_F (HubTest, TunerDeviationIsCentredOnSixtyFour)
{
    // The deviation is the value minus 64, so the range is lopsided: 0 gives -64 but 127 gives
    // only 63.
    for (auto [value, deviation] : { std::pair { 64, 0 }, { 0, -64 }, { 127, 63 } })
    {
        report (61, value);
        EXPECT_EQ (status().tunerValue.getValue(), deviation) << value;
    }
}

TEST_F (HubTest, StringLevelReportsSetTheStringsLevelAndAssignParkedNotes)
{
    kvtest::ChangeCounter levels { status().levelBroadcaster };

    // The high four bits name the string and the low four its level: 0x5f is string 5 with level
    // 15.
    report (30, 0x5f);
    EXPECT_EQ (status().levels[5]->getValue(), 15);

    // Every level gets the same marker value, so a write to any string by the next report would
    // show.
    for (auto* level : status().levels)
        level->setLocal (3);

    report (30, 0x60);

    for (auto* level : status().levels)
        EXPECT_EQ (level->getValue(), 3) << "strings above 5 set no level";

    ASSERT_TRUE (kvtest::runUntil ([&] { return levels.count > 0; })) << "the level message still goes out";

    // Single-channel output: a parked note goes to the string whose level arrives.
    status().polyForPatch = 1;
    // 0x20 is string 2 with level 0, and 0x27 is the same string with level 7. Only a sounding
    // level tells which string the parked note was played on, so the first report must leave the
    // note parked.
    status().pendingNote = 57;
    report (30, 0x20);
    EXPECT_EQ (status().pendingNote.load(), 57) << "a level of 0 assigns nothing";

    report (30, 0x27);
    EXPECT_EQ (status().pendingNote.load(), -1);
    int fret = -1;
    // The fret is only an output here; what counts is that string 2 now has one, which shows where
    // the parked note went.
    EXPECT_TRUE (status().getFretboardFret (2, fret));

    // A hold note is assigned in either mode; past string 5 it is only dropped.
    status().polyForPatch = 0;
    // 0x71 names string 7 with level 1. There is no such string, so the parked hold note is
    // cleared without being placed.
    status().pendingChannel7Note = 50;
    report (30, 0x71);
    EXPECT_EQ (status().pendingChannel7Note.load(), -1);
}

TEST_F (HubTest, NumberAndValuePairReachesTheDispatcher)
{
    // Controller 31 carries the number and controller 63 the value; the value's arrival completes
    // the pair and sends it to the dispatcher.
    receive ({ juce::MidiMessage::controllerEvent (8, 31, 107), juce::MidiMessage::controllerEvent (8, 63, 33) });

    EXPECT_EQ (core->getLastSysControlNumber(), 107);
    EXPECT_EQ (core->getPlayModel()->patchesChecksum_[0].load(), 33);
    EXPECT_EQ (core->getPlayModel()->patchesChecksum_[1].load(), 107);
}

TEST_F (HubTest, TheControllerInitialisationSetsThePairNumberWhileBlocksDecodePairs)
{
    // The pairs carry a number that leaves no other trace this test would have to account for, so
    // the last number seen tells which thread wrote last.
    constexpr int kUnhandled = SysControlParameterMap::EDG_STORE;
    std::atomic<bool> stop { false };
    std::atomic<int> lists { 0 };

    std::thread block ([&]
    {
        while (! stop)
        {
            receive ({ juce::MidiMessage::controllerEvent (8, 31, kUnhandled), juce::MidiMessage::controllerEvent (8, 63, 0) });
            ++lists;
        }
    });

    // The count grows only after a whole list was decoded, so reaching it proves that pairs went
    // through and not just that the thread is alive.
    const auto decoded = [&] (int count) { return kvtest::runUntil ([&] { return lists.load() >= count; }); };

    // These are expectations and not assertions: an assertion would return from the test with the
    // thread still joinable, and destroying it then ends the whole process.
    EXPECT_TRUE (decoded (50));
    core->initEncoder();
    // The target is taken after initEncoder returned, so at least 49 complete lists are decoded
    // after it. The last pair number must then be the block thread's again.
    EXPECT_TRUE (decoded (lists.load() + 50));
    stop = true;
    block.join();

    EXPECT_TRUE (core->isControllerInitialised());
    EXPECT_EQ (core->getLastSysControlNumber(), kUnhandled);
}

TEST_F (HubTest, BendRangeAnnouncementOnChannelOneAsksForControllerInitialisation)
{
    rpn (1, 0);
    EXPECT_TRUE (core->needsAllNotesOff());
    EXPECT_TRUE (core->isInitControllerRequested());
    // Registered parameter 0 is the pitch-bend range. The two data bytes 12 and 0 are kept as one
    // 14-bit value, 1536.
    EXPECT_EQ (core->getRpn().value, 12 * 128);
}

TEST_F (HubTest, RegisteredParameterSequencesThatDoNotQualifyRequestNothing)
{
    // The cases run one after another on the same core, so each must also leave the sequence state
    // at 0 for the next one.
    const struct { const char* what; std::function<void (HubTest&)> run; } cases[] {
        { "other channel", [] (HubTest& t) { t.rpn (2, 0); } },
        { "other parameter", [] (HubTest& t) { t.rpn (1, 1); } },
        { "right after a bend-range report", [] (HubTest& t)
          {
              // The acknowledged answer marks the bend range as just reported, and while the mark
              // is set a matching sequence on channel 1 requests nothing.
              t.core->processSysControlMessageLSB (SysControlParameterMap::EDG_BRNG, 12, true);
              t.rpn (1, 0);
          } },
        { "interrupted after 100", [] (HubTest& t)
          {
              // Controller 7 falls between the parameter number and the data entry. It resets the
              // sequence, so the 6 and 38 that follow belong to nothing.
              t.receive ({ juce::MidiMessage::controllerEvent (1, 101, 0), juce::MidiMessage::controllerEvent (1, 100, 0),
                           juce::MidiMessage::controllerEvent (1, 7, 100), juce::MidiMessage::controllerEvent (1, 6, 12),
                           juce::MidiMessage::controllerEvent (1, 38, 0) });
          } },
        { "data entry missing its low part", [] (HubTest& t)
          {
              // The high data byte alone does not complete the sequence: controller 7 comes where
              // 38 was expected and resets it.
              t.receive ({ juce::MidiMessage::controllerEvent (1, 101, 0), juce::MidiMessage::controllerEvent (1, 100, 0),
                           juce::MidiMessage::controllerEvent (1, 6, 12), juce::MidiMessage::controllerEvent (1, 7, 0) });
          } },
    };

    for (const auto& c : cases)
    {
        c.run (*this);
        EXPECT_FALSE (core->needsAllNotesOff()) << c.what;
        EXPECT_FALSE (core->isInitControllerRequested()) << c.what;
        EXPECT_EQ (core->getRpn().state, 0) << c.what;
    }
}

TEST_F (HubTest, ReportChannelControllerClearsTheBendRangeMark)
{
    core->processSysControlMessageLSB (SysControlParameterMap::EDG_BRNG, 12, true);
    EXPECT_TRUE (core->isBendRangeJustReported());

    // Any value would do: what matters is that a controller on channel 8 arrives after the mark
    // was set. The sequence that follows then qualifies again.
    report (29, 70);
    EXPECT_FALSE (core->isBendRangeJustReported());
    rpn (1, 0);
    EXPECT_TRUE (core->isInitControllerRequested());
}

//==============================================================================
TEST_F (HubTest, DispatcherTable)
{
    using Map = SysControlParameterMap;
    // The calls below go straight to the dispatcher. Their last argument says whether the pair was
    // an acknowledged answer or an unasked report, and several numbers are accepted only in one of
    // the two forms.
    auto& play = *core->getPlayModel();

    core->processSysControlMessageLSB (Map::PTCCHKS_LSB, 33, false);
    EXPECT_EQ (play.patchesChecksum_[0].load(), 33);
    EXPECT_EQ (play.patchesChecksum_[1].load(), 107);

    // The notes are made valid first, so that the status below which keeps them can be told from
    // the one which clears them.
    for (auto* note : status().stringNotes)
        note->setLocal (40);

    // Device codes are translated before they are stored: 11 becomes 9 here, and 10 becomes 7
    // below.
    core->processSysControlMessageLSB (Map::COMM_DEVSTATUS, 11, false);
    EXPECT_EQ (play.deviceStatus_.load(), 9);

    for (auto* note : status().stringNotes)
        EXPECT_TRUE (note->isValid());

    core->processSysControlMessageLSB (Map::COMM_DEVSTATUS, 10, false);
    EXPECT_EQ (play.deviceStatus_.load(), 7);

    for (auto* note : status().stringNotes)
        EXPECT_FALSE (note->isValid()) << "status 7 invalidates the notes";

    // The high digit 5 picks the low E string and the low digit is the tuning measured from 8:
    // 0x58 gives 0 and 0x5d gives 5.
    core->processSysControlMessageLSB (Map::EDG_STRINGTUNE, 0x58, true);
    EXPECT_EQ (globals().openTuningLowE.getValue(), 0);
    core->processSysControlMessageLSB (Map::EDG_STRINGTUNE, 0x5d, true);
    EXPECT_EQ (globals().openTuningLowE.getValue(), 5);

    // The starting value differs from the reported 12, so an ignored report and an applied one can
    // be told apart.
    globals().bendRange.setLocal (2);
    core->processSysControlMessageLSB (Map::EDG_BRNG, 12, false);
    EXPECT_EQ (globals().bendRange.getValue(), 2) << "not acknowledged: ignored";
    EXPECT_FALSE (core->isBendRangeJustReported());
    core->processSysControlMessageLSB (Map::EDG_BRNG, 12, true);
    EXPECT_EQ (globals().bendRange.getValue(), 12);
    EXPECT_TRUE (core->isBendRangeJustReported());

    core->processSysControlMessageLSB (Map::BATTERY_VOLTAGE, 99, false);
    EXPECT_FALSE (status().battery.isValid()) << "the battery needs an acknowledged answer";
    core->processSysControlMessageLSB (Map::BATTERY_VOLTAGE, 99, true);
    EXPECT_EQ (status().battery.getValue(), 100);
    core->processSysControlMessageLSB (Map::BATTERY_VOLTAGE, 3, true);
    EXPECT_EQ (status().battery.getValue(), 0);

    // A version comes in two halves joined as high * 128 + low: 2 and 26 make 282, and 1 and 60
    // below make 188. Neither half is the number by itself.
    core->processSysControlMessageLSB (Map::VRSNUMH, 2, true);
    core->processSysControlMessageLSB (Map::VRSNUML, 26, true);
    EXPECT_EQ (status().txVersionNumber.getValue(), 282);
    core->processSysControlMessageLSB (Map::PDRVH, 1, true);
    core->processSysControlMessageLSB (Map::PDRVL, 60, true);
    EXPECT_EQ (status().rxVersionNumber.getValue(), 188);

    core->processSysControlMessageLSB (Map::GTR_STATE, 2, false);
    EXPECT_EQ (status().getSwitchState(), GuitarStatus::eSynthOnly);
    // 9 follows an accepted 2, so the check shows that the earlier state is kept and not reset to
    // a default.
    core->processSysControlMessageLSB (Map::GTR_STATE, 9, false);
    EXPECT_EQ (status().getSwitchState(), GuitarStatus::eSynthOnly) << "values above 3 leave it";
}

TEST_F (HubTest, DispatcherWritesTheCurrentPatchAndItsSelectedSound)
{
    using Map = SysControlParameterMap;

    core->processSysControlMessageLSB (Map::EDM_PCKSNS, 3, true);   // no current patch: ignored

    // The patch lives on the stack and is lent to the play model, so the pointer is cleared at the
    // end of the test. patchUpdate follows each change of the pointer, so that the core refreshes
    // what it keeps about the patch.
    Patch patch;
    core->getPlayModel()->currentPatch_ = &patch;
    core->patchUpdate();

    // The selection decides where the reports that follow go: the EDP numbers below write to sound
    // 1 because of this call.
    core->processSysControlMessageLSB (Map::DEL_PTCSND, 1, true);
    EXPECT_EQ (patch.getSelectedSound(), 1);
    core->processSysControlMessageLSB (Map::EDP_MODE, 9, true);
    EXPECT_EQ (patch.sound1.quantMode.getValue(), 4) << "quantisation modes above 4 are taken as 4";
    // Values above 127 do not fit one data byte, so a second number carries the upper half of the
    // range: 2 here means 128 + 2 = 130. The split point below works alike, where 3 means 131.
    core->processSysControlMessageLSB (Map::EDP_VOL2, 2, false);
    EXPECT_EQ (patch.sound1.volume.getHardwareValue(), 130);

    // The current value is read first and one is added, so the report is sure to differ from it
    // whatever the default is.
    const auto transposeBefore = patch.sound1.transpose.getHardwareValue();
    core->processSysControlMessageLSB (Map::EDP_TRP, transposeBefore + 1, false);
    EXPECT_EQ (patch.sound1.transpose.getHardwareValue(), transposeBefore) << "transpose needs an acknowledged pair";

    // 7 names no sound, so the selection becomes -1 and later sound reports have no target. The
    // mode of 4 set above must survive the next report.
    core->processSysControlMessageLSB (Map::DEL_PTCSND, 7, true);
    EXPECT_EQ (patch.getSelectedSound(), -1);
    core->processSysControlMessageLSB (Map::EDP_MODE, 2, true);
    EXPECT_EQ (patch.sound1.quantMode.getValue(), 4) << "no sound selected: ignored";

    // The flag is cleared first, because the reports above may already have set it.
    patch.setUnsavedChanges (false);
    core->processSysControlMessageLSB (Map::EDM_SPL2, 3, true);
    EXPECT_EQ (patch.splitLow.getHardwareValue(), 131);
    EXPECT_TRUE (patch.hasUnsavedChanges());

    // The sustain mode starts at 0 so that the change to 1 can only come from the hold-mode
    // report.
    patch.sustainMode.set (0);
    core->processSysControlMessageLSB (Map::EDM_HDM, 1, true);
    EXPECT_EQ (patch.holdMode.getValue(), 1);
    EXPECT_EQ (patch.sustainMode.getValue(), 1) << "without a hold plug-in the sustain mode follows";
    // A hold mode out of range makes the value invalid instead of being limited, unlike the
    // quantisation mode above. The arpeggio mode treats 6 the same way and recovers with the next
    // value in range.
    core->processSysControlMessageLSB (Map::EDM_HDM, 8, true);
    EXPECT_FALSE (patch.holdMode.isValid());

    core->processSysControlMessageLSB (Map::EDM_ARP, 6, false);
    EXPECT_FALSE (patch.arpeggioMode.isValid());
    core->processSysControlMessageLSB (Map::EDM_ARP, 3, false);
    EXPECT_EQ (patch.arpeggioMode.getValue(), 3);

    core->getPlayModel()->currentPatch_ = nullptr;
    core->patchUpdate();
}

namespace
{
    /** A block holding every kind of message the hub decodes, with the link up: the receiver's
        stream, acknowledged answers whose follow-ups belong to the message thread, a hold-mode
        change every block and the guitar's own MIDI through the graphs. */
    struct EveryKindBlock
    {
        // Builds everything a block needs in advance, so that run() itself only reads prepared
        // data. The constructor replaces the fixture's core, so references to the core or its
        // models must be taken after it. Failure to connect is left in `ok` for the test to
        // assert, because a fatal assertion cannot be used in a constructor.
        explicit EveryKindBlock (HubTest& t) : test (t)
        {
            using Map = SysControlParameterMap;

            // With the link up, so that all-notes-off and the global settings' sends have somewhere to go.
            test.rebuildWithReceiver (kvsim::kOriginalControlPort);
            // The start timer is fired by hand instead of being waited for; the connection itself
            // then comes up through the message loop. If the timer cannot be fired, the wait is
            // skipped and `ok` stays false.
            ok = kvtest::fireTimer (core(), KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs)
              && kvtest::runUntil ([&] { return core().getCommandChannel()->connectionIsOk(); });
            test.status().txVersionNumber.setLocal (282);     // a controller that stores its globals on request

            core().getPlayModel()->currentPatch_ = &patch;
            core().patchUpdate();
            core().prepareToPlay (44100.0, 512);

            auto pair = [this] (int number, int value)
            {
                stream.push_back (juce::MidiMessage::controllerEvent (8, 31, number));
                stream.push_back (juce::MidiMessage::controllerEvent (8, 63, value));
            };

            stream.push_back (juce::MidiMessage (0xfe));
            // Channels 1 to 6 are the strings and 7 is the hold channel. Each gets a press, a full
            // upward bend and a release.
            for (int string = 1; string <= 7; ++string)
            {
                stream.push_back (juce::MidiMessage::noteOn (string, 40 + string, juce::uint8 (90)));
                stream.push_back (juce::MidiMessage::pitchWheel (string, 0x3fff));
                stream.push_back (juce::MidiMessage::noteOff (string, 40 + string));
            }

            for (auto [controller, value] : { std::pair { 29, 70 }, { 30, 0x3c }, { 61, 60 }, { 7, 100 } })
                stream.push_back (juce::MidiMessage::controllerEvent (8, controller, value));

            // These pairs go through the whole pair decoding, as unasked reports do. The
            // acknowledged answers are handed to the dispatcher separately in run().
            for (auto [number, value] : { std::pair { Map::GTR_STATE, 2 }, { Map::BATTERY_VOLTAGE, 80 }, { Map::DEL_PTCSND, 2 },
                                          { Map::EDP_VOL1, 70 }, { Map::EDP_PROG, 5 }, { Map::EDM_ARP, 2 }, { Map::EDM_SPU1, 40 },
                                          { Map::COMM_DEVSTATUS, 10 }, { Map::PTCCHKS_LSB, 9 }, { Map::EDG_EXPCTL, 3 },
                                          { Map::VRSNUMH, 2 }, { Map::VRSNUML, 26 }, { Map::GUITAR_NAVIGATION, 18 } })
                pair (number, value);

            stream.push_back (juce::MidiMessage::controllerEvent (1, 28, 41));
            stream.push_back (juce::MidiMessage::controllerEvent (1, 60, 20));
            // The complete bend-range sequence on channel 1, which makes the block request the
            // controller's initialisation.
            for (auto [controller, value] : { std::pair { 101, 0 }, { 100, 0 }, { 6, 12 }, { 38, 0 } })
                stream.push_back (juce::MidiMessage::controllerEvent (1, controller, value));

            // With its start and end bytes this message has 12 bytes, more than the three of an
            // ordinary channel message, so the decoder also meets a longer one.
            const juce::uint8 sysex[] { 0x00, 0x7f, 0x7f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 };
            stream.push_back (juce::MidiMessage::createSysExMessage (sysex, int (sizeof (sysex))));
            stream.push_back (juce::MidiMessage::programChange (8, 3));

            // Reserved here so that the events added in run() do not grow the buffer inside a
            // measured block.
            guitar.ensureSize (4096);
        }

        // The patch is a member and dies with this object, so the play model must let go of it
        // first. The core must still exist here, which is why anything that destroys the core has
        // to be declared before this object.
        ~EveryKindBlock()
        {
            core().releaseResources();
            core().getPlayModel()->currentPatch_ = nullptr;
            core().patchUpdate();
        }

        KvAudioProcessor& core()    { return *test.core; }

        /** Each block starts from a read-back just asked for, so that its answer resets a value. */
        void prepareNext()          { test.globals().timerCallback (GlobalSettings::eReadbackTimer); }

        // One whole block, meant to be called from a block thread. The stream is decoded first,
        // then the acknowledged answers, then the guitar's MIDI is processed with the audio.
        // Nothing here may allocate or lock by itself, since the callers measure the complete
        // call.
        void run()
        {
            using Map = SysControlParameterMap;

            // Acknowledged answers, whose follow-ups send or touch what belongs to the message thread.
            const std::pair<int, int> answers[] {
                { Map::EDG_TNBS1, 90 }, { Map::EDG_PEEK, 17 }, { Map::COMM_SERIALNO_MODE, 1 }, { Map::COMM_SERIALNO1, 0x13 },
                { Map::EDM_SPL1, 64 }, { Map::EDG_MN_P, 0 }, { Map::EDP_MODE, 9 }, { Map::EDG_BTN_ENTER, 3 }
            };

            auto pass = core().beginReceiverPass();

            // The messages are taken by reference: copying a long system-exclusive message would
            // allocate and be blamed on the core.
            for (const auto& m : stream)
                core().processMidi (m, pass);

            for (auto [number, value] : answers)
                core().processSysControlMessageLSB (number, value, true);

            // Alternates between 1 and 2: it starts at 1, so the first block sends 2, the next 1.
            // A repeated value would not count as a change and its follow-up would go unmeasured.
            holdMode = 3 - holdMode;    // changes every block
            core().processSysControlMessageLSB (Map::EDM_HDM, holdMode, true);

            buffer.clear();
            guitar.clear();
            // One event on a string's own channel and two on channel 9, whose messages are copied
            // to the other channels, so both ways through the router are used.
            guitar.addEvent (juce::MidiMessage::noteOn (1, 52, juce::uint8 (100)), 0);
            guitar.addEvent (juce::MidiMessage::controllerEvent (9, 40, 3), 1);
            guitar.addEvent (juce::MidiMessage::pitchWheel (9, 9000), 2);
            // The request is set before the block so that this block consumes it. The last
            // argument below marks the block as a real device's and not the silent pump's.
            core().setNeedAllNotesOff();
            core().processBlockAudioSense (buffer, guitar, true);
        }

        /** The framework graphs' own node callback locks, which every node's block takes, the
            instrument hosts' graphs inside the patch graphs included. */
        std::vector<const void*> graphNodeCallbackLocks()
        {
            std::vector<const void*> locks;
            // A std::function, because the lambda calls itself for the graphs nested inside
            // instrument hosts.
            std::function<void (juce::AudioProcessorGraph&)> add = [&] (juce::AudioProcessorGraph& graph)
            {
                for (auto* node : graph.getNodes())
                {
                    // Only the address is kept, to be compared with those the lock counter
                    // records; the locks are never taken through this list.
                    locks.push_back (&node->getProcessor()->getCallbackLock());

                    if (auto* host = dynamic_cast<ViHosterGraph*> (node->getProcessor()))
                        add (host->getGraph());
                }
            };

            auto* mainGraph = core().getMainGraph();
            add (mainGraph->getGraph());

            // The graphs of all slots are visited, not just the current one. The result is a
            // snapshot: graphs built later bring locks of their own, and the list must then be
            // collected again.
            for (auto* patchGraph : mainGraph->patchSwitcher_->patchGraphs_)
                add (patchGraph->getGraph());

            return locks;
        }

        HubTest& test;
        bool ok = false;
        Patch patch;
        std::vector<juce::MidiMessage> stream;
        juce::AudioBuffer<float> buffer { 2, 512 };
        juce::MidiBuffer guitar;
        int holdMode = 1;
    };
}

TEST_F (HubTest, ABlockOfEveryMessageKindAllocatesNothing)
{
    EveryKindBlock block (*this);
    ASSERT_TRUE (block.ok);
    std::vector<int> allocations;

    // The message loop stays still between the blocks: the framework's message queue on this
    // platform frees its storage whenever it runs empty, so the first message posted after that
    // (a change broadcast, an asynchronous update) allocates its slot again. The block is judged
    // on its own allocations, with the messages it posts already waiting.
    for (int i = 0; i < 3; ++i)
    {
        // Runs on the message thread and outside the counted scope, so what it allocates is not
        // charged to the block.
        block.prepareNext();

        // On a thread of its own, as the audio device's; the first block may create the timers
        // it restarts and post the messages the others find waiting.
        onBlockThread ([&]
        {
            const kvtest::ScopedAllocationCounter counter;
            block.run();
            // The count is read before push_back runs, so a growing vector does not add to its own
            // result.
            allocations.push_back (counter.count());
        });
    }

    // The first block is left out because it may create things that later blocks reuse.
    EXPECT_EQ (allocations[1], 0);
    EXPECT_EQ (allocations[2], 0);

    // What was handed over went out from the message thread.
    ASSERT_TRUE (kvtest::runUntil ([&] { return allNotesOffQueued(); }));
}

TEST_F (HubTest, ABlockOfEveryMessageKindWaitsForNoLockButTheGraphNodes)
{
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    // The counter sees the address of the mutex while the node list holds addresses of critical
    // sections. With equal sizes the two addresses are the same, and the comparison below depends
    // on that.
    static_assert (sizeof (juce::CriticalSection) == sizeof (pthread_mutex_t), "a critical section is its mutex");

    EveryKindBlock block (*this);
    ASSERT_TRUE (block.ok);
    const auto nodeLocks = block.graphNodeCallbackLocks();
    ASSERT_FALSE (nodeLocks.empty());

    // As above, the blocks after the first, with the message loop still between them.
    for (int i = 0; i < 3; ++i)
    {
        block.prepareNext();
        // Written on the block thread and read after its join, so plain integers are enough.
        int others = 0, nodes = 0, recorded = 0, total = 0;

        onBlockThread ([&]
        {
            // The sorting below still runs under this counter, which is why both totals are copied
            // as soon as the block is done. Searching the list takes no lock.
            const kvtest::ScopedLockCounter counter;
            block.run();
            total = counter.count();
            recorded = counter.recorded();

            for (int n = 0; n < recorded; ++n)
                (std::find (nodeLocks.begin(), nodeLocks.end(), counter.lockAt (n)) != nodeLocks.end() ? nodes : others) += 1;
        });

        if (i == 0)
            continue;

        // The counter keeps a limited number of addresses. If some were dropped, the
        // classification would say nothing about them, so the test stops here.
        ASSERT_EQ (recorded, total) << "more locks than the counter keeps";
        EXPECT_EQ (others, 0) << "block " << i << " took " << others << " blocking locks besides "
                              << nodes << " of the graph nodes' callback locks (" << total << " in all)";
        // At least one node lock must appear; otherwise the graphs did not run and the zero above
        // would prove nothing.
        EXPECT_GT (nodes, 0);
    }
}

namespace
{
    /** What the pages listen to, with a listener each, as in the running program: a broadcaster
        without listeners posts nothing even from the framework. */
    struct PageListeners
    {
        // The counters stay registered with broadcasters that belong to the core, so this object
        // must be destroyed before the core. In the tests it is therefore declared after whatever
        // may reset the core.
        explicit PageListeners (KvAudioProcessor& core)
        {
            auto& status = *core.getGuitarStatus();
            auto& globals = *core.getGlobalModel();
            auto* model = core.getPlayModel();

            for (auto* b : std::initializer_list<juce::ChangeBroadcaster*> {
                     &status.tunerBroadcaster, &status.levelBroadcaster, &status.guitarStateBroadcaster, &status.fretboardBroadcaster,
                     &status.volumeBroadcaster, &status.batteryBroadcaster, &status.connectionBroadcaster, &status.midiTrafficBroadcaster,
                     &status.encoderLinkBroadcaster, &status.navValue18Broadcaster, &status.navValue19Broadcaster,
                     &status.navBothBroadcaster, &status.navValue17Broadcaster, &status.navValue16Broadcaster, &globals,
                     &globals.readbackCompleteBroadcaster, &globals.buttonUpDownBroadcaster, &globals.buttonEnterBroadcaster,
                     &model->currentPatchBroadcaster, &model->hardwarePatchesSyncedBroadcaster, &model->patchTempoBroadcaster })
                counters.push_back (std::make_unique<kvtest::ChangeCounter> (*b));
        }

        // Adds up all broadcasters, so a comparison before and after shows whether any page was
        // told, though not which one.
        int total() const
        {
            int sum = 0;

            for (const auto& c : counters)
                sum += c->count;

            return sum;
        }

        std::vector<std::unique_ptr<kvtest::ChangeCounter>> counters;
    };
}

namespace
{
    /** The rig's other devices as the running program meets them: the foot controller plugged in,
        an external synthesizer named as the external-synth output and a pedal board named as the
        foot-switch input. Made before the core, which opens them while it is built; the core goes
        before them. */
    struct OtherDevices
    {
        static constexpr const char* kPedalBoard = "Pedal Board MIDI 1";

        // Plugs in the devices and writes their names to the settings. The core reads both while
        // it is built, so the fixture's first core knows nothing of them; the one that
        // EveryKindBlock builds afterwards does. That is why this object has to be declared before
        // the block.
        explicit OtherDevices (HubTest& t) : test (t)
        {
            stompel.plugIn();
            t.devices.addInput (kPedalBoard);

            auto& userSettings = *t.appSettings.appProperties->getUserSettings();
            userSettings.setValue (HardwareSynthChannel::kSettingKey, synth.getName());
            userSettings.setValue (FootSwitchChannel::kSettingKey, kPedalBoard);
        }

        // The body runs before the members are destroyed, so the core closes its devices while the
        // simulated ones still exist. The fixture's own reset afterwards finds an empty pointer.
        ~OtherDevices()     { test.core.reset(); }

        HubTest& test;
        kvsim::SimStompel stompel { test.devices };
        kvsim::SimExternalSynth synth { test.devices, "Synth" };
    };
}

TEST_F (HubTest, BlocksWithEveryDeviceTalkingAndTheMessageLoopRunningNeitherAllocateNorLock)
{
    // The program's conditions: the message loop runs between the blocks and empties its queue,
    // so anything a block posted would allocate and take the queue's lock; the receiver answers,
    // the controller with replies longer than a framework message holds by itself; the foot
    // controller answers its requests and steps patches with its switches; an external
    // synthesizer plays what the guitar plays; a pedal board steps and selects patches among
    // system-exclusive messages of its own.
    OtherDevices attached (*this);
    EveryKindBlock block (*this);
    ASSERT_TRUE (block.ok);
    PageListeners pages (*core);
    auto& stompel = *core->getStompelProcessor();
    auto& model = *core->getPlayModel();
    // Both ports are checked first: with one of them closed, the later zeros would only show that
    // its path was not used.
    ASSERT_TRUE (core->getHardwareSynthChannel()->isOpen());
    ASSERT_TRUE (core->getFootSwitchChannel()->getPort().isOpen());

    // The current slot's first sound gets the built-in hardware synthesizer plug-in, so that the
    // guitar's notes have a way to the external device.
    const InternalPluginFormat internal;
    Plugin synth (&internal.getHardwareSynthDescription());
    auto* switcher = core->getMainGraph()->patchSwitcher_;
    ASSERT_TRUE (switcher->getPatchSlot (switcher->getCurrentSlot())->sound1->loadPlugin (&synth));

    // The foot controller says who it is: from then on it answers parameter requests. Its channel
    // connects on a timer of its own, and the answer comes through blocks: a loaded machine took
    // over 5 s.
    ASSERT_TRUE (kvtest::runUntil ([&] { onBlockThread ([&] { block.run(); }); return stompel.isDetected(); }, 20000));

    // The addresses are stored in an array of fixed size, so recording them on the block thread
    // needs no memory.
    struct Counts { int allocations = 0, locks = 0; std::array<const void*, 64> lockAddresses {}; };
    // Two hundred blocks are measured; the sanitizers' builds, which run several times slower and
    // count no locks, look at fewer.
    constexpr int kWarmUp = 40, kBlocks = kWarmUp + (kvtest::ScopedLockCounter::isCounting() ? 200 : 40);
    // All results are allocated before the thread starts; each block writes only to its own entry.
    std::vector<Counts> counts (kBlocks);
    std::atomic<int> done { 0 };
    // This flag passes the turn between the threads. The block thread does nothing until the
    // message thread has prepared a block, and the message thread prepares no other until the flag
    // has been cleared.
    std::atomic<bool> prepared { false };
    const auto controllerIdentity = kvsim::SimPeer::identityReply (eSysExController, peer->controller().identity());
    int longRepliesSent = 0;

    // The patch changes are the test's to take, as the refresh pass would, on the message thread.
    model.processingPatchChanges_ = true;
    // What the test caused and what the blocks queued are recorded separately, and compared as
    // whole sequences at the end.
    std::vector<PatchChangeQueueItem> stepsTaken, stepsMade;

    // The size counts the start and end bytes, so the body is two bytes shorter: 14 makes a body
    // of 12.
    const auto pedalSysEx = [] (int size)
    {
        const std::vector<juce::uint8> body (static_cast<size_t> (size - 2), 0x22);
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    };

    const auto controller = [] (int number, int value) { return juce::MidiMessage::controllerEvent (1, number, value); };

    // Each block starts from what the message thread does in between: a read-back of the global
    // settings asked for, the controller's identity asked for, and a parameter block (a reply of
    // 53 bytes) or a connection status of the foot controller; the controller also says who it is
    // unasked (17 bytes). The pedal board sends system-exclusive messages of 14 and 42 bytes, its
    // next and previous switches and a user set's program; the foot controller's previous switch
    // is pressed. In the measured blocks (a buffer grown once grows no more) both also send
    // system-exclusive messages of 8, 300, 10,000 and 65,535 bytes. What the blocks queued is taken.
    struct Preparer : juce::Timer
    {
        std::function<void()> step;
        void timerCallback() override { step(); }
    } preparer;

    preparer.step = [&]
    {
        // Queued changes are taken on every tick, also when no block is due, so that the queue
        // does not fill up while a block is running.
        for (const auto& item : model.takePatchChanges())
            stepsTaken.push_back (item);

        if (prepared.load() || done.load() >= kBlocks)
            return;

        block.prepareNext();
        core->getCommandChannel()->requestId (eSysExController, nullptr);
        // Even blocks ask for the parameter block and odd ones for the connection status, so both
        // kinds of answer are under way during the measurement.
        if (done.load() % 2 == 0)
            stompel.requestStompelParameter (StompelSysEx::kBlockGroup, 0, 0, StompelSysEx::kBlockSize);
        else
            stompel.requestStompelParameter (StompelSysEx::kStatusGroup, StompelSysEx::kStatusIndex,
                                             StompelSysEx::eReceiverConnection, 1);

        // Sent whether or not the request above is answered, so each prepared block has at least
        // one long reply in its input.
        longRepliesSent += peer->send (controllerIdentity) ? 1 : 0;

        const auto program = done.load() % 128;

        // The pedal's long messages stand between its switches, so the decoder must find the short
        // messages among them. Controllers 0 and 32 choose the bank for the program change that
        // ends the list.
        for (const auto& m : { pedalSysEx (14), controller (67, 127), pedalSysEx (42), controller (68, 127),
                               controller (0, 3), controller (32, 1), juce::MidiMessage::programChange (1, program) })
            EXPECT_TRUE (devices.inject (OtherDevices::kPedalBoard, m));

        if (done.load() >= kWarmUp)
        {
            for (const auto size : { 8, 300, 10'000, 65'535 })
                for (const auto* input : { OtherDevices::kPedalBoard, StompelChannel::kPortName })
                    EXPECT_TRUE (devices.inject (input, pedalSysEx (size)));
        }

        EXPECT_TRUE (attached.stompel.sendControlChange (68, 127));

        // The expected steps, in the order the messages were sent: the pedal's next and previous
        // switch, list type 3, user set 1, the program, and last the foot controller's previous
        // switch. Bank part 1 adds 128 to the program number, so program 5 is expected as 133.
        for (const auto& item : { PatchChangeQueueItem { eStepPatch, 0, 1 }, PatchChangeQueueItem { eStepPatch, 0, -1 },
                                  PatchChangeQueueItem { eSelectListType, 3, 0 }, PatchChangeQueueItem { eSelectUserSet, 0, 1 },
                                  PatchChangeQueueItem { eSelectProgram, 0, 128 + program }, PatchChangeQueueItem { eStepPatch, 0, -1 } })
            stepsMade.push_back (item);

        // Set last: from here on the block thread may use everything prepared above.
        prepared = true;
    };

    // Collected now and again after the run, because graphs may come and go while blocks are
    // measured. A lock that belongs to either snapshot counts as a node's.
    auto nodeLocks = block.graphNodeCallbackLocks();
    preparer.startTimer (2);

    {
        // The thread lives in a scope of its own, so it has ended before its results are read, and
        // also when the assertion below leaves the test early.
        kvtest::BlockThread thread ([&]
        {
            const auto n = done.load();

            // The callback may come before the next block is prepared; such a turn is skipped and
            // counts neither as a block nor as a result.
            if (n >= kBlocks || ! prepared.load())
                return;

            auto& c = counts[static_cast<size_t> (n)];

            {
                const kvtest::ScopedAllocationCounter allocations;
                const kvtest::ScopedLockCounter locks;
                block.run();
                c.allocations = allocations.count();
                c.locks = locks.count();

                // Only as many addresses are copied as both the counter and the array hold. The
                // full count is kept beside them, so a block with more locks is found out below.
                for (int i = 0; i < juce::jmin (locks.recorded(), static_cast<int> (c.lockAddresses.size())); ++i)
                    c.lockAddresses[static_cast<size_t> (i)] = locks.lockAt (i);
            }

            prepared = false;
            ++done;
        });

        ASSERT_TRUE (kvtest::runUntil ([&] { return done.load() >= kBlocks; }, 60000));
    }

    preparer.stopTimer();

    // The hosts' graphs the message thread built meanwhile count as graph nodes too.
    for (auto* lock : block.graphNodeCallbackLocks())
        nodeLocks.push_back (lock);

    // The first blocks meet buffers the framework's graphs still grow once.
    int allocating = 0, locking = 0;

    // The warm-up blocks are measured but not judged.
    for (int i = kWarmUp; i < kBlocks; ++i)
    {
        const auto& c = counts[static_cast<size_t> (i)];
        EXPECT_EQ (c.allocations, 0) << "block " << i;
        allocating += c.allocations > 0 ? 1 : 0;

        if (! kvtest::ScopedLockCounter::isCounting())
            continue;

        // A larger count would mean that addresses are missing, and the loop below would read past
        // the array.
        ASSERT_LE (c.locks, static_cast<int> (c.lockAddresses.size()));
        int others = 0, nodes = 0;

        for (int n = 0; n < c.locks; ++n)
            (std::find (nodeLocks.begin(), nodeLocks.end(), c.lockAddresses[static_cast<size_t> (n)]) != nodeLocks.end() ? nodes : others) += 1;

        EXPECT_EQ (others, 0) << "block " << i << " took " << others << " blocking locks besides " << nodes << " of the graph nodes'";
        EXPECT_GT (nodes, 0) << "block " << i;
        // Counted per block, for the summary line, while the expectations above already name the
        // blocks concerned.
        locking += others > 0 ? 1 : 0;
    }

    std::cout << "[ blocks   ] " << kBlocks - kWarmUp << " measured: " << allocating << " allocated, "
              << locking << " took a lock besides the graph nodes'" << std::endl;

    // Everything was in play, and what the blocks left reached the message thread: every patch
    // step in the order it came.
    for (const auto& item : model.takePatchChanges())
        stepsTaken.push_back (item);

    // Equal vectors mean that no step was lost, doubled or moved. The changes of the last blocks
    // were still queued when the timer stopped, so they had to be taken first.
    EXPECT_TRUE (stepsTaken == stepsMade) << stepsTaken.size() << " patch changes taken of " << stepsMade.size();
    model.processingPatchChanges_ = false;
    EXPECT_GE (longRepliesSent, kBlocks);
    EXPECT_GT (attached.synth.count(), 0) << "the external synthesizer heard the guitar";
    ASSERT_TRUE (kvtest::runUntil ([&] { return allNotesOffQueued() && pages.total() > 0; }, 20000));
    // Waits until the stored answers differ from 0xFF and from a negative connection, so both
    // kinds of request made by the preparer have had an effect.
    EXPECT_TRUE (kvtest::runUntil ([&] { return stompel.getParameterBlock (0, false)[2] != 0xFF && stompel.getReceiverConnection() >= 0; }, 20000));
}

TEST_F (HubTest, WhatABlockThreadLeavesWaitsForTheQueuePump)
{
    EveryKindBlock block (*this);
    ASSERT_TRUE (block.ok);
    PageListeners pages (*core);
    PumpStatusRecorder audio;
    core->setAudioCallback (&audio);
    // Used as a scope guard, not as an owner: its deleter only takes the callback away and leaves
    // the core to the fixture. It is declared after `audio`, so it runs before the recorder is
    // destroyed, also when an assertion ends the test early.
    const std::unique_ptr<KvAudioProcessor, void (*) (KvAudioProcessor*)> audioGoes (core.get(), [] (KvAudioProcessor* c) { c->setAudioCallback (nullptr); });
    auto& model = *core->getPlayModel();

    // The message thread does nothing of its own from here on: the test fires the pump, and only
    // the messages already waiting are dispatched.
    kvtest::runFor (50);

    // The loops run over whole ranges of timer numbers, from 0 to the last one named. A timer
    // added behind that last one would keep running here and could do the pump's work unseen.
    for (int id = 0; id <= KvAudioProcessor::eNavigationRepeatTimer; ++id)
        core->stopTimer (id);

    for (int id = 0; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
        model.stopTimer (id);

    for (int id = 0; id <= GlobalSettings::eReadbackTimer; ++id)
        globals().stopTimer (id);

    for (auto id : { GuitarStatus::eMidiBlinkTimer, GuitarStatus::eActiveSenseTimer, GuitarStatus::eDemoTimer })
        status().stopTimer (id);

    // Delivers what was posted before the timers stopped, so it does not count as the block's
    // doing.
    kvtest::dispatchPending();
    const auto notifiedBefore = pages.total();
    // The countdown goes down with each refresh pass of the play model, so an unchanged value
    // shows that no pass ran.
    const auto passesBefore = model.portCheckCountdown_;

    block.prepareNext();
    onBlockThread ([&] { block.run(); });

    // Dispatched more than once, because handling one message can post another.
    for (int i = 0; i < 5; ++i)
        kvtest::dispatchPending();

    EXPECT_EQ (pages.total(), notifiedBefore) << "a block posts no change message";
    EXPECT_TRUE (audio.calls.empty()) << "nor the start of audio";
    EXPECT_EQ (model.portCheckCountdown_, passesBefore) << "nor a refresh pass of the play model";
    EXPECT_FALSE (allNotesOffQueued());

    // One pass of the pump: everything goes, and the play model's refresh runs (again, perhaps,
    // for what the message thread then does itself).
    core->startTimer (KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs);
    // The pump timer was stopped with the others above, hence its start just before it is fired.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs));
    kvtest::dispatchPending();

    EXPECT_GT (pages.total(), notifiedBefore);
    // Exactly one entry: the start of audio is told once, although the block had already asked for
    // it before the pump ran.
    EXPECT_EQ (audio.calls, std::vector<bool> { true });
    EXPECT_LT (model.portCheckCountdown_, passesBefore);
    EXPECT_TRUE (allNotesOffQueued());
}

//==============================================================================
TEST_F (HubTest, TheReceiversMessagesAreLoggedWhileTheLogIsOn)
{
    auto* model = core->getPlayModel();
    const auto logged = [model] { return model->getComLog().size(); };
    // Channel 8 gives the status byte b7, controller 29 is 1d and 70 is 46 in hexadecimal, which
    // is the text expected at the end of the log line.
    const auto tuner = juce::MidiMessage::controllerEvent (8, 29, 70);

    auto pass = core->beginReceiverPass();
    core->processMidi (tuner, pass);
    kvtest::runFor (20);
    // The same message was decoded once with the log off. The baseline is read after the loop has
    // run, so an entry that arrived late would already be included.
    const auto before = logged();

    model->enableComLog (true);
    // A new pass is begun after the log was switched on, as the next block would do.
    pass = core->beginReceiverPass();
    core->processMidi (tuner, pass);
    ASSERT_TRUE (kvtest::runUntil ([&] { return logged() > before; }));
    EXPECT_TRUE (model->getComLog().getReference (logged() - 1).endsWith ("incoming < b7 1d 46"));

    model->enableComLog (false);
}

TEST_F (HubTest, TheReceiversListIsDecodedWithoutALockPerMessage)
{
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    {
        std::mutex mutex;
        // Takes one lock on purpose. If the counter did not see it, the comparisons below would
        // hold for any code.
        const kvtest::ScopedLockCounter counter;
        const std::scoped_lock sl (mutex);
        ASSERT_EQ (counter.count(), 1) << "the counter does see a lock";
    }

    Patch patch;
    core->getPlayModel()->currentPatch_ = &patch;
    core->patchUpdate();

    // What a guitar sends while it is played: notes on six strings, bends, string levels, the
    // tuner, and a report pair now and then.
    auto playing = [] (int size)
    {
        std::vector<juce::MidiMessage> list;

        // The loop ends by the length of the list and not by n, because step 0 of each sixteen
        // adds two messages.
        for (int n = 0; static_cast<int> (list.size()) < size; ++n)
        {
            const auto string = n % 6 + 1;

            switch (n % 16)
            {
                case 0:
                    list.push_back (juce::MidiMessage::controllerEvent (8, 31, SysControlParameterMap::PTCCHKS_LSB));
                    list.push_back (juce::MidiMessage::controllerEvent (8, 63, n % 128));
                    break;
                case 1: case 5: case 9: case 13:
                    list.push_back (juce::MidiMessage::noteOn (string, 40 + n % 24, juce::uint8 (90)));
                    break;
                case 2: case 6: case 10:
                    list.push_back (juce::MidiMessage::pitchWheel (string, 8192 + (n * 37) % 4000));
                    break;
                case 3: case 7: case 11:
                    // String and level share the value: n = 3 gives string 4 and level 3, so 3 *
                    // 16 + 3 = 51.
                    list.push_back (juce::MidiMessage::controllerEvent (8, 30, (string - 1) * 16 + n % 16));
                    break;
                case 14:
                    list.push_back (juce::MidiMessage::controllerEvent (8, 29, 67 + n % 12));
                    break;
                default:
                    list.push_back (juce::MidiMessage::noteOff (string, 40 + (n - 1) % 24));
                    break;
            }
        }

        return list;
    };

    std::vector<int> locks;

    // The first list takes the cost of what is set up once, and its count is not compared. The
    // second list of 64 is the baseline for 512 and 1024; a single lock per message would make
    // those counts many times larger.
    for (auto size : { 64, 512, 64, 1024 })
    {
        // Built outside the measured function, since the vector's growth is no part of the
        // decoding.
        const auto list = playing (size);

        onBlockThread ([&]
        {
            const kvtest::ScopedLockCounter counter;
            auto pass = core->beginReceiverPass();

            for (const auto& m : list)
                core->processMidi (m, pass);

            locks.push_back (counter.count());
        });
    }

    // Whatever a list needs once (the traffic light's timer) does not grow with its length.
    EXPECT_EQ (locks[1], locks[2]);
    EXPECT_EQ (locks[3], locks[2]);

    core->getPlayModel()->currentPatch_ = nullptr;
    core->patchUpdate();
}

//==============================================================================
TEST_F (HubTest, FirstGenerationNavigationCodesFireAtOnceAndRepeatWhileHeld)
{
    using Map = SysControlParameterMap;
    // There is no peer in this test: without a receiver the channel answers with the first
    // generation.
    ASSERT_EQ (core->getCommandChannel()->getReceiverGeneration(), eGenerationOriginal);

    kvtest::ChangeCounter down { status().navValue18Broadcaster }, up { status().navValue19Broadcaster },
                          select { status().navValue16Broadcaster }, both { status().navBothBroadcaster };

    // Assignment 0 is the one that repeats while the button is held; the test later sets 2, which
    // does not.
    globals().buttonAssignmentUpDown.setLocal (0);

    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 16, false);
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 18, false);
    EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationDebounceTimer)) << "no pairing on the first generation";

    // The message loop stays still until the repeat is stopped, so that only the fired ticks count.
    // Auto-repeat: 600 ms, then ten times 180 ms, twenty times 60 ms, then 30 ms.
    std::vector<int> intervals;
    // The interval is read before each tick is fired, so entry n is the wait before tick n + 1.
    // Entry 0 is the 600 ms start, entries 1 to 10 are 180 ms, 11 to 30 are 60 ms, and 31 is the
    // first of 30 ms.
    for (int tick = 0; tick < 32; ++tick)
    {
        intervals.push_back (core->getTimerInterval (KvAudioProcessor::eNavigationRepeatTimer));
        ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eNavigationRepeatTimer, intervals.back()));
    }

    EXPECT_EQ (intervals[0], 600);
    EXPECT_EQ (intervals[1], 180);
    EXPECT_EQ (intervals[10], 180);
    EXPECT_EQ (intervals[11], 60);
    EXPECT_EQ (intervals[30], 60);
    EXPECT_EQ (intervals[31], 30);

    // Code 40 is none of the navigation codes used here, yet it ends the repeat just as a release
    // would.
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 40, false);
    EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationRepeatTimer)) << "any code stops the repeat";

    globals().buttonAssignmentUpDown.setLocal (2);
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 19, false);
    EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationRepeatTimer)) << "no repeat for other assignments";
    ASSERT_TRUE (kvtest::runUntil ([&] { return down.count >= 1 && select.count >= 1 && up.count >= 1; }));
    // Codes 16 and 18 came directly after each other, and still nothing was taken as a pair.
    EXPECT_EQ (both.count, 0);
}

TEST_F (HubTest, LaterGenerationNavigationPairsCodesWithinTheDebounceWindow)
{
    using Map = SysControlParameterMap;
    rebuildWithReceiver (kvsim::kUsbControlPort);
    ASSERT_EQ (core->getCommandChannel()->getReceiverGeneration(), eGenerationUsb);
    globals().buttonAssignmentUpDown.setLocal (2);   // no auto-repeat timer to interfere

    kvtest::ChangeCounter down { status().navValue18Broadcaster }, up { status().navValue19Broadcaster },
                          select { status().navValue16Broadcaster }, both { status().navBothBroadcaster };

    // 16 is sent first to show that it neither becomes pending nor opens the 50 ms window; the
    // pending code below is 18.
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 16, false);
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 18, false);
    EXPECT_EQ (core->getPendingNavigationCode(), 18);
    EXPECT_EQ (core->getTimerInterval (KvAudioProcessor::eNavigationDebounceTimer), 50);

    // The message loop stays still until the pair is complete, so the window cannot close early.
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 18, false);
    EXPECT_EQ (core->getPendingNavigationCode(), 18) << "the same code again fires it and stays pending";

    // The other direction within the window completes the pair: both are told together, and 19 is
    // not delivered alone. The single count for 18 comes from its repetition above.
    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 19, false);
    EXPECT_EQ (core->getPendingNavigationCode(), 0);
    EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationDebounceTimer));
    ASSERT_TRUE (kvtest::runUntil ([&] { return both.count == 1 && down.count == 1; }));

    core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, 19, false);
    // The window is closed by hand, so the test does not depend on how fast the machine is.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eNavigationDebounceTimer, 50));
    EXPECT_EQ (core->getPendingNavigationCode(), 0);
    ASSERT_TRUE (kvtest::runUntil ([&] { return up.count == 1; })) << "a lone code is delivered when the window closes";

    // Gives a stray message time to arrive before the counts are taken as final.
    kvtest::runFor (20);
    EXPECT_EQ (select.count, 0) << "16 and 17 are ignored on the later generations";
    EXPECT_EQ (down.count, 1);
    EXPECT_EQ (both.count, 1);
}

TEST_F (HubTest, NavigationCodesFromTheBlockThreadRunTheirTimersOnTheMessageThreadFromTheirOwnTime)
{
    using Map = SysControlParameterMap;
    const auto navigate = [this] (int code) { core->processSysControlMessageLSB (Map::GUITAR_NAVIGATION, code, false); };

    // The first generation acts at once; the auto-repeat's 600 ms count from the press.
    {
        // The counter listens to a broadcaster of the present core. The braces end its life before
        // rebuildWithReceiver destroys that core.
        kvtest::ChangeCounter up { status().navValue19Broadcaster };
        globals().buttonAssignmentUpDown.setLocal (0);

        onBlockThread ([&] { navigate (19); });
        EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationRepeatTimer)) << "the block starts no timer";
        clock.advance (100);
        pump();
        // The press lies 100 ms back when the pump applies it, so 500 of the 600 ms remain.
        // Starting the full time here would make the repeat late by the pump's delay.
        EXPECT_EQ (core->getTimerInterval (KvAudioProcessor::eNavigationRepeatTimer), 500);
        ASSERT_TRUE (kvtest::runUntil ([&] { return up.count == 1; }));
        core->stopTimer (KvAudioProcessor::eNavigationRepeatTimer);
    }

    // The later generations pair two codes by the time they came, however late they are applied.
    rebuildWithReceiver (kvsim::kUsbControlPort);
    globals().buttonAssignmentUpDown.setLocal (2);

    // The window is 50 ms. With a gap of 30 the codes form a pair and nothing stays pending; with
    // 60 the first code is delivered alone and the second opens a window of its own.
    const struct { const char* what; int gapMs; int both, down, pending; } cases[] {
        { "the second code within the window", 30, 1, 0, 0 },
        { "the second code after the window closed", 60, 0, 1, 19 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvtest::ChangeCounter down { status().navValue18Broadcaster }, both { status().navBothBroadcaster };

        onBlockThread ([&]
        {
            // Both codes are queued before the pump sees either, so only the time recorded with
            // each can tell the two cases apart.
            navigate (18);
            clock.advance (c.gapMs);
            navigate (19);
        });

        EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eNavigationDebounceTimer)) << "the block starts no timer";
        clock.advance (10);
        pump();
        EXPECT_EQ (core->getPendingNavigationCode(), c.pending);

        if (c.pending != 0)
        {
            // The second code came 10 ms before the pump, so 40 of its 50 ms are left.
            EXPECT_EQ (core->getTimerInterval (KvAudioProcessor::eNavigationDebounceTimer), 40);
            ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eNavigationDebounceTimer, 40));
        }

        ASSERT_TRUE (kvtest::runUntil ([&] { return both.count == c.both && down.count == c.down; }));
        kvtest::runFor (20);
        // Checked again after a pause, since the wait above may end before a surplus message has
        // been delivered.
        EXPECT_EQ (both.count, c.both);
        EXPECT_EQ (down.count, c.down);
    }
}

//==============================================================================
TEST_F (HubTest, NotesAreReportedAsFrettedWithTheSoundsTransposeTakenOff)
{
    Patch patch;
    // The split string is kept in the upper bits: 3 << 5 is 96. Channels 1 to 3 then belong to
    // sound 1 and those above to sound 2.
    patch.splitLow.setLocal (3 << 5);          // split after string 3
    patch.sound2.transpose.setLocal (12);
    patch.sound1.transpose.setLocal (-5);
    core->getPlayModel()->currentPatch_ = &patch;
    core->patchUpdate();

    // The receiver sends notes already transposed, so the sound's transpose is subtracted: 64 - 12
    // = 52 for sound 2, and 60 + 5 = 65 for sound 1 below. The string index is the channel minus
    // one.
    receive ({ juce::MidiMessage::noteOn (5, 64, juce::uint8 (100)) });
    EXPECT_EQ (status().getCurrentNote (4), 52) << "channel 5 lies above the split: sound 2";

    receive ({ juce::MidiMessage::noteOn (2, 60, juce::uint8 (100)) });
    EXPECT_EQ (status().getCurrentNote (1), 65) << "channel 2: sound 1";

    receive ({ juce::MidiMessage::noteOn (5, 64, juce::uint8 (0)) });
    EXPECT_EQ (status().getCurrentNote (4), -1) << "velocity 0 releases";

    // A transpose edited later reaches the cache with the next asynchronous update.
    patch.sound2.transpose.setLocal (0);
    // Called directly instead of waiting for the message loop. Decoding uses a cached transpose,
    // so the edit above has no effect until this runs.
    core->handleAsyncUpdate();
    receive ({ juce::MidiMessage::noteOn (6, 45, juce::uint8 (100)) });
    EXPECT_EQ (status().getCurrentNote (5), 45);

    // Single-channel output parks a press and releases whichever string holds the note.
    status().polyForPatch = 1;
    // All strings share a channel in this mode, so the note is parked as 70 + 5 = 75 until a
    // string level says where it belongs.
    receive ({ juce::MidiMessage::noteOn (1, 70, juce::uint8 (100)) });
    EXPECT_EQ (status().pendingNote.load(), 75);
    receive ({ juce::MidiMessage::noteOff (3, 70) });   // 75 is not held: nothing
    receive ({ juce::MidiMessage::noteOff (3, 40) });   // 45 is held by string 5
    EXPECT_EQ (status().getCurrentNote (5), -1);

    // The hold channel is ignored while the device status is 2 or 7.
    core->processSysControlMessageLSB (SysControlParameterMap::COMM_DEVSTATUS, 2, false);
    // Channel 7 is the hold channel. The same message is sent twice under different device
    // statuses, so only the status can explain the different results.
    receive ({ juce::MidiMessage::noteOn (7, 50, juce::uint8 (100)) });
    EXPECT_EQ (status().pendingChannel7Note.load(), -1);
    core->processSysControlMessageLSB (SysControlParameterMap::COMM_DEVSTATUS, 0, false);
    receive ({ juce::MidiMessage::noteOn (7, 50, juce::uint8 (100)) });
    EXPECT_EQ (status().pendingChannel7Note.load(), 50);

    core->getPlayModel()->currentPatch_ = nullptr;
    core->patchUpdate();
}

TEST_F (HubTest, PitchBendIsStoredInSemitonesOnItsString)
{
    globals().enablePatchBendRange.setLocal (0);
    globals().bendRange.setLocal (12);

    // The value is (wheel - 8191) / 8191 * range. Full up is 8192 steps from the centre, a little
    // over 12 semitones, while 0 gives exactly -12. The wheel's usual centre 0x2000 is one step up
    // and so not quite 0. Channel 12 lands on string 1, just as channel 2 would be expected to by
    // its number.
    const struct { int channel; int wheel; int string; float semitones; } cases[] {
        { 7, 0x3000, 0, (12288.0f - 8191.0f) / 8191.0f * 12.0f },   // no string sounds: string 0
        { 1, 0x3fff, 0, (16383.0f - 8191.0f) / 8191.0f * 12.0f },
        { 12, 0x2000, 1, 12.0f / 8191.0f },
        { 3, 0, 2, -8191.0f / 8191.0f * 12.0f },
    };

    for (const auto& c : cases)
    {
        receive ({ juce::MidiMessage::pitchWheel (c.channel, c.wheel) });
        EXPECT_FLOAT_EQ (status().stringBends[size_t (c.string)].load(), c.semitones) << c.channel;
    }

    EXPECT_GT (status().stringBends[0].load(), 12.0f) << "the divisor is 8191";

    // The patch's range when the patch range is on; 0 there means 12.
    globals().enablePatchBendRange.setLocal (1);
    status().bendRangeForPatch = 2;
    receive ({ juce::MidiMessage::pitchWheel (4, 0x3fff) });
    // The patch's range of 2 replaces the global 12, so the same wheel position now gives a sixth
    // of the earlier bend.
    EXPECT_FLOAT_EQ (status().stringBends[3].load(), (16383.0f - 8191.0f) / 8191.0f * 2.0f);
    status().bendRangeForPatch = 0;
    receive ({ juce::MidiMessage::pitchWheel (4, 0x3fff) });
    EXPECT_FLOAT_EQ (status().stringBends[3].load(), (16383.0f - 8191.0f) / 8191.0f * 12.0f);
}

//==============================================================================
TEST_F (HubTest, GuitarMessagesOnChannelNineAreCopiedToEveryStringChannel)
{
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs)) << "gives the router its context";
    core->prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();

    juce::MidiBuffer guitar;
    guitar.addEvent (juce::MidiMessage::pitchWheel (9, 9000), 0);
    guitar.addEvent (juce::MidiMessage::pitchWheel (8, 9000), 1);    // not channel 9: no copies
    guitar.addEvent (juce::MidiMessage::noteOn (9, 60, juce::uint8 (80)), 2);
    core->processBlockAudioSense (buffer, guitar, false);

    // The router keeps what it was given until it is taken, so the copies can be read here without
    // any plug-in.
    juce::MidiBuffer routed;
    core->getFootSwitchChannel()->takeNotes (routed);

    std::vector<int> channels;
    for (const auto metadata : routed)
    {
        const auto m = metadata.getMessage();
        EXPECT_TRUE (m.isPitchWheel());
        EXPECT_EQ (m.getPitchWheelValue(), 9000);
        channels.push_back (m.getChannel());
    }

    // Channel 9 is the source and channel 8 carries the reports, so neither gets a copy. The note
    // on channel 9 leaves no copy either: every routed event is the first pitch wheel.
    EXPECT_EQ (channels, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16 }));
    core->releaseResources();
}

TEST_F (HubTest, MessagesCutShortOrCarryingStatusBytesAreNeitherDecodedNorRouted)
{
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs)) << "gives the router its context";
    core->prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    auto& router = *core->getFootSwitchChannel();

    // A host hands the block's MIDI over as it likes: one event each, at its own position.
    const std::vector<std::vector<juce::uint8>> events {
        { 0xb8 },                   // a control change on channel 9, cut after its status byte
        { 0xb8, 0x07 },
        { 0xb0, 0x07 },             // the volume on channel 1, cut before its value
        { 0xe8, 0x00 },
        { 0x98, 0x3c },
        { 0xb8, 0xf8, 0x40 },       // a status byte where the controller number belongs
        { 0xb0, 0x07, 0x90 },
    };

    for (const auto& bytes : events)
    {
        SCOPED_TRACE (juce::String::toHexString (bytes.data(), static_cast<int> (bytes.size())));
        juce::MidiBuffer midi;
        // Added as raw bytes, because the framework's message builders make whole messages and
        // could not produce these.
        midi.addEvent (bytes.data(), static_cast<int> (bytes.size()), 0);
        buffer.clear();
        core->processBlockAudioSense (buffer, midi, false);

        juce::MidiBuffer routed;
        router.takeNotes (routed);
        EXPECT_TRUE (routed.isEmpty());
        EXPECT_FALSE (status().volumeValue.isValid());

        // The router's controller model is checked as well: a truncated message must not leave a
        // value behind even when nothing is passed on.
        for (const auto& value : router.ccModel_.values_)
            EXPECT_FALSE (value.isValid());
    }

    // Whole messages still pass.
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (9, 7, 64), 0);
    core->processBlockAudioSense (buffer, midi, false);
    juce::MidiBuffer routed;
    router.takeNotes (routed);
    // Of 16 channels, 8 and 9 are left out as before and 1 as well, which leaves 13.
    EXPECT_EQ (routed.getNumEvents(), 13) << "copied to every channel but 1, whose controllers are the router's";
    EXPECT_TRUE (router.ccModel_.values_[7].isValid());
    core->releaseResources();
}

TEST_F (HubTest, TheTimerWatchdogCountsBlocksBetweenTimerCallbacks)
{
    core->prepareToPlay (44100.0, 32);
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;

    // The message loop does not run during these blocks, so no timer callback can restart the
    // count. It starts at 20000 and goes down by one per block.
    for (int block = 0; block < 19999; ++block)
        core->processBlockAudioSense (buffer, midi, false);

    EXPECT_EQ (core->getTimerWatchdogBlocks(), 1);
    core->processBlockAudioSense (buffer, midi, false);
    EXPECT_EQ (core->getTimerWatchdogBlocks(), 20000) << "expired and started again";

    core->processBlockAudioSense (buffer, midi, false);
    // One more block has just taken the count to 19999, so the 20000 below shows that the callback
    // restarted it.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs));
    EXPECT_EQ (core->getTimerWatchdogBlocks(), 20000) << "every timer callback starts the count again";
    core->releaseResources();
}

TEST_F (HubTest, AllNotesOffIsDroppedWhileTheLinkIsDown)
{
    // The request is made while there is no receiver. It must be dropped and not kept, or notes
    // would be cut off whenever the link came up later.
    core->setNeedAllNotesOff();
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    core->prepareToPlay (44100.0, 32);
    core->processBlockAudioSense (buffer, midi, false);

    EXPECT_FALSE (core->needsAllNotesOff()) << "consumed";
    EXPECT_EQ (core->getCommandChannel()->getQueueSize(), 0);
    core->releaseResources();
}

TEST_F (HubTest, TheMessageThreadReadsTheGuitarStatusWhileBlocksDecodeReports)
{
    core->prepareToPlay (44100.0, 64);
    std::atomic<int> blocks { 0 };

    // Reports and notes are written here while the test's own thread reads the same fields. The
    // values vary with the block number, so the fields really change during the reads.
    kvtest::BlockThread thread ([&]
    {
        auto pass = core->beginReceiverPass();
        const auto n = blocks.load();

        for (const auto& m : { juce::MidiMessage::controllerEvent (8, 29, 67 + n % 12), juce::MidiMessage::controllerEvent (8, 30, (n % 6) * 16 + 5),
                               juce::MidiMessage::controllerEvent (8, 61, n % 128), juce::MidiMessage::noteOn (1 + n % 6, 50, juce::uint8 (90)),
                               juce::MidiMessage::pitchWheel (2, n % 16384), juce::MidiMessage::noteOff (1 + n % 6, 50) })
            core->processMidi (m, pass);

        ++blocks;
    });

    int sum = 0;
    const auto until = juce::Time::getMillisecondCounter() + 300;

    // Runs for at least 300 ms and at least 20 blocks, so a slow machine still gets enough overlap
    // between the two threads.
    while (juce::Time::getMillisecondCounter() < until || blocks.load() < 20)
    {
        // The sum has no meaning; it only makes the reads happen. What is tested is that they can
        // run alongside the writes, which a thread checker would otherwise report.
        sum += status().tunerNote.getValue() + status().tunerValue.getValue() + status().levels[2]->getValue()
             + status().getCurrentNote (0) + int (status().stringBends[1].load());
        kvtest::runFor (1);
    }

    thread.stop();
    EXPECT_GE (blocks.load(), 20);
    juce::ignoreUnused (sum);
    core->releaseResources();
}

TEST_F (HubTest, RealBlocksTellTheAudioModelOnceAndTheWatchdogEndsAudioWhenTheyStop)
{
    PumpStatusRecorder recorder;
    core->setAudioCallback (&recorder);
    core->prepareToPlay (44100.0, 32);
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    constexpr auto watchdog = KvAudioProcessor::eAudioCallbackStoppedTimer;

    core->processBlockAudioSense (buffer, midi, false);
    // Here the wait is expected to run out: a block marked as not real must neither start the
    // watchdog nor report audio.
    EXPECT_FALSE (kvtest::runUntil ([&] { return core->isTimerRunning (watchdog); }, 100)) << "the silent pump's blocks are not real";
    EXPECT_TRUE (recorder.calls.empty());

    // The first real block is told from the message thread, which starts the watchdog.
    core->processBlockAudioSense (buffer, midi, true);
    ASSERT_TRUE (kvtest::runUntil ([&] { return core->isTimerRunning (watchdog); }));
    EXPECT_EQ (recorder.calls, std::vector<bool> { true });

    // A tick that finds a block since the last one waits on; the next without one ends audio.
    core->processBlockAudioSense (buffer, midi, true);
    ASSERT_TRUE (kvtest::fireTimer (*core, watchdog, 500));
    EXPECT_TRUE (core->isTimerRunning (watchdog));
    // No block came after the previous tick, so this one stops the timer and reports the end of
    // audio.
    ASSERT_TRUE (kvtest::fireTimer (*core, watchdog, 500));
    EXPECT_FALSE (core->isTimerRunning (watchdog));
    EXPECT_EQ (recorder.calls, (std::vector<bool> { true, false }));

    // Blocks that come back are told once again.
    core->processBlockAudioSense (buffer, midi, true);
    // Two blocks arrive before the message thread runs, and still only one start is reported.
    core->processBlockAudioSense (buffer, midi, true);
    ASSERT_TRUE (kvtest::runUntil ([&] { return core->isTimerRunning (watchdog); }));
    kvtest::runFor (50);
    EXPECT_EQ (recorder.calls, (std::vector<bool> { true, false, true }));

    // The recorder is a local, so the core must let go of it before the test ends.
    core->setAudioCallback (nullptr);
    core->releaseResources();
}

//==============================================================================
TEST_F (HubTest, BatteryReportsReadThePercentTable)
{
    // The percentages come from a table and not from a straight line: 64 gives 7, while a single
    // step from 78 to 79 goes from 34 to 50. Below 42 the result stays at 0, and from 99 up it
    // stays at 100.
    const struct { int reported; int percent; } cases[] {
        { 3, 0 }, { 41, 0 }, { 42, 1 }, { 64, 7 }, { 78, 34 }, { 79, 50 }, { 98, 99 }, { 99, 100 }, { 127, 100 }
    };

    for (const auto& c : cases)
    {
        core->processSysControlMessageLSB (SysControlParameterMap::BATTERY_VOLTAGE, c.reported, true);
        EXPECT_EQ (status().battery.getValue(), c.percent) << c.reported;
    }
}

TEST_F (HubTest, TheReadBackFollowsTheControllersAnswers)
{
    using Map = SysControlParameterMap;

    struct Case
    {
        const char* what;
        int controllerVersion;
        std::vector<int> answers;       // in the order the indexes are asked for, from 0
        // Where the read-back stands after the last answer. A read-back that has stopped stays on
        // the index it asked for last.
        int lastIndex;
        bool completes;
    };

    const std::vector<int> sixSensitivities { 8, 8, 8, 8, 8, 8 };
    // All cases begin with the six string sensitivities, indexes 0 to 5, so only the answers from
    // index 6 on are written out.
    auto upTo = [&] (std::initializer_list<int> rest)
    {
        auto answers = sixSensitivities;
        answers.insert (answers.end(), rest);
        return answers;
    };

    const Case cases[] {
        { "firmware 246 stops after 6", 246, upTo ({ 99 }), 6, false },
        { "firmware 247 goes on at 9", 247, upTo ({ 99 }), 9, false },
        { "firmware 267 stops after 15", 267, upTo ({ 99, 0, 64, 59, 55, 50, 45, 40 }), 15, false },
        { "firmware 282 reads to 20", 282, upTo ({ 99, 0, 64, 59, 55, 50, 45, 40, 0, 5, 6, 9 }), 20, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvtest::ChangeCounter complete { globals().readbackCompleteBroadcaster };
        status().txVersionNumber.setLocal (c.controllerVersion);
        // Firing the read-back timer starts a new run at index 0, whatever the previous case left.
        globals().timerCallback (GlobalSettings::eReadbackTimer);
        ASSERT_EQ (globals().getReadbackIndex(), 0);

        // Answers carry no index, so each belongs to the index being asked for at that moment. The
        // indexes are not contiguous: after 6 comes 9, and after 15 comes 17. The 18 answers for
        // firmware 282 therefore reach index 20.
        for (auto answer : c.answers)
            core->processSysControlMessageLSB (Map::EDG_PEEK, answer, true);

        EXPECT_EQ (globals().getReadbackIndex(), c.lastIndex);
        kvtest::runFor (20);
        EXPECT_EQ (complete.count, c.completes ? 1 : 0);
    }

    EXPECT_EQ (globals().buttonAssignmentUpPlusDown.getValue(), 1) << "9 is past the nine actions: 1";

    // The answers replace what the controller cannot hold, then apply.
    const struct { int index; int answer; RemoteInt* value; int expected; } replaced[] {
        { 0, 17, &globals().sensitivityHighE, 9 },      // hardware value 8
        { 20, 7, &globals().buttonAssignmentUpPlusDown, 7 },
        { 17, 5, &globals().buttonAssignmentUpDown, 0 },
        { 18, 9, &globals().buttonAssignmentEnter, 5 },
    };

    // An answer the read-back takes as it is: sensitivity 8, the standard open notes, 0 elsewhere.
    auto plainAnswer = [] (int index)
    {
        // Indexes 10 to 15 are the six open notes. They need their standard values, since a 0
        // there would not be taken as it is.
        return index < 6 ? 8 : index >= 10 && index <= 15 ? Map::kStandardOpenNotes[size_t (index - 10)] : 0;
    };

    for (const auto& r : replaced)
    {
        status().txVersionNumber.setLocal (282);
        globals().timerCallback (GlobalSettings::eReadbackTimer);

        // Feeds plain answers until the wanted index is asked for. The limit of 30 ends the loop
        // if the read-back stops early, and the assertion below then reports it.
        for (int i = 0; globals().getReadbackIndex() != r.index && i < 30; ++i)
            core->processSysControlMessageLSB (Map::EDG_PEEK, plainAnswer (globals().getReadbackIndex()), true);

        ASSERT_EQ (globals().getReadbackIndex(), r.index);
        core->processSysControlMessageLSB (Map::EDG_PEEK, r.answer, true);
        EXPECT_EQ (r.value->getValue(), r.expected) << "index " << r.index << " answer " << r.answer;
    }

    // The last case ended with the answer for index 18, so the read-back now asks for 19 and must
    // stay there.
    core->processSysControlMessageLSB (Map::EDG_PEEK, 3, false);
    EXPECT_EQ (globals().getReadbackIndex(), 19) << "an unacknowledged answer is not one";
}

TEST_F (HubTest, SerialNumberDigitsArriveOneByOne)
{
    using Map = SysControlParameterMap;

    core->processSysControlMessageLSB (Map::COMM_SERIALNO_MODE, 9, true);
    EXPECT_NE (globals().getSerialMode(), 9) << "modes above 5 are ignored";

    // The mode decides which serial number the digits belong to, so it has to come before them.
    core->processSysControlMessageLSB (Map::COMM_SERIALNO_MODE, eSerialModeCM, true);
    ASSERT_EQ (globals().getSerialMode(), eSerialModeCM);

    for (int digit = 0; digit < 8; ++digit)
    {
        // Checked before each digit, so the number counts as fetched only when all eight have
        // arrived.
        EXPECT_FALSE (globals().isSerialNumberFetched (eSerialModeCM));
        // The digits come as characters: digit 0 is sent as 0x32 and kept as 2, digit 7 as 0x39
        // and kept as 9.
        core->processSysControlMessageLSB (Map::COMM_SERIALNO1 + digit, 0x30 + digit + 2, true);
    }

    EXPECT_TRUE (globals().isSerialNumberFetched (eSerialModeCM));

    for (int digit = 0; digit < 8; ++digit)
        EXPECT_EQ (globals().getSerialNumberDigit (eSerialModeCM, digit), digit + 2) << "the low four bits";
}

//==============================================================================
TEST_F (HubTest, WorkForTheMessageThreadWaitsForIt)
{
    using Map = SysControlParameterMap;

    Patch patch;
    patch.polyForPatch.setLocal (0);
    patch.sustainMode.set (0);
    auto& model = *core->getPlayModel();
    model.currentPatch_ = &patch;
    core->patchUpdate();
    // The cache and the selection stay as the test sets them.
    for (int id = PlayModel::eCacheFillTimer; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
        model.stopTimer (id);

    // Slot 0 is tied to the test's patch, so that the split report has a mixer slot whose channel
    // range can be watched.
    model.patchCache_.set (0, &patch);
    ASSERT_EQ (model.cacheSlotOf (&patch), 0);

    auto* slot = core->getMainGraph()->patchSwitcher_->getPatchSlot (0);
    ASSERT_NE (slot, nullptr);
    auto rangeOfSound1 = [slot]
    {
        int first = -1, last = -1;
        slot->sound1->getMidiChannelRange (first, last);
        return std::pair (first, last);
    };

    const auto rangeBefore = rangeOfSound1();

    // Three reports with different follow-ups: the split changes the mixer, the second starts a
    // timer, and the hold mode changes another value of the patch. Only the values themselves may
    // be written from this thread.
    onBlockThread ([&]
    {
        core->processSysControlMessageLSB (Map::EDM_SPL1, 64, true);
        core->processSysControlMessageLSB (Map::EDG_MN_P, 0, true);
        core->processSysControlMessageLSB (Map::EDM_HDM, 1, true);
    });

    EXPECT_EQ (patch.splitLow.getValue(), 64) << "the report itself is applied at once";
    EXPECT_EQ (rangeOfSound1(), rangeBefore) << "the mixer is the message thread's";
    EXPECT_FALSE (model.isTimerRunning (PlayModel::eStompelNameTimer));
    EXPECT_EQ (patch.sustainMode.getValue(), 1) << "sustain mode reads the hold mode";

    // The name timer is started by the queue pump's next pass, and looked at before its 10 ms can
    // pass and stop it.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs));

    ASSERT_TRUE (model.isTimerRunning (PlayModel::eStompelNameTimer));
    EXPECT_EQ (model.getTimerInterval (PlayModel::eStompelNameTimer), 10);
    // The split value 64 is 2 << 5, so sound 1 ends up with channels 1 and 2. The change arrives
    // through the message loop.
    ASSERT_TRUE (kvtest::runUntil ([&] { return rangeOfSound1() == std::pair (1, 2); }));

    // Both the cache and the play model point to the local patch, so both are cleared before it
    // goes out of scope.
    model.patchCache_.set (0, nullptr);
    model.currentPatch_ = nullptr;
    core->patchUpdate();
}

TEST_F (HubTest, SoundReportsMarkTheSelectedSoundChanged)
{
    using Map = SysControlParameterMap;

    struct Told : IInstrumentChangeCallback
    {
        // Only changes to true are counted, so clearing the flag would not be taken for a new
        // edit.
        void unsavedChangesUpdate (bool changed) override   { calls += changed ? 1 : 0; }
        int calls = 0;
    } told;

    Patch patch;
    patch.sound2.setChangeCallback (&told);
    core->getPlayModel()->currentPatch_ = &patch;
    core->patchUpdate();
    core->processSysControlMessageLSB (Map::DEL_PTCSND, 2, true);

    // The value is read first so that the first report can repeat it exactly; the second differs
    // by one.
    const auto program = patch.sound2.programNumber.getHardwareValue();
    core->processSysControlMessageLSB (Map::EDP_PROG, program, false);
    EXPECT_FALSE (patch.sound2.isChanged()) << "the same value changes nothing";
    EXPECT_EQ (told.calls, 0);

    core->processSysControlMessageLSB (Map::EDP_PROG, program + 1, false);
    EXPECT_TRUE (patch.sound2.isChanged());
    EXPECT_EQ (told.calls, 1);
    EXPECT_FALSE (patch.sound1.isChanged());
    patch.sound2.setChangeCallback (nullptr);

    core->getPlayModel()->currentPatch_ = nullptr;
    core->patchUpdate();
}

TEST_F (HubTest, APatchBeingReplacedKeepsItsTransposition)
{
    Patch patch;
    patch.sound1.transpose.setLocal (5);
    core->getPlayModel()->currentPatch_ = &patch;
    core->patchUpdate();

    // While the binding is frozen, the refresh below must keep the cached transpose of 5, although
    // the patch already says -7. So 60 is shown as 55 now and as 67 once the binding is released.
    patch.setBindingFrozen (true);
    patch.sound1.transpose.setLocal (-7);
    core->handleAsyncUpdate();
    receive ({ juce::MidiMessage::noteOn (1, 60, juce::uint8 (100)) });
    EXPECT_EQ (status().getCurrentNote (0), 55) << "the transpose from before the replacement";

    patch.setBindingFrozen (false);
    core->handleAsyncUpdate();
    receive ({ juce::MidiMessage::noteOn (1, 60, juce::uint8 (100)) });
    EXPECT_EQ (status().getCurrentNote (0), 67);

    core->getPlayModel()->currentPatch_ = nullptr;
    core->patchUpdate();
}

//==============================================================================
TEST_F (HubTest, TheReceiversReportsReachTheModelsThroughItsPort)
{
    rebuildWithReceiver (kvsim::kOriginalControlPort);
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
    ASSERT_TRUE (kvtest::runUntil ([&] { return core->getCommandChannel()->connectionIsOk(); }));
    core->prepareToPlay (44100.0, 64);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    // The buffer is cleared on each call, so that whatever the core decodes can only have come
    // through the receiver's port.
    auto block = [&] { midi.clear(); core->processBlockAudioSense (buffer, midi, true); };
    block();

    // The four messages together cover the number and value pair, the tuner, a string level and a
    // note: status 10 is stored as 7, 70 as pitch class 3, 0x27 as level 7 on string 2, and
    // channel 4 is string 3.
    ASSERT_TRUE (peer->sendSysControl (SysControlParameterMap::COMM_DEVSTATUS, 10));
    ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (8, 29, 70)));
    ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (8, 30, 0x27)));
    ASSERT_TRUE (peer->send (juce::MidiMessage::noteOn (4, 50, juce::uint8 (90))));

    EXPECT_NE (status().tunerNote.getValue(), 3) << "nothing is decoded before the block";

    onBlockThread (block);

    EXPECT_EQ (core->getPlayModel()->deviceStatus_.load(), 7);
    EXPECT_EQ (status().tunerNote.getValue(), 3);
    EXPECT_EQ (status().levels[2]->getValue(), 7);
    EXPECT_EQ (status().getCurrentNote (3), 50);

    // All-notes-off leaves the block as a request; the message thread builds and queues it.
    peer->clearReceived();
    core->setNeedAllNotesOff();
    onBlockThread (block);
    EXPECT_FALSE (core->needsAllNotesOff());
    EXPECT_EQ (core->getCommandChannel()->getQueueSize(), 0) << "nothing is built on the block thread";

    ASSERT_TRUE (kvtest::runUntil ([&] { return allNotesOffQueued(); }));
    // Sends the rest of the queue at once instead of at its own pace, so the whole burst can be
    // examined.
    core->getCommandChannel()->flushQueue();

    std::vector<juce::MidiMessage> sent;
    for (const auto& m : peer->received())
        if (m.isControllerOfType (120) || m.isControllerOfType (123))
            sent.push_back (m);

    // The first is controller 123 on channel 1 and the last controller 120 on channel 16, two for
    // each channel.
    ASSERT_EQ (sent.size(), 32u);
    EXPECT_TRUE (sent.front().isControllerOfType (123));
    EXPECT_EQ (sent.front().getChannel(), 1);
    EXPECT_TRUE (sent[31].isControllerOfType (120));
    EXPECT_EQ (sent[31].getChannel(), 16);

    core->releaseResources();
}

TEST_F (HubTest, NoControllerInitialisationWhileAnUploadRuns)
{
    rebuildWithReceiver (kvsim::kOriginalControlPort);
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
    ASSERT_TRUE (kvtest::runUntil ([&] { return core->getCommandChannel()->connectionIsOk(); }));

    kvtest::fillHardwareList();
    auto& model = *core->getPlayModel();
    model.setTransferListType (eStompelList);
    model.sendHardwarePatches();
    ASSERT_TRUE (model.isUploadRunning());

    // The same sequence requests the initialisation in an earlier test; here only the running
    // upload makes the difference.
    rpn (1, 0);
    EXPECT_FALSE (core->isInitControllerRequested()) << "the announcement comes from the upload, not a fresh controller";
    EXPECT_FALSE (core->needsAllNotesOff());

    peer->allowUnexpected (true);
}

TEST_F (HubTest, PlayingRestartsTheScreenSaverTimerAndSwitchesTheSaverOffOnTheMessageThread)
{
    globals().enablePatchBendRange.setLocal (0);
    globals().bendRange.setLocal (12);
    kvtest::ChangeCounter fretboard { status().fretboardBroadcaster };

    // 0.2 semitone is a wheel step of 8191 * 0.2 / 12 = 136.5 from the centre.
    const struct { const char* what; std::vector<juce::MidiMessage> list; bool activity; } cases[] {
        { "active sensing", { juce::MidiMessage (0xfe) }, false },
        { "a small bend", { juce::MidiMessage::pitchWheel (1, 8191 + 136) }, false },
        { "a bend past 0.2", { juce::MidiMessage::pitchWheel (1, 8191 + 137) }, true },
        { "a note and what follows it", { juce::MidiMessage::noteOn (2, 50, juce::uint8 (90)),
                                          juce::MidiMessage::controllerEvent (8, 29, 70) }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Stopped before each case, so a running timer afterwards can only come from this case's
        // messages.
        core->stopTimer (KvAudioProcessor::eScreenSaverTimer);
        const auto before = fretboard.count;

        onBlockThread ([&]
        {
            auto pass = core->beginReceiverPass();

            for (const auto& m : c.list)
                core->processMidi (m, pass);
        });

        // The timer is the message thread's, and counts from the activity.
        EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eScreenSaverTimer)) << "the block starts no timer";
        // The time between the activity and the pump is taken off the timer: 30000 - 1000 leaves
        // 29000 ms.
        clock.advance (1000);
        pump();
        EXPECT_EQ (core->isTimerRunning (KvAudioProcessor::eScreenSaverTimer), c.activity);

        if (c.activity)
        {
            EXPECT_EQ (core->getTimerInterval (KvAudioProcessor::eScreenSaverTimer), 29000);
            ASSERT_TRUE (kvtest::runUntil ([&] { return fretboard.count == before + 1 && ! juce::Desktop::isScreenSaverEnabled(); }));
        }
    }

    kvtest::runFor (20);
    // Two of the four cases count as activity, and each tells the fretboard once, even the one
    // with two messages.
    EXPECT_EQ (fretboard.count, 2);

    // Once it has run, it runs every thirty seconds again.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eScreenSaverTimer, 29000));
    EXPECT_TRUE (juce::Desktop::isScreenSaverEnabled());
    EXPECT_EQ (core->getTimerInterval (KvAudioProcessor::eScreenSaverTimer), 30000);
    // The screen saver setting belongs to the whole process, so it is left switched on for the
    // tests that follow.
    juce::Desktop::setScreenSaverEnabled (true);
}
