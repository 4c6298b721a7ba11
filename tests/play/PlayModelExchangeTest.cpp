/*
 * Checks how the play model exchanges patch records with a simulated receiver and controller:
 * uploads, requests, refusals, resends, requests given up, and identity replies. sendPatch() and
 * requestPatch() put messages in the rig's command channel, the simulated controller answers from
 * its patch table, the rig hands SysEx to receiveSysex(), and a refresh pass then stores what came
 * in the patch library. Tests that need the controller call connect() first and settle() before
 * they look at results. The clock stands still, so a test lets an acknowledgement wait run out
 * with expireWait(). The identity reply tests use no fixture and build their own library, rig and
 * context.
 */
#include <gtest/gtest.h>

#include <thread>

#include "library/PatchPersistence.h"
#include "link/KvHardwareIds.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "sim/SimPeer.h"
#include "support/HandOverPump.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/PatchTransferRig.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    using Table = kvsim::SimPatchTable;
    using Bytes = std::vector<int>;

    /** The play model with the string commands it was sent kept for the test. */
    class ExchangePlayModel : public PlayModel
    {
    public:
        using PlayModel::PlayModel;

        // Keeps the command instead of carrying it out, as the base class is not called. Trimming
        // removes the space left by an empty argument, so a bare "startFirmwareUpdater" compares
        // equal.
        void processKvCommand (juce::String command, juce::String argument) override
        {
            commands.add ((command + " " + argument).trim());
        }

        juce::StringArray commands;
    };

    /** The processor core's context as far as the exchange uses it: status texts go to the log of
        the play model under test, and they and the alert texts are kept. */
    struct ExchangeContext : kvtest::RigContext
    {
        PlayModel* getPlayModel() override                          { return &model; }
        // The text is kept here and also passed on, because the base class writes it to the play
        // model's log.
        void setStatusMessage (juce::String text) override          { statusTexts.add (text); RigContext::setStatusMessage (text); }
        void setAlertWindowMessage (const juce::String& m) override { alertTexts.add (m); }

        ExchangePlayModel model { this };
        juce::StringArray statusTexts, alertTexts;
    };

    // Drops the patch library singleton on construction, so that the next getInstance() starts a
    // new one. It has to be declared before any play model, or that model would be tied to the
    // library being deleted.
    struct FreshLibrary
    {
        FreshLibrary()  { PatchPersistence::deleteInstance(); }
    };

    // Widening to int gives patch records and table bodies one type, so they can be compared
    // directly.
    Bytes bytesOf (const Patch::ReceivedRecord& record)     { return { record.begin(), record.end() }; }
    Bytes bytesOf (const Table::Body& body)                 { return { body.begin(), body.end() }; }

    /** Bytes 1 to 140 of a record message, as a patch keeps them. */
    Bytes keptPart (const juce::MidiMessage& record)
    {
        // The first byte, the SysEx start 0xF0, is skipped. The message must hold at least
        // kReceivedRecordSize + 1 bytes, as nothing checks its length here.
        return { record.getRawData() + 1, record.getRawData() + 1 + Patch::kReceivedRecordSize };
    }

    // The patch's parameters as it exports them itself, to compare with the body that the
    // controller stored.
    Bytes dataOf (const Patch& patch)
    {
        juce::Array<juce::uint8> data;
        patch.getData (data);
        return { data.begin(), data.end() };
    }

    // The controller's confirmation of a record it took. createSysExMessage() adds 0xF0 and 0xF7
    // around the five bytes, which makes a message of seven.
    juce::MidiMessage checksumOk (std::uint8_t device)
    {
        const std::uint8_t block[] { kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2], device, SX_CHECKSUM_OK };
        return juce::MidiMessage::createSysExMessage (block, 5);
    }

    struct PlayModelExchangeTest : ::testing::Test
    {
        PlayModelExchangeTest()
        {
            // The model only borrows the channel and the status, and both must be set before any
            // SysEx can reach receiveSysex(). The rig and the library already exist, since members
            // are built before this body runs.
            model().commandChannel_ = &rig.channel;
            model().guitarStatus_ = &rig.status;
            rig.onSysEx = [this] (const juce::MidiMessage& m) { model().receiveSysex (m); };
            kvtest::fillHardwareList();
        }

        ExchangePlayModel& model()          { return context.model; }
        Table& table()                      { return peer->controller().patches(); }

        // The pointer is not checked, so n must be a filled slot of the hardware list, which the
        // constructor provides.
        static Patch& hw (int n)            { return *PatchPersistence::getInstance()->getHardwarePatchAtIndex (n); }

        /** The receiver is heard and the controller linked, so that every message waits for its
            acknowledgement. */
        void connect (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
        {
            // The peer must be ready before the rig opens, and its active sense must be pumped
            // through before the status reports a controller. A failed ASSERT leaves only
            // connect(), not the test that called it.
            peer = kvsim::readyPeer (rig.devices, profile);
            ASSERT_TRUE (rig.open());
            peer->sendActiveSense();
            rig.pump();
            ASSERT_TRUE (rig.status.isEncoderConnected());
        }

        /** Until the channel's queue is empty and the play model's refresh pass has taken what came. */
        bool settle()
        {
            // Both conditions are needed: the queue can be empty while a received record still
            // waits for the refresh pass that stores it.
            return rig.pumpUntil ([this] { return rig.channel.getQueueSize() == 0 && ! model().isUpdatePending(); });
        }

        /** The acknowledgement wait runs out now, as its timer would fire. */
        void expireWait()
        {
            // The clock moves first, so that the full wait has passed by the time the timer
            // callback looks at it. Pumping then carries the resent message and its answer, and
            // dispatching runs what these left for the message loop.
            clock.advance (CommandChannel::kAckTimeoutMs);
            rig.channel.timerCallback (eAckTimeoutTimer);
            rig.pump();
            kvtest::dispatchPending();
        }

        void refusedThenTakenWhenResent (Table::Fault fault, int n, const juce::String& why);

        // Finds only what was logged while comLogEnabled_ was set, so tests that look for the
        // model's own log lines switch it on first.
        bool logHas (const juce::String& text)  { return kvtest::comLogCount (model(), text) > 0; }

        // The order of these members matters. The library is reset before the context builds its
        // play model, and since destruction runs backwards, the model goes before the rig whose
        // channel and status it points to.
        FreshLibrary fresh;
        kvtest::ManualClock clock;      // frozen: the link watchdog never drops the controller
        kvtest::ReceiverLinkRig rig;
        ExchangeContext context;
        std::unique_ptr<kvsim::SimPeer> peer;
    };
}

//==============================================================================
TEST_F (PlayModelExchangeTest, APatchGoesAsDataAndNameRecordsAndTheControllerStoresBoth)
{
    connect();
    auto& patch = hw (17);
    patch.setDisplayedName ("Lead");

    ASSERT_TRUE (model().sendPatch (17, patch, &model(), "patchSent", "17", "patchSentFailed", "17"));
    ASSERT_TRUE (settle());

    // The data record is written under the slot number and the name record under that number plus
    // 256, so slot 17 gives 17 and then 273.
    EXPECT_EQ (table().writes(), (std::vector<int> { 17, 273 }));
    EXPECT_EQ (bytesOf (table().data (17)), dataOf (patch));
    EXPECT_EQ (table().name (17), "Lead");
    EXPECT_EQ (table().nameBody (17)[33], 12) << "bend range 0 goes as 12";
    // The caller's own follow-up belongs to the data record. The name record reports with
    // "patchNameSent", which the caller did not ask for.
    EXPECT_EQ (rig.client.followUps, juce::StringArray ({ "patchSent 17", "patchNameSent 17" }));
    EXPECT_EQ (model().patchBeingSent_, 17);
    EXPECT_TRUE (peer->unexpected().empty());
}

TEST_F (PlayModelExchangeTest, BehindALaterReceiverTheSelectedPatchGoesWithDeviceByteFour)
{
    // The table of a later-generation controller takes nothing with device byte 1.
    connect (kvsim::RigProfile::zevirGeneration());
    const auto& patch = hw (3);

    // The contents of slot 3 go to the edit buffer, so the writes below are 255 and 255 + 256 =
    // 511, and slot 3 in the controller's table keeps its old name.
    ASSERT_TRUE (model().sendPatch (PatchSysExNumber::kSelectedPatch, patch, nullptr, {}, {}, {}, {}));
    ASSERT_TRUE (settle());

    EXPECT_EQ (table().writes(), (std::vector<int> { 255, 511 }));
    EXPECT_EQ (bytesOf (table().editData()), dataOf (patch));
    EXPECT_EQ (table().name (3), "Sim 003") << "the stored patch is not the edit buffer";
}

TEST_F (PlayModelExchangeTest, WithoutAConnectionNothingIsQueued)
{
    model().comLogEnabled_ = true;

    // sendPatch() tells its caller by returning false, while requestPatch() returns nothing and
    // leaves only a log line. The same pair is then tried with no channel set.
    EXPECT_FALSE (model().sendPatch (4, hw (4), nullptr, {}, {}, {}, {}));
    model().requestPatch (4, nullptr, {}, {}, {}, {});
    EXPECT_TRUE (logHas ("Requesting a patch without a connection. Aborting."));

    model().commandChannel_ = nullptr;
    EXPECT_FALSE (model().sendPatch (4, hw (4), nullptr, {}, {}, {}, {}));
    model().requestPatch (4, nullptr, {}, {}, {}, {});
    EXPECT_TRUE (logHas ("Requesting a patch without a command channel. Aborting."));
    // The model's pointer was cleared, but the rig's channel still exists and shows that neither
    // round queued a message.
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
}

TEST_F (PlayModelExchangeTest, AListPatchGoesUnderTheFirstSlotThatHoldsItsName)
{
    connect();
    auto& slots = PatchPersistence::getInstance()->getStompelList();
    // "Hw 3" now stands in slots 3 and 5. Sending slot 5 looks up the name and finds slot 3 first,
    // so the controller gets writes 3 and 3 + 256 = 259.
    ASSERT_TRUE (slots.setPatchInSlot ("Hw 3", 5, false));

    model().sendListPatch (eStompelList, 5, &model(), "patchSent", "5", "patchSentFailed", "5");
    EXPECT_EQ (model().getTransferState(), eUploading);
    ASSERT_TRUE (settle());
    EXPECT_EQ (table().writes(), (std::vector<int> { 3, 259 }));
    EXPECT_EQ (bytesOf (table().data (3)), dataOf (hw (3)));

    // Setting the state by hand makes a wrongly started upload visible: after the empty slot 7 and
    // the master list entry it must still be eTransferDone. The two calls together leave a single
    // status text.
    model().setTransferState (eTransferDone);
    ASSERT_TRUE (slots.removePatchFromSlot (7));
    model().sendListPatch (eStompelList, 7, &model(), {}, {}, {}, {});
    model().sendListPatch (eMasterList, 8, &model(), {}, {}, {}, {});
    EXPECT_EQ (context.statusTexts, juce::StringArray ("Error sending patch 0"));
    EXPECT_EQ (model().getTransferState(), eTransferDone);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);
}

TEST_F (PlayModelExchangeTest, AnUploadThatTheControllerKeepsRefusingFails)
{
    connect();
    // Far more refusals than the upload has attempts, so no resend can succeed.
    table().failNextWrites (100);

    model().sendListPatch (eStompelList, 9, &model(), "patchSent", "9", "patchSentFailed", "9");
    rig.pump();
    kvtest::dispatchPending();
    // The texts count slots from one, so slot 9 appears as patch 10.
    EXPECT_TRUE (context.statusTexts.contains ("Resending patch 10"));
    EXPECT_TRUE (context.alertTexts.contains ("Resending patch 10"));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eChecksumFailedTimer));

    // The first send has already happened, so these five expired waits bring the total to six
    // sends, and the upload still counts as running. The next expired wait finds no attempt left
    // and turns it into eUploadFailed.
    for (int send = 1; send < 6; ++send)
        expireWait();

    EXPECT_EQ (model().getTransferState(), eUploading);
    expireWait();
    EXPECT_EQ (model().getTransferState(), eUploadFailed);
    EXPECT_TRUE (rig.client.followUps.contains ("patchSentFailed 9"));
    EXPECT_TRUE (table().writes().empty());
}

//==============================================================================
TEST_F (PlayModelExchangeTest, ARequestedRecordIsStoredInItsPatch)
{
    connect();
    // Set before the request, because the patch takes over the controller version known when its
    // record is stored. With 282 the record also counts as having the newer layout.
    ASSERT_TRUE (rig.status.txVersionNumber.setFromHardwareValue (282));

    model().requestPatch (17, nullptr, "downloadedPatch", "17", "patchRequestFailed", "17");
    ASSERT_TRUE (settle());

    EXPECT_EQ (bytesOf (hw (17).getReceivedPatchRecord()), keptPart (Table::record (1, 17, table().data (17))));
    EXPECT_EQ (hw (17).getDeviceVersion(), 282);
    EXPECT_TRUE (hw (17).receivedRecordHasNewerLayout());
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("downloadedPatch 17"));
    EXPECT_EQ (table().requests(), (std::vector<int> { 17 }));
}

TEST_F (PlayModelExchangeTest, NameRecordsAreStoredAndShownAndTheLastEndsTheDownload)
{
    connect();
    kvtest::ChangeCounter synced { model().hardwarePatchesSyncedBroadcaster };
    // Seven seconds before the frozen clock's present time, which is why the texts below end in
    // "0:07" however long the test takes.
    model().measurementStartMs_ = clock.now() - 7000;

    model().requestPatch (PatchSysExNumber::nameOf (17), nullptr, {}, {}, {}, {});
    ASSERT_TRUE (settle());

    // The kept record lacks the message's first byte, so every position in it is one lower than in
    // the message. "Sim 017" has 7 characters.
    EXPECT_EQ (hw (17).getReceivedNameRecord()[PatchSysExMessage::kBodyAt - 1], 7) << "the name's length";
    EXPECT_EQ (context.statusTexts, juce::StringArray ("Got patch: Sim 017 - time: 0:07"));
    EXPECT_EQ (context.alertTexts, juce::StringArray ("Got patch: Sim 017"));
    EXPECT_FALSE (model().needsFactoryInit_);

    // The last name record ends the download and, the controller being uninitialised, starts the
    // factory reset, whose upload of every patch begins 300 ms later by itself: on a busy machine
    // while this waits, so the wait is for the reset, not for a quiet queue.
    table().setName (239, "Kv239");
    model().requestPatch (PatchSysExNumber::kLastName, nullptr, {}, {}, {}, {});
    // Either state proves that the reset began, since the upload may already have started by the
    // time the condition is tested.
    EXPECT_TRUE (rig.pumpUntil ([this]
    {
        const auto state = model().getTransferState();
        return state == eFactoryResetPending || state == eUploading;
    })) << "the last name record starts the factory reset";
    kvtest::dispatchPending();

    EXPECT_EQ (context.alertTexts[1], "Got patch: Kv239 - time: 0:07");
    EXPECT_EQ (context.statusTexts[2], "Got patch: Kv239 - needs init");
    EXPECT_FALSE (model().needsFactoryInit_) << "consumed by the same refresh pass";
    // Two name records arrived, but the hardware patches are announced as synced once.
    EXPECT_EQ (synced.count, 1);
}

TEST_F (PlayModelExchangeTest, TheSelectedPatchsRecordAsksForItsName)
{
    connect();
    model().requestPatch (PatchSysExNumber::kSelectedPatch, nullptr, {}, {}, {}, {});
    ASSERT_TRUE (settle());

    // The record starts a 20 ms timer, which the message loop may have fired by itself already
    // while the record settled; otherwise it is fired here.
    if (model().isTimerRunning (PlayModel::eRequestSelectedPatchTimer))
    {
        EXPECT_EQ (model().getTimerInterval (PlayModel::eRequestSelectedPatchTimer), 20);
        model().timerCallback (PlayModel::eRequestSelectedPatchTimer);
    }

    // Waiting for the second request first keeps settle() from returning in the quiet moment
    // before the name request is queued.
    ASSERT_TRUE (rig.pumpUntil ([this] { return table().requests().size() >= 2; }));
    ASSERT_TRUE (settle());
    EXPECT_FALSE (model().isTimerRunning (PlayModel::eRequestSelectedPatchTimer));
    EXPECT_EQ (table().requests(), (std::vector<int> { 255, 511 }));
    EXPECT_TRUE (context.statusTexts.isEmpty()) << "the selected patch's name is not shown";
}

TEST_F (PlayModelExchangeTest, RepliesAcknowledgeOnlyTheRequestTheyAnswer)
{
    connect();
    // With the peer silent, the request stays at the front of the queue and the test alone decides
    // which replies arrive.
    peer->setSilent (true);

    model().requestPatch (18, nullptr, "downloadedPatch", "18", {}, {});
    ASSERT_EQ (rig.channel.getQueueSize(), 1);

    // Another record is no answer, but it is still the controller's copy of its patch.
    peer->send (Table::record (1, 17, table().data (17)));
    const auto record17 = keptPart (Table::record (1, 17, table().data (17)));
    ASSERT_TRUE (rig.pumpUntil ([&] { return bytesOf (hw (17).getReceivedPatchRecord()) == record17; }));
    EXPECT_EQ (rig.channel.getQueueSize(), 1);

    peer->send (Table::record (1, 18, table().data (18)));
    ASSERT_TRUE (settle());
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("downloadedPatch 18"));

    // A checksum confirmation answers whatever waits at the front, a request included.
    model().requestPatch (19, nullptr, "downloadedPatch", "19", {}, {});
    peer->send (checksumOk (1));
    ASSERT_TRUE (settle());
    EXPECT_EQ (rig.client.followUps[1], "downloadedPatch 19");
    EXPECT_EQ (bytesOf (hw (19).getReceivedPatchRecord()), Bytes (Patch::kReceivedRecordSize, 0)) << "nothing came for 19";
}

// Shared course of the refusal tests: one spoiled record comes for patch n, must neither be stored
// nor acknowledge the request, and the resent request then gets a good one. `why` is the reason
// expected in the log.
void PlayModelExchangeTest::refusedThenTakenWhenResent (Table::Fault fault, int n, const juce::String& why)
{
    connect();
    model().comLogEnabled_ = true;
    table().spoilNextRecords (fault);

    model().requestPatch (n, nullptr, "downloadedPatch", juce::String (n), {}, {});
    // A fixed time, because the expected result is that nothing changes and there is no condition
    // to wait for.
    rig.pumpFor (50);

    EXPECT_EQ (rig.channel.getQueueSize(), 1) << "not acknowledged";
    EXPECT_EQ (bytesOf (hw (n).getReceivedPatchRecord()), Bytes (Patch::kReceivedRecordSize, 0)) << "left as it was";
    EXPECT_TRUE (logHas ("Refused patch record " + juce::String (n) + ": " + why));

    expireWait();
    ASSERT_TRUE (settle());
    EXPECT_EQ (bytesOf (hw (n).getReceivedPatchRecord()), keptPart (Table::record (1, n, table().data (n))));
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("downloadedPatch " + juce::String (n)));
}

TEST_F (PlayModelExchangeTest, ARecordWithABadChecksumIsRefusedAndTheResentRequestGetsTheGoodOne)
{
    refusedThenTakenWhenResent (Table::Fault::badChecksum, 30, "bad checksum");
}

TEST_F (PlayModelExchangeTest, AShortRecordIsRefusedAndTheResentRequestGetsTheGoodOne)
{
    // For a record of the wrong size, the log gives the length received as the reason.
    refusedThenTakenWhenResent (Table::Fault::shortRecord, 31, "100 bytes");
}

TEST_F (PlayModelExchangeTest, ARecordThatComesAfterItsRequestWasGivenUpIsRefused)
{
    connect();
    peer->setSilent (true);

    model().requestPatch (40, nullptr, "downloadedPatch", "40", "patchRequestFailed", "40");

    // One send and five resends: the sixth expired wait gives the request up, which empties the
    // queue and reports the failure follow-up.
    for (int send = 0; send < 6; ++send)
        expireWait();

    ASSERT_EQ (rig.channel.getQueueSize(), 0);
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("patchRequestFailed 40"));
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eNoPatchResponseTimer));
    EXPECT_EQ (model().getTimerInterval (PlayModel::eNoPatchResponseTimer), 10);

    peer->send (Table::record (1, 40, table().data (40)));
    // No request for 40 is waiting any more, so the record must leave the patch's zeros alone.
    // Time is allowed for a wrong store to show.
    rig.pumpFor (50);
    EXPECT_EQ (bytesOf (hw (40).getReceivedPatchRecord()), Bytes (Patch::kReceivedRecordSize, 0));

    // Asked again, it is welcome.
    peer->setSilent (false);
    model().requestPatch (40, nullptr, {}, {}, {}, {});
    ASSERT_TRUE (settle());
    EXPECT_EQ (bytesOf (hw (40).getReceivedPatchRecord()), keptPart (Table::record (1, 40, table().data (40))));
}

TEST_F (PlayModelExchangeTest, ALateReplyAnswersTheResentRequest)
{
    connect();
    peer->setReplyDelayMs (150);

    model().requestPatch (50, nullptr, "downloadedPatch", "50", {}, {});
    expireWait();   // the first wait runs out before the reply comes: the request goes again

    ASSERT_TRUE (settle());
    EXPECT_EQ (bytesOf (hw (50).getReceivedPatchRecord()), keptPart (Table::record (1, 50, table().data (50))));
    EXPECT_EQ (rig.client.followUps, juce::StringArray ("downloadedPatch 50"));
    peer->setReplyDelayMs (0);
    // Longer than the 150 ms delay, so a reply still under way arrives while the fixture exists.
    rig.pumpFor (200);
}

TEST_F (PlayModelExchangeTest, RecordsFromTheBlockThreadReachTheirPatchesOnTheMessageThread)
{
    Table source;
    std::atomic<bool> done { false };

    std::thread blockThread ([&]
    {
        // receiveSysex() is called here from a second thread and only hands the records over; the
        // patches are filled by handleTimedRefresh() in the pump below.
        for (int n = 0; n < 40; ++n)
            model().receiveSysex (Table::record (1, n, source.data (n)));

        done = true;
    });

    const auto allStored = [&]
    {
        for (int n = 0; n < 40; ++n)
            if (bytesOf (hw (n).getReceivedPatchRecord()) != keptPart (Table::record (1, n, source.data (n))))
                return false;

        return true;
    };

    // The records wait for the refresh passes of the engine's queue pump.
    kvtest::HandOverPump pump ([this] { model().handleTimedRefresh(); });
    // `done` is tested first, so the patches are not compared until the thread has handed over its
    // last record.
    EXPECT_TRUE (kvtest::runUntil ([&] { return done.load() && allStored(); }, 5000));
    // Reached even when the wait above fails, because that is an EXPECT. Destroying a thread that
    // was not joined would end the whole program.
    blockThread.join();
}

TEST_F (PlayModelExchangeTest, RepliesBeyondWhatOneRefreshPassTakesAreDroppedAndSaidSo)
{
    Table source;
    model().comLogEnabled_ = true;

    // No refresh pass runs in between, so the replies pile up. Of the 100, 37 are dropped and the
    // first 63 are kept, numbers 0 to 62, which is why 62 is stored and 63 is not.
    for (int n = 0; n < 100; ++n)
        model().receiveSysex (Table::record (1, n, source.data (n)));

    model().handleTimedRefresh();
    EXPECT_TRUE (logHas ("37 patch replies dropped: too many arrived between two refresh passes"));
    EXPECT_EQ (bytesOf (hw (62).getReceivedPatchRecord()), keptPart (Table::record (1, 62, source.data (62))));
    EXPECT_EQ (bytesOf (hw (63).getReceivedPatchRecord()), Bytes (Patch::kReceivedRecordSize, 0));
}

//==============================================================================
TEST (PlayModelIdentityReplies, VersionsPortFlagsBootLoadersAndUpdatesByModelAndPort)
{
    // One identity reply, given by the port it comes in on and the model and version it reports,
    // with the state expected after it.
    struct Case
    {
        const char* what;
        const juce::String& port;
        int model, major, minor;
        int tx, rx;                     // the versions afterwards; -1 not valid
        bool zevir, usb;
        int receiverBoot, controllerBoot;   // -1 not set
        bool update;
    };

    // A version is major * 100 + minor, so 2 and 82 give 282, and 2 and 5 give 205. The boot
    // loader rows use the model number plus 0x40, such as 0x42 for model 2. The port matters too:
    // model 4 sets no version on the first port, but 162 behind Zevir.
    const Case cases[] {
        { "first-generation controller",            kvsim::kOriginalControlPort, 1,    2, 82, 282, -1,  false, false, -1, -1, false },
        { "first-generation receiver",              kvsim::kOriginalControlPort, 2,    1, 88, -1,  188, false, false, 0,  -1, false },
        { "newer controller on the first port",     kvsim::kOriginalControlPort, 4,    1, 62, -1,  -1,  false, false, -1, -1, false },
        { "newer controller behind Zevir",          kvsim::kZevirControlPort,    4,    1, 62, 162, -1,  false, false, -1, 0,  false },
        { "Zevir receiver",                         kvsim::kZevirControlPort,    5,    2, 5,  -1,  205, true,  false, 0,  -1, false },
        { "Zevir boot loader on the USB port",      kvsim::kUsbControlPort,      0x45, 1, 0,  -1,  -1,  true,  false, -1, -1, false },
        { "USB receiver behind the foot controller", kvsim::kStompelControlPort, 6,    2, 2,  -1,  202, false, true,  0,  -1, false },
        { "first-generation boot loader",           kvsim::kOriginalControlPort, 0x42, 1, 5,  -1,  105, false, false, 1,  -1, true },
        { "USB boot loader",                        kvsim::kUsbControlPort,      0x46, 1, 1,  -1,  101, false, true,  0,  -1, true },
        { "a reported 0 leaves the version invalid", kvsim::kOriginalControlPort, 2,   0, 0,  -1,  -1,  false, false, 0,  -1, false },
        { "the foot controller's own model",        kvsim::kOriginalControlPort, 3,    1, 0,  -1,  -1,  false, false, -1, -1, false },
    };

    const auto versionOf = [] (const ZIntWithValid& v) { return v.isValid() ? v.getValue() : -1; };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Everything is built anew for each case, so versions and port flags cannot carry over
        // from the one before. The library is again reset ahead of the context's play model.
        FreshLibrary fresh;
        kvtest::ReceiverLinkRig rig;
        ExchangeContext context;
        kvsim::SimReceiver receiver { rig.devices, c.port };
        // Plugged in before the rig opens, so that the case's port is there to be found.
        receiver.plugIn();
        rig.open();

        auto& model = context.model;
        model.commandChannel_ = &rig.channel;
        model.guitarStatus_ = &rig.status;
        // Any value other than -1 will do: the check below shows that the reply cleared it, even
        // in the cases where no version is set.
        rig.channel.setRequestedId (16);

        model.receiveSysex (kvsim::SimPeer::identityReply (0, { c.model, c.major, c.minor, 1, 0 }));
        // One refresh pass must both take in the reply and run the command it leads to, as the
        // commands are checked straight afterwards.
        model.handleTimedRefresh();

        EXPECT_EQ (rig.channel.getRequestedId(), -1);
        EXPECT_EQ (versionOf (rig.status.txVersionNumber), c.tx);
        EXPECT_EQ (versionOf (rig.status.rxVersionNumber), c.rx);
        EXPECT_EQ (rig.channel.stompelPortIsZevir_.load(), c.zevir);
        EXPECT_EQ (rig.channel.stompelPortIsUsb_.load(), c.usb);
        EXPECT_EQ (versionOf (rig.status.dongleBootloader), c.receiverBoot);
        EXPECT_EQ (versionOf (rig.status.encoderBootloader), c.controllerBoot);
        EXPECT_EQ (model.commands, c.update ? juce::StringArray ("startFirmwareUpdater") : juce::StringArray());
    }
}

TEST (PlayModelIdentityReplies, AReplyOfAnotherFamilyOrTooShortIsIgnored)
{
    FreshLibrary fresh;
    kvtest::ReceiverLinkRig rig;
    ExchangeContext context;
    kvsim::SimReceiver receiver { rig.devices };
    receiver.plugIn();
    rig.open();
    context.model.commandChannel_ = &rig.channel;
    context.model.guitarStatus_ = &rig.status;
    rig.channel.setRequestedId (0);

    // Unaltered, this is the first-generation receiver's reply from the table above, which would
    // set the receiver version to 188. The two variants differ from it only in byte 9 or in
    // length.
    auto reply = kvsim::bytesOf (kvsim::SimPeer::identityReply (0, { 2, 1, 88, 1, 0 }));
    auto otherFamily = reply;
    otherFamily[9] = 0x02;
    const auto tooShort = std::vector<juce::uint8> (reply.begin(), reply.begin() + 15);

    // createSysExMessage() adds the first and last byte itself, so both are left out here. The
    // short reply thus arrives 15 bytes long and properly ended.
    for (const auto& bytes : { otherFamily, tooShort })
        context.model.receiveSysex (juce::MidiMessage::createSysExMessage (bytes.data() + 1, static_cast<int> (bytes.size()) - 2));

    context.model.handleTimedRefresh();
    // The requested ID is still 0, not -1, so neither reply was taken as the answer.
    EXPECT_EQ (rig.channel.getRequestedId(), 0);
    EXPECT_FALSE (rig.status.rxVersionNumber.isValid());
}
