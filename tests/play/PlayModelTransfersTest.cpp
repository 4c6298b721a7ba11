/*
 * Checks how the play model moves patches and their checksum between the program and a simulated
 * controller. A checksum answer triggers a follow-up command; at readiness this starts a timer
 * whose step requests data and name records. A download either ends or turns into a factory reset,
 * whose upload starts 300 ms later. Tests call connect() before anything that must reach the
 * controller, and withhold records or silence it to cause failures. settle() and pumpUntil() then
 * run the link, and expireWait() lets an acknowledgement wait run out, before requests, writes,
 * alerts and transfer state are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "device/GuitarStatus.h"
#include "link/SysControlParameterMap.h"
#include "patch/FactoryHardwarePatchTable.h"
#include "settings/KvSettingsFile.h"
#include "support/ModelTestHelpers.h"
#include "support/PatchTransferRig.h"
#include "support/Timers.h"

namespace
{
    using Map = SysControlParameterMap;
    using kvtest::PatchTransferRig;

    struct PlayModelChecksumTest : PatchTransferRig, ::testing::Test
    {
        // A null argument leaves its key unset, which is how the table below describes a fresh
        // installation.
        void store (const char* low, const char* high)
        {
            if (low != nullptr)  userSettings().setValue ("PatchChecksumLow", low);
            if (high != nullptr) userSettings().setValue ("PatchChecksumHigh", high);
        }

        // A request shows up at the peer as the checksum's low parameter number with the value
        // 106, so the exact pair is searched for among everything received.
        bool checksumRequested()
        {
            const auto pairs = peer->pairsReceived();
            return std::find (pairs.begin(), pairs.end(), kvsim::SimPeer::Pair { kvsim::SimPeer::Form::sysControl, Map::PTCCHKS_LSB, 106 })
                != pairs.end();
        }
    };
}

//==============================================================================
TEST_F (PlayModelChecksumTest, AReportOf107KeepsItsValueLowAnd107HighWhileOtherNumbersAreIgnored)
{
    // A single report fills both halves: its value becomes the low one and the high one is set to
    // 107.
    model().storePatchesChecksumReport (Map::PTCCHKS_LSB, 44);
    EXPECT_EQ (model().patchesChecksum_[0].load(), 44);
    EXPECT_EQ (model().patchesChecksum_[1].load(), 107);

    // Even the checksum's own high number is ignored. The high half comes with the low report, so
    // neither 9 may show up in either half.
    model().storePatchesChecksumReport (Map::PTCCHKS_MSB, 9);
    model().storePatchesChecksumReport (Map::BATTERY_VOLTAGE, 9);
    EXPECT_EQ (model().patchesChecksum_[0].load(), 44);
    EXPECT_EQ (model().patchesChecksum_[1].load(), 107);
}

TEST_F (PlayModelChecksumTest, TheStoredChecksumIsComparedByItsLowEightBits)
{
    struct Case { const char* low; const char* high; int reportedLow; bool reported; bool changed; };

    // Both halves have to match. The stored text is read as a number and cut to eight bits: 300 -
    // 256 = 44 equals a reported 44, while "43" or a high half of 106 counts as changed. Unset
    // keys read as 0, which matches a checksum that has not been reported.
    const Case cases[] {
        { nullptr, nullptr, 0,  false, false },    // fresh installation, nothing reported yet
        { nullptr, nullptr, 44, true,  true },
        { "44",    "107",   44, true,  false },
        { "300",   "107",   44, true,  false },    // 300 reads as 44
        { "43",    "107",   44, true,  true },
        { "44",    "106",   44, true,  true },
        { "x44",   "107",   44, true,  true },     // no digits: reads as 0
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.low) + "/" + juce::String (c.high) + " vs " + juce::String (c.reportedLow));
        // Settings are cleared before each row, because store() skips null values and would
        // otherwise leave an earlier row's text in place.
        userSettings().clear();
        store (c.low, c.high);
        model().patchesChecksum_[0] = 0;
        model().patchesChecksum_[1] = 0;

        if (c.reported)
            model().storePatchesChecksumReport (Map::PTCCHKS_LSB, c.reportedLow);

        // Log lines pile up over the rows, so the check looks at the difference: one new line for
        // a changed checksum, none for an equal one.
        const auto before = logCount ("Patch checksum has changed");
        EXPECT_EQ (model().patchesChecksumHasChanged(), c.changed);
        EXPECT_EQ (logCount ("Patch checksum has changed") - before, c.changed ? 1 : 0);
    }
}

TEST_F (PlayModelChecksumTest, TheSavedChecksumIsTheOneThatComparesEqual)
{
    // Saving and comparing have to agree on the format: the halves are written as the decimal
    // texts "44" and "107" and read back as equal.
    model().storePatchesChecksumReport (Map::PTCCHKS_LSB, 44);
    model().saveLastChecksum();

    EXPECT_EQ (userSettings().getValue ("PatchChecksumLow"), "44");
    EXPECT_EQ (userSettings().getValue ("PatchChecksumHigh"), "107");
    EXPECT_FALSE (model().patchesChecksumHasChanged());
}

namespace
{
    struct ChecksumRequestCase
    {
        // Becomes the suffix of the generated test name, so GoogleTest needs it to be unique and
        // free of spaces and punctuation.
        const char* name;
        kvsim::RigProfile profile;
        int controllerVersion;
        bool asked;
    };

    struct PlayModelChecksumRequestTest : PlayModelChecksumTest, ::testing::WithParamInterface<ChecksumRequestCase> {};
}

TEST_P (PlayModelChecksumRequestTest, TheControllerIsAskedOnlyWhenItsFirmwareReportsAChecksum)
{
    connect (GetParam().profile);
    // Set after connect(), so that the row's version is the one in force when the request is made.
    rig.status.txVersionNumber.setFromHardwareValue (GetParam().controllerVersion);

    model().sendRefreshRequestForPatchChecksumToEncoder();
    // The link has to run dry first; otherwise a request still on its way would look like one that
    // was never made.
    ASSERT_TRUE (settle());
    EXPECT_EQ (checksumRequested(), GetParam().asked);
}

// The limit depends on the generation: 225 is too old and 226 is enough for the first one, while
// 162 and 1 are enough for the others. A version of 0 means unknown, and nothing is asked.
INSTANTIATE_TEST_SUITE_P (Firmware, PlayModelChecksumRequestTest, ::testing::Values (
    ChecksumRequestCase { "FirstGenerationController225", kvsim::RigProfile::firstGeneration(), 225, false },
    ChecksumRequestCase { "FirstGenerationController226", kvsim::RigProfile::firstGeneration(), 226, true },
    ChecksumRequestCase { "ZevirController162",           kvsim::RigProfile::zevirGeneration(), 162, true },
    ChecksumRequestCase { "UsbController1",               kvsim::RigProfile::usbGeneration(),   1,   true },
    ChecksumRequestCase { "UsbControllerUnknown",         kvsim::RigProfile::usbGeneration(),   0,   false }),
    [] (const auto& instance) { return std::string (instance.param.name); });

TEST_F (PlayModelChecksumTest, TheControllersAnswerIsStoredAndSavedByItsFollowUp)
{
    connect();
    peer->controller().setParameter (Map::PTCCHKS_LSB, 91);
    // The version has to be one that reports a checksum, or no request would leave and the answer
    // of 91 would never arrive.
    rig.status.txVersionNumber.setFromHardwareValue (282);

    model().sendRefreshRequestForPatchChecksumToEncoder();
    ASSERT_TRUE (settle());

    EXPECT_EQ (model().patchesChecksum_[0].load(), 91);
    EXPECT_EQ (model().patchesChecksum_[1].load(), 107);
    // The answer alone only fills patchesChecksum_. This follow-up command, whose trailing space
    // belongs to the text, is what saves both halves, and the status text names the high one
    // first.
    EXPECT_TRUE (forwarded.contains ("refreshPatchesChecksum "));
    EXPECT_TRUE (context.statusTexts.contains ("Saved Patch checksum: 107 91"));
    EXPECT_EQ (userSettings().getValue ("PatchChecksumLow"), "91");
    EXPECT_EQ (userSettings().getValue ("PatchChecksumHigh"), "107");
    EXPECT_FALSE (model().patchesChecksumHasChanged());
}

//==============================================================================
namespace
{
    using kvtest::Bytes;
    using kvtest::dataOf;
    using kvtest::bytesOf;

    // Split at line ends outside quotes. Entry 0 belongs to no slot, so callers read entry slot +
    // 1.
    juce::StringArray factoryLines()
    {
        return juce::StringArray::fromTokens (FactoryHardwarePatchTable::getText(), "\n", "\"");
    }

    /** What hardware slot `slot` holds once row slot + 1 of the factory table is applied to the
        rig's patch of that slot. */
    Bytes factoryDataOf (int slot)
    {
        Patch expected;
        // The patch starts out as the rig's own one does, with the same name, so that whatever the
        // row does not set still agrees in the comparison.
        expected.setName ("Hw " + juce::String (slot));
        expected.importStompelPatchFromCSV (juce::StringArray::fromTokens (factoryLines()[slot + 1], ",", "\""));
        return dataOf (expected);
    }

    struct PlayModelFetchTest : PatchTransferRig, ::testing::Test
    {
        /** The processor core's checksum request when the controller becomes ready, and the
            download its follow-up starts three seconds later. */
        void checkAtReadiness()
        {
            // Stands for what happens at readiness: the answer runs the follow-up, which starts
            // the 3000 ms timer. A failed assertion in this helper returns only from the helper,
            // and the calling test goes on.
            rig.channel.sendHiLoMessage (Map::PTCCHKS_LSB, 106, nullptr, "checkPatchesChecksum", {});
            ASSERT_TRUE (settle());
            ASSERT_TRUE (model().isTimerRunning (PlayModel::RequestAllPatchesTimer));
            EXPECT_EQ (model().getTimerInterval (PlayModel::RequestAllPatchesTimer), 3000);

            // Readiness is set first, then the timer's step is called directly instead of waiting
            // three seconds.
            context.ready = true;
            model().timerCallback (PlayModel::RequestAllPatchesTimer);
            EXPECT_TRUE (model().fetchingPatches_);
        }

        /** Gives up the front request as the channel does after its sixth send. */
        void giveUpFrontRequest()
        {
            // Each round lets one acknowledgement wait run out; after the sixth send the channel
            // stops trying and drops the request.
            for (int send = 0; send < 6; ++send)
                expireWait();

            // Until the queue is let go, or a reset follows: its upload starts 300 ms later by
            // itself, which a longer wait would let run.
            ASSERT_TRUE (rig.pumpUntil ([this]
            {
                // A reset is recognised by its log line. A plain ending shows as an empty queue
                // with no update pending, because an update still to come could change the
                // outcome.
                return logHas ("about to call resetHardwarePatchesToFactoryDefaults()")
                    || (rig.channel.getQueueSize() == 0 && ! model().isUpdatePending());
            }, 30000));
        }

        // Gathers the signs that a fetch is over: flags, state, active sense, alert and queue. A
        // pending reset would fail on the state, but timers are not looked at, so tests that must
        // rule out a reset also check eUploadTimer.
        void expectFetchEnded()
        {
            EXPECT_FALSE (model().fetchingPatches_);
            EXPECT_TRUE (model().patchFetchIdle_.load());
            EXPECT_EQ (model().getTransferState(), eTransferDone);
            EXPECT_FALSE (rig.status.isActiveSenseSuspended());
            EXPECT_FALSE (alert.showing);
            EXPECT_EQ (rig.channel.getQueueSize(), 0);
        }

        /** The upload that follows a factory reset, run to its end. */
        void runFactoryUpload()
        {
            // On a slow run the 300 ms timer may already have fired. Its state and interval can
            // then no longer be checked, and calling its step again would start a second upload.
            if (! kvtest::uploadStartedByItself (model()))
            {
                ASSERT_EQ (model().getTransferState(), eFactoryResetPending);
                ASSERT_TRUE (model().isTimerRunning (PlayModel::eUploadTimer));
                EXPECT_EQ (model().getTimerInterval (PlayModel::eUploadTimer), 300);
                model().timerCallback (PlayModel::eUploadTimer);
            }

            ASSERT_TRUE (rig.pumpUntil ([this] { return model().getTransferState() == eTransferDone; }, 30000));
            ASSERT_TRUE (settle());
        }

        void expectControllerHoldsTheFactoryTable()
        {
            const auto lines = factoryLines();

            for (int slot = 0; slot < kNumHardwarePatches; ++slot)
            {
                SCOPED_TRACE (slot);
                const auto cells = juce::StringArray::fromTokens (lines[slot + 1], ",", "\"");
                // The name is the second cell of the row. The splitting keeps quotation marks, so
                // they are removed, and the text is cut to the length a name record can hold.
                EXPECT_EQ (table().name (slot), cells[1].removeCharacters ("\"").substring (0, PatchSysExMessage::kMaxNameLength));
                // An assertion, so that a table in the wrong place stops at the first differing
                // slot instead of reporting up to 240 of them.
                ASSERT_EQ (bytesOf (table().data (slot)), factoryDataOf (slot));
            }
        }
    };

    struct PlayModelUploadTest : PlayModelFetchTest
    {
        /** The working patch current, in the slot its selection records. */
        void makeWorkingPatchCurrent()
        {
            // The fields are set directly, with no selection through the change queue, so nothing
            // is loaded or sent before the test saves the patch.
            auto& working = hw (kWorkingPatchSlot);
            working.setSlotNumber (kWorkingPatchSlot);
            PatchPersistence::getInstance()->setListType (eStompelList, &model());
            model().currentPatch_ = &working;
        }
    };
}

TEST_F (PlayModelFetchTest, AFetchBeforeBothVersionsAreKnownSaysNoEncoderAndShowsNothing)
{
    connect();
    // A receiver version of 0 counts as unknown, even on an open link. The fetch gives up before
    // it shows its alert or queues a request.
    rig.status.rxVersionNumber.setFromHardwareValue (0);

    model().fetchPatches();

    EXPECT_TRUE (logHas ("Fetching patches..failed. No encoder."));
    EXPECT_TRUE (alert.shown.isEmpty());
    EXPECT_FALSE (model().fetchingPatches_);
    ASSERT_TRUE (settle());
    EXPECT_TRUE (table().requests().empty());
}

TEST_F (PlayModelFetchTest, AFetchThatCanRequestNothingEndsAtOnce)
{
    // Versions known from an earlier link, but no port open now.
    rig.status.txVersionNumber.setFromHardwareValue (282);
    rig.status.rxVersionNumber.setFromHardwareValue (188);

    // The known versions let the fetch pass its first check, so the alert does appear. Each
    // request then fails for want of a connection, and as no answer will ever arrive to end the
    // fetch, it has to end itself within this call.
    model().fetchPatches();

    EXPECT_TRUE (logHas ("Requesting a patch without a connection. Aborting."));
    EXPECT_EQ (alert.shown, juce::StringArray ("Please wait.. | Getting patches from the Kelvarin Controller | Cancel | cancelPatchDownload | 240"));
    expectFetchEnded();
}

TEST_F (PlayModelFetchTest, WithHardwarePatch0MissingOnlyTheWorkingPatchIsRequested)
{
    connect();
    // Slot 0 now names a patch the library does not have, so looking it up gives null. The fetch
    // logs this and goes on to the working patch, 239, with its name record 495.
    ASSERT_TRUE (PatchPersistence::getInstance()->getStompelList().setPatchInSlot ("Not in the library", 0, false));

    model().fetchPatches();
    ASSERT_TRUE (settle());

    EXPECT_TRUE (logHas ("Fetching patches. Null patch at 0"));
    EXPECT_EQ (table().requests(), (std::vector<int> { 239, 495 }));
    expectFetchEnded();
}

TEST_F (PlayModelFetchTest, AFetchForgetsEveryRecordAnEarlierDownloadLeftInItsPatches)
{
    connect();
    // Built with slot 7's data, so that the patch holds received records which differ from empty
    // ones before the fetch begins.
    const auto stale = kvsim::SimPatchTable::record (PatchSysExMessage::kFirstGenerationDevice, 0, table().data (7));
    ASSERT_TRUE (hw (0).storeReceivedPatchRecord (stale, 282, true));
    ASSERT_TRUE (hw (0).storeReceivedNameRecord (stale));
    // Without this an answer for slot 0 could fill the records again and hide whether they had
    // been cleared.
    table().withholdRecord (0);

    model().fetchPatches();

    const Patch::ReceivedRecord empty {};
    // The flag is still set, so the getter below returns the newer layout's copy; finding it empty
    // shows that this one was cleared as well.
    EXPECT_TRUE (hw (0).receivedRecordHasNewerLayout());
    EXPECT_EQ (hw (0).getReceivedPatchRecord(), empty) << "the newer layout's copy too";
    EXPECT_EQ (hw (0).getReceivedNameRecord(), empty);
}

TEST_F (PlayModelFetchTest, AnUnchangedChecksumStillFetchesPatches0And239AndBringsTheWorkingPatchInLine)
{
    connect();
    // The controller's 44 equals the stored low half and the high half is 107, so the comparison
    // finds no change and slots 1 to 238 are skipped.
    peer->controller().setParameter (Map::PTCCHKS_LSB, 44);
    userSettings().setValue ("PatchChecksumLow", "44");
    userSettings().setValue ("PatchChecksumHigh", "107");

    // The controller's working patch differs from the program's in its pick sensitivity.
    Patch onController;
    onController.setName ("Hw 239");
    onController.pickSensitivity.set (7);
    kvsim::SimPatchTable::Body body {};
    const auto data = dataOf (onController);
    // Writes as many bytes as the patch has data values, so the body has to be at least that long.
    std::transform (data.begin(), data.end(), body.begin(), [] (int b) { return static_cast<std::uint8_t> (b); });
    table().setData (kWorkingPatchSlot, body);
    // Were both values 7 from the start, the check after the fetch would pass without anything
    // having been taken over.
    ASSERT_NE (hw (kWorkingPatchSlot).pickSensitivity.getValue(), 7);
    kvtest::ChangeCounter synced (model().hardwarePatchesSyncedBroadcaster);

    checkAtReadiness();
    ASSERT_TRUE (settle());

    EXPECT_FALSE (logHas ("Patch checksum has changed"));
    // Data and name of slot 0, then data and name of the working patch: the smallest download
    // there is.
    EXPECT_EQ (table().requests(), (std::vector<int> { 0, 256, 239, 495 }));
    EXPECT_EQ (hw (kWorkingPatchSlot).pickSensitivity.getValue(), 7);
    EXPECT_EQ (alert.progresses, juce::Array<int> (0, 239));
    EXPECT_EQ (synced.count, 1);
    EXPECT_EQ (userSettings().getValue ("PatchChecksumLow"), "44");
    expectFetchEnded();
    EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadTimer)) << "no reset";
}

TEST_F (PlayModelFetchTest, AFetchedChecksumReachesTheFileOnlyWithTheListItDescribes)
{
    connect();
    peer->controller().setParameter (Map::PTCCHKS_LSB, 91);
    userSettings().setValue ("PatchChecksumLow", "44");
    userSettings().setValue ("PatchChecksumHigh", "107");
    // Puts the old checksum on disk first, so that the file read during the download has a known
    // value to show.
    ASSERT_TRUE (userSettings().save());

    // The moment the download ends its list is being stored in steps; a write of the whole file
    // then (as anything that must be on the disk at once makes) must not carry the new checksum
    // with the old list: a crash before the list is stored would leave the next start fetching
    // nothing.
    auto& library = *PatchPersistence::getInstance();
    juce::String checksumInFile;
    bool listInSteps = false;

    alert.onClose = [&]
    {
        // Acts once, on the first closing that happens while the list is being stored. The flag
        // also proves afterwards that such a moment occurred, since otherwise the text read from
        // the file would be empty.
        if (! library.isSavingMasterList() || listInSteps)
            return;

        listInSteps = true;
        EXPECT_TRUE (userSettings().save());
        juce::StringPairArray file;
        EXPECT_TRUE (KvSettingsFile::readFile (userSettings().getFile(), file).wasOk());
        checksumInFile = file["PatchChecksumLow"];
    };

    checkAtReadiness();
    ASSERT_TRUE (settle());
    // The order matters: the new checksum is stored only with the finished list, so the list has
    // to be complete before the pending writes are waited for and the file is read.
    ASSERT_TRUE (rig.pumpUntil ([&] { return ! library.isSavingMasterList(); }, 30000));
    userSettings().waitForWrites();
    // The callback refers to local variables of this test, while the alert belongs to the fixture
    // and outlives them.
    alert.onClose = nullptr;

    ASSERT_TRUE (listInSteps) << "the list of the hardware patches is stored in steps";
    EXPECT_EQ (checksumInFile, "44");
    EXPECT_EQ (userSettings().getValue ("PatchChecksumLow"), "91") << "stored with the list";
    ASSERT_TRUE (userSettings().save());
    juce::StringPairArray file;
    ASSERT_TRUE (KvSettingsFile::readFile (userSettings().getFile(), file).wasOk());
    EXPECT_EQ (file["PatchChecksumLow"], "91");
    expectFetchEnded();
}

TEST_F (PlayModelFetchTest, PlaceholderNamesResetAll240PatchesAndUploadThemSoTheControllerHoldsTheFactoryTable)
{
    connect();
    // One placeholder name, in slot 0, is enough to have all 240 patches reset.
    table().setName (0, "Kv000");

    checkAtReadiness();
    ASSERT_TRUE (settle());
    EXPECT_TRUE (alert.shown.contains ("Please stand by.. | Resetting Patches to factory defaults |  |  | 0"));

    runFactoryUpload();
    expectControllerHoldsTheFactoryTable();
    EXPECT_EQ (model().getTransferState(), eTransferDone);
}

TEST_F (PlayModelFetchTest, ASilentWorkingPatchOnALiveLinkLeadsToTheReset)
{
    connect();
    table().withholdRecord (kWorkingPatchSlot);

    checkAtReadiness();
    // The link cannot settle with the working patch withheld. What remains is its data request,
    // waiting for an answer, and its name request behind it: two entries.
    ASSERT_TRUE (settle (500) || rig.channel.getQueueSize() == 2);
    giveUpFrontRequest();

    // An intact link is what separates this case from a lost one. The same missing answer leads to
    // a reset here and to a plain ending there.
    EXPECT_TRUE (model().fetchKeptItsLink());
    EXPECT_TRUE (logHas ("about to call resetHardwarePatchesToFactoryDefaults()"));
    // Slot 0 is answered at once. The request for 239 goes out six times, and 495 never does,
    // because giving up drops the rest of the queue.
    EXPECT_EQ (table().requests(), (std::vector<int> { 0, 256, 239, 239, 239, 239, 239, 239 }));

    // If the 300 ms timer has already started the upload, state and queue belong to that upload
    // and can no longer be compared.
    if (! kvtest::uploadStartedByItself (model()))
    {
        EXPECT_EQ (model().getTransferState(), eFactoryResetPending);
        EXPECT_EQ (rig.channel.getQueueSize(), 0) << "the name request of 239 went with the rest";
    }
}

TEST_F (PlayModelFetchTest, ALinkLostMidFetchEndsItWithoutAReset)
{
    connect();
    table().withholdRecord (kWorkingPatchSlot);
    // Taken before the fetch from a patch that only a factory reset would change, so an equal copy
    // at the end shows that none took place.
    const auto before = dataOf (hw (17));

    checkAtReadiness();
    ASSERT_TRUE (settle (500) || rig.channel.getQueueSize() == 2);

    // The receiver goes; the processor core closes its port and marks it in the guitar status.
    peer->unplug();
    // The channel has to notice the missing port first, because the next call passes its
    // connection state on to the guitar status, and that is where the fetch learns of the loss.
    rig.channel.checkForPortChanges();
    rig.client.commandConnectionStatus (rig.channel.connectionIsOk());
    ASSERT_TRUE (rig.pumpUntil ([this] { return ! model().fetchingPatches_; }));

    EXPECT_FALSE (model().fetchKeptItsLink());
    EXPECT_TRUE (logHas ("Fetching patches..lost the link to the controller."));
    expectFetchEnded();

    // A wait left over from the lost request must not be counted as a failed patch later on, which
    // would bring about the reset after all.
    expireWait();
    ASSERT_TRUE (settle());
    EXPECT_EQ (model().getTransferState(), eTransferDone);
    EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadTimer));
    EXPECT_EQ (dataOf (hw (17)), before) << "no patch of the program was reset";
}

TEST_F (PlayModelFetchTest, CancelDuringADownloadLeavesNothingQueuedAndNoTransferRunning)
{
    connect();
    table().withholdRecord (kWorkingPatchSlot);

    checkAtReadiness();
    ASSERT_TRUE (settle (500) || rig.channel.getQueueSize() == 2);
    rig.channel.sendHiLoMessage (Map::VOLUME, 3);   // not the download's: it goes as well

    // Cancelling empties the whole queue, stops the acknowledgement timer and ends the transfer in
    // one step.
    alert.press ("cancelPatchDownload", model());

    expectFetchEnded();
    EXPECT_FALSE (rig.channel.isTimerRunning (eAckTimeoutTimer));
    // If the request for 239 were still queued, this would send it again and a second 239 would
    // appear in the list below.
    expireWait();
    ASSERT_TRUE (settle());
    EXPECT_EQ (table().requests(), (std::vector<int> { 0, 256, 239 }));
    EXPECT_EQ (model().getTransferState(), eTransferDone);
}

//==============================================================================
TEST_F (PlayModelFetchTest, FactoryRowsGoToTheSlotOfTheirNumberWhateverSlotsAreEmpty)
{
    auto& slots = PatchPersistence::getInstance()->getStompelList();
    ASSERT_TRUE (slots.removePatchFromSlot (5));
    auto* unlisted = PatchPersistence::getInstance()->getMasterPatches().findPatch ("Hw 5");
    ASSERT_NE (unlisted, nullptr);
    const auto unlistedBefore = dataOf (*unlisted);
    // A value other than 0, so that the reset's return to the first patch can be seen.
    model().patchBeingSent_ = 17;

    // The steps are written to the communication log, which has to be switched on for logHas() to
    // find them.
    model().enableComLog (true);
    ::testing::internal::CaptureStdout();
    model().resetHardwarePatchesToFactoryDefaults();
    EXPECT_EQ (::testing::internal::GetCapturedStdout(), "") << "the steps are the communication log's";

    for (auto* step : { "about to call resetHardwarePatchesToFactoryDefaults()", "at start of resetHardwarePatchesToFactoryDefaults()",
                        "about to call sendHardwarePatches()" })
        EXPECT_TRUE (logHas (step)) << step;

    // The slots around the gap show the mapping. Counting only occupied slots would give slot 6
    // the sixth row; by number it gets the seventh, and row 6 is left unused.
    for (const auto slot : { 0, 4, 6, 7, 238, 239 })
    {
        SCOPED_TRACE (slot);
        const auto* patch = PatchPersistence::getInstance()->getMasterPatches().findPatch (slots.getSlotName (slot));
        ASSERT_NE (patch, nullptr);
        EXPECT_EQ (dataOf (*patch), factoryDataOf (slot));
    }

    EXPECT_EQ (dataOf (*unlisted), unlistedBefore) << "row 6 has no slot to go to";
    EXPECT_EQ (model().getTransferState(), eFactoryResetPending);
    EXPECT_EQ (model().patchBeingSent_, 0);
    // The reset changes only the program's own patches. Sending them is left to this timer's step.
    EXPECT_TRUE (model().isTimerRunning (PlayModel::eUploadTimer));
    EXPECT_EQ (model().getTimerInterval (PlayModel::eUploadTimer), 300);
    EXPECT_EQ (alert.shown, juce::StringArray ("Please stand by.. | Resetting Patches to factory defaults |  |  | 0"));
}

TEST_F (PlayModelFetchTest, CancelDuringTheUploadLeavesNoTransferRunningAndNoPatchHalfWritten)
{
    connect();
    model().resetHardwarePatchesToFactoryDefaults();
    model().timerCallback (PlayModel::eUploadTimer);

    // Stopped just after a data record was stored, while its name record still waits. Twenty
    // records take seconds in the sanitizer builds.
    ASSERT_TRUE (rig.pumpUntil ([this] { const auto n = table().writes().size(); return n >= 21 && n % 2 == 1; }, 30000));
    alert.press ("cancelPatchUpload", model());
    ASSERT_TRUE (settle());

    EXPECT_EQ (model().getTransferState(), eTransferDone);
    EXPECT_EQ (rig.channel.getQueueSize(), 0);

    const auto writes = table().writes();
    // Cancelling may drop whole patches but has to let the outstanding name through, so the count
    // must be even and each data record be followed by its own name.
    ASSERT_EQ (writes.size() % 2, 0u) << "a data record without its name";

    for (size_t i = 0; i < writes.size(); i += 2)
        EXPECT_EQ (writes[i + 1], PatchSysExNumber::nameOf (writes[i]));
}

//==============================================================================
TEST_F (PlayModelUploadTest, ASavedWorkingPatchEndsItsTransferSoTheDownloadAtReadinessStillRuns)
{
    connect();
    makeWorkingPatchCurrent();

    for (const auto refused : { false, true })
    {
        SCOPED_TRACE (refused ? "refused" : "acknowledged");
        // The data and the name record are each sent six times before the channel gives up: twelve
        // refusals, and one expired wait for each.
        constexpr int sendsOfTwoRecords = 2 * 6;
        table().failNextWrites (refused ? sendsOfTwoRecords : 0);

        model().saveCurrentPatch();
        ASSERT_EQ (model().getTransferState(), eUploading) << "while its records are on their way";

        for (int wait = 0; refused && wait < sendsOfTwoRecords; ++wait)
            expireWait();

        ASSERT_TRUE (settle());
        // Saved or refused, the transfer must return to idle. Left at eUploading it would hold up
        // the download that follows at readiness.
        EXPECT_EQ (model().getTransferState(), eTransferIdle);
    }

    EXPECT_TRUE (forwarded.contains ("patchNameFailed 239"));
    // Both records come from the acknowledged round; the refused one stored nothing.
    EXPECT_EQ (table().writes(), (std::vector<int> { 239, 495 }));

    checkAtReadiness();
    ASSERT_TRUE (settle());
    EXPECT_EQ (table().requests(), (std::vector<int> { 0, 256, 239, 495 }));
    expectFetchEnded();
}

TEST (PlayModelUpload, AnUploadThatLosesItsLinkEndsAsAFetchDoes)
{
    enum class Loss { downAtTheStart, channelClosed, controllerSilent };

    for (const auto loss : { Loss::downAtTheStart, Loss::channelClosed, Loss::controllerSilent })
    {
        SCOPED_TRACE (static_cast<int> (loss));
        PatchTransferRig t;
        // Declared after the rig, so it is destroyed before the broadcaster it counts.
        kvtest::ChangeCounter finished (t.model().uploadFinishedBroadcaster);

        if (loss != Loss::downAtTheStart)
            t.connect();

        t.model().setTransferListType (eStompelList);
        // The upload begins even with the link down, and its alert is shown; the loss is found
        // only afterwards.
        t.model().timerCallback (PlayModel::eUploadTimer);
        ASSERT_EQ (t.alert.shown.size(), 1);

        if (loss != Loss::downAtTheStart)
        {
            // Four records are two complete patches, so the link is lost while the upload is well
            // under way.
            ASSERT_TRUE (t.rig.pumpUntil ([&t] { return t.table().writes().size() >= 4; }, 10000));

            if (loss == Loss::channelClosed)
            {
                t.rig.channel.close();
            }
            else
            {
                // The port stays open here. The loss is noticed only through active sense: the
                // clock moves on by 1000 ms with nothing received, and the timer's step finds the
                // controller gone.
                t.peer->setSilent (true);
                t.clock.advance (1000);
                ASSERT_TRUE (kvtest::fireTimer (t.rig.status, GuitarStatus::eActiveSenseTimer, 1000));
            }
        }

        // A lost upload ends in eTransferIdle, unlike a completed one, which ends in
        // eTransferDone.
        ASSERT_TRUE (t.rig.pumpUntil ([&t] { return t.model().getTransferState() == eTransferIdle; }, 10000));
        kvtest::dispatchPending();

        EXPECT_TRUE (t.logHas ("Sending patches..lost the link to the controller."));
        EXPECT_FALSE (t.alert.showing);
        // Listeners are told of the end on a lost link too, and exactly once, even if the upload
        // never got a record out.
        EXPECT_EQ (finished.count, 1);
        EXPECT_EQ (t.rig.channel.getQueueSize(), 0);
    }
}
