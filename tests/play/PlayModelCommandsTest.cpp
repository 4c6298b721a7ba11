/*
 * Sends text commands to PlayModel::processKvCommand and checks what they leave behind. The
 * commands are the ones the link queue hands back when a request succeeds or fails, and those for
 * cancelling, foot controller connections, checksums and deleting a patch. PlayModelLinkRig joins
 * the model to a device link and a context that records status texts, alerts and progress, so a
 * test sets a state, runs a command and reads model, link and context. Timers and broadcasts are
 * asynchronous: tests read the timer interval or fire the timer themselves, and deliver pending
 * broadcasts before counting them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PlayModelLinkRig.h"
#include "base/MultipleInstanceHandler.h"
#include "device/GuitarStatus.h"
#include "play/StompelProcessor.h"
#include "sim/SimReceiver.h"
#include "support/InstanceLockHolder.h"
#include "support/ModelTestHelpers.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"

namespace
{
    /** Told of the progress of a patch load, as the foot-switch input and the navigation are. */
    struct CountingController : PlayModel::Controller
    {
        void incPatchLoadProgress() override    { ++steps; }
        void endPatchLoadProgress() override    { ++ends; }

        // Counts of calls since the last reset: steps for progress within a transfer, ends for its
        // completion.
        int steps = 0, ends = 0;
    };

    struct PlayModelCommandsTest : ::testing::Test
    {
        PlayModel& model()                      { return rig.model; }
        kvtest::PlayModelContext& seen()        { return rig.context; }

        void run (const juce::String& command, const juce::String& argument = {})
        {
            model().processKvCommand (command, argument);
        }

        kvtest::PlayModelLinkRig rig;
    };
}

//==============================================================================
TEST_F (PlayModelCommandsTest, EachCommandShowsItsTextsAndKeepsItsNumbers)
{
    // Declared outside the loop because the checks in the table capture it by reference.
    CountingController controller;

    struct Case
    {
        const char* command;
        const char* argument;
        juce::StringArray status, alerts;
        std::function<void()> check;
    };

    // Some rows differ only by number. For patchNameSent, 12 is just recorded while 255 also
    // starts the acknowledge timer at 10 ms. For patchNameFailed, 238 only reports the failure,
    // while 239 ends the upload and is covered by the next test. "17 and more" shows that the
    // number is read from the leading digits while the alert keeps the whole argument.
    const Case cases[] {
        { "patchSentFailed", "7", { "Patch send failed for: 7" }, { "Patch send failed for: 7" },
          [&] { EXPECT_EQ (model().patchBeingSent_, 7); EXPECT_EQ (controller.steps, 1); } },
        { "patchNameSent", "12", {}, {},
          [&] { EXPECT_EQ (model().patchBeingSent_, 12); EXPECT_FALSE (model().isTimerRunning (PlayModel::eUploadAckTimer)); } },
        { "patchNameSent", "255", {}, {},
          [&] { EXPECT_EQ (model().patchBeingSent_, 255); EXPECT_EQ (model().getTimerInterval (PlayModel::eUploadAckTimer), 10); } },
        { "patchNameFailed", "238", { "Patch name send failed: 238" }, { "Patch name send failed: 238" },
          [&] { EXPECT_EQ (model().patchBeingSent_, 238); EXPECT_FALSE (model().isTimerRunning (PlayModel::eCloseAlertTimer)); } },
        { "downloadedPatch", "17", {}, {},
          [&] { EXPECT_EQ (model().lastPatchNumber_, 17); EXPECT_EQ (seen().alertProgress, juce::Array<int> { 17 }); } },
        { "downloadedPatchName", "3", {}, {},
          [&] { EXPECT_EQ (model().failedPatchRequests_, 0); } },
        { "patchDownloadFailed", "17 and more", {}, { "Checking Patch: 17 and more" },
          [&] { EXPECT_EQ (model().lastPatchNumber_, 17); EXPECT_EQ (model().failedPatchRequests_, 3); } },
        { "serialNumber", "Start Mode", { "Initializing.. " }, {}, [] {} },
        { "idRequestFailed", "16", {}, {}, [] {} },
        { "PatchSentFailed", "7", {}, {}, [&] { EXPECT_EQ (model().patchBeingSent_, 0) << "commands are compared case and all"; } },
        { "noSuchCommand", "1", {}, {}, [] {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.command) + " " + c.argument);
        model().controller_ = &controller;
        // These starting values are chosen so that a handler's work shows. From 2, the failure
        // count goes to 0 when it is reset and to 3 when it is raised, and a patchBeingSent_ still
        // at 0 proves a command was ignored.
        model().patchBeingSent_ = 0;
        model().lastPatchNumber_ = -1;
        model().failedPatchRequests_ = 2;
        model().stopTimer (PlayModel::eUploadAckTimer);
        controller.steps = 0;
        seen().clearSeen();

        run (c.command, c.argument);

        EXPECT_EQ (seen().statusTexts, c.status);
        EXPECT_EQ (seen().alertTexts, c.alerts);
        c.check();
    }

    // The model outlives the local controller, so it must not keep the pointer.
    model().controller_ = nullptr;
}

TEST_F (PlayModelCommandsTest, AnUploadEndsCleanOrWithErrorsAndTheBusyOverlayGoesEitherWay)
{
    struct Case { const char* command; const char* argument; const char* status; int closeAfterMs; int synced; };
    // Both commands carry 239, the number that completes an upload. A clean end closes the alert
    // after 10 ms and reports the patches as synchronised. An end with errors leaves the text up
    // for 3000 ms and sends neither of the two broadcasts counted in the last column.
    const Case cases[] {
        { "doneSendingPatches", "239", "Upload done.", 10, 1 },
        { "patchNameFailed", "239", "Upload done with errors.", 3000, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        CountingController controller;
        model().controller_ = &controller;
        // Everything the end of an upload must undo is first set to the opposite: transfer state,
        // list type, fetching flag and the suspended active sensing.
        model().setTransferState (eUploading);
        model().setTransferListType (eStompelList);
        model().fetchingPatches_ = true;
        rig.link.status.dawSuspendActiveSense (true);
        seen().clearSeen();

        // Created anew in each pass, so the counts start from zero for both endings.
        kvtest::ChangeCounter current { model().currentPatchBroadcaster };
        kvtest::ChangeCounter synced { model().hardwarePatchesSyncedBroadcaster };
        kvtest::ChangeCounter finished { model().uploadFinishedBroadcaster };

        run (c.command, c.argument);

        EXPECT_TRUE (seen().statusTexts.contains (c.status));
        EXPECT_EQ (controller.ends, 1);
        // The model lets go of the controller by itself, which is why this test, unlike the one
        // above, does not clear the pointer.
        EXPECT_EQ (model().controller_, nullptr);
        EXPECT_EQ (model().getTransferState(), eTransferDone);
        EXPECT_EQ (model().getTransferListType(), eFavoritesList);
        EXPECT_FALSE (model().fetchingPatches_);
        EXPECT_FALSE (rig.link.status.isActiveSenseSuspended());
        EXPECT_EQ (model().getTimerInterval (PlayModel::eCloseAlertTimer), c.closeAfterMs);
        EXPECT_TRUE (model().isUpdatePending()) << "another refresh pass follows";

        // Fired before the broadcasts are delivered: a slow run could otherwise let the message
        // loop fire the 10 ms timer first.
        ASSERT_TRUE (kvtest::fireTimer (model(), PlayModel::eCloseAlertTimer, c.closeAfterMs));
        EXPECT_EQ (seen().closedAlerts, 1);
        EXPECT_FALSE (model().isTimerRunning (PlayModel::eCloseAlertTimer));

        // The counters change only when the queued broadcasts are delivered. The finish broadcast
        // goes out for both endings, as the overlay has to disappear even after errors.
        kvtest::dispatchPending();
        EXPECT_EQ (current.count, c.synced);
        EXPECT_EQ (synced.count, c.synced);
        EXPECT_EQ (finished.count, 1);
    }
}

TEST_F (PlayModelCommandsTest, CancellingDropsWhatTheTransferHadQueued)
{
    rig.connect();
    // A peer that does not answer keeps the requests in the queue. Otherwise replies could empty
    // it and the check for three entries would depend on timing.
    rig.peer->setSilent (true);

    for (const auto* command : { "cancelPatchDownload", "cancelPatchUpload" })
    {
        SCOPED_TRACE (command);
        model().fetchingPatches_ = true;
        // The state is uploading for both commands, so the finish broadcast is expected even when
        // the download is cancelled.
        model().setTransferState (eUploading);

        for (int n = 0; n < 3; ++n)
            model().requestPatch (n, nullptr, "downloadedPatch", juce::String (n), "patchDownloadFailed", juce::String (n));

        // Marks a request as awaiting its answer. The cancel must reset this to -1 and stop the
        // timeout timer too, or the link would go on waiting for a reply to a request that was
        // dropped.
        rig.link.channel.setRequestedId (16);
        ASSERT_EQ (rig.link.channel.getQueueSize(), 3);
        ASSERT_TRUE (rig.link.channel.isTimerRunning (eAckTimeoutTimer));
        kvtest::ChangeCounter finished { model().uploadFinishedBroadcaster };

        run (command);

        EXPECT_EQ (rig.link.channel.getQueueSize(), 0);
        EXPECT_EQ (rig.link.channel.getRequestedId(), -1);
        EXPECT_FALSE (rig.link.channel.isTimerRunning (eAckTimeoutTimer));
        EXPECT_FALSE (model().fetchingPatches_);
        EXPECT_EQ (model().getTransferState(), eTransferDone);
        kvtest::dispatchPending();
        EXPECT_EQ (finished.count, 1) << "a cancelled upload ends the busy overlay";
    }

    // The firmware updater's cancel ends a transfer without touching the queue.
    model().fetchingPatches_ = true;
    run ("cancelTransfer");
    EXPECT_FALSE (model().fetchingPatches_);
    EXPECT_EQ (model().getTimerInterval (PlayModel::eCloseAlertTimer), 10);
}

//==============================================================================
TEST_F (PlayModelCommandsTest, TheFootControllersReportsMoveTheLinkOntoItsPortAndBack)
{
    // The receiver on its own port and a foot controller's port, both open; the original port is current.
    kvsim::SimReceiver stompelPort { rig.link.devices, kvsim::kStompelControlPort };
    stompelPort.plugIn();
    rig.connect();
    auto& channel = rig.link.channel;
    auto& host = rig.link.host;
    auto& status = rig.link.status;
    ASSERT_EQ (channel.getCurrentControlPortIndex(), ePortOriginal);
    // Opening the ports has reported events of its own, which would spoil the exact comparisons
    // below.
    host.portEvents.clear();

    // A word of its own keeps the processor's lock apart from that of any other running instance.
    const auto applicationWord = kvtest::uniqueApplicationWord();
    {
        StompelProcessor processor { &rig.context, applicationWord };
        rig.context.stompelProcessor = &processor;
        auto& stompelOutput = channel.getOutput (ePortStompel);
        auto& stompelInput = channel.getInputChannel().getInput (ePortStompel);

        channel.setRequestedId (16);
        // Moves output and input together, reports the port as opened and drops the outstanding
        // request, since that one was made over the port just left.
        run ("stompelHostConnection", "1");
        EXPECT_EQ (channel.getCurrentControlPortIndex(), ePortStompel);
        EXPECT_EQ (channel.getInputChannel().getCurrentInput(), &stompelInput);
        EXPECT_EQ (host.idsFor (stompelOutput), std::vector<NotificationHost::NotificationIds> { NotificationHost::eMidiOutputOpened });
        EXPECT_EQ (channel.getRequestedId(), -1);
        EXPECT_EQ (processor.statusCountdown_.load(), StompelProcessor::kStatusCountdownRefreshes) << "the device counts as added";

        // The receiver behind it is gone: its ports and version with it.
        ASSERT_TRUE (status.rxVersionNumber.setFromHardwareValue (150));
        run ("stompelReceiverConnection", "0");
        EXPECT_FALSE (status.isDongleInputConnected());
        EXPECT_FALSE (status.isDongleOutputConnected());
        EXPECT_FALSE (status.rxVersionNumber.isValid());
        EXPECT_EQ (channel.stompelReceiverStatus_, 0);
        EXPECT_EQ (processor.statusCountdown_.load(), 0) << "no further status request";

        // The value 2 counts as connected just like 1, and the number itself is kept as the
        // receiver's status.
        run ("stompelReceiverConnection", "2");
        EXPECT_TRUE (status.isDongleInputConnected());
        EXPECT_EQ (channel.stompelReceiverStatus_, 2);

        // The controller behind it went: its version reads 0.
        ASSERT_TRUE (status.txVersionNumber.setFromHardwareValue (282));
        kvtest::ChangeCounter versions { status.connectionBroadcaster };
        // The countdown was already brought to 0 above, so it is raised again to show that this
        // command clears it as well.
        processor.statusCountdown_ = 3;
        run ("stompelControllerConnection", "0");
        EXPECT_EQ (status.txVersionNumber.getValue(), 0);
        // In contrast to the receiver's version, which becomes invalid, the controller's version
        // stays valid with the value 0.
        EXPECT_TRUE (status.txVersionNumber.isValid());
        EXPECT_EQ (channel.stompelControllerStatus_, 0);
        EXPECT_EQ (processor.statusCountdown_.load(), 0);
        kvtest::dispatchPending();
        EXPECT_GE (versions.count, 1);

        // The host link goes: the first open receiver port takes over.
        host.portEvents.clear();
        run ("stompelHostConnection", "0");
        // The original port was open all along, which makes it the one to fall back to.
        EXPECT_EQ (channel.getCurrentControlPortIndex(), ePortOriginal);
        EXPECT_EQ (host.idsFor (stompelOutput), std::vector<NotificationHost::NotificationIds> { NotificationHost::eMidiOutputClosed });

        // The controller's report alone moves the output, not the input.
        const auto* inputBefore = channel.getInputChannel().getCurrentInput();
        // Output and input can be on different ports after this command, so code must not derive
        // the current input from the control port index.
        run ("stompelControllerConnection", "1");
        EXPECT_EQ (channel.getCurrentControlPortIndex(), ePortStompel);
        EXPECT_EQ (channel.getInputChannel().getCurrentInput(), inputBefore);
        EXPECT_EQ (channel.stompelControllerStatus_, 1);

        // The context holds a plain pointer, which has to be cleared before the block ends and
        // destroys the processor.
        rig.context.stompelProcessor = nullptr;
    }

    // Done after the block, when the processor that was given this word no longer exists.
    kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (applicationWord)).deleteFile();
}

TEST_F (PlayModelCommandsTest, WithOnlyTheFootControllersPortOpenItStaysCurrentWhenItsHostLinkGoes)
{
    kvsim::SimReceiver stompelPort { rig.link.devices, kvsim::kStompelControlPort };
    stompelPort.plugIn();
    // No other receiver port is plugged in, so the link starts on the foot controller's port and
    // has nothing to fall back to later.
    rig.link.open();
    ASSERT_EQ (rig.link.channel.getCurrentControlPortIndex(), ePortStompel);
    rig.link.host.portEvents.clear();

    // The port remains current for lack of another, yet the host is still told that it closed.
    run ("stompelHostConnection", "0");
    EXPECT_EQ (rig.link.channel.getCurrentControlPortIndex(), ePortStompel);
    EXPECT_EQ (rig.link.host.idsFor (rig.link.channel.getOutput (ePortStompel)),
               std::vector<NotificationHost::NotificationIds> { NotificationHost::eMidiOutputClosed });
}

//==============================================================================
TEST_F (PlayModelCommandsTest, TheChecksumCommandsStartTheDownloadTimerAndSaveAChangedChecksum)
{
    kvtest::TemporarySettings settings;
    rig.context.appSettings = &settings.start();
    // The log has to be switched on first, because the checks below look for a line in it.
    model().comLogEnabled_ = true;

    const auto logHas = [this] (const juce::String& text)
    {
        // A log line has something in front of its text, so only the end is compared, including
        // the separating colon.
        for (const auto& line : model().getComLog())
            if (line.endsWith (": " + text))
                return true;

        return false;
    };

    // Unchanged (nothing stored, nothing reported): the timer starts all the same.
    run ("checkPatchesChecksum");
    EXPECT_EQ (model().getTimerInterval (PlayModel::RequestAllPatchesTimer), 3000);
    EXPECT_FALSE (logHas ("Patch checksum has changed. Starting RequestAllPatchesTimer "));
    // With no changed checksum there is nothing to save, so no status text appears.
    run ("refreshPatchesChecksum");
    EXPECT_TRUE (seen().statusTexts.isEmpty());

    // Stopped so that the next check of the interval shows a new start and not the timer left from
    // the first command.
    model().stopTimer (PlayModel::RequestAllPatchesTimer);
    // Gives the model a reported checksum of 5 while none is stored, which counts as a change.
    model().storePatchesChecksumReport (PlayModel::kPatchesChecksumReport, 5);
    run ("checkPatchesChecksum");
    EXPECT_EQ (model().getTimerInterval (PlayModel::RequestAllPatchesTimer), 3000);
    EXPECT_TRUE (logHas ("Patch checksum has changed. Starting RequestAllPatchesTimer "));

    run ("refreshPatchesChecksum");
    EXPECT_EQ (seen().statusTexts, juce::StringArray ("Saved Patch checksum: 107 5"));
    // Saving makes the reported value the known one, so a second comparison finds no difference.
    EXPECT_FALSE (model().patchesChecksumHasChanged()) << "saved as the known checksum";

    model().stopTimer (PlayModel::RequestAllPatchesTimer);
    // The settings object is local and is destroyed before the rig, so the context must not keep
    // its address.
    rig.context.appSettings = nullptr;
}

TEST_F (PlayModelCommandsTest, AConfirmedPatchAsksForTheNewChecksum)
{
    rig.connect();
    ASSERT_TRUE (rig.link.status.txVersionNumber.setFromHardwareValue (282));
    rig.hw (12).setDisplayedName ("Lead");
    // 125,000 ms are 125 seconds, which the status text shows as 2:05.
    model().measurementStartMs_ = rig.clock.now() - 125'000;
    // Connecting has already exchanged messages with the peer. They are cleared so that the count
    // at the end covers only the two commands.
    rig.peer->clearPairsAndRequests();

    run ("patchSent", "12");
    EXPECT_EQ (model().patchBeingSent_, 12);
    EXPECT_EQ (seen().statusTexts, juce::StringArray ("Sent Patch: Lead - time: 2:05"));
    EXPECT_EQ (seen().alertTexts, juce::StringArray ("Sent Patch: Lead"));
    EXPECT_EQ (seen().alertProgress, juce::Array<int> { 12 });

    // 255 stands for the selected patch here: it gets a status text of its own, but no alert and
    // no progress step.
    run ("patchSent", "255");
    EXPECT_EQ (seen().statusTexts[1], "Selected patch sent to Controller");
    EXPECT_EQ (seen().alertTexts.size(), 1) << "the selected patch is not an upload step";

    ASSERT_TRUE (rig.settle());
    const auto asked = rig.peer->pairsReceived();
    // Two requests, one for each patchSent, so the selected patch asks for the new checksum as
    // well although it is not an upload step.
    EXPECT_EQ (std::count (asked.begin(), asked.end(), (kvsim::SimPeer::Pair { kvsim::SimPeer::Form::sysControl, 107, 106 })), 2);
}

//==============================================================================
TEST_F (PlayModelCommandsTest, DeletingAPatchTakesItOutOfEveryListAndKeepsSelectionsOnTheirPatches)
{
    auto& lib = rig.library();

    // Only this play model counts: the rig's other ones have patches of their own.
    lib.forEachClient ([&] (IPatchPersistenceClient& client)
    {
        if (&client != &model())
            lib.getClientData (&client)->patchName_ = "elsewhere";
    });

    // With the three names added below, the master list is Hw 0, Hw 3, Hw 5, Hw 9. Index 3 is
    // therefore Hw 9, and removing Hw 5 at index 2 must bring it down to 2.
    lib.getMasterList().addPatch ("Hw 0", true);

    for (auto* name : { "Hw 3", "Hw 5", "Hw 9" })
        lib.getMasterList().addPatch (name, true);

    // A library's list naming it would be taken for a patch renamed by hand at the next start.
    auto* library = lib.createNewLibraryList ("Lib", nullptr);
    ASSERT_NE (library, nullptr);
    library->addPatch ("Hw 5", true);

    auto* data = lib.getClientData (&model());
    data->masterIndex_ = 3;     // "Hw 9"
    data->stompelIndex_ = 100;
    lib.setListType (eStompelList, &model());
    // Written again after the switch of list type, so the starting value is 100 whatever
    // setListType does to it.
    data->stompelIndex_ = 100;

    run ("deletePatch", "Hw 5");

    EXPECT_EQ (lib.getMasterPatches().findPatch ("Hw 5"), nullptr);
    // The deleted patch's slot is left without a name, and the selection above it still moves down
    // by one, from 100 to 99.
    EXPECT_TRUE (lib.getStompelList().getSlotName (5).isEmpty());
    EXPECT_FALSE (library->getPatchList().contains ("Hw 5"));
    EXPECT_EQ (lib.getClientData (&model())->masterIndex_, 2) << "still on Hw 9";
    EXPECT_EQ (lib.getClientData (&model())->stompelIndex_, 99);

    // The current patch itself stays; nothing happens for a name nobody has.
    lib.getClientData (&model())->stompelIndex_ = 7;
    run ("deletePatch", "Hw 7");
    EXPECT_NE (lib.getMasterPatches().findPatch ("Hw 7"), nullptr);

    // Comparing the number of patches shows that neither an unknown nor an empty name removes
    // anything.
    const auto before = lib.getMasterPatches().getNumPatches();
    run ("deletePatch", "No such patch");
    run ("deletePatch", "");
    EXPECT_EQ (lib.getMasterPatches().getNumPatches(), before);
}
