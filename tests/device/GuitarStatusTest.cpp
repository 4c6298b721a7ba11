/*
 * Tests the guitar status directly, without MIDI devices: connection codes, the link watchdog, the
 * traffic blink, fretboard notes, version texts and switch subscribers. Port, version and traffic
 * calls feed one connection state, and losing the link resets the values that came from the
 * controller. Time is moved by a manual clock and timers are fired by hand where a test needs
 * exact intervals. The later tests call in from a second thread, since traffic from there is
 * handed over to the message thread, which alone changes the link.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/KvHandOver.h"
#include "support/ModelTestHelpers.h"

#include "device/GuitarStatus.h"
#include "support/MessageLoop.h"
#include "support/Timers.h"

namespace
{
    // The open-string tunings as the global settings hand them out.
    struct OpenTunings : KvModel
    {
        ZIntWithValid* getParameter (const juce::String& name) override
        {
            // Other names give null, so only the low-E string has a tuning in these tests.
            return name == "openTuningLowE" ? &lowE : nullptr;
        }

        ZIntWithValid* getArrayParameter (const juce::String&, int) override { return nullptr; }

        ZIntWithValid lowE { 0, "openTuningLowE" };
    };

    struct GuitarStatusTest : ::testing::Test
    {
        // Leaves the status with both ports open and no versions, which is where traffic can bring
        // the link up.
        void openPorts()
        {
            status.setActiveInstance (true);
            status.setDongleOutputConnected (true);
            status.setDongleInputConnected (true);
        }

        // Declared before the status, which gets a pointer to it, so it is built first and
        // destroyed last.
        OpenTunings tunings;
        GuitarStatus status { &tunings };
    };
}

TEST_F (GuitarStatusTest, ConnectionCodesFollowPortsVersionsAndLink)
{
    // The starting code is a fixed value, not a calculated one: the first update changes it to
    // "not active", which ranks before a missing output.
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoOutput);
    status.updateConnectionStatus();
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNotActive);

    status.setActiveInstance (true);
    status.setDongleOutputConnected (true);
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoInput);
    status.setDongleInputConnected (true);
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoReceiverVersion);

    // Setting a version is followed by an explicit update here, whereas the port setters and the
    // traffic call move the code themselves.
    status.rxVersionNumber.setFromHardwareValue (188);
    status.updateConnectionStatus();
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoController);

    status.activeSenseTraffic();
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoControllerVersion);
    // Despite its name, this value is 1 while the link is up and 0 once it is lost.
    EXPECT_EQ (status.connectionFault.getValue(), 1);

    status.txVersionNumber.setFromHardwareValue (282);
    status.updateConnectionStatus();
    EXPECT_EQ (status.getConnectionStatus(), eConnectionReady);

    // Closing the input while linked clears both versions and the link.
    status.setDongleInputConnected (false);
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoInput);
    EXPECT_FALSE (status.isEncoderConnected());
    EXPECT_EQ (status.txVersionNumber.getValue(), 0);
    EXPECT_EQ (status.rxVersionNumber.getValue(), 0);

    status.setActiveInstance (false);
    status.updateConnectionStatus();
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNotActive);
}

TEST_F (GuitarStatusTest, WatchdogDropsTheLinkAfterASecondWithoutTraffic)
{
    // The message loop's own run of the watchdog: GuitarStatusLink.ConnectionCodesFollowTheSimulatedRig.
    kvtest::ManualClock clock;
    openPorts();
    status.txVersionNumber.setFromHardwareValue (282);
    status.activeSenseTraffic();
    status.activeSenseTraffic(); // the second call stamps the time now that the link is up
    status.setFretboardNote (5, 45, true);
    status.levels[0]->setFromHardwareValue (9);
    kvtest::ChangeCounter linkChanges (status.encoderLinkBroadcaster);

    // The watchdog fires with the last traffic 900 ms old, so it keeps the link and sets itself
    // again for the missing 1000 - 900 = 100 ms.
    clock.advance (900);
    ASSERT_TRUE (kvtest::fireTimer (status, GuitarStatus::eActiveSenseTimer, 1000));
    EXPECT_TRUE (status.isEncoderConnected()) << "the last traffic is only 900 ms old";

    clock.advance (100);
    ASSERT_TRUE (kvtest::fireTimer (status, GuitarStatus::eActiveSenseTimer, 100)) << "re-armed for the rest of the second";
    EXPECT_FALSE (status.isEncoderConnected());
    EXPECT_FALSE (status.isTimerRunning (GuitarStatus::eActiveSenseTimer));
    // Losing the link also clears what the controller had reported: its version, the sounding note
    // and the level.
    EXPECT_EQ (status.connectionFault.getValue(), 0);
    EXPECT_EQ (status.txVersionNumber.getValue(), 0);
    EXPECT_FALSE (status.stringNotes[5]->isValid());
    EXPECT_EQ (status.levels[0]->getValue(), 0);
    kvtest::dispatchPending();
    // Several broadcasts may be merged into one callback, so just a minimum is checked.
    EXPECT_GE (linkChanges.count, 1);
}

TEST_F (GuitarStatusTest, BlockThreadTrafficBringsTheLinkUpOnTheMessageThreadFromItsOwnTime)
{
    kvtest::ManualClock clock;
    openPorts();
    kvtest::ChangeCounter linkChanges (status.encoderLinkBroadcaster);

    // Joining at once means both calls are finished before the checks, so a link that is still
    // down is due to the hand-over and not to timing.
    std::thread ([this] { status.activeSenseTraffic(); status.midiTraffic(); }).join();
    EXPECT_FALSE (status.isEncoderConnected()) << "the link rules are the message thread's";
    EXPECT_FALSE (status.isTimerRunning (GuitarStatus::eActiveSenseTimer)) << "the block starts no timer";
    EXPECT_FALSE (status.isTimerRunning (GuitarStatus::eMidiBlinkTimer));

    // The delay between the traffic and its delivery must count against the watchdog: 1000 - 300
    // leaves the 700 ms checked below.
    clock.advance (300);
    KvHandOver::deliverPending();     // as the engine's queue pump does
    kvtest::dispatchPending();
    EXPECT_TRUE (status.isEncoderConnected());
    EXPECT_EQ (status.connectionFault.getValue(), 1);
    EXPECT_EQ (status.getTimerInterval (GuitarStatus::eActiveSenseTimer), 700) << "the watchdog counts from the traffic";
    EXPECT_EQ (status.midiTrafficValue.getValue(), 1);
    EXPECT_TRUE (status.isTimerRunning (GuitarStatus::eMidiBlinkTimer));
    ASSERT_TRUE (kvtest::runUntil ([&] { return linkChanges.count == 1; }));
}

TEST_F (GuitarStatusTest, TheWatchdogWaitsAWholeSecondAfterTheLastTraffic)
{
    kvtest::ManualClock clock;
    openPorts();
    status.activeSenseTraffic();
    ASSERT_TRUE (status.isTimerRunning (GuitarStatus::eActiveSenseTimer));
    EXPECT_EQ (status.getTimerInterval (GuitarStatus::eActiveSenseTimer), 1000);

    // Steady traffic only stamps the time; the watchdog measures from it when it fires.
    clock.advance (400);
    // Does not restart the timer, which would still fire 1000 ms after the first traffic.
    status.activeSenseTraffic();
    clock.advance (700);
    // The last traffic was at 400 and it is now 1100, so 700 ms have passed and the timer is set
    // again for the remaining 300.
    status.timerCallback (GuitarStatus::eActiveSenseTimer);
    EXPECT_TRUE (status.isEncoderConnected());
    EXPECT_EQ (status.getTimerInterval (GuitarStatus::eActiveSenseTimer), 300);

    clock.advance (300);
    status.timerCallback (GuitarStatus::eActiveSenseTimer);
    EXPECT_FALSE (status.isEncoderConnected());
    EXPECT_FALSE (status.isTimerRunning (GuitarStatus::eActiveSenseTimer));
}

TEST_F (GuitarStatusTest, SuspendedWatchdogAndFaultsKeepTheLink)
{
    openPorts();
    status.activeSenseTraffic();
    ASSERT_TRUE (status.isEncoderConnected());

    // While the host has suspended the watchdog, a message fault must not drop the link either.
    // The same fault after the suspension ends does drop it.
    status.dawSuspendActiveSense (true);
    status.messageFault();
    EXPECT_TRUE (status.isEncoderConnected());

    status.dawSuspendActiveSense (false);
    status.messageFault();
    EXPECT_FALSE (status.isEncoderConnected());
    EXPECT_EQ (status.connectionFault.getValue(), 0);
}

TEST_F (GuitarStatusTest, MidiTrafficBlinksOncePerWindow)
{
    kvtest::ChangeCounter blinks (status.midiTrafficBroadcaster);
    struct Recorder : IZDataUpdates
    {
        void zdataUpdate (ZIntWithValid* v) override { values.add (v->getValue()); }
        juce::Array<int> values;
    } recorder;
    // The recorder lives on the test's stack and the status outlives it, so it has to be removed
    // again before the test ends.
    status.midiTrafficValue.addListener (&recorder);

    status.midiTraffic();
    status.midiTraffic();
    EXPECT_EQ (recorder.values, juce::Array<int> ({ 1 })) << "one blink per window";
    kvtest::dispatchPending();
    EXPECT_EQ (blinks.count, 1);

    // The end of the 250 ms window sets the value back to 0, which is a change of its own and so a
    // second broadcast.
    ASSERT_TRUE (kvtest::fireTimer (status, GuitarStatus::eMidiBlinkTimer, 250));
    EXPECT_EQ (recorder.values, juce::Array<int> ({ 1, 0 }));
    EXPECT_FALSE (status.isTimerRunning (GuitarStatus::eMidiBlinkTimer));
    kvtest::dispatchPending();
    EXPECT_EQ (blinks.count, 2);

    // The next traffic blinks again, and the message loop ends that blink by itself.
    status.midiTraffic();
    EXPECT_TRUE (kvtest::runUntil ([&] { return recorder.values.size() == 4; }));
    EXPECT_EQ (recorder.values, juce::Array<int> ({ 1, 0, 1, 0 }));
    status.midiTrafficValue.removeListener (&recorder);
}

TEST_F (GuitarStatusTest, FretboardFollowsNotesAndOpenTuning)
{
    int fret = -1;
    EXPECT_FALSE (status.getFretboardFret (5, fret));

    // String 5 is low E, whose open note is 40, so note 45 lies at fret 45 - 40 = 5.
    status.setFretboardNote (5, 45, true);
    ASSERT_TRUE (status.getFretboardFret (5, fret));
    EXPECT_EQ (fret, 5);

    // Raising the open string by 2 makes it 42, and the same note is now at 45 - 42 = 3. The note
    // is not sent again, so the fret is worked out when asked for.
    tunings.lowE.set (2);
    ASSERT_TRUE (status.getFretboardFret (5, fret));
    EXPECT_EQ (fret, 3);

    status.setFretboardNote (5, 47, false);
    EXPECT_TRUE (status.stringNotes[5]->isValid()) << "an off for another note changes nothing";
    status.setFretboardNote (5, 45, false);
    EXPECT_FALSE (status.getFretboardFret (5, fret));

    // Strings run from 0 to 5; a note for index 6 is ignored and asking for its fret fails.
    status.setFretboardNote (6, 45, true);
    EXPECT_FALSE (status.getFretboardFret (6, fret));
}

TEST_F (GuitarStatusTest, VersionTextsAndNamedValues)
{
    juce::String text;
    // Dots stand for a version that is not known yet.
    status.getDongleVersionString (text);
    EXPECT_EQ (text, "...");

    // The number counts hundredths, and the zero after the point must be kept: 202 reads 2.02, not
    // 2.2.
    status.rxVersionNumber.setFromHardwareValue (202);
    status.getDongleVersionString (text);
    EXPECT_EQ (text, "2.02");

    status.txVersionNumber.setFromHardwareValue (188);
    status.getEncoderVersionString (text);
    EXPECT_EQ (text, "1.88");

    // Names are matched without regard to case, and an unknown name gives null.
    EXPECT_EQ (status.getParameter ("TUNERNOTE"), &status.tunerNote);
    EXPECT_EQ (status.getParameter ("nothing"), nullptr);
    EXPECT_EQ (status.getArrayParameter ("tunerNote", 0), nullptr);

    status.showTuner.set (1);
    EXPECT_EQ (status.showTuner.getFormatedValue(), "On");
    status.showTuner.set (0);
    EXPECT_EQ (status.showTuner.getFormatedValue(), "Off");
}

TEST_F (GuitarStatusTest, SwitchSubscribersHearEveryReportAndTheResetWhenTheLinkIsLost)
{
    struct Subscriber : GuitarStatus::IMixSwitch
    {
        void updateSwitch (GuitarStatus::SwitchState state) override { states.add (state); }
        juce::Array<int> states;
    } subscriber, removed;

    status.registerIMixSwitchUpdates (&subscriber);
    status.registerIMixSwitchUpdates (&removed);
    // Registering twice and unregistering once must leave no entry behind, so a repeated
    // registration may not be stored a second time.
    status.registerIMixSwitchUpdates (&removed);
    status.unregisterIMixSwitchUpdates (&removed);

    status.setSwitchState (GuitarStatus::eSynthOnly);
    status.setSwitchState (7); // out of range: the state stays, the subscribers still hear it
    EXPECT_EQ (status.getSwitchState(), GuitarStatus::eSynthOnly);

    // The link has to be up first, so that the fault has something to drop and the reset is
    // reported.
    openPorts();
    status.activeSenseTraffic();
    status.battery.setFromHardwareValue (80);
    status.tunerNote.setFromHardwareValue (3);
    status.messageFault();

    // The first 2 is eSynthOnly, the second is the unchanged state reported again for the
    // out-of-range 7, and the 0 is eSwitchUnknown from the lost link.
    EXPECT_EQ (subscriber.states, juce::Array<int> ({ 2, 2, 0 }));
    EXPECT_TRUE (removed.states.isEmpty());
    EXPECT_EQ (status.getSwitchState(), GuitarStatus::eSwitchUnknown);
    EXPECT_FALSE (status.battery.isValid());
    EXPECT_FALSE (status.tunerNote.isValid());
    status.unregisterIMixSwitchUpdates (&subscriber);
}

TEST_F (GuitarStatusTest, ResettingTheConnectionClosesBothPortsAndDropsTheLink)
{
    openPorts();
    status.rxVersionNumber.setFromHardwareValue (188);
    status.activeSenseTraffic();
    ASSERT_EQ (status.getConnectionStatus(), eConnectionNoControllerVersion);

    status.resetConnectionStatus();

    // Not "not active": the reset closes the ports but leaves this instance the active one.
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoOutput);
    EXPECT_FALSE (status.isEncoderConnected());
    EXPECT_EQ (status.connectionFault.getValue(), 0);
    EXPECT_EQ (status.rxVersionNumber.getValue(), 0);
}

TEST (GuitarStatusThreads, BlockThreadTrafficWhileTheMessageThreadDropsTheLinkAndMovesThePorts)
{
    // The processor core feeds traffic, notes and levels from the audio thread while faults, port
    // changes and the timers run on the message thread. Run under the thread sanitizer build too.
    GuitarStatus status { nullptr };
    status.setActiveInstance (true);
    status.setDongleOutputConnected (true);
    status.setDongleInputConnected (true);

    // Atomic because one thread writes it while the other reads it in its loop condition.
    std::atomic<bool> running { true };
    std::thread blockThread ([&] {
        for (int i = 0; running; ++i)
        {
            status.activeSenseTraffic();
            status.midiTraffic();
            // Cycles through the six strings and the notes 40 to 63, so the reports keep touching
            // the same values that a dropped link resets.
            status.setFretboardNote (i % 6, 40 + i % 24, (i & 1) == 0);
            status.levels[i % 6]->setFromHardwareValue (i % 16);
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < 200; ++i)
    {
        status.messageFault();
        // The last round, i = 199, is odd and leaves the input open, which the checks after the
        // loop depend on.
        status.setDongleInputConnected (i % 2 != 0);
        // Runs the messages waiting on this thread between the drops, so that the link can come up
        // and be lost again repeatedly.
        kvtest::dispatchPending();
    }

    running = false;
    // The other thread must be finished before the final checks, or its reports could still change
    // the result.
    blockThread.join();

    // Whatever the interleaving, the rules still hold afterwards.
    status.activeSenseTraffic();
    EXPECT_TRUE (status.isEncoderConnected());
    EXPECT_EQ (status.connectionFault.getValue(), 1);
    EXPECT_EQ (status.getConnectionStatus(), eConnectionNoReceiverVersion);
}

TEST (GuitarStatusThreads, BlockThreadReportsDoNotWaitForListenersTheMessageThreadIsCalling)
{
    // A port closing clears the versions and a lost link resets the switch: their listeners and
    // subscribers are called on the message thread while reports keep coming on the block thread.
    struct Case
    {
        const char* what;
        // Run on the message thread while the listener is registered; it has to change the
        // controller's version or the switch so that the listener is called.
        std::function<void (GuitarStatus&)> messageThreadChange;
    };

    // Holds up the notifying thread inside a callback while a second thread delivers reports. If
    // those reports needed a lock that the notifier still holds, they could not finish before the
    // wait runs out.
    struct WaitsForTheBlockThread : IZDataUpdates, GuitarStatus::IMixSwitch
    {
        explicit WaitsForTheBlockThread (GuitarStatus& s) : status (s) {}

        void zdataUpdate (ZIntWithValid*) override                 { waitOnce(); }
        void updateSwitch (GuitarStatus::SwitchState) override      { waitOnce(); }

        void waitOnce()
        {
            // One change can reach both callbacks. Only the first starts a thread, because
            // assigning to a std::thread that is still joinable ends the program.
            if (std::exchange (waited, true))
                return;

            blockThread = std::thread ([this] {
                status.activeSenseTraffic();
                status.setFretboardNote (0, 64, true);
                status.levels[0]->setFromHardwareValue (5);
                // Signalled after the last report, so a successful wait means that all three calls
                // came back.
                delivered.signal();
            });

            // The limit of 2000 ms turns a blocked report into a failed check instead of a test
            // that hangs.
            deliveredMeanwhile = delivered.wait (2000);
        }

        GuitarStatus& status;
        std::thread blockThread; // joined once the message thread is through
        juce::WaitableEvent delivered;
        bool waited = false;
        bool deliveredMeanwhile = false;
    };

    for (const auto& c : { Case { "a port closes", [] (GuitarStatus& s) { s.setDongleInputConnected (false); } },
                           Case { "the link is lost", [] (GuitarStatus& s) { s.messageFault(); } } })
    {
        GuitarStatus status { nullptr };
        status.setActiveInstance (true);
        status.setDongleOutputConnected (true);
        status.setDongleInputConnected (true);
        status.activeSenseTraffic();
        // Set to a known version so that clearing it is a real change, and before the listener is
        // added so that this call does not set it off.
        status.txVersionNumber.setFromHardwareValue (282);
        ASSERT_TRUE (status.isEncoderConnected());

        WaitsForTheBlockThread listener (status);
        status.txVersionNumber.addListener (&listener);
        status.registerIMixSwitchUpdates (&listener);

        c.messageThreadChange (status);
        // Shows that the change did call the listener. Joining a thread that was never started
        // would throw.
        ASSERT_TRUE (listener.blockThread.joinable()) << c.what;
        // The thread uses the listener and the status, which both end with this round of the loop.
        listener.blockThread.join();

        EXPECT_TRUE (listener.waited) << c.what;
        EXPECT_TRUE (listener.deliveredMeanwhile) << c.what;
        status.unregisterIMixSwitchUpdates (&listener);
        status.txVersionNumber.removeListener (&listener);
    }
}
