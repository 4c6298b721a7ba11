/*
 * Drives the global settings against a simulated controller and receiver and checks both ends: the
 * pairs sent out and the values, timers and stored settings that result. An edit goes out as a
 * pair and changes the local value only when the controller's echo is pumped back; tests that need
 * the echo therefore pump until the value has changed and the command queue is empty. Delays are
 * mostly skipped by firing the timers by hand, after the link has been opened and the controller
 * version set. What was sent accumulates in the rig until it is cleared, so checks on sent pairs
 * cover the time since the last clear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "GlobalSettingsRig.h"
#include "base/KvHandOver.h"
#include "support/Timers.h"

namespace
{
    using Map = SysControlParameterMap;
    using Pairs = std::vector<Map::Pair>;

    /** The values of the pairs sent on one number, oldest first. */
    std::vector<int> valuesSentOn (const Pairs& pairs, int number)
    {
        // Order and duplicates are kept, so comparing the result with a literal list also proves
        // how often and in which order a number was sent. A number that was not sent gives an
        // empty list.
        std::vector<int> values;

        for (auto& p : pairs)
            if (p.number == number)
                values.push_back (p.value);

        return values;
    }

    /** The global settings over a linked controller behind a simulated receiver. */
    struct LinkedGlobals
    {
        explicit LinkedGlobals (const juce::String& controlPort = kvsim::kOriginalControlPort)
            : rig (controlPort)
        {
        }

        GlobalSettings& settings()      { return rig.settings; }
        kvsim::SimController& controller()  { return rig.receiver.controller(); }

        /** The receiver is heard and keeps being heard; the controller reports `version`. */
        void linkController (int version)
        {
            // The steps build on each other: the version is set once the link is up, and clearing
            // comes last so that pairs sent while linking do not count in a test's checks.
            // ASSERT_TRUE needs a function returning void; a failure leaves this helper, not the
            // test that called it.
            ASSERT_TRUE (rig.linkController());
            rig.receiver.startHeartbeat (100);
            rig.link.status.txVersionNumber.setLocal (version);
            rig.clearSent();
        }

        /** The controller link came up, and the serial-number fetch and the read-back start now
            rather than 200 and 600 ms later. */
        void linkUp()
        {
            // The connection change has to come first, because it starts the two timers that are
            // then fired by hand. The third argument is the delay each timer is started with.
            settings().updateEncoderConnection (true);
            ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eSerialFetchTimer, 200));
            ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eReadbackTimer, 600));
        }

        bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 4000)
        {
            return rig.link.pumpUntil (condition, timeoutMs);
        }

        /** As pumpUntil, with the reports decoded on a thread of their own, as the audio device's
            callback decodes them. */
        bool pumpOnBlockThreadUntil (const std::function<bool()>& condition, int timeoutMs = 4000)
        {
            // Each round decodes on a new thread and joins it before going on, so the decoding
            // never overlaps with the delivery or the condition, which run on the calling thread.
            // Without the delivery, work that the block thread handed over would stay pending and
            // the condition might never come true.
            return kvtest::runUntil ([&]
            {
                std::thread block ([this] { rig.link.pump(); });
                block.join();

                // What the block thread left, as the engine's queue pump takes it.
                KvHandOver::deliverPending();
                return condition();
            }, timeoutMs);
        }

        /** The read-back ran until `lastIndex` and asked for nothing more. */
        bool readbackEndedAt (int lastIndex)
        {
            // The index alone does not prove the end: a read-back that runs to 20 also passes 6
            // and 15. The empty queue shows that no further request is waiting, and the finished
            // serial fetch rules out traffic from that side.
            return pumpUntil ([&] {
                return settings().getReadbackIndex() == lastIndex && rig.link.channel.getQueueSize() == 0
                       && settings().areAllSerialNumbersFetched();
            });
        }

        kvtest::GlobalSettingsRig rig;
    };

    // GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own
    // rig, settings folder and simulated receiver on the default port.
    struct GlobalSettingsTest : ::testing::Test, LinkedGlobals {};
}

//==============================================================================
TEST_F (GlobalSettingsTest, AnEditIsSentAndTakesEffectWithTheEcho)
{
    linkController (282);

    // One edit with its expected result: `requested` is the value after the echo, `pair` the first
    // number and value sent, and `storesGlobals` tells whether the controller is asked to store
    // afterwards.
    struct Case
    {
        const char* name;
        int requested;
        std::function<void()> edit;
        Map::Pair pair;
        bool storesGlobals;
    };

    auto& s = settings();
    // String values carry the string in the high nibble, counted from high E as 0 to low E as 5.
    // Sensitivity travels less one: 16 on low E is 5 * 16 + 15 = 95. Open tuning travels plus 8:
    // -2 on low E is 5 * 16 + 6 = 86, and 5 on B is 16 + 13 = 29. The tune base travels plus 99
    // and is split over two numbers at 128: 28 gives 127 on 61, while 29 gives 128, sent as 0 on
    // 62.
    const Case cases[] {
        { "sensitivityLowE",  16, [&] { s.sensitivityLowE.set (16); },  { 60, 95 },  false },
        { "sensitivityLowE",  3,  [&] { s.setSensitivity (5, 3); },      { 60, 82 },  false },
        { "sensitivityHighE", 1,  [&] { s.setSensitivity (0, 1); },      { 60, 0 },   false },
        { "tuneBase",         29, [&] { s.tuneBase.set (29); },          { 62, 0 },   true },
        { "tuneBase",         28, [&] { s.tuneBase.set (28); },          { 61, 127 }, true },
        { "bendRange",        3,  [&] { s.bendRange.set (3); },          { 64, 3 },   true },
        { "openTuningLowE",   -2, [&] { s.openTuningLowE.set (-2); },    { 111, 86 }, true },
        { "openTuningB",      5,  [&] { s.openTuningB.set (5); },        { 111, 29 }, true },
        { "handPosition",     1,  [&] { s.handPosition.set (1); },       { 110, 1 },  true },
        { "buttonAssignmentExit", 2, [&] { s.buttonAssignmentExit.set (2); }, { 116, 2 }, true },
    };

    for (const auto& c : cases)
    {
        auto& value = *s.getParameter (c.name);
        const auto before = value.getValue();
        // Clearing before the edit makes front() below the edit's own pair and limits the store
        // count to this case.
        rig.clearSent();

        c.edit();

        ASSERT_FALSE (rig.pairsSent().empty()) << c.name;
        EXPECT_EQ (rig.pairsSent().front(), c.pair) << c.name;
        EXPECT_EQ (value.getValue(), before) << c.name << ": a request until the controller echoes it";

        // The store request follows the echo, so the queue must be empty as well before the number
        // of store requests can be judged.
        ASSERT_TRUE (pumpUntil ([&] { return value.getValue() == c.requested && rig.link.channel.getQueueSize() == 0; })) << c.name;
        EXPECT_TRUE (value.isValid());
        EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::EDG_STORE).size(), c.storesGlobals ? 1u : 0u) << c.name;
    }
}

// The highest action is 8 for enter, exit and the double press, but 4 for up and down. Each button
// is set to its top value, which must be sent exactly once and come back with the echo.
TEST_F (GlobalSettingsTest, TheDoublePressTakesEveryButtonActionAsEnterAndExitDo)
{
    linkController (282);
    auto& s = settings();

    const std::pair<RemoteInt*, int> buttons[] {
        { &s.buttonAssignmentEnter, Map::EDG_BTN_ENTER },
        { &s.buttonAssignmentExit, Map::EDG_BTN_EXIT },
        { &s.buttonAssignmentUpPlusDown, Map::EDG_BTN_UPPLUSDOWN },
    };

    for (const auto& [value, number] : buttons)
    {
        // A structured binding cannot be captured by a lambda before C++20, so the pointer is
        // copied into a plain variable for the wait below.
        auto* button = value;
        SCOPED_TRACE (number);
        EXPECT_EQ (button->getMaxValue(), 8);
        rig.clearSent();

        button->set (8);

        EXPECT_EQ (valuesSentOn (rig.pairsSent(), number), (std::vector<int> { 8 }));
        ASSERT_TRUE (pumpUntil ([&] { return button->getValue() == 8 && rig.link.channel.getQueueSize() == 0; }));
    }

    EXPECT_EQ (s.buttonAssignmentUpDown.getMaxValue(), 4) << "up and down keep their five actions";
}

TEST_F (GlobalSettingsTest, ReadbackAfterTheLinkFillsEveryValue)
{
    // The position in the array is the read-back index. Entries 7, 8 and 16 are filler, as those
    // indexes are not asked for. Sensitivities are held less one (15 reads as 16), the tune base
    // plus 99 (80 reads as -19), and open strings as notes, which become offsets from standard
    // tuning: 41 against 40 on low E gives 1.
    const int replies[21] { 15, 0, 3, 7, 9, 11,     // sensitivities high E to low E: 16, 1, 4, 8, 10, 12
                            80, 0, 0, 1,            // tune base -19, hand position on
                            64, 59, 55, 50, 45, 41, // open notes: low E a semitone up
                            0, 2, 7, 3, 4 };        // buttons

    for (int i = 0; i < 21; ++i)
        controller().setReadback (i, replies[i]);

    // The query for the radio channel writes 0 to receiver parameter 44, and the 11 placed here is
    // what must arrive as the receiver's radio channel.
    rig.receiver.setParameter (41, 11);
    linkController (300);

    // The counter is attached before the link comes up so that it sees every completion, which
    // lets the count of 1 at the end prove there was no second one.
    kvtest::ChangeCounter complete (settings().readbackCompleteBroadcaster);
    linkUp();

    ASSERT_TRUE (pumpUntil ([&] { return complete.count > 0; }));

    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::EDG_PEEK),
               (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20 }));

    auto& s = settings();
    const std::pair<ZIntWithValid*, int> expected[] {
        { &s.sensitivityHighE, 16 }, { &s.sensitivityB, 1 }, { &s.sensitivityG, 4 }, { &s.sensitivityD, 8 },
        { &s.sensitivityA, 10 }, { &s.sensitivityLowE, 12 }, { &s.tuneBase, -19 }, { &s.handPosition, 1 },
        { &s.openTuningHighE, 0 }, { &s.openTuningB, 0 }, { &s.openTuningG, 0 }, { &s.openTuningD, 0 },
        { &s.openTuningA, 0 }, { &s.openTuningLowE, 1 },
        { &s.buttonAssignmentUpDown, 2 }, { &s.buttonAssignmentEnter, 7 }, { &s.buttonAssignmentExit, 3 },
        { &s.buttonAssignmentUpPlusDown, 4 }
    };

    for (auto [value, v] : expected)
    {
        EXPECT_TRUE (value->isValid());
        EXPECT_EQ (value->getValue(), v);
    }

    // The note itself is kept beside the offset derived from it: string 5 is low E, with note 41
    // and offset 1.
    EXPECT_EQ (s.getReadbackOpenNote (5), 41);

    // The pedal controller is sent for the controller to report it, and the first-generation
    // receiver is asked for its radio channel.
    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::EDG_EXPCTL).size(), 1u);
    // The radio channel may arrive after the read-back has completed, so it needs a wait of its
    // own. The extra pumping also gives a second read-back the chance to show up in the checks
    // below.
    ASSERT_TRUE (pumpUntil ([&] { return s.receiverRadioChannel.isValid(); }));
    EXPECT_EQ (s.receiverRadioChannel.getValue(), 11);
    EXPECT_EQ (rig.receiver.lastDevWritten (44), 0);

    EXPECT_EQ (complete.count, 1);
    EXPECT_FALSE (s.isTimerRunning (GlobalSettings::eReadbackTimer)) << "one read-back per link";
}

// A value out of range is replaced locally and the replacement is sent to the controller, once per
// setting. The open notes are the exception in scope: one bad string resets all six.
TEST_F (GlobalSettingsTest, ReadbackRepairsSettingsTheControllerHoldsOutOfRange)
{
    controller().setReadback (2, 20);    // sensitivity of the G string
    controller().setReadback (9, 4);     // hand position
    controller().setReadback (15, 50);   // low E open note far above E
    controller().setReadback (20, 9);    // up-plus-down action
    linkController (300);

    kvtest::ChangeCounter complete (settings().readbackCompleteBroadcaster);
    linkUp();
    // Completion alone is not enough, as repairs may still be queued; the empty queue makes the
    // sent lists final.
    ASSERT_TRUE (pumpUntil ([&] { return complete.count > 0 && rig.link.channel.getQueueSize() == 0; }));

    const auto pairs = rig.pairsSent();
    // String 2 gets sensitivity 8, sent as 2 * 16 + 7 = 39. The replies 0 to 15 stand for 1 to 16,
    // so 20 was out of range.
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_SENS), (std::vector<int> { 2 * 16 + 7 }));
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_ENABLE_FRETLIM), (std::vector<int> { 0 }));
    // An offset of 0 is sent as string * 16 + 8, which gives 8 for high E up to 88 for low E.
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_STRINGTUNE), (std::vector<int> { 8, 24, 40, 56, 72, 88 }));
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_BTN_UPPLUSDOWN), (std::vector<int> { 1 }));

    EXPECT_EQ (settings().sensitivityG.getValue(), 8);
    EXPECT_EQ (settings().handPosition.getValue(), 0);
    EXPECT_EQ (settings().buttonAssignmentUpPlusDown.getValue(), 1);

    for (int string = 0; string < 6; ++string)
        EXPECT_EQ (settings().getReadbackOpenNote (string), Map::kStandardOpenNotes[static_cast<size_t> (string)]);

    for (auto* tuning : { &settings().openTuningLowE, &settings().openTuningA, &settings().openTuningHighE })
        EXPECT_EQ (tuning->getValue(), 0);
}

// A plain TEST is used because the port is fixed when the rig is built, so each case needs a rig
// of its own.
TEST (GlobalSettingsReadback, StopsWhereTheControllerFirmwareEnds)
{
    struct Case
    {
        juce::String port;
        int version;
        int lastIndex;
        bool completes;
    };

    // The same version limit does not hold for both ports: 154 reads through to index 20 on one,
    // while the other still stops at 6 with 230. Completion is announced only when index 20 is
    // reached.
    const Case cases[] {
        { kvsim::kOriginalControlPort, 230, 6, false },
        { kvsim::kOriginalControlPort, 247, 15, false },
        { kvsim::kOriginalControlPort, 268, 20, true },
        { kvsim::kZevirControlPort, 0, 15, false },
        { kvsim::kZevirControlPort, 154, 20, true },
    };

    for (const auto& c : cases)
    {
        LinkedGlobals t (c.port);
        t.linkController (c.version);

        // Version 0 in the table means that the version is not known. The read-back then goes no
        // further than index 15 and does not complete.
        if (c.version == 0)
            t.rig.link.status.txVersionNumber.invalidate();

        kvtest::ChangeCounter complete (t.settings().readbackCompleteBroadcaster);
        t.linkUp();

        ASSERT_TRUE (t.readbackEndedAt (c.lastIndex)) << c.port << " " << c.version;
        // Notifications still queued are delivered first; otherwise an unwanted completion could
        // be missed where the expected count is 0.
        kvtest::dispatchPending();

        EXPECT_EQ (complete.count, c.completes ? 1 : 0) << c.port << " " << c.version;
        const auto peeks = valuesSentOn (t.rig.pairsSent(), Map::EDG_PEEK);
        EXPECT_EQ (peeks.back(), c.lastIndex);
        EXPECT_EQ (std::count (peeks.begin(), peeks.end(), 0), 1) << "one read-back per link";
    }
}

//==============================================================================
TEST_F (GlobalSettingsTest, SerialNumbersAreFetchedDigitByDigitAfterTheLink)
{
    controller().setSerialNumber (1, { 1, 2, 3, 4, 5, 6, 7, 8 });
    controller().setSerialNumber (2, { 15, 14, 13, 12, 11, 10, 9, 8 });
    linkController (300);

    // A digit reads -1 before any fetch but 0 after the link has dropped, as checked at the end.
    // Use isSerialNumberFetched() to tell whether a number is there, not the digit's value.
    EXPECT_EQ (settings().getSerialNumberDigit (1, 0), -1);
    settings().updateEncoderConnection (true);
    ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eSerialFetchTimer, 200));

    ASSERT_TRUE (pumpUntil ([&] { return settings().areAllSerialNumbersFetched(); }));

    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (settings().getSerialNumberDigit (1, i), i + 1);
        EXPECT_EQ (settings().getSerialNumberDigit (2, i), 15 - i);
    }

    EXPECT_TRUE (settings().isSerialNumberFetched (1));
    EXPECT_TRUE (settings().isSerialNumberFetched (2));
    EXPECT_FALSE (settings().isSerialNumberFetched (0));
    EXPECT_EQ (settings().getSerialMode(), eSerialModeIdle);
    // The modes go out one after the other, 1 for the first number and 2 for the second, and each
    // is sent once.
    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::COMM_SERIALNO_MODE), (std::vector<int> { 1, 2 }));
    EXPECT_FALSE (settings().isTimerRunning (GlobalSettings::eSerialFetchTimer));

    // The follow-up texts name the digit's index and then its value: index 6 of the second number
    // is 15 - 6 = 9.
    const auto& followUps = rig.link.client.followUps;
    EXPECT_TRUE (followUps.contains ("serialNumber Start Mode"));
    EXPECT_TRUE (followUps.contains ("serialNumber First serial number"));
    EXPECT_TRUE (followUps.contains ("serialNumber LM:0 1"));
    EXPECT_TRUE (followUps.contains ("serialNumber PT:6 9"));

    // The link drops: the two serial numbers are forgotten.
    settings().updateEncoderConnection (false);
    EXPECT_FALSE (settings().isSerialNumberFetched (1));
    EXPECT_EQ (settings().getSerialNumberDigit (2, 0), 0);
}

// Requests made while one is running are dropped rather than queued: once the first number is
// complete, only mode 1 has been sent and no peek is in progress, so the request for the other
// number has to be made again.
TEST_F (GlobalSettingsTest, ASecondSerialNumberRequestWaitsForTheFirst)
{
    linkController (300);

    settings().serialNumberPeek (eSerialModeLM);
    settings().serialNumberPeek (eSerialModeLM);
    settings().serialNumberPeek (eSerialModePT);

    EXPECT_TRUE (settings().isSerialPeekInProgress());

    // A digit with no mode confirmed is kept nowhere.
    settings().handleGlobalReport (Map::COMM_SERIALNO3, 5, true);
    // COMM_SERIALNO3 carries the third digit, index 2. It must not show the reported 5, because
    // the mode request has not been confirmed yet.
    EXPECT_EQ (settings().getSerialNumberDigit (1, 2), 0);

    ASSERT_TRUE (pumpUntil ([&] { return settings().isSerialNumberFetched (1) && rig.link.channel.getQueueSize() == 0; }));
    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::COMM_SERIALNO_MODE), (std::vector<int> { 1 }));
    EXPECT_FALSE (settings().isSerialPeekInProgress());
}

//==============================================================================
TEST_F (GlobalSettingsTest, AConfirmedChangeIsStoredTwoSecondsLater)
{
    // Loading first matters: the stored element is used below without a null check, and its
    // bendRange of 12 is the starting point that shows when the save happens.
    settings().loadSettings();
    linkController (300);

    settings().bendRange.set (5);
    ASSERT_TRUE (pumpUntil ([&] { return settings().bendRange.getValue() == 5; }));
    EXPECT_EQ (rig.storedElement()->getStringAttribute ("bendRange"), "12") << "not yet";

    ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eSaveTimer, 2000));
    EXPECT_EQ (rig.storedElement()->getStringAttribute ("bendRange"), "5");
    // Firing the timer must both update the stored element and write the file, leaving no unsaved
    // change behind.
    EXPECT_FALSE (rig.userSettings().needsToBeSaved()) << "written to the file at once";
    EXPECT_FALSE (settings().isTimerRunning (GlobalSettings::eSaveTimer));
}

// Values outside the pages' ranges must survive the whole path from report through store and load
// to sending, without being clamped to what the pages offer.
TEST_F (GlobalSettingsTest, ReportsBeyondThePagesRangesComeBackFromTheStoreAsTheyCame)
{
    settings().loadSettings();
    linkController (300);

    // The controller's own menus reach further than the pages.
    settings().handleGlobalReport (Map::EDG_EXPCTL, 13, false);
    settings().handleGlobalReport (Map::EDG_BRNG, 48, true);
    ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eSaveTimer, 2000));

    // The next start loads them, and starting the read-back sends the pedal controller back as it was.
    GlobalSettings next { &rig.link.context };
    next.loadSettings();
    EXPECT_EQ (next.expressionController.getValue(), 13);
    EXPECT_EQ (next.bendRange.getValue(), 48);

    rig.clearSent();
    // Reports still go to the rig's own settings until this handler is replaced, so it has to be
    // switched before `next` is linked.
    rig.link.onPair = [&next] (int number, int value, bool acknowledged) { next.handleGlobalReport (number, value, acknowledged); };
    next.updateEncoderConnection (true);
    ASSERT_TRUE (kvtest::fireTimer (next, GlobalSettings::eReadbackTimer, 600));
    EXPECT_TRUE (pumpUntil ([&] { return ! valuesSentOn (rig.pairsSent(), Map::EDG_EXPCTL).empty(); }));
    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::EDG_EXPCTL), (std::vector<int> { 13 }));

    next.updateEncoderConnection (false);
    // The handler holds a reference to `next`, which is destroyed at the end of this test before
    // the rig is, so it is removed here.
    rig.link.onPair = nullptr;
}

// The value changes at once on the reporting thread, but the save timer is started later, from the
// message thread, with the time already passed taken off.
TEST_F (GlobalSettingsTest, AReportOnTheBlockThreadIsStoredTwoSecondsAfterItCame)
{
    // The manual clock has to exist before the report is made, since the report's time is what the
    // delay is counted from.
    kvtest::ManualClock clock;
    settings().loadSettings();

    std::thread ([this] { settings().handleGlobalReport (Map::EDG_BRNG, 5, true); }).join();
    EXPECT_EQ (settings().bendRange.getValue(), 5);
    EXPECT_FALSE (settings().isTimerRunning (GlobalSettings::eSaveTimer)) << "the block starts no timer";

    // The message thread gets to it half a second later: the delay counts from the report.
    clock.advance (500);
    KvHandOver::deliverPending();
    kvtest::dispatchPending();
    // Of the 2000 ms, 500 had passed before the message thread took over, so 1500 remain.
    ASSERT_TRUE (kvtest::fireTimer (settings(), GlobalSettings::eSaveTimer, 1500));
    EXPECT_EQ (rig.storedElement()->getStringAttribute ("bendRange"), "5");
}

// No timer is fired by hand here: the real delays run in the message loop, which proves that the
// timers are really started and lead to each other's results.
TEST_F (GlobalSettingsTest, TheMessageLoopRunsTheFetchTheReadbackAndTheSave)
{
    settings().loadSettings();
    linkController (300);
    kvtest::ChangeCounter complete (settings().readbackCompleteBroadcaster);

    settings().updateEncoderConnection (true);
    ASSERT_TRUE (pumpUntil ([&] { return complete.count > 0 && settings().areAllSerialNumbersFetched(); }));

    settings().bendRange.set (5);
    // The save comes two seconds after the echo, so this wait is given more than the default 4000
    // ms.
    ASSERT_TRUE (pumpUntil ([&] { return rig.storedElement()->getStringAttribute ("bendRange") == "5"; }, 6000));
}

// The reports are passed in directly, without pumping, so each check sees the effect of one call.
TEST_F (GlobalSettingsTest, ReportsNeedTheAcknowledgementExceptThePedalController)
{
    linkController (100);     // too old a first-generation controller to store its globals
    auto& s = settings();
    kvtest::ChangeCounter enter (s.buttonEnterBroadcaster);

    // The return value says that the number belongs to the global settings, not that the value was
    // taken: the unacknowledged 7 returns true, yet the bend range stays 12 and no save is
    // started.
    EXPECT_TRUE (s.handleGlobalReport (Map::EDG_BRNG, 7, false));
    EXPECT_EQ (s.bendRange.getValue(), 12);
    EXPECT_FALSE (s.isTimerRunning (GlobalSettings::eSaveTimer));

    s.handleGlobalReport (Map::EDG_EXPCTL, 5, false);
    EXPECT_EQ (s.expressionController.getValue(), 5);
    EXPECT_TRUE (s.isTimerRunning (GlobalSettings::eSaveTimer));

    // 14 is beyond the pedal controller's last index, 13, and is refused even when acknowledged.
    s.handleGlobalReport (Map::EDG_EXPCTL, 14, true);
    EXPECT_EQ (s.expressionController.getValue(), 5);

    // The second tune base number continues after 127, so 3 means 128 + 3 = 131, and less 99 that
    // is 32.
    s.handleGlobalReport (Map::EDG_TNBS2, 3, true);
    EXPECT_EQ (s.tuneBase.getValue(), 131 - 99);

    // 0x5D is string 5 with 13 in the low nibble, and 13 - 8 gives 5 semitones on low E.
    s.handleGlobalReport (Map::EDG_STRINGTUNE, 0x5D, true);
    EXPECT_EQ (s.openTuningLowE.getValue(), 5);

    s.handleGlobalReport (Map::EDG_BTN_ENTER, 3, true);
    EXPECT_EQ (s.buttonAssignmentEnter.getValue(), 3);

    EXPECT_FALSE (s.handleGlobalReport (Map::EDG_MN_P, 1, true)) << "a patch parameter";
    EXPECT_TRUE (valuesSentOn (rig.pairsSent(), Map::EDG_STORE).empty());

    // A tuning report for a string the controller does not have only asks it to store, when it can.
    rig.link.status.txVersionNumber.setLocal (192);
    // 100 is 0x64, which names string 6, while the strings end at 5. No tuning changes, but
    // version 192 can store, so one store request is sent.
    s.handleGlobalReport (Map::EDG_STRINGTUNE, 100, true);
    EXPECT_EQ (valuesSentOn (rig.pairsSent(), Map::EDG_STORE).size(), 1u);

    // The enter button's change is broadcast through the message queue, so it has to be dispatched
    // before it can be counted.
    kvtest::dispatchPending();
    EXPECT_EQ (enter.count, 1);
}

TEST_F (GlobalSettingsTest, RadioChannelsComeFromAcknowledgedReceiverReports)
{
    auto& s = settings();
    EXPECT_FALSE (s.controllerRadioChannel.isValid());
    EXPECT_EQ (s.receiverRadioChannel.getValue(), 4);

    // Parameter 40 sets the controller's channel and 44 the receiver's, where 79 is the last valid
    // channel and 80 makes the value invalid. As with the global reports, true means the parameter
    // is known, even for the ignored unacknowledged 41; 46 is not known.
    EXPECT_TRUE (s.handleDevParameterReport (40, 12, true));
    EXPECT_TRUE (s.handleDevParameterReport (44, 80, true));
    EXPECT_TRUE (s.handleDevParameterReport (41, 9, false));
    EXPECT_FALSE (s.handleDevParameterReport (46, 1, true));

    EXPECT_EQ (s.controllerRadioChannel.getValue(), 12);
    EXPECT_FALSE (s.receiverRadioChannel.isValid());

    s.handleDevParameterReport (44, 79, true);
    EXPECT_EQ (s.receiverRadioChannel.getValue(), 79);

    // 45 is the receiver's own value: any acknowledged value, nothing unacknowledged.
    EXPECT_TRUE (s.handleDevParameterReport (45, 100, false));
    EXPECT_FALSE (s.devParameter45.isValid());
    EXPECT_TRUE (s.handleDevParameterReport (45, 100, true));
    EXPECT_EQ (s.devParameter45.getValue(), 100);
}

// Replies are decoded on another thread, but the next requests, the repairs and the follow-ups
// they cause are sent from the message thread. The complete lists at the end show that no step is
// lost or repeated in the hand-over.
TEST_F (GlobalSettingsTest, ReportsDecodedOnTheBlockThreadSendFromTheMessageThread)
{
    controller().setSerialNumber (1, { 1, 2, 3, 4, 5, 6, 7, 8 });
    controller().setSerialNumber (2, { 15, 14, 13, 12, 11, 10, 9, 8 });
    controller().setReadback (0, 17);           // replaced by 8, which is sent back first
    linkController (300);

    kvtest::ChangeCounter complete (settings().readbackCompleteBroadcaster);
    linkUp();

    ASSERT_TRUE (pumpOnBlockThreadUntil ([&] { return complete.count > 0 && settings().areAllSerialNumbersFetched(); }));

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (settings().getSerialNumberDigit (2, i), 15 - i);

    const auto pairs = rig.pairsSent();
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_PEEK),
               (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20 }));
    // The reply 17 is out of range for string 0; its replacement, sensitivity 8, is sent as 0 * 16
    // + 7 = 7.
    EXPECT_EQ (valuesSentOn (pairs, Map::EDG_SENS), (std::vector<int> { 7 }));
    EXPECT_EQ (valuesSentOn (pairs, Map::COMM_SERIALNO_MODE), (std::vector<int> { 1, 2 }));

    const auto& followUps = rig.link.client.followUps;
    EXPECT_TRUE (followUps.contains ("serialNumber Start Mode"));
    EXPECT_TRUE (followUps.contains ("serialNumber First serial number"));
    EXPECT_TRUE (followUps.contains ("serialNumber LM:0 1"));
    EXPECT_TRUE (followUps.contains ("serialNumber PT:6 9"));
}

//==============================================================================
TEST_F (GlobalSettingsTest, SensitivityReportsPickTheStringFromTheHighNibble)
{
    auto& s = settings();

    // The high nibble is the string and the low nibble the sensitivity less one, so 0x57 sets
    // string 5, low E, to 8.
    s.updateSensitivity (0x57);
    EXPECT_EQ (s.sensitivityLowE.getValue(), 8);
    s.updateSensitivity (0x07);
    EXPECT_EQ (s.sensitivityHighE.getValue(), 8);
    EXPECT_FALSE (s.sensitivityA.isValid());

    // The reports above have started the save timer, so it is stopped here to show whether the
    // next report starts it again.
    s.stopTimer (GlobalSettings::eSaveTimer);
    // 0x6F names string 6, which does not exist, so no value changes and no save is due.
    s.updateSensitivity (0x6F);
    EXPECT_EQ (s.sensitivityLowE.getValue(), 8);
    EXPECT_EQ (s.sensitivityHighE.getValue(), 8);
    EXPECT_FALSE (s.isTimerRunning (GlobalSettings::eSaveTimer)) << "nothing to store";

    // 127 would be string 7 by its high nibble, but it is a special value that invalidates the
    // sensitivities, and that is a change to be stored.
    s.updateSensitivity (127);
    EXPECT_FALSE (s.sensitivityLowE.isValid());
    EXPECT_FALSE (s.sensitivityHighE.isValid());
    EXPECT_TRUE (s.isTimerRunning (GlobalSettings::eSaveTimer));

    // Setting 127 invalidates too; strings that do not exist are ignored.
    s.updateSensitivity (0x30);
    // The report before made string 3, the D string, valid. This call names string 2 and D still
    // becomes invalid, so 127 is not limited to the string given.
    s.setSensitivity (2, 127);
    EXPECT_FALSE (s.sensitivityD.isValid());
    s.setSensitivity (6, 3);
    s.setSensitivity (-1, 3);
}

TEST_F (GlobalSettingsTest, NamesAndTexts)
{
    auto& s = settings();

    // The lookup by name ignores case and gives nullptr for the radio channels' and other names it
    // does not offer, so callers must check the result unless the name is known to exist.
    EXPECT_EQ (s.getParameter ("OPENTUNINGlowe"), &s.openTuningLowE);
    EXPECT_EQ (s.getParameter ("controllerRadioChannel"), nullptr);
    EXPECT_EQ (s.getArrayParameter ("sensitivityA", 0), nullptr);

    // The index is not the number shown: 2 reads as 7 and 13 as 0, while index 0 means Off.
    // Indexes outside 0 to 13 give an empty text.
    const std::pair<int, const char*> texts[] { { 0, "Off" }, { 2, "7" }, { 12, "94" }, { 13, "0" }, { 14, "" }, { -1, "" } };

    for (auto [index, text] : texts)
    {
        s.expressionController.setFromHardwareValue (index, false);
        EXPECT_EQ (s.expressionController.getFormatedValue(), text) << index;
    }

    EXPECT_EQ (s.bendRange.getFormatedValue(), "12");
}
