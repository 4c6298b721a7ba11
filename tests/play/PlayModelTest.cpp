/*
 * Tests the play model mostly by itself: its one parameter, its hold on the patch library, its
 * notifications, the communication log, the queue of patch changes and the device report. The
 * common fixture removes any existing library and then builds a rig context whose play model makes
 * a new one, with a recording clipboard in place of the real one. Many tests set the model's
 * public fields directly to reach a state without its side effects. Two tests run a second thread
 * to check that logging and queueing do not allocate, and that queueing takes no lock either.
 */
#include <gtest/gtest.h>

#include <thread>

#include "device/GlobalSettingsRig.h"
#include "library/PatchPersistence.h"
#include "link/KvMessage.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    // Keeps each copied text in order, so a test can check both what was copied and how many
    // times.
    struct RecordingClipboard : IClipboard
    {
        void copyText (const juce::String& text) override  { copies.add (text); }
        juce::StringArray copies;
    };

    // Counts the two client callbacks separately, so a test can show that one arrived without the
    // other.
    struct CountingClient : IPlayModelUpdates
    {
        void patchUpdate() override                 { ++patchUpdates; }
        void activePatchClientUpdate() override     { ++activeUpdates; }
        int patchUpdates = 0, activeUpdates = 0;
    };

    /** Each test starts with no patch library: the play model makes its own. */
    struct FreshLibrary
    {
        FreshLibrary()  { PatchPersistence::deleteInstance(); }
    };

    struct PlayModelTest : ::testing::Test
    {
        PlayModelTest()
        {
            // Runs after all members are built, so the clipboard exists although it is declared
            // after the context.
            model.setClipboard (clipboard);
        }

        // Must stay ahead of context: members are built in the order of declaration, and the old
        // library has to be gone before the play model is made.
        FreshLibrary fresh;
        kvtest::RigContext context;     // status texts reach the log of its play model
        PlayModel& model = context.playModel;
        RecordingClipboard clipboard;
    };
}

TEST_F (PlayModelTest, PatchNumIsItsOnlyParameter)
{
    auto* patchNum = model.getParameter ("patchNum");
    ASSERT_NE (patchNum, nullptr);
    EXPECT_EQ (patchNum->getName(), "patchNum");
    // The lookup ignores case and gives back the same object, not a second parameter.
    EXPECT_EQ (model.getParameter ("PATCHNUM"), patchNum);
    EXPECT_EQ (patchNum->getMaxValue(), 127);
    // Nothing has been set and no proxy is attached yet, so there is no valid value although the
    // maximum is known.
    EXPECT_FALSE (patchNum->isValid());

    EXPECT_EQ (model.getParameter ("tapTempo"), nullptr);
    EXPECT_EQ (model.getArrayParameter ("patchNum", 0), nullptr);
    EXPECT_EQ (model.getArrayParameter ("sound", 3), nullptr);
}

TEST_F (PlayModelTest, SettingPatchNumOnlyQueuesASelection)
{
    auto* patchNum = model.getParameter ("patchNum");
    // With the model as data proxy, a set() on the parameter is handed to the model, which turns
    // it into a queue entry.
    patchNum->setDataProxy (&model);
    patchNum->setFormatProxy (&model);

    patchNum->set (5);

    EXPECT_EQ (model.currentPatch_.load(), nullptr) << "the message-thread pump applies it";
    // The value 5 arrives as the last part of a selection by index, and it is the only entry in
    // the queue.
    EXPECT_EQ (model.takePatchChanges(), juce::Array<PatchChangeQueueItem> ({ PatchChangeQueueItem (eSelectPatchIndex, 0, 5) }));
}

TEST_F (PlayModelTest, PatchNumFollowsTheHardwareListWithOnlyTheWorkingSlotFilled)
{
    auto* patchNum = model.getParameter ("patchNum");
    patchNum->setDataProxy (&model);
    patchNum->setFormatProxy (&model);

    EXPECT_EQ (model.getFormatedValue (patchNum), "") << "the factory list is empty";
    EXPECT_FALSE (model.isValid (patchNum));

    auto* library = PatchPersistence::getInstance();
    auto patch = std::make_unique<Patch>();
    patch->setName ("Working");
    ASSERT_GE (library->getMasterPatches().addPatch (patch), 0);
    // The slot refers to the patch by name, which is why the patch is added to the master list
    // first.
    ASSERT_TRUE (library->getStompelList().setPatchInSlot ("Working", 239, false));
    library->setListType (eStompelList, &model);
    // The client's index is written directly, so the slot becomes current without a selection
    // going through the queue.
    library->getClientData (&model)->stompelIndex_ = 239;

    EXPECT_EQ (model.getCurrentValue (patchNum), 239);
    EXPECT_EQ (model.getFormatedValue (patchNum), "Working") << "a slot number names its slot";
    // The range counts occupied slots while the current value is a slot number: one patch gives a
    // maximum of 1 - 1 = 0, yet the value is 239.
    EXPECT_EQ (model.getMaxValue (patchNum), 0) << "one occupied slot";
    EXPECT_EQ (model.getMinValue (patchNum), 0);

    // A parameter the model does not own gets neutral answers: 0, an empty text and not valid.
    ZIntWithValid other { "other" };
    EXPECT_EQ (model.getCurrentValue (&other), 0);
    EXPECT_EQ (model.getFormatedValue (&other), "");
    EXPECT_FALSE (model.isValid (&other));
}

// Written without the fixture, whose own play model would live until the end of the test and keep
// this one from being the last.
TEST (PlayModelLifetime, TheLastPlayModelTakesThePatchLibraryWithIt)
{
    PatchPersistence::deleteInstance();

    {
        PlayModel model;
        // Looks without creating, since getInstance() would make a library and hide that the play
        // model had not.
        auto* library = PatchPersistence::getInstanceWithoutCreating();
        ASSERT_NE (library, nullptr);
        EXPECT_EQ (library->getCurrentClient(), &model);
    }

    EXPECT_EQ (PatchPersistence::getInstanceWithoutCreating(), nullptr);
    EXPECT_NE (PatchPersistence::getInstance(), nullptr) << "a later use makes a new one";
}

TEST_F (PlayModelTest, LibraryNotificationsReachTheirBroadcasters)
{
    using Broadcasters = std::vector<juce::ChangeBroadcaster*>;
    // One row of the table: a name for failure messages, the call to make, and the broadcasters
    // that must fire. Those not listed must stay silent.
    struct Case { const char* what; std::function<void()> notify; Broadcasters sent; };

    const std::vector<Case> cases {
        { "addUserSets", [&] { model.addUserSets ("a"); }, { &model.userSetsBroadcaster } },
        { "deleteUserSets", [&] { model.deleteUserSets ("a"); }, { &model.userSetsBroadcaster } },
        { "updateUserSets", [&] { model.updateUserSets(); }, { &model.userSetsBroadcaster } },
        { "updateCurrentList", [&] { model.updateCurrentList(); }, { &model.currentListBroadcaster } },
        { "updateMasterList", [&] { model.updateMasterList(); }, { &model.masterListBroadcaster } },
        { "updateFavoriteList", [&] { model.updateFavoriteList(); }, { &model.favoriteListBroadcaster } },
        { "updateStompelList", [&] { model.updateStompelList(); }, { &model.stompelListBroadcaster } },
        { "updatePatch", [&] { model.updatePatch (nullptr); },
          { &model.currentPatchBroadcaster, &model.masterListBroadcaster, &model.favoriteListBroadcaster, &model.stompelListBroadcaster } },
        { "activeUpdate", [&] { model.activeUpdate (true); }, { &model.activeClientBroadcaster } },
    };

    // The order matters only for failure messages, which give a broadcaster's position in this
    // list counted from 1.
    const Broadcasters all { &model.factoryListBroadcaster, &model.masterListBroadcaster, &model.currentPatchBroadcaster,
                             &model.favoriteListBroadcaster, &model.userSetsBroadcaster, &model.currentListBroadcaster,
                             &model.beforePatchChangeBroadcaster, &model.patchTempoBroadcaster, &model.activeClientBroadcaster,
                             &model.stompelListBroadcaster, &model.hardwarePatchesSyncedBroadcaster,
                             &model.uploadStartedBroadcaster, &model.uploadFinishedBroadcaster };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Made anew for each case, so counts from one notification do not carry over into the
        // next.
        std::vector<std::unique_ptr<kvtest::ChangeCounter>> counters;

        for (auto* b : all)
            counters.push_back (std::make_unique<kvtest::ChangeCounter> (*b));

        c.notify();
        // Delivers the pending change messages; before this the counters would still read 0.
        kvtest::dispatchPending();

        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ (counters[i]->count, std::find (c.sent.begin(), c.sent.end(), all[i]) != c.sent.end() ? 1 : 0)
                << "broadcaster " << i + 1;
    }
}

TEST_F (PlayModelTest, TheActiveClientChangeReachesThePlayModelsClients)
{
    CountingClient client;
    model.patchClients_.add (&client);

    // The client is called directly, so no dispatch is needed before the counts are read. The
    // argument false still counts as a notification.
    model.activeUpdate (false);
    EXPECT_EQ (client.activeUpdates, 1);
    EXPECT_EQ (client.patchUpdates, 0);
}

TEST_F (PlayModelTest, MeasurementDurations)
{
    kvtest::ManualClock clock;
    // Minutes and seconds only: 125 s is 2 * 60 + 5, shown as 2:05 with the seconds padded to two
    // digits. Whole hours are left out, so 3600 s reads 0:00.
    const std::pair<int, const char*> cases[] { { 7, "0:07" }, { 125, "2:05" }, { 765, "12:45" }, { 3600, "0:00" } };

    for (auto [seconds, text] : cases)
    {
        // The clock stands still and the start is moved back instead, which makes the elapsed time
        // exact.
        model.measurementStartMs_ = clock.now() - seconds * 1000;
        juce::String duration;
        model.getMeasurementDurationString (duration);
        EXPECT_EQ (duration, text);
    }

    // A start 5 s ahead gives a negative elapsed time, which must not show up as a negative text.
    model.measurementStartMs_ = clock.now() + 5000;
    juce::String duration;
    model.getMeasurementDurationString (duration);
    EXPECT_EQ (duration, "0:00") << "a clock set back reads as no time";
}

//==============================================================================
TEST_F (PlayModelTest, SwitchingTheLogOnAnnouncesItAndOpensWithTheReport)
{
    model.addToComLog ("before");
    // The bytes are a control change on channel 8, controller 31 with value 10; the log shows them
    // in lower-case hex as b7 1f 0a.
    const juce::uint8 cc[] { 0xB7, 0x1F, 0x0A };
    juce::MidiMessage midi (cc, 3);
    model.addMidiToComLog (&midi, "incoming <");
    EXPECT_TRUE (model.getComLog().isEmpty()) << "nothing is recorded while the log is off";

    model.enableComLog (true);
    auto log = model.getComLog();
    // Switching on adds two entries, the announcement and then the report.
    ASSERT_EQ (log.size(), 2);
    EXPECT_TRUE (log[0].endsWith (": COM log ON")) << log[0];
    // An entry starts with its time and a colon, so the text is compared from after the first one.
    EXPECT_TRUE (log[1].fromFirstOccurrenceOf (": ", false, false).startsWith ("Date/Time: ")) << log[1];
    EXPECT_TRUE (log[1].contains ("\r\nKelvarin Utility app version: 1.1.29\r\n"));

    model.addMidiToComLog (&midi, "incoming <");
    // A null message adds no entry, which the size of 3 below confirms: two from switching on and
    // one MIDI message.
    model.addMidiToComLog (nullptr, "incoming <");
    EXPECT_TRUE (model.getComLog()[2].endsWith (": incoming < b7 1f 0a"));

    model.enableComLog (false);
    EXPECT_EQ (model.getComLog().size(), 3) << "the log is off before its status text is given";
}

TEST_F (PlayModelTest, TheBlockThreadLogsWithoutAllocatingAndItsEntriesKeepTheirTimeAndPlace)
{
    kvtest::ManualClock clock { 1'700'000'000'000 };
    // Set directly, because enableComLog() would add its announcement and the report to the
    // expected entries.
    model.comLogEnabled_ = true;
    model.addToComLog ("before");

    const std::vector<juce::uint8> body (140, 0x11);
    const auto record = juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    // The thread gets its own copy and the strings are built here, so that their allocations fall
    // outside the counted stretch. With its two framing bytes the message is 142 bytes long.
    auto received = record;
    const juce::String prefix ("incoming <"), text ("from the block thread");
    clock.advance (5);

    // Starts at -1, so a thread that never reached the count cannot pass as one without
    // allocations.
    int allocations = -1;
    std::thread blockThread ([&]
    {
        // Created inside the thread, so starting the thread is not counted.
        const kvtest::ScopedAllocationCounter counter;
        model.addMidiToComLog (&received, prefix);
        model.addToComLog (text);
        allocations = counter.count();
    });
    // The join comes before the result is read, so a plain int is enough to pass it between the
    // threads.
    blockThread.join();

    clock.advance (5);
    model.addToComLog ("after");

    EXPECT_EQ (allocations, 0);
    // The two entries from the block thread carry the time at which they were logged, 5 ms after
    // the first, and stand between the entries of the message thread.
    juce::StringArray expected;
    expected.add ("1700000000000: before");
    expected.add ("1700000000005: " + CommunicationLog::midiText (record, prefix));
    expected.add ("1700000000005: from the block thread");
    expected.add ("1700000000010: after");
    EXPECT_EQ (model.getComLog(), expected);
}

TEST_F (PlayModelTest, QueueingAPatchChangeOnTheBlockThreadNeitherAllocatesNorLocks)
{
    // Taking the queue leaves it without storage unless it is fixed.
    model.addPatchChange ({ eStepPatch, 0, 1 });
    // Takes the queue once before measuring, so the counted calls meet it in the state that a take
    // leaves behind.
    ASSERT_EQ (model.takePatchChanges().size(), 1);

    // The refresh pass is already on its way, as after the first change of a burst: only the
    // queue itself is counted.
    model.triggerAsyncUpdate();

    int allocations = -1, locks = -1;
    std::thread blockThread ([&]
    {
        // Both counters cover the three calls alone and are read before they go out of scope.
        const kvtest::ScopedAllocationCounter allocationCount;
        const kvtest::ScopedLockCounter lockCount;

        for (int i = 0; i < 3; ++i)
            model.addPatchChange ({ eStepPatch, 0, 1 });

        allocations = allocationCount.count();
        locks = lockCount.count();
    });
    blockThread.join();

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0) << "the message thread may hold any lock of ours while it takes the changes";
    // Equal steps are not merged: three calls must give three entries, or two of the steps would
    // be lost.
    const PatchChangeQueueItem step { eStepPatch, 0, 1 };
    EXPECT_EQ (model.takePatchChanges(), juce::Array<PatchChangeQueueItem> ({ step, step, step }));
    // Withdraws the update triggered above, so no refresh pass runs for changes the test has
    // already taken.
    model.cancelPendingUpdate();
}

TEST_F (PlayModelTest, PatchChangesBeyondTheQueuesRoomAreDroppedAndTheRefreshPassSaysSo)
{
    // The pass leaves the changes where they are, for the test to take.
    model.processingPatchChanges_ = true;
    // The drop is reported only through the log, and nothing is recorded while that is off.
    model.comLogEnabled_ = true;

    for (int i = 0; i < static_cast<int> (PlayModel::kPatchChangeCapacity) + 2; ++i)
        model.addPatchChange ({ eSelectPatchIndex, 0, i });

    // The entries are numbered from 0 to capacity + 1, and the last two find no room. The pass
    // reports them as 2 dropped, and the last one kept is capacity - 1.
    model.handleTimedRefresh();
    const auto taken = model.takePatchChanges();
    ASSERT_EQ (taken.size(), static_cast<int> (PlayModel::kPatchChangeCapacity));
    EXPECT_EQ (taken.getLast(), PatchChangeQueueItem (eSelectPatchIndex, 0, taken.size() - 1)) << "the newest are dropped";
    EXPECT_TRUE (model.getComLog().joinIntoString ("\n").contains ("2 patch changes dropped: too many came between two refresh passes"));

    // Puts the flag back and withdraws the pending pass, so the test leaves no half-finished state
    // in the model.
    model.processingPatchChanges_ = false;
    model.cancelPendingUpdate();
}

TEST_F (PlayModelTest, CopyingPutsTheWholeLogOnTheClipboardAndSaysSo)
{
    model.copyComLogToClipboard();
    // An empty log still goes to the clipboard, as an empty text, so the next copy is at index 1.
    EXPECT_EQ (clipboard.copies, juce::StringArray (""));

    model.comLogEnabled_ = true;
    model.addToComLog ("one");
    model.addToComLog ("two");
    model.copyComLogToClipboard();

    const auto log = model.getComLog();
    ASSERT_EQ (log.size(), 3);
    // The text is taken before the notice is logged, so the copy holds the first two entries and
    // not the third.
    EXPECT_EQ (clipboard.copies[1], log[0] + "\r\n" + log[1]);
    EXPECT_TRUE (log[2].endsWith (": COM log copied to clipboard"));
}

TEST_F (PlayModelTest, AfterAFirmwareUpdateTheControllerIsInitialisedAgain)
{
    model.reinitAfterFirmwareUpdate();
    // The request is picked up by this check, so it comes before the list of commands is read.
    context.checkForIncomingKvCommands();
    EXPECT_EQ (context.commands, juce::StringArray ("initController "));
}

TEST_F (PlayModelTest, SentMessagesAreLoggedWithTheirOwnDescription)
{
    model.comLogEnabled_ = true;
    const juce::uint8 request[] { 0x00, 0x7f, 0x7f, 0x01, 0x01, 0x00, 0x11 };
    // The seven bytes are the body only; createSysExMessage() adds the f0 and f7 that appear in
    // the logged text.
    KvSysexMessage sysex (juce::MidiMessage::createSysExMessage (request, 7), nullptr, SX_PATCH_DATA);
    // One pair goes out as two control changes but gives a single entry. The value 60 is sent on
    // controller 31 and 5 on controller 63, each shown in decimal and then in hex, such as 60 as
    // 3C.
    auto pair = SysControlMessage::create (60, 5);

    model.addKvMessageToComLog (&sysex, "outgoing >");
    model.addKvMessageToComLog (pair.get(), "outgoing >");
    // Null is ignored here too, so three calls leave two entries.
    model.addKvMessageToComLog (nullptr, "outgoing >");

    const auto log = model.getComLog();
    ASSERT_EQ (log.size(), 2);
    EXPECT_EQ (log[0].fromFirstOccurrenceOf (": ", false, false), "outgoing >  f0 00 7f 7f 01 01 00 11 f7");
    EXPECT_EQ (log[1].fromFirstOccurrenceOf (": ", false, false),
               "outgoing > \n\tHigh command 183 31 60(B7  1F  3C )\n\t Low command 183 63 5(B7  3F  05 )");
}

TEST (PlayModelReport, TheReportReadsTheConnectedDevices)
{
    // The rig brings its own play model, so the common fixture is not used.
    kvtest::GlobalSettingsRig rig;
    auto& model = rig.link.context.playModel;
    // The report reads the devices through these pointers, so they are set before it is asked for.
    model.guitarStatus_ = &rig.link.status;
    model.globalSettings_ = &rig.settings;

    // The hardware value holds the version times 100: 282 is reported as 2.82 and 188 as 1.88.
    ASSERT_TRUE (rig.link.status.txVersionNumber.setFromHardwareValue (282));
    ASSERT_TRUE (rig.link.status.rxVersionNumber.setFromHardwareValue (188));
    rig.settings.controllerRadioChannel.setLocal (7);

    juce::String report;
    model.getAppInfo (report);
    // Splits at either character, which leaves empty entries between lines. They do no harm, as
    // the checks look for a whole line that matches.
    const auto lines = juce::StringArray::fromTokens (report, "\r\n", {});

    EXPECT_TRUE (lines.contains ("Patch caches: 10"));
    EXPECT_TRUE (lines.contains ("Controller version: 2.82"));
    EXPECT_TRUE (lines.contains ("Receiver version: 1.88"));
    EXPECT_TRUE (lines.contains ("Controller Radio Channel: 7"));
    // Only the controller's channel was set above, so the receiver's is reported as -1.
    EXPECT_TRUE (lines.contains ("Receiver Radio Channel: -1"));
    // Checked on the whole report and not line by line, so the words may not appear even as part
    // of a longer line.
    EXPECT_FALSE (report.contains ("Serial Number"));
    EXPECT_FALSE (report.contains ("Stompel"));
}
