#include <gtest/gtest.h>

#include <algorithm>

#include "core/CoreRig.h"
#include "device/GlobalSettings.h"
#include "link/SysControlParameterMap.h"
#include "sim/SimController.h"
#include "support/BlockThread.h"
#include "support/ModelTestHelpers.h"
#include "support/Timers.h"

namespace
{
    using Core = KvAudioProcessor;
    using Map = SysControlParameterMap;

    constexpr int kStringNotes[] { 89, 84, 78, 75, 70, 65 };
    constexpr int kInWindow[] { 60, 70, 80, 70, 60, 30 };

    /** The core over the simulated first-generation rig brought up to a ready link; the test is
        the clock and the operator: it fires the timers, runs the hub's blocks and presses the
        alerts' buttons; the controller's buttons, volume and strings act through the simulator. */
    struct FactoryTest : kvtest::CoreRig
    {
        FactoryTest()
        {
            plugReceiver();
            build();
            core->prepareToPlay (44100.0, 64);

            for (auto id : { Core::eScreenSaverTimer, Core::eConnectionTimer, Core::eFirmwareCheckTimer })
                core->stopTimer (id);

            EXPECT_TRUE (kvtest::fireTimer (*core, Core::eStartIoTimer, Core::kStartIoMs));
            settle();

            for (int i = 0; i < 20 && core->getLastConnectionStatus() != eConnectionReady; ++i)
            {
                clock.advance (Core::kConnectionMs);
                peer->sendActiveSense();
                fireHeld (Core::eConnectionTimer, Core::kConnectionMs);
                settle();
            }

            EXPECT_EQ (core->getLastConnectionStatus(), eConnectionReady);
            peer->clearPairsAndRequests();
        }

        ~FactoryTest() override
        {
            core->releaseResources();
        }

        /** The program's clock moves on, and the receiver keeps talking as its active sense does:
            a long wait of the test is not taken for a link lost, whatever real time it took. */
        void passTime (int ms)
        {
            clock.advance (ms);

            if (clock.now() - lastActiveSenseMs_ >= kActiveSenseEveryMs)
            {
                peer->sendActiveSense();
                lastActiveSenseMs_ = clock.now();
            }
        }

        static constexpr int kActiveSenseEveryMs = 300;
        juce::int64 lastActiveSenseMs_ = 0;

        void fireHeld (int id, int ms)
        {
            core->startTimer (id, ms);
            EXPECT_TRUE (kvtest::fireTimer (*core, id, ms));
            core->stopTimer (id);
        }

        /** One block of the hub. The string-velocity step's notes are taken from the foot-switch
            router before the hub hands them to the instruments, and counted. */
        void block()
        {
            juce::MidiBuffer routed;
            core->getFootSwitchChannel()->takeNotes (routed);

            for (const auto m : routed)
            {
                const auto& message = m.getMessage();

                if (message.getChannel() == 1 && std::find (std::begin (kStringNotes), std::end (kStringNotes), message.getNoteNumber()) != std::end (kStringNotes))
                    (message.isNoteOn() ? testNotesOn : testNotesOff) += message.isNoteOnOrOff() ? 1 : 0;
            }

            juce::MidiBuffer midi;
            core->processBlockAudioSense (buffer, midi, false);
        }

        int testNotesOn = 0, testNotesOff = 0;

        /** Blocks, the queue pump and what is pending, a few times over. */
        void settle (int rounds = 4)
        {
            for (int i = 0; i < rounds; ++i)
            {
                for (auto id : { Core::eOutputStatusTimer, Core::eInputStatusTimer })
                    if (core->isTimerRunning (id))
                        kvtest::fireTimer (*core, id, Core::kPortStatusMs);

                EXPECT_TRUE (kvtest::fireTimer (*core, Core::eQueuePumpTimer, Core::kQueuePumpMs));

                // The link's acknowledgement waits and pauses end on the program's clock, which
                // the test moves: each wakes here to look, as its framework timer would.
                auto& channel = *core->getCommandChannel();

                for (auto id : { eAckTimeoutTimer, eOutputPauseTimer })
                    if (channel.isTimerRunning (id))
                        channel.timerCallback (id);

                kvtest::dispatchPending();
                block();
                kvtest::dispatchPending();
            }
        }

        /** The play model's flags as the factory sets them, then timer 13 starts the test. */
        void start()
        {
            auto& model = *core->getPlayModel();
            model.factoryTest_ = true;
            model.patchesChecksumChanged_ = true;
            model.factoryTestRun_ = false;
            fireHeld (Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs);
            EXPECT_TRUE (model.factoryTestRun_);
        }

        juce::String title() const
        {
            auto* alert = core->getFactoryTestAlert();
            return alert != nullptr ? alert->getName() : juce::String();
        }

        /** Waits for the alert titled `expected`; the hub keeps running meanwhile. */
        ::testing::AssertionResult showing (const juce::String& expected)
        {
            if (kvtest::runUntil ([&] { settle (1); return title() == expected; }, 5000))
                return ::testing::AssertionSuccess();

            return ::testing::AssertionFailure() << "showing \"" << title() << "\" (" << core->getFactoryTestMessage() << "), not \"" << expected << "\"";
        }

        ::testing::AssertionResult press (const juce::String& expectedTitle, const juce::String& button)
        {
            auto shown = showing (expectedTitle);

            if (shown)
                core->getFactoryTestAlert()->triggerButtonClick (button);

            return shown;
        }

        /** The controller's up or down switch: navigation code 18 or 19. */
        void pressButton (bool up)
        {
            ASSERT_TRUE (peer->sendSysControl (Map::GUITAR_NAVIGATION, up ? 18 : 19));
            settle (1);
        }

        void turnVolume (std::initializer_list<int> values)
        {
            for (auto v : values)
                ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (1, 7, v)));

            settle (1);
        }

        /** One pass of the six test notes, each string answering with its velocity (0: silent). */
        void pluckPass (const int (&velocities)[6])
        {
            for (int s = 0; s < 6; ++s)
            {
                block();    // the note-on goes out

                if (velocities[s] > 0)
                {
                    ASSERT_TRUE (peer->send (juce::MidiMessage::noteOn (11 + s, kStringNotes[s], static_cast<juce::uint8> (velocities[s]))));
                }

                block();
                passTime (200);
                block();    // the note-off
                passTime (20);
                kvtest::dispatchPending();
            }
        }

        /** From the start through the button and volume steps to the running pickup step. */
        void runToPickup()
        {
            start();
            ASSERT_TRUE (press ("Ready to begin Factory Test", "Next"));
            ASSERT_TRUE (showing ("Press Up button"));
            pressButton (true);
            ASSERT_TRUE (press ("Press Up button", "Next"));
            ASSERT_TRUE (showing ("Press Down button"));
            pressButton (false);
            ASSERT_TRUE (press ("Press Down button", "Next"));
            ASSERT_TRUE (showing ("Turn Volume down"));
            turnVolume ({ 60, 20, 0 });
            ASSERT_TRUE (showing ("Turn Volume up"));
            turnVolume ({ 90, 127 });
            ASSERT_TRUE (press ("Observe LED while pickup is tested", "Next"));
            ASSERT_TRUE (showing ("Please wait while pickup is tested..."));
            EXPECT_EQ (core->getFactoryTestMessage(), "Tested = XXXXXX");
        }

        /** The failure alert's reason, then the test ends with "OK". */
        juce::String failure()
        {
            if (! showing ("Factory test failed!"))
                return "(no failure shown: " + title() + ")";

            const auto reason = core->getFactoryTestMessage();
            core->getFactoryTestAlert()->triggerButtonClick ("OK");
            kvtest::runUntil ([&] { return ! core->isFactoryTestActive(); });
            return reason;
        }

        juce::AudioBuffer<float> buffer { 2, 64 };
    };

    /** The digits written in one serial mode as the 32-bit value they spell, most significant first. */
    juce::uint32 spelled (const kvsim::SimController::SerialNumber& digits)
    {
        juce::uint32 v = 0;

        for (auto d : digits)
            v = (v << 4) | static_cast<juce::uint32> (d);

        return v;
    }
}

//==============================================================================
TEST_F (FactoryTest, AFullRunPassesAndWritesTheSerialNumber)
{
    runToPickup();
    pluckPass (kInWindow);

    // All six inside their windows: the hub itself moved on after one pass.
    ASSERT_TRUE (press ("Did LED function during last test?", "Yes"));
    EXPECT_EQ (testNotesOn, 6);
    EXPECT_EQ (testNotesOff, 6);
    ASSERT_TRUE (showing ("Scan barcode on unit"));

    // A bad scan is explained and asked for again.
    core->getFactoryTestAlert()->getTextEditor ("serial")->setText ("K123A456-F");
    core->getFactoryTestAlert()->triggerButtonClick ("Next");
    ASSERT_TRUE (showing ("Invalid serial number"));
    EXPECT_EQ (core->getFactoryTestMessage(), "Must not contain '-'");
    core->getFactoryTestAlert()->triggerButtonClick ("OK");

    ASSERT_TRUE (showing ("Scan barcode on unit"));

    // What the link had queued goes first.
    ASSERT_TRUE (kvtest::runUntil ([&]
    {
        passTime (5);
        settle (1);
        return core->getCommandChannel()->getQueueSize() == 0 && core->getGlobalModel()->areAllSerialNumbersFetched();
    }, 10000));

    core->getFactoryTestAlert()->getTextEditor ("serial")->setText ("K123A4567f");
    core->getFactoryTestAlert()->triggerButtonClick ("Next");
    ASSERT_TRUE (showing ("Please wait..."));
    const auto shownAt = clock.now();
    core->stopTimer (Core::eFirmwareCheckTimer);

    // The eighteen writes go out one acknowledgement (and pause) after the other.
    auto& controller = peer->controller();
    ASSERT_TRUE (kvtest::runUntil ([&]
    {
        passTime (10);
        settle (1);
        const auto pairs = pairsReceived();
        const auto mode5 = std::find (pairs.begin(), pairs.end(), std::pair { 91, 5 });
        return mode5 != pairs.end() && std::count_if (mode5, pairs.end(), [] (auto p) { return p.first >= 92 && p.first <= 99; }) >= 8;
    }, 30000)) << ::testing::PrintToString (pairsReceived());

    const auto now = juce::Time::getCurrentTime();
    EXPECT_EQ (spelled (controller.serialNumber (4)), 123u * 1000u + 456u);
    EXPECT_EQ (spelled (controller.serialNumber (5)),
               (juce::uint32 ('K') << 24) + (juce::uint32 ('A') << 16) + (0x7fu << 8)
                   + static_cast<juce::uint32> ((now.getYear() - 2013) * 12 + now.getMonth()));

    std::vector<std::pair<int, int>> modes;

    for (const auto& p : pairsReceived())
        if ((p.first == Map::COMM_SERIALNO_MODE && p.second >= 4) || p.first == Map::EDG_ENABLE_FRETLIM)
            modes.push_back (p);

    // In this order; the global settings' own read-back may write the fret limit in between.
    const std::vector<std::pair<int, int>> steps { { 110, 0 }, { 110, 1 }, { 91, 4 }, { 91, 5 } };
    auto next = modes.begin();
    bool inOrder = true;

    for (const auto& step : steps)
    {
        next = std::find (next, modes.end(), step);
        inOrder = next != modes.end();

        if (! inOrder)
            break;

        ++next;
    }

    EXPECT_TRUE (inOrder) << ::testing::PrintToString (modes);

    // The timed alert closes itself once timer 13 finds its 7000 ms gone.
    ASSERT_LT (clock.now() - shownAt, 6999);
    clock.set (shownAt + 6999);
    fireHeld (Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs);
    settle (1);
    EXPECT_EQ (title(), "Please wait...");
    clock.advance (1);
    fireHeld (Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs);

    ASSERT_TRUE (showing ("Test Complete"));
    EXPECT_EQ (core->getFactoryTestMessage(), "Unit passes");
    core->getFactoryTestAlert()->triggerButtonClick ("OK");
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! core->isFactoryTestActive(); }));
    EXPECT_EQ (core->getFactoryTestAlert(), nullptr);
    EXPECT_TRUE (peer->unexpected().empty());
}

TEST_F (FactoryTest, TheButtonStepsCountTheSwitchesThePagesTakeForUpAndDown)
{
    // What the main window takes for the up switch and for the down switch.
    kvtest::ChangeCounter up { status().navValue18Broadcaster }, down { status().navValue19Broadcaster };

    start();
    ASSERT_TRUE (press ("Ready to begin Factory Test", "Next"));
    ASSERT_TRUE (showing ("Press Up button"));
    pressButton (true);
    ASSERT_TRUE (kvtest::runUntil ([&] { return up.count == 1; }));
    ASSERT_TRUE (press ("Press Up button", "Next"));

    ASSERT_TRUE (showing ("Press Down button"));
    pressButton (false);
    ASSERT_TRUE (kvtest::runUntil ([&] { return down.count == 1; }));
    ASSERT_TRUE (press ("Press Down button", "Next"));

    EXPECT_TRUE (showing ("Turn Volume down"));
    EXPECT_EQ (up.count + down.count, 2);
    core->getFactoryTestAlert()->triggerButtonClick ("Cancel");
    EXPECT_TRUE (showing ("Factory test cancelled"));
}

TEST_F (FactoryTest, EachFailingStepShowsItsReason)
{
    const struct
    {
        const char* what;
        std::function<void (FactoryTest&)> run;
        const char* reason;
    } cases[] {
        { "no Up press", [] (FactoryTest& t)
          {
              ASSERT_TRUE (t.press ("Ready to begin Factory Test", "Next"));
              ASSERT_TRUE (t.press ("Press Up button", "Next"));
          }, "Up button not pressed" },
        { "Up pressed twice", [] (FactoryTest& t)
          {
              ASSERT_TRUE (t.press ("Ready to begin Factory Test", "Next"));
              ASSERT_TRUE (t.showing ("Press Up button"));
              t.pressButton (true);
              t.pressButton (true);
              ASSERT_TRUE (t.press ("Press Up button", "Next"));
          }, "Up button pressed more than once" },
        { "Down pressed in the Up step", [] (FactoryTest& t)
          {
              ASSERT_TRUE (t.press ("Ready to begin Factory Test", "Next"));
              ASSERT_TRUE (t.showing ("Press Up button"));
              t.pressButton (false);
              ASSERT_TRUE (t.press ("Press Up button", "Next"));
          }, "Up button not pressed" },
        { "no Down press", [] (FactoryTest& t)
          {
              ASSERT_TRUE (t.press ("Ready to begin Factory Test", "Next"));
              ASSERT_TRUE (t.showing ("Press Up button"));
              t.pressButton (true);
              ASSERT_TRUE (t.press ("Press Up button", "Next"));
              ASSERT_TRUE (t.press ("Press Down button", "Next"));
          }, "Down button not pressed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        start();
        c.run (*this);
        EXPECT_EQ (failure(), c.reason);
        core->getPlayModel()->factoryTestRun_ = false;
    }
}

TEST_F (FactoryTest, VolumeStepsCountTheEnds)
{
    auto toVolumeDown = [this]
    {
        start();
        ASSERT_TRUE (press ("Ready to begin Factory Test", "Next"));
        ASSERT_TRUE (showing ("Press Up button"));
        pressButton (true);
        ASSERT_TRUE (press ("Press Up button", "Next"));
        ASSERT_TRUE (showing ("Press Down button"));
        pressButton (false);
        ASSERT_TRUE (press ("Press Down button", "Next"));
        ASSERT_TRUE (showing ("Turn Volume down"));
    };

    // Zero three times in one block passes; four times fails.
    toVolumeDown();
    turnVolume ({ 0, 0, 0 });
    ASSERT_TRUE (showing ("Turn Volume up"));
    EXPECT_EQ (core->getFactoryTestMessage(), " ");

    // 0 in the up step is counted but moves nothing; the operator gives up.
    turnVolume ({ 0, 100 });
    EXPECT_EQ (title(), "Turn Volume up");
    EXPECT_EQ (core->getFactoryTestMessage(), "Volume = 100");
    core->getFactoryTestAlert()->triggerButtonClick ("Next");
    EXPECT_EQ (failure(), "Volume did not reach 127");

    core->getPlayModel()->factoryTestRun_ = false;
    toVolumeDown();
    turnVolume ({ 0, 0, 0, 0 });
    EXPECT_EQ (failure(), "Volume reached 0 too many times");

    core->getPlayModel()->factoryTestRun_ = false;
    toVolumeDown();
    turnVolume ({ 0 });
    ASSERT_TRUE (showing ("Turn Volume up"));
    turnVolume ({ 127, 127, 127 });
    EXPECT_EQ (failure(), "Volume reached 127 too many times");
}

TEST_F (FactoryTest, CancelAndTheLedQuestionEndTheTest)
{
    start();
    ASSERT_TRUE (press ("Ready to begin Factory Test", "Cancel"));
    ASSERT_TRUE (showing ("Factory test cancelled"));
    EXPECT_EQ (core->getFactoryTestMessage(), " ");
    core->getFactoryTestAlert()->triggerButtonClick ("OK");
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! core->isFactoryTestActive(); }));

    // Timer 13 does not start it again on the same link.
    fireHeld (Core::eFirmwareCheckTimer, Core::kFirmwareCheckMs);
    EXPECT_EQ (core->getFactoryTestAlert(), nullptr);

    core->getPlayModel()->factoryTestRun_ = false;
    runToPickup();
    pluckPass (kInWindow);
    ASSERT_TRUE (press ("Did LED function during last test?", "No"));
    EXPECT_EQ (failure(), "LED not working");
}

TEST_F (FactoryTest, ThePickupStepMarksEachStringAndReportsTheMeasuredValues)
{
    runToPickup();

    // The first note is 89, expected back on channel 11: 87, or 89 on channel 12, measure nothing;
    // 88 to 90 on channel 11 do.
    for (const auto& m : { juce::MidiMessage::noteOn (11, 87, juce::uint8 (60)), juce::MidiMessage::noteOn (12, 89, juce::uint8 (60)) })
        ASSERT_TRUE (peer->send (m));

    settle (1);
    EXPECT_EQ (core->getFactoryTestMessage(), "Tested = XXXXXX");
    ASSERT_TRUE (peer->send (juce::MidiMessage::noteOn (11, 90, juce::uint8 (60))));
    settle (1);
    EXPECT_EQ (core->getFactoryTestMessage(), "Tested = XXXXXE");

    // String 5 (low E) too soft, string 0 (high E) too hard, the rest inside.
    pluckPass ({ 79, 70, 80, 70, 60, 10 });
    EXPECT_EQ (core->getFactoryTestMessage(), "Tested = XADGBX");

    // Only higher velocities count: a softer pass changes nothing, and string 5 comes into its window.
    pluckPass ({ 40, 60, 60, 60, 50, 20 });
    EXPECT_EQ (core->getFactoryTestMessage(), "Tested = EADGBX");

    // Three more passes, then the step gives up and reports.
    for (int pass = 0; pass < 3; ++pass)
        pluckPass ({ 0, 0, 0, 0, 0, 0 });

    ASSERT_TRUE (showing ("Factory test failed!"));
    EXPECT_EQ (testNotesOn, 30) << "five passes";
    EXPECT_EQ (testNotesOff, 30);

    EXPECT_EQ (failure(),
               "String:     E    A    D   G   B    E \n               -     -     -    -    -    ?\n"
               "Minimum:  11  39  51  60  57  40\nMeasured: 20  60  70  80  70  79\n Maximum: 49  77  89  98  95  78\n");

    // The fret limit was switched off for the step and back on after it. A write whose
    // acknowledgement came late (a slow sanitized run) is sent again: repeats count once. The
    // link's pauses and acknowledgement waits run on the program's clock, which moves on here as
    // it would while the operator reads the result.
    std::vector<int> fretLimit;

    kvtest::runUntil ([&]
    {
        passTime (5);
        settle (1);
        fretLimit.clear();

        for (const auto& p : pairsReceived())
            if (p.first == Map::EDG_ENABLE_FRETLIM && (fretLimit.empty() || fretLimit.back() != p.second))
                fretLimit.push_back (p.second);

        return fretLimit.size() >= 2;
    }, 60000);   // the step's 30-odd writes still queued, each a round trip: slow under a sanitizer on two cores

    auto& channel = *core->getCommandChannel();
    EXPECT_EQ (fretLimit, (std::vector<int> { 0, 1 })) << "still queued: " << channel.getQueueSize() << " (held " << channel.isSendingHeld()
                                                       << ", disabled " << channel.isDisabled() << ", ok to send " << channel.okToSend()
                                                       << ", link ok " << channel.connectionIsOk() << ", waiting for an acknowledgement "
                                                       << channel.isTimerRunning (eAckTimeoutTimer) << ", paused "
                                                       << channel.isTimerRunning (eOutputPauseTimer) << ", status " << core->getLastConnectionStatus()
                                                       << ", receiver heard " << core->getGuitarStatus()->isReceiverHeard()
                                                       << ", controller linked " << core->getGuitarStatus()->isEncoderConnected()
                                                       << "), received: " << ::testing::PrintToString (pairsReceived());
}

TEST_F (FactoryTest, OnTheAudioThreadTheHooksLeaveTheAlertToTheMessageThread)
{
    start();
    ASSERT_TRUE (press ("Ready to begin Factory Test", "Next"));
    ASSERT_TRUE (showing ("Press Up button"));
    pressButton (true);
    ASSERT_TRUE (press ("Press Up button", "Next"));
    ASSERT_TRUE (showing ("Press Down button"));
    pressButton (false);
    ASSERT_TRUE (press ("Press Down button", "Next"));
    ASSERT_TRUE (showing ("Turn Volume down"));

    {
        kvtest::BlockThread audio ([this]
        {
            juce::MidiBuffer midi;
            core->processBlockAudioSense (buffer, midi, false);
        });

        auto titled = [this] (const char* t) { return kvtest::runUntil ([&] { return title() == t; }, 5000); };

        ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (1, 7, 40)));
        EXPECT_TRUE (kvtest::runUntil ([&] { return core->getFactoryTestMessage() == "Volume = 40"; }));
        ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (1, 7, 0)));
        EXPECT_TRUE (titled ("Turn Volume up"));
        ASSERT_TRUE (peer->send (juce::MidiMessage::controllerEvent (1, 7, 126)));
        EXPECT_TRUE (titled ("Observe LED while pickup is tested"));
        core->getFactoryTestAlert()->triggerButtonClick ("Cancel");
        EXPECT_TRUE (titled ("Factory test cancelled"));
    }
}

//==============================================================================
TEST (FactoryTestSerial, BarcodesAreCheckedInOrder)
{
    const struct { const char* text; const char* reason; } cases[] {
        { "K123A456FF", "" },
        { "K000Z99900", "" },
        { "K123A456F", "Must be 10 characters" },
        { "K123A456FFF", "Must be 10 characters" },
        { "", "Must be 10 characters" },
        { "K123A-56FF", "Must not contain '-'" },
        { "K12-A456F", "Must be 10 characters" },
        { "X123A456FF", "Invalid format" },
        { "K123a456FF", "Invalid format" },
        { "K12xA456FF", "Invalid format" },
        { "K123A456GG", "Invalid format" },
        // Each position holds its kind of character: a reader of numbers lets these by.
        { "K074N5657Z", "Invalid format" },
        { "K+74N+65FF", "Invalid format" },
        { "K 74N 65FF", "Invalid format" },
        { "K074N565 7", "Invalid format" },
        { "K074N565+7", "Invalid format" },
        { "K0x4N56500", "Invalid format" },
        { "K074N565a7", "" },
    };

    for (const auto& c : cases)
    {
        int letter2 = 0, n1 = 0, n2 = 0, hex = 0;
        EXPECT_EQ (KvAudioProcessor::checkSerialBarcode (c.text, letter2, n1, n2, hex), c.reason) << c.text;
    }

    int letter2 = 0, n1 = 0, n2 = 0, hex = 0;
    ASSERT_TRUE (KvAudioProcessor::checkSerialBarcode ("K007B042a5", letter2, n1, n2, hex).isEmpty());
    EXPECT_EQ (letter2, 'B');
    EXPECT_EQ (n1, 7);
    EXPECT_EQ (n2, 42);
    EXPECT_EQ (hex, 0xa5);
}

TEST (FactoryTestSerial, EachNibbleCarriesItsLowBitsTwice)
{
    const int expected[] { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08 };

    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (KvAudioProcessor::serialNibbleValue (0x12345678u, k), expected[k]) << k;

    EXPECT_EQ (KvAudioProcessor::serialNibbleValue (0xf0000000u, 0), 0x7f);
    EXPECT_EQ (KvAudioProcessor::serialNibbleValue (0x0000000fu, 7), 0x7f);
    EXPECT_EQ (KvAudioProcessor::serialDateWord ('K', 'A', 0x7f, 2013, 0), 0x4b417f00u);
    EXPECT_EQ (KvAudioProcessor::serialDateWord ('K', 'A', 0, 2026, 11), 0x4b410000u + 13u * 12u + 11u);
}
