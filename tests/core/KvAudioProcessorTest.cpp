/*
 * Drives one whole core processor against simulated MIDI ports, USB devices and stored settings,
 * from construction through start-up, link changes and teardown. Settings, plugged receivers and
 * held instance locks must be in place before build(), because construction already reads the
 * settings, opens ports and tries the lock. The start-up timer then does the second half of the
 * opening, so tests that need the full rig fire it next. Destroying the core is part of what is
 * tested, as shutdown can still send messages. Tests that build more than once delete the
 * PatchPersistence singleton between cores, since it would otherwise carry over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/MainGraph.h"
#include "base/KvProgressTask.h"
#include "base/KvSafeFileWriter.h"
#include "core/CoreRig.h"
#include "core/KvAudioProcessor.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "play/GuitarNavigation.h"
#include "play/PlayModel.h"
#include "play/StompelProcessor.h"
#include "sim/SimPeer.h"
#include "sim/SimStompel.h"
#include "sim/SimUsbDevices.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"
#include "support/Watchdog.h"

namespace
{
    const juce::String kOriginalPort { "Dorvane Kelvarin Kv Control" };
    const juce::String kFootSwitchPort { "Foot Switch" };
    const juce::String kStompelPort { "Stompel Controller" };

    // Adds nothing to the rig; TEST_F takes the suite name from this type and makes a fresh rig
    // for each test.
    struct CoreTest : kvtest::CoreRig {};
}

//==============================================================================
TEST_F (CoreTest, ConstructionOpensTheRigLoadsTheSettingsAndStartsItsTimers)
{
    plugReceiver();
    // Stored as "True", honoured by this start, and found as "False" afterwards: the setting
    // switches the log on for a single run.
    userSettings().setValue ("EnableComLog", "True");
    userSettings().setValue ("globalSettings",
                             "<globalsettings format=\"1\" bendRange=\"7\" tuneBase=\"109\" sensitivityLowE=\"82\"/>");

    auto& processor = build();

    EXPECT_TRUE (processor.isPrimaryInstance());
    EXPECT_TRUE (processor.isActiveInstance());
    EXPECT_EQ (devices.openCount (kOriginalPort), 1) << "the control output; the input waits for its client";
    EXPECT_GE (devices.openCount (kStompelPort), 2) << "the foot controller's output and input";
    EXPECT_EQ (devices.openCount (kFootSwitchPort), 0) << "opened by the start-up timer";
    EXPECT_EQ (processor.getCommandChannel()->getClient(), nullptr) << "installed by the start-up timer";

    // Pairs of timer id and interval in milliseconds that must run straight after construction.
    const std::pair<int, int> timers[] { { 1, 100 }, { 2, 30000 }, { 7, 500 }, { 12, 20 }, { 13, 3500 } };

    for (auto [id, ms] : timers)
    {
        EXPECT_TRUE (processor.isTimerRunning (id)) << id;
        EXPECT_EQ (processor.getTimerInterval (id), ms) << id;
    }

    // Ids that must still be idle. Ids 8 and 9 stand in neither list, so this test makes no
    // statement about them.
    for (auto id : { 0, 3, 4, 5, 6, 10, 11, 14, 15 })
        EXPECT_FALSE (processor.isTimerRunning (id)) << id;

    EXPECT_EQ (status().getTimerInterval (GuitarStatus::eActiveSenseTimer), 1000);

    auto& graph = processor.getMainGraph()->getGraph();
    // Counts for the whole audio graph: adding or rewiring a node in it means changing these
    // numbers as well.
    EXPECT_EQ (graph.getNumNodes(), 5);
    EXPECT_EQ (graph.getConnections().size(), 9u);
    EXPECT_EQ (graph.getTotalNumInputChannels(), 2);
    EXPECT_EQ (graph.getTotalNumOutputChannels(), 2);

    // The stored element, its name in another case; absent attributes take their defaults.
    auto& global = *processor.getGlobalModel();
    // A stored number is not always the parameter's value: bendRange 7 reads back as 7, but
    // tuneBase 109 becomes 10 and sensitivityLowE 82 becomes 3. The two attributes left out of the
    // element, sensitivityA and buttonAssignmentExit, come out as 5 and 6.
    EXPECT_EQ (global.bendRange.getValue(), 7);
    EXPECT_EQ (global.tuneBase.getValue(), 10);
    EXPECT_EQ (global.sensitivityLowE.getValue(), 3);
    EXPECT_EQ (global.sensitivityA.getValue(), 5);
    EXPECT_EQ (global.buttonAssignmentExit.getValue(), 6);

    EXPECT_TRUE (processor.comLogEnabled());
    EXPECT_EQ (userSettings().getValue ("EnableComLog"), "False");

    // "patchNum" is the play model's selection, read and written through it.
    auto* patchNum = processor.getPlayModel()->getParameter ("patchNum");
    // Stops the test here on a missing parameter, since the next lines dereference the pointer.
    ASSERT_NE (patchNum, nullptr);
    EXPECT_TRUE (patchNum->isValid());
    EXPECT_EQ (patchNum->getValue(), PatchPersistence::getInstance()->getCurrentPatchIndex (processor.getPlayModel()));

    // The start-up timer opens the foot switch, installs the client and watches the USB bus.
    ASSERT_TRUE (kvtest::fireTimer (processor, KvAudioProcessor::eStartIoTimer, 100));
    // The start-up timer does its work once and stops itself.
    EXPECT_FALSE (processor.isTimerRunning (KvAudioProcessor::eStartIoTimer));
    EXPECT_EQ (processor.getCommandChannel()->getClient(), &processor);
    EXPECT_EQ (devices.openCount (kFootSwitchPort), 1);
    // The count is cumulative: the output opened during construction makes 1, the input opened now
    // makes 2.
    EXPECT_EQ (devices.openCount (kOriginalPort), 2) << "and now the control input";
    EXPECT_EQ (usb.numRunningWatches(), 2);
    EXPECT_TRUE (peer->unexpected().empty());
}

// The first case gives the setting in another letter case than the port, so the match has to
// ignore case. The second names a port that only the receiver's own use of it rules out.
TEST_F (CoreTest, TheExternalSynthNeverOpensAControlPortOfTheRig)
{
    // "Kelvarin Duro Kv Control" is missing from the reserved names, yet is a receiver's port too.
    for (const auto& [port, setting] : { std::pair { kOriginalPort, juce::String ("DORVANE KELVARIN KV CONTROL") },
                                        std::pair { juce::String ("Kelvarin Duro Kv Control"), juce::String ("Kelvarin Duro Kv Control") } })
    {
        SCOPED_TRACE (port);
        PatchPersistence::deleteInstance();
        plugReceiver (port);
        userSettings().setValue (HardwareSynthChannel::kSettingKey, setting);

        // The capture spans both construction and the start-up timer, the two moments at which the
        // synth output is tried, so a message logged at each would show up twice.
        testing::internal::CaptureStderr();
        build();
        ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, 100)) << "opens the synth output again";
        const auto logged = juce::String (testing::internal::GetCapturedStderr());

        auto& synth = *core->getHardwareSynthChannel();
        EXPECT_FALSE (synth.isOpen());
        EXPECT_FALSE (synth.isTimerRunning (HardwareSynthChannel::kRetryTimer)) << "not tried again";
        EXPECT_EQ (devices.openCount (port), 2) << "the command channel's output and input alone";
        // Equal first and last positions mean the text occurs at most once; both are -1 when it is
        // absent. Together with the next check, this proves it was logged exactly once.
        EXPECT_EQ (logged.indexOf ("is a port of the rig's own devices"), logged.lastIndexOf ("is a port of the rig's own devices"));
        EXPECT_TRUE (logged.contains ("\"" + setting + "\" is a port of the rig's own devices; not opened")) << logged;

        // The core goes first, while the peer behind its ports still exists. The peer follows so
        // that the next pass can plug in a receiver under another port name.
        core.reset();
        peer->allowUnexpected (true);
        peer.reset();
    }
}

// The navigation may hold on to a parameter owned by one of the models, so teardown has to let go
// of it in the right order, whichever model owns it.
TEST_F (CoreTest, TeardownWhileTheNavigationStandsOnAValueOfTheModelsReturns)
{
    // Root: 0 tuner, 1 global parameters (1: tune base), 3 current patch (0: the patch number).
    for (const auto& path : { std::vector<int> { 1, 1 }, std::vector<int> { 3, 0 } })
    {
        PatchPersistence::deleteInstance();
        build();
        auto& navigation = *core->getGuitarNavigation();
        navigation.setNavigationActive (true);

        for (auto index : path)
        {
            // Each index is the number of steps up before Enter: { 1, 1 } is up, Enter, up, Enter,
            // while { 3, 0 } is up three times, Enter, then Enter at once on the first entry.
            for (int i = 0; i < index; ++i)
                navigation.processEvent (eEventUp, eModifierShort);

            navigation.processEvent (eEventEnter, eModifierShort);
        }

        // Proves that the walk ended on a parameter; standing on a plain menu entry, the teardown
        // below would test nothing.
        ASSERT_NE (navigation.getCurrentItemParameter(), nullptr);

        // Created before the reset so that a teardown that hangs is caught after 20 seconds and
        // does not block the whole run.
        const kvtest::Watchdog watchdog (std::chrono::seconds (20), "the core's teardown");
        core.reset();
    }
}

TEST_F (CoreTest, WithoutStoredSettingsTheDefaultsAreAppliedAndStored)
{
    build();

    EXPECT_EQ (core->getGlobalModel()->sensitivityHighE.getValue(), 5);
    EXPECT_TRUE (userSettings().getValue ("globalSettings").contains ("format=\"1\""));
    EXPECT_FALSE (core->comLogEnabled());
    // Reading the missing setting must not create it; only the global settings are written on a
    // first start.
    EXPECT_FALSE (userSettings().containsKey ("EnableComLog"));
}

TEST_F (CoreTest, ASecondProcessLogsItOpensNoPortAndSendsNothing)
{
    plugReceiver();
    // Taken before build(), because the constructor decides then whether it is the primary
    // instance.
    kvtest::InstanceLockHolder otherProcess (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (otherProcess.isHolding());

    testing::internal::CaptureStderr();
    build();
    const auto logged = testing::internal::GetCapturedStderr();

    EXPECT_NE (logged.find (": KvAudioProcessor::KvAudioProcessor() Another instance of Kelvarin Utility is running\n"),
               std::string::npos) << logged;
    EXPECT_FALSE (core->isPrimaryInstance());
    EXPECT_FALSE (core->isActiveInstance());

    // These calls make a primary instance open ports, pump its queue and look at the USB bus. Here
    // they must have no effect.
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, 100));
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eQueuePumpTimer, 20));
    core->handleUsbDeviceNotification (nullptr, NotificationHost::eUsbDeviceAdded);
    core.reset();

    // Checked after the core is gone, so the counts cover construction, timers and shutdown alike.
    for (const auto& name : { kOriginalPort, kStompelPort, kFootSwitchPort })
        EXPECT_EQ (devices.openCount (name), 0) << name;

    EXPECT_EQ (usb.numRunningWatches(), 0);
    EXPECT_TRUE (peer->received().empty());
    EXPECT_TRUE (stompel.received().empty());
}

TEST_F (CoreTest, ACopyWithoutTheLockTakesNoOtherLockAndInstallsNoLibraryFile)
{
    // The first copy holds the core's lock and may be installing this file now.
    juce::XmlElement patches ("patchlist");
    Patch patch;
    patch.setName ("Waiting 1");
    // addChildElement takes ownership of the raw pointer, hence release().
    patches.addChildElement (patch.createXml (true, false).release());
    ASSERT_TRUE (PatchLibraryFile::write (settings.userFolder().getChildFile ("Waiting.kvlib"), patches).wasOk());

    kvtest::InstanceLockHolder firstCopy (MultipleInstanceHandler::lockNameFor (word));
    ASSERT_TRUE (firstCopy.isHolding());

    // Every piece of work behind a progress window ("Examining Library ...") passes here.
    static std::atomic<int> progressTasks;
    // The runner below captures nothing, so its counter needs static storage. That outlives the
    // test, and a repeated run would start from the old count without this reset.
    progressTasks = 0;
    // The replacement counts the task and still carries out the work without a window, so a
    // wrongly started import would run to its end and also show in the library list.
    KvProgressTask::setRunner ([] (const KvProgressWindowStyle&, const KvProgressTask::Work& work)
    {
        ++progressTasks;
        KvProgressTask::runWithoutWindow (work);
    });
    // The runner is global to the program. Restoring it in a destructor also covers the early
    // return of a failed ASSERT.
    const struct Restore { ~Restore() { KvProgressTask::setRunner (nullptr); } } restore;

    testing::internal::CaptureStderr();
    build();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE (core->isPrimaryInstance());

    EXPECT_EQ (progressTasks.load(), 0) << "nothing examined, nothing imported";
    EXPECT_FALSE (core->getStompelProcessor()->getInstanceHandler().isHeld());
    EXPECT_FALSE (core->getStompelProcessor()->isPrimaryInstance());

    for (const auto* library : PatchPersistence::getInstance()->getLibraries())
        EXPECT_NE (library->getListName(), "Waiting");

    // Another process, a third copy or the first taking it again, still finds it free.
    kvtest::InstanceLockHolder footControllersLock (MultipleInstanceHandler::lockNameFor (stompelWord));
    // Holding this lock is possible only if the core, which is still alive here, did not take it.
    EXPECT_TRUE (footControllersLock.isHolding()) << "the second copy took the foot controller's lock";
}

TEST_F (CoreTest, TheStartThatHoldsTheLockRemovesWhatWritesCutShortLeftInTheSettingsFolderOfEveryKind)
{
    // Whole temporary files that writes cut short by a crash, or given up on as the disk did not
    // answer, left: of the settings file and its backup copy (which a first start writes whole),
    // of damaged copies, of the plug-ins being loaded, of plug-in states and of library files
    // kept as they were installed.
    const auto folder = userSettings().getFile().getParentDirectory();
    // The place of the "_temp" and hex digits depends on the kind: before the extension for
    // settings, damaged copies and plug-in states, but after it for libraries. So
    // "Session.kvlib_temp4e5f" is a leftover, while "Song_temp120.kvlib" is a library the user
    // named.
    const juce::StringArray left { "Kelvarin Utility_temp1a2b3c4d.settings", "Kelvarin Utility_temp9f.settings",
                                   "Kelvarin Utility_temp7a_2.settings", "KelvarinStompelBackup_temp5e6f.settings",
                                   "userLists_temp3c4d.damaged", "favoriteList2_tempab.damaged",
                                   "Kelvarin Utility.settings_temp77.damaged", "PluginsBeingLoaded_temp1234",
                                   "PluginState/Lead_1_temp2b.kvi", "PluginState/Lead_6_tempffffffff.kvv",
                                   "Session.kvlib_temp4e5f", "Old.patches_temp1" };

    // What the program keeps there under names like theirs: damaged copies, the state of a patch
    // named "Lead_temp" and of one named "Lead_1_temp3f", libraries the user named so, a file of
    // another kind.
    const juce::StringArray kept { "userLists.damaged", "userLists2.damaged", "Kelvarin Utility.settings.damaged",
                                   "PluginState/Lead_1.kvi", "PluginState/Lead_temp_1.kvi", "PluginState/Lead_1_temp3f_2.kvi",
                                   "Song_temp120.kvlib", "Set_tempa.patches", "notes_temp12.txt" };

    juce::XmlElement library ("patchlist");
    library.createNewChildElement ("patch")->setAttribute ("name", "Imported");

    auto made = left;
    made.addArray (kept);

    // Library names get a readable library, so a leftover that was installed by mistake would
    // appear in the list at the end. The other files need only exist, and the folder is made first
    // for those in "PluginState".
    for (const auto& name : made)
        ASSERT_TRUE (name.contains (".kvlib") || name.contains (".patches")
                         ? PatchLibraryFile::write (folder.getChildFile (name), library).wasOk()
                         : (KvSafeFileWriter::makeFolder (folder.getChildFile (name).getParentDirectory()).wasOk()
                            && folder.getChildFile (name).replaceWithText ("a whole earlier file"))) << name;

    {
        // Another process holds the lock: it may be writing the files, and its files stay.
        kvtest::InstanceLockHolder otherProcess (MultipleInstanceHandler::lockNameFor (word));
        ASSERT_TRUE (otherProcess.isHolding());
        testing::internal::CaptureStderr();
        build();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE (core->isPrimaryInstance());

        for (const auto& name : left)
            EXPECT_TRUE (folder.getChildFile (name).exists()) << name;

        // Ends this core while the other process still has the lock; the holder releases it at the
        // closing brace, which lets the next build() become primary.
        core.reset();
    }

    // The store that only read stays so; the next start's is its own, and removes them before it
    // installs the library files it finds.
    PatchPersistence::deleteInstance();
    // Stopping and starting the settings stands for a new program start, as the store opened
    // without the lock would not write.
    settings.stop();
    settings.start();
    testing::internal::CaptureStderr();
    build();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE (core->isPrimaryInstance());

    for (const auto& name : left)
        EXPECT_FALSE (folder.getChildFile (name).exists()) << name;

    for (const auto& name : kept)
        EXPECT_TRUE (folder.getChildFile (name).exists()) << name;

    juce::StringArray libraries;

    for (const auto* list : PatchPersistence::getInstance()->getLibraries())
        libraries.add (list->getListName());

    // The whole list is compared: the two kept libraries are installed under their file names, and
    // neither "Session" nor "Old" was picked up before its removal.
    EXPECT_EQ (libraries.joinIntoString (", "), "Factory Patches, Set_tempa, Song_temp120");
}

//==============================================================================
TEST_F (CoreTest, ShutdownPutsTheControllerInSimpleModeOnlyWithTheLinkUp)
{
    // One shutdown: whether the receiver is plugged in, the number pairs it must get in this
    // order, and how long the core may wait.
    struct Case
    {
        const char* name;
        bool receiver;
        std::vector<std::pair<int, int>> expected;
        juce::int64 waitedMs;
    };

    // With the link up, two messages at 100 ms each make 200 ms. With it down nothing is sent, so
    // there must be no wait either.
    const Case cases[] {
        { "link up", true, { { 70, 1 }, { 4, 0 } }, 200 },
        { "link down", false, {}, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PatchPersistence::deleteInstance();
        plugReceiver();

        // Unplugged before build(), so the core never finds the port. The peer object stays, to
        // show that nothing arrived.
        if (! c.receiver)
            peer->unplug();

        build();
        ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, 100));

        // Queued while the receiver is not heard yet: it waits, and shutdown discards it.
        core->getCommandChannel()->sendHiLoMessage (60, 84);
        // Drops what start-up sent, so that the pairs compared below come from shutdown alone. Had
        // shutdown flushed the queue, the pair 60, 84 would be among them.
        peer->clearPairsAndRequests();

        const auto start = clock.now();
        core.reset();

        EXPECT_EQ (pairsReceived(), c.expected);
        EXPECT_EQ (clock.now() - start, c.waitedMs) << "each message 100 ms after the one before";
        EXPECT_TRUE (peer->unexpected().empty());
        peer.reset();
    }
}

TEST_F (CoreTest, TeardownWhileTheRigKeepsTalkingIsClean)
{
    plugReceiver();
    build();
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, 100));

    // Written here and read by the talker thread, hence atomic.
    std::atomic<bool> stop { false };
    std::thread talker ([&]
    {
        while (! stop)
        {
            peer->sendActiveSense();
            stompel.send (juce::MidiMessage::controllerEvent (1, 66, 0));
            std::this_thread::yield();
        }
    });

    // Lets the message loop work through some of the traffic first, so that teardown meets a rig
    // in full use.
    kvtest::runFor (50);
    // The talker must still be sending during the reset; stopping it first would take away the
    // overlap this test is about.
    core.reset();
    stop = true;
    // The thread uses the local flag and the rig's members by reference, so it has to end before
    // any of them goes.
    talker.join();

    EXPECT_EQ (devices.sentTo (kOriginalPort).size() >= 2, true);
    peer->allowUnexpected (true);
}

//==============================================================================
TEST_F (CoreTest, ReadinessNeedsTheVersionsOfTheConnectedGeneration)
{
    struct Case
    {
        juce::String port;
        int receiver, controller;
        bool ready;
    };

    // The first two rows differ only in the port: 202 with 162 is ready on one generation and not
    // on the other. The second and third differ only in the receiver's version, 113 being accepted
    // where 202 is not. The last has a controller version of 0, which is not ready.
    const Case cases[] {
        { "Kelvarin Duro Kv Control", 202, 162, true },
        { "Kelvarin Zevir Kv Control", 202, 162, false },
        { "Kelvarin Zevir Kv Control", 113, 162, true },
        { "Stompel Kv Control", 188, 282, true },        // no generation flag: the first generation
        { "Dorvane Kelvarin Kv Control", 188, 0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.port);
        PatchPersistence::deleteInstance();
        plugReceiver (c.port);
        build();

        // The versions are set directly, as if the devices had reported them, so no traffic is
        // needed.
        status().rxVersionNumber.setFromHardwareValue (c.receiver);
        status().txVersionNumber.setFromHardwareValue (c.controller);

        EXPECT_EQ (core->receiverAndControllerBothValidAndReady(), c.ready);
        core.reset();
        peer->allowUnexpected (true);
        peer.reset();
    }
}

TEST_F (CoreTest, ASecondConnectedReportChangesNothing)
{
    build();

    core->commandConnectionStatus (true);
    EXPECT_TRUE (status().isDongleOutputConnected());
    EXPECT_EQ (devices.openCount (kFootSwitchPort), 1) << "the foot switch is initialised";

    // Closed by hand so that a repeated initialisation would show: the count adds up openings and
    // does not drop on closing, so opening it again would make it 2.
    core->getFootSwitchChannel()->closeMidiDevice();
    core->commandConnectionStatus (true);
    EXPECT_EQ (devices.openCount (kFootSwitchPort), 1);

    core->commandConnectionStatus (false);
    EXPECT_FALSE (status().isDongleOutputConnected());
}

TEST_F (CoreTest, OnlyTheExactInitControllerCommandRequestsAnInitialisation)
{
    build();
    // The command is queued through the KvContext interface, as other parts that know only the
    // context would do it.
    KvContext& context = *core;

    // The accepted spelling comes last because nothing in the loop clears the request; placed
    // earlier, it could make a rejected spelling look accepted.
    for (const auto& [command, requested] : { std::pair { "InitController", false }, std::pair { "initcontroller", false },
                                               std::pair { "initController", true } })
    {
        context.enqueueKvCommand (command, {});
        // Called directly to work through the queue at once, without waiting for the message loop.
        core->handleAsyncUpdate();
        EXPECT_EQ (core->isInitControllerRequested(), requested) << command;
    }

    EXPECT_GT (core->getLastAsyncUpdateMs(), 0);
}

TEST_F (CoreTest, TheControllerLinkLostCleansUpOnce)
{
    plugReceiver();
    build();
    ASSERT_TRUE (kvtest::fireTimer (*core, KvAudioProcessor::eStartIoTimer, 100));

    // The block processing is not here yet: the guitar status hears the controller directly.
    core->commandConnectionStatus (true);
    // Both directions, a receiver version and a first sign of life are set up before the messages
    // are dispatched; the ASSERT below makes sure there is a connection to lose.
    core->connectionInputStatus (true);
    status().rxVersionNumber.setFromHardwareValue (188);
    status().activeSenseTraffic();
    kvtest::dispatchPending();
    ASSERT_TRUE (status().isEncoderConnected());
    // The starting point: without it, a flag that was already set would pass for an effect of the
    // loss.
    EXPECT_FALSE (core->needsAllNotesOff());

    // Only the link loss is to touch the queue here, not the periodic work that refills it, nor
    // the play model's own, which on a slow run falls due meanwhile (the working patch asked for,
    // no answer, the reset and its upload).
    for (auto id : { KvAudioProcessor::eConnectionTimer, KvAudioProcessor::eQueuePumpTimer,
                     KvAudioProcessor::eFirmwareCheckTimer })
        core->stopTimer (id);

    // Runs through every id from 0 up to this one, whether in use or not, as stopping an idle
    // timer does nothing. A play model timer with a higher id would keep running and could fill
    // the queue.
    for (int id = 0; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
        core->getPlayModel()->stopTimer (id);

    // Reports the loss; its consequences are checked only after the pending messages have been
    // dispatched.
    status().messageFault();
    kvtest::dispatchPending();

    EXPECT_TRUE (core->needsAllNotesOff());
    EXPECT_TRUE (core->isInitControllerRequested());
    EXPECT_EQ (core->getCommandChannel()->getQueueSize(), 0);
    peer->allowUnexpected (true);
}

TEST_F (CoreTest, AnUploadInProgressEndsWhenTheReceiverOutputCloses)
{
    plugReceiver();
    build();

    auto& model = *core->getPlayModel();
    // The upload is staged by setting its two marks by hand: the transfer state and the idle flag.
    // Closing the output has to put both back.
    model.setTransferState (eUploading);
    model.patchFetchIdle_ = false;
    int finished = 0;
    // Starts as true, so that the false expected at the end can come only from the listener.
    bool outputOpenAtTheEnd = true;

    // The output is noted as closed when the upload ends; the channel's own timer may open it
    // again soon after.
    struct Counter : juce::ChangeListener
    {
        Counter (KvAudioProcessor& p, int& n, bool& open) : processor (p), count (n), outputOpen (open) {}

        // Runs on the message thread when the broadcast is delivered, and samples the output at
        // that moment, not after the wait, when it may be open again.
        void changeListenerCallback (juce::ChangeBroadcaster*) override
        {
            ++count;
            outputOpen = processor.isReceiverOutputOpened();
        }

        KvAudioProcessor& processor;
        int& count;
        bool& outputOpen;
    } counter { *core, finished, outputOpenAtTheEnd };

    // The start-up timer and the state machine reopen the output; on a slow run they would race
    // the report, which is this test's subject.
    core->stopTimer (KvAudioProcessor::eStartIoTimer);
    core->stopTimer (KvAudioProcessor::eConnectionTimer);

    // Registered before the close, so that the one notification cannot be missed.
    model.uploadFinishedBroadcaster.addChangeListener (&counter);
    core->getCommandChannel()->close();
    // The notification arrives through the message loop, so the loop has to run; the limit of 2000
    // ms ends the wait if none comes.
    EXPECT_TRUE (kvtest::runUntil ([&] { return finished > 0; }, 2000));
    // The listener is a local and is destroyed before the core, so the broadcaster must not keep a
    // pointer to it.
    model.uploadFinishedBroadcaster.removeChangeListener (&counter);

    EXPECT_EQ (finished, 1);
    EXPECT_EQ (model.getTransferState(), eTransferDone);
    EXPECT_TRUE (model.patchFetchIdle_.load());
    EXPECT_FALSE (outputOpenAtTheEnd);
}

// Two threads share the command queue and the log: one looks up acknowledgements as the audio
// callback would, while this one fills and empties the queue.
TEST_F (CoreTest, AcknowledgementsReadTheQueueWhileTheMessageThreadEmptiesIt)
{
    plugReceiver();
    build();

    std::atomic<bool> stop { false };
    const auto reply = juce::MidiMessage::controllerEvent (8, 63, 84);
    std::thread blockThread ([&]
    {
        while (! stop)
        {
            // The result is ignored, since the queue may hold a message or be empty at this
            // instant and both answers are valid.
            core->ackMsg (reply);
            core->addToComLog ("block");
        }
    });

    for (int i = 0; i < 200; ++i)
    {
        // Each of the 200 rounds adds a message and discards it at once, so the other thread keeps
        // meeting a queue that is changing under it.
        core->getCommandChannel()->sendHiLoMessage (60, 84);
        core->getCommandChannel()->resetQueue();
        core->addToComLog ("message");
    }

    stop = true;
    blockThread.join();
    // The last round left the queue empty and the other thread has ended, so the answer is now
    // certain: there is nothing to acknowledge.
    EXPECT_FALSE (core->ackMsg (reply));
    peer->allowUnexpected (true);
}
