/*
 * Runs the processor that serves a foot controller against a simulated device, and checks both
 * ends: what the device received, and what the play model, status and log got. A test sets up the
 * simulated device through the shared rig, lets the rig pump messages, and then compares. The link
 * is a queue in which a request stays until its reply acknowledges it, so most tests first connect
 * and wait until that queue is empty. Timers are mostly fired by hand to spare the wait. The last
 * tests split the work over two threads: MIDI is read on a block thread, and replies take effect
 * on the message thread at its timed refresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "device/GuitarStatus.h"
#include "link/IKvAckClient.h"
#include "link/KvHardwareIds.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"
#include "support/BlockThread.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/StompelRig.h"

using kvsim::Bytes;
using kvtest::StompelRig;
using Request = kvsim::SimStompel::ParameterRequest;

namespace
{
    // Keeps only group 1, the group the tests name when they ask for parameter blocks, so that
    // connection status requests do not upset the counts. Order and repeats are kept, because
    // tests count repeated sendings with it.
    std::vector<Request> blockRequests (const kvsim::SimStompel& stompel)
    {
        std::vector<Request> blocks;

        for (const auto& r : stompel.parameterRequests())
            if (r.group == 1)
                blocks.push_back (r);

        return blocks;
    }

    // All bytes are alike, so a test can wait for byte 0 alone to see that the new block has
    // arrived, as long as the value differs from the one before.
    kvsim::SimStompel::Block filled (juce::uint8 value)
    {
        kvsim::SimStompel::Block block;
        block.fill (value);
        return block;
    }

    /** The frame F0, maker, `rest`, F7 as the foot controller would send it. */
    juce::MidiMessage fromStompel (Bytes rest)
    {
        // The three maker bytes go in front, so rest[3] and rest[4] below are the caller's first
        // two bytes and the span starts at its third. { 3, 0x55, 0 } thus gives message (3, 0x55,
        // { 0 }), and { 3, 0x5B } an empty span. The caller must pass at least two bytes.
        rest.insert (rest.begin(), kKvManufacturerId.begin(), kKvManufacturerId.end());
        return *DeviceSysEx::message (rest[3], rest[4], std::span<const juce::uint8> (rest).subspan (5));
    }

    // The bytes come without a terminating zero; a test that expects one on the wire adds it
    // itself.
    Bytes text (const juce::String& s)
    {
        return Bytes (s.toRawUTF8(), s.toRawUTF8() + s.getNumBytesAsUTF8());
    }

    // Stores each acknowledged reply as a message of its own, so that a test can look at it once
    // the pump is over.
    struct RecordingBootloader : IKvAckClient
    {
        bool ackMsg (MidiBytes reply) override          { replies.push_back (reply.toMessage()); return false; }
        bool nackMsg (const KvMessage*) override        { return true; }
        std::vector<juce::MidiMessage> replies;
    };

    // The test framework builds a new fixture for each test, so no connection, queue or simulated
    // block is carried over from one test to the next.
    struct StompelProcessorTest : ::testing::Test
    {
        /** Connected, and all four parameter blocks read. */
        void connectAndReadBlocks()
        {
            // Returns with the link idle: blocks read, queue empty and the controller's connection
            // known. Tests rely on that when they count queue entries or sendings afterwards. A
            // failed assertion here leaves only this helper, not the test that called it.
            ASSERT_TRUE (rig.connect());
            // Block 0 may be asked twice, so the count of requests alone says nothing of block 7.
            ASSERT_TRUE (rig.pumpUntil ([this] { return allBlocksRead() && rig.channel().getQueueSize() == 0
                                                        && rig.processor->getControllerConnection() >= 0; }));
        }

        // Compares the first copies, which a later read does not replace. It therefore holds only
        // while the simulated device still has the blocks it had on connection.
        bool allBlocksRead() const
        {
            return std::ranges::all_of (StompelSysEx::kBlockIndexes, [this] (int index)
            {
                return rig.processor->getParameterBlock (index, true) == rig.stompel.block (index);
            });
        }

        StompelRig rig;
    };
}

TEST_F (StompelProcessorTest, AnApplicationIsDetectedWrittenToAndReadBlockByBlock)
{
    rig.start();
    rig.processor->requestStompelParameter (1, 0, 0, 43);
    EXPECT_TRUE (rig.stompel.parameterRequests().empty()) << "nothing is asked before an identity reply";

    connectAndReadBlocks();

    // 127 is the device ID that addresses all devices in a universal SysEx message, so the
    // controller answers whatever its own ID is.
    EXPECT_EQ (rig.stompel.identityRequests(), std::vector<int> { 127 });
    auto& channel = rig.channel();
    // An application's identity reply fills in only the application version and leaves the boot
    // loader's at -1. With a boot loader it is the other way round.
    EXPECT_EQ (std::vector<int> ({ channel.applicationMajor_, channel.applicationMinor_, channel.bootloaderMajor_,
                                   channel.bootloaderMinor_, channel.hardwareMajor_, channel.hardwareMinor_ }),
               (std::vector<int> { 1, 13, -1, -1, 1, 0 }));
    EXPECT_EQ (channel.getFirmwareVersionString(), "1.13");
    EXPECT_FALSE (rig.processor->isInBootloaderMode());
    EXPECT_TRUE (rig.playModel().stompelDetected_.load());
    EXPECT_TRUE (rig.context.statusMessages.contains ("An Stompel was detected."));

    // The one write: header 00 02 08, data 0x18, checksum 0x5E.
    EXPECT_EQ (rig.stompel.writes().front(), (Bytes { 0x00, 0x02, 0x08, 0x18, 0x5E }));
    const auto& id = kKvManufacturerId;
    // Checks the same five bytes once more inside their complete frame, which writes() leaves out.
    EXPECT_EQ (kvsim::bytesOf (rig.stompel.received()[0]), (Bytes { 0xF0, id[0], id[1], id[2], 0x03, 0x20, 0x00, 0x02, 0x08, 0x18, 0x5E, 0xF7 }));

    // The write that follows the first one empties the queue, so block 0 may be asked twice.
    std::vector<Request> firstAsked;

    // Keeps the first occurrence of each request in its order, so that blocks asked as 0, 0, 1, 2,
    // 7 and as 0, 1, 2, 7 both give 0, 1, 2, 7.
    for (const auto& r : blockRequests (rig.stompel))
        if (std::find (firstAsked.begin(), firstAsked.end(), r) == firstAsked.end())
            firstAsked.push_back (r);

    EXPECT_EQ (firstAsked, (std::vector<Request> { { 1, 0, 0, 43 }, { 1, 1, 0, 43 }, { 1, 2, 0, 43 }, { 1, 7, 0, 43 } }));

    for (const auto index : { 0, 1, 2, 7 })
    {
        // true asks for the first copy and false for the latest. The device's data has not changed
        // since, so they agree even if block 0 was read twice.
        EXPECT_EQ (rig.processor->getParameterBlock (index, true), rig.stompel.block (index)) << index;
        EXPECT_EQ (rig.processor->getParameterBlock (index, false), rig.stompel.block (index)) << index;
    }
}

TEST_F (StompelProcessorTest, ABlockReadAgainKeepsItsFirstCopyAndReplacesTheLatest)
{
    connectAndReadBlocks();
    const auto first = rig.processor->getParameterBlock (1, true);

    rig.stompel.setBlock (1, filled (0x22));
    rig.processor->requestStompelParameter (1, 1, 0, 43);
    // Only the latest copy can show that the second read is done, since the first one is expected
    // to stay as it was.
    ASSERT_TRUE (rig.pumpUntil ([this] { return rig.processor->getParameterBlock (1, false)[0] == 0x22; }));

    EXPECT_EQ (rig.processor->getParameterBlock (1, true), first);
    EXPECT_EQ (rig.processor->getParameterBlock (1, false), filled (0x22));
}

TEST_F (StompelProcessorTest, ConnectionStatusReportsReachThePlayModelAsCommands)
{
    // Set before connecting, because the processor asks for both values while
    // connectAndReadBlocks() waits. They differ, 1 for the receiver and 0 for the controller, so
    // that mixing them up would fail the checks below.
    rig.stompel.setConnectionStatus (1, 1);
    rig.stompel.setConnectionStatus (2, 0);
    connectAndReadBlocks();

    // Five refreshes after the device was added, receiver and controller are asked.
    ASSERT_TRUE (rig.pumpUntil ([this] { return rig.processor->getControllerConnection() >= 0; }));
    EXPECT_EQ (rig.processor->getReceiverConnection(), 1);
    EXPECT_EQ (rig.processor->getControllerConnection(), 0);
    // Taking the commands also removes them, so the check at the end sees nothing but the host's
    // command.
    EXPECT_EQ (rig.playModel().takeCommands(), (juce::StringArray { "stompelReceiverConnection 1", "stompelControllerConnection 0" }));

    // The update check of an application not yet counted as detected asks for the host connection.
    rig.processor->handleKvChannelMidiOutputStatusChange (false);
    rig.fire (StompelProcessor::eUpdateCheckTimer);
    ASSERT_TRUE (rig.pumpUntil ([this] { return rig.processor->getHostConnection() >= 0; }));
    EXPECT_TRUE (rig.processor->isDetected());
    EXPECT_EQ (rig.playModel().takeCommands(), juce::StringArray { "stompelHostConnection 1" });
}

TEST_F (StompelProcessorTest, ABootLoaderIsHeldInBootLoaderModeAndItsUpdateCheckAsksForTheUpdater)
{
    rig.stompel.setBootloaderMode (true);
    rig.stompel.setBootloaderVersion (1, 80);
    rig.start();
    ASSERT_TRUE (rig.pumpUntil ([this] { return rig.processor->isInBootloaderMode(); }));

    auto& channel = rig.channel();
    EXPECT_TRUE (channel.isInBootloaderMode_.load());
    EXPECT_EQ (std::vector<int> ({ channel.bootloaderMajor_, channel.bootloaderMinor_, channel.applicationMajor_, channel.applicationMinor_ }),
               (std::vector<int> { 1, 80, -1, -1 }));
    EXPECT_TRUE (rig.context.statusMessages.contains ("Stompel in bootloader mode"));

    ASSERT_TRUE (rig.processor->isTimerRunning (StompelProcessor::eUpdateCheckTimer));
    EXPECT_EQ (rig.processor->getTimerInterval (StompelProcessor::eUpdateCheckTimer), 1000);

    // A boot loader is never asked for parameters (the simulated one would fail the test).
    rig.processor->requestStompelParameter (1, 0, 0, 43);
    rig.pump();

    // Firing the timer does two things here: the boot loader now counts as detected, and the play
    // model is told to start the updater.
    rig.fire (StompelProcessor::eUpdateCheckTimer);
    EXPECT_TRUE (rig.processor->isDetected());
    EXPECT_EQ (rig.playModel().takeCommands(), juce::StringArray { "startFirmwareUpdater" });

    rig.playModel().firmwareCheckEnabled_ = false;
    rig.fire (StompelProcessor::eUpdateCheckTimer);
    EXPECT_TRUE (rig.playModel().takeCommands().isEmpty()) << "automatic updates are off";

    // The application comes back after an update.
    rig.stompel.setBootloaderMode (false);
    // This identity reply is sent without a request. The mode follows the latest identity reply,
    // so that alone ends boot loader mode.
    rig.stompel.send (rig.stompel.identityReply());
    rig.pump();
    EXPECT_FALSE (rig.processor->isInBootloaderMode());
    EXPECT_FALSE (channel.isInBootloaderMode_.load());
    EXPECT_EQ (channel.getFirmwareVersionString(), "1.13");
}

TEST_F (StompelProcessorTest, DisplayTextsOf40And32CharactersAndAnyNameGoOutAsSevenBitText)
{
    connectAndReadBlocks();
    Patch patch;
    // The last field of each expected text below follows this setting: 1 while the patch is
    // current, 0 once there is no current patch.
    patch.polyForPatch.set (1);
    rig.playModel().currentPatch_ = &patch;

    rig.processor->sendStompelDisplayText ("Forty characters of patch name, exactly.");
    rig.processor->sendStompelDisplayText ("Thirty-two characters, no more..");
    // Has to happen before the local patch goes out of scope, and it also gives the third text its
    // 0.
    rig.playModel().currentPatch_ = nullptr;
    rig.processor->sendStompelDisplayText (juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9")));
    kvtest::dispatchPending();

    // A text too long for the 32 bytes is cut to 31 characters and a zero, while one of exactly 32
    // characters goes out whole with no zero. The accented letter takes two bytes in UTF-8 but
    // becomes a single question mark, hence a length of 4.
    auto cut = text ("Forty characters of patch name,");
    cut.push_back (0);

    using Text = kvsim::SimStompel::DisplayText;
    EXPECT_EQ (rig.stompel.displayTexts(), (std::vector<Text> { { 1, 32, cut, 1 },
                                                                { 1, 32, text ("Thirty-two characters, no more.."), 1 },
                                                                { 1, 4, text ("Caf?"), 0 } }));
}

TEST_F (StompelProcessorTest, WhileTheFootControllerDoesNotAnswerOnlyTheLatestDisplayTextWaits)
{
    connectAndReadBlocks();
    rig.stompel.replies().setSilent (true);
    // This request gets no reply and so stays at the head of the queue. Each text after it takes
    // the place of the one still waiting, so five texts leave one entry.
    rig.processor->requestStompelParameter (1, 0, 0, 43);

    for (auto name : { "One", "Two", "Three", "Four", "Five" })
        rig.processor->sendStompelDisplayText (name);

    EXPECT_EQ (rig.channel().getQueueSize(), 2) << "the unanswered request and one text";

    // The text can go out only when the request ahead of it has been answered, so the test waits
    // for it instead of looking at once.
    rig.stompel.replies().setSilent (false);
    ASSERT_TRUE (rig.pumpUntil ([this] { return ! rig.stompel.displayTexts().empty(); }));
    ASSERT_EQ (rig.stompel.displayTexts().size(), 1u);
    EXPECT_EQ (rig.stompel.displayTexts()[0].text, text ("Five"));
}

TEST_F (StompelProcessorTest, SwitchPressesBecomePatchStepsAndPedalsSetHoldAndVolume)
{
    FootSwitchChannel footSwitch (nullptr);
    rig.context.footSwitchChannel = &footSwitch;
    connectAndReadBlocks();

    struct Case { int controller, value; juce::Array<PatchChangeQueueItem> queued; };
    // Any value above zero counts as a press, as 127 and 1 show, and zero is the release. A
    // release queues nothing, so pressing and letting go makes one step and not two. Controller 67
    // steps forward, 68 back, and 69 does nothing.
    const Case cases[] {
        { 67, 127, { { eStepPatch, 0, 1 } } },
        { 67, 1,   { { eStepPatch, 0, 1 } } },
        { 67, 0,   {} },
        { 68, 127, { { eStepPatch, 0, -1 } } },
        { 68, 0,   {} },
        { 69, 127, {} },
    };

    for (const auto& c : cases)
    {
        rig.stompel.sendControlChange (c.controller, c.value);
        rig.pump();
        EXPECT_EQ (rig.playModel().takePatchChanges(), c.queued) << c.controller << " = " << c.value;
    }

    rig.stompel.sendControlChange (66, 100);
    rig.stompel.sendControlChange (80, 90);
    // The third argument is the channel. If this 20 from channel 2 were taken as a volume, the
    // check for 90 below would fail.
    rig.stompel.sendControlChange (1, 20, 2);
    rig.pump();
    EXPECT_EQ (rig.playModel().holdValue_.load(), 100);
    EXPECT_EQ (footSwitch.holdSwitch_.getValue(), 100) << "the foot-switch input's hold switch follows";
    EXPECT_EQ (rig.status.volumeValue.getValue(), 90) << "channel 1 only";

    // Another instance ignores the foot controller's controllers but still reads its replies.
    rig.status.setActiveInstance (false);
    rig.stompel.sendControlChange (67, 127);
    rig.stompel.sendControlChange (80, 10);
    // Reports the receiver's connection as 0. It is a reply and not a controller, so the inactive
    // instance has to read it all the same.
    rig.stompel.send (fromStompel ({ 3, 0x10, 0, 126, 1, 0 }));
    rig.pump();
    EXPECT_TRUE (rig.playModel().takePatchChanges().isEmpty());
    EXPECT_EQ (rig.status.volumeValue.getValue(), 90);
    EXPECT_EQ (rig.processor->getReceiverConnection(), 0);
    // The rig outlives this test's local footSwitch, so the context must not keep pointing to it.
    rig.context.footSwitchChannel = nullptr;
}

TEST_F (StompelProcessorTest, UnplugAndReplugArePickedUpWithTheirStatusTexts)
{
    connectAndReadBlocks();
    rig.context.statusMessages.clear();

    rig.stompel.unplug();
    rig.processor->handleUsbDeviceNotification (nullptr, NotificationHost::eUsbDeviceRemoved);
    ASSERT_TRUE (rig.processor->isTimerRunning (StompelProcessor::ePortCheckTimer));
    EXPECT_EQ (rig.processor->getTimerInterval (StompelProcessor::ePortCheckTimer), 1000);
    // The notification only starts this timer. The loss of the port is noticed, and the status
    // text written, when it fires.
    rig.fire (StompelProcessor::ePortCheckTimer);
    rig.pump();

    EXPECT_FALSE (rig.processor->isDetected());
    EXPECT_EQ (rig.context.statusMessages, juce::StringArray { "No Stompel connected" });
    EXPECT_EQ (rig.channel().getFirmwareVersionString(), "0.0");

    // It comes back running its boot loader, then its application.
    for (const bool bootloader : { true, false })
    {
        rig.context.statusMessages.clear();
        rig.stompel.setBootloaderMode (bootloader);
        rig.stompel.plugIn();
        rig.processor->handleUsbDeviceNotification (nullptr, NotificationHost::eUsbDeviceAdded);
        ASSERT_TRUE (rig.channel().isTimerRunning (eReconnectTimer));
        EXPECT_EQ (rig.channel().getTimerInterval (eReconnectTimer), 1000);
        // Called directly, so the test need not wait out the second it has just checked.
        rig.channel().timerCallback (eReconnectTimer);

        // Both conditions are needed: when the application is expected, a boot loader flag of
        // false alone could also mean that nothing has been detected yet.
        ASSERT_TRUE (rig.pumpUntil ([&] { return rig.processor->isDetected() && rig.processor->isInBootloaderMode() == bootloader; }));
        EXPECT_TRUE (rig.context.statusMessages.contains (bootloader ? "Stompel in bootloader mode" : "An Stompel was detected."));

        // Leaves the device disconnected again, so that the second pass also starts from a fresh
        // plug-in.
        rig.stompel.unplug();
        rig.fire (StompelProcessor::ePortCheckTimer);
        rig.pump();
    }
}

TEST_F (StompelProcessorTest, SwitchPressesWhileItsOutputIsClosedAreDroppedNotReplayedOnReconnection)
{
    connectAndReadBlocks();

    // The foot controller's output goes away; its input stays and still carries presses.
    rig.devices.removeOutput (kvsim::kStompelPort);
    rig.processor->handleUsbDeviceNotification (nullptr, NotificationHost::eUsbDeviceRemoved);
    ASSERT_EQ (rig.processor->getTimerInterval (StompelProcessor::ePortCheckTimer), StompelProcessor::kPortCheckDelayMs);
    rig.fire (StompelProcessor::ePortCheckTimer);
    // These two lines establish the case being tested: with the output closed but the input open,
    // presses still come in although the link is down.
    ASSERT_FALSE (rig.channel().isOutputOpen());
    ASSERT_TRUE (rig.channel().getInput().isOpen());

    // Asserted, because the empty list below would prove nothing if the presses had never reached
    // the input. One steps forward and one back, but they would be two separate entries and could
    // not cancel out.
    ASSERT_TRUE (rig.stompel.sendControlChange (67, 127));
    ASSERT_TRUE (rig.stompel.sendControlChange (68, 127));
    rig.pump();
    EXPECT_TRUE (rig.playModel().takePatchChanges().isEmpty());

    // The output comes back: nothing of the time without it is acted on now.
    rig.devices.addOutput (kvsim::kStompelPort);
    rig.processor->handleUsbDeviceNotification (nullptr, NotificationHost::eUsbDeviceAdded);
    ASSERT_TRUE (rig.channel().isTimerRunning (eReconnectTimer));
    ASSERT_EQ (rig.channel().getTimerInterval (eReconnectTimer), StompelChannel::kFirstConnectDelayMs);
    rig.channel().timerCallback (eReconnectTimer);
    ASSERT_TRUE (rig.channel().connectionIsOk());

    rig.pump();
    EXPECT_TRUE (rig.playModel().takePatchChanges().isEmpty()) << "a press made while disconnected came late";

    // Shows that presses work again after the reconnection, so the empty lists above do not come
    // from a dead input.
    ASSERT_TRUE (rig.stompel.sendControlChange (67, 127));
    rig.pump();
    EXPECT_EQ (rig.playModel().takePatchChanges(), (juce::Array<PatchChangeQueueItem> { { eStepPatch, 0, 1 } }));
}

TEST_F (StompelProcessorTest, ShortLongAndGarbledRepliesAreRefusedAndTheRequestGoesAgainALateOneIsTaken)
{
    // The program's time now moves only when the test advances it, so no acknowledgement wait can
    // run out by chance on a slow machine.
    kvtest::ManualClock clock;
    connectAndReadBlocks();

    struct Case { const char* fault; std::function<void (kvsim::SimStompel&)> arm; };
    // Each entry spoils one reply. 43 is the number of data bytes asked for, so cutting 43 leaves
    // just the frame around them. Position 1 is the first maker byte after F0; 0x85 has its high
    // bit set, which SysEx data may not have; and 0xF7 ends the message early.
    const Case cases[] {
        { "short",              [] (auto& s) { s.truncateNextReply (1); } },
        { "long",               [] (auto& s) { s.padNextReply (1); } },
        { "cut to its header",  [] (auto& s) { s.truncateNextReply (43); } },
        { "a status byte",      [] (auto& s) { s.garbleNextReply (20, 0x85); } },
        { "another maker",      [] (auto& s) { s.garbleNextReply (1, 0x01); } },
        { "an early end",       [] (auto& s) { s.garbleNextReply (12, 0xF7); } },
        { "dropped",            [] (auto& s) { s.replies().dropNext (1); } },
    };

    // Block 7 ends the chain of reads, so nothing else is asked for meanwhile.
    juce::uint8 fill = 0x30;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fault);
        const auto before = rig.processor->getParameterBlock (7, false);
        const auto sends = blockRequests (rig.stompel).size();

        // Each case gets its own value, from 0x31 for the first to 0x37 for the seventh, so a
        // block left from an earlier case cannot pass for the new one. All stay below 0x80, as
        // data bytes must.
        rig.stompel.setBlock (7, filled (++fill));
        c.arm (rig.stompel);
        rig.processor->requestStompelParameter (1, 7, 0, 43);
        rig.pump();

        EXPECT_EQ (rig.processor->getParameterBlock (7, false), before) << "nothing read from it";
        EXPECT_EQ (rig.channel().getQueueSize(), 1) << "it acknowledged nothing";

        // The clock has to move before the callback runs, because the wait for a reply is measured
        // by it. The request is then sent again, and since the fault was good for one reply only,
        // the second answer arrives whole.
        clock.advance (200);
        rig.channel().timerCallback (eAckTimeoutTimer);
        ASSERT_TRUE (rig.pumpUntil ([&] { return rig.processor->getParameterBlock (7, false)[0] == fill; }));
        // Two more than before: the sending whose reply was spoilt, and the repeat.
        EXPECT_EQ (blockRequests (rig.stompel).size(), sends + 2);
    }

    // A late reply is still taken: the wait for it lasts until the program's clock says so.
    const auto sends = blockRequests (rig.stompel).size();
    rig.stompel.setBlock (7, filled (++fill));
    rig.stompel.replies().setDelayMs (30);
    rig.processor->requestStompelParameter (1, 7, 0, 43);
    ASSERT_TRUE (rig.pumpUntil ([&] { return rig.processor->getParameterBlock (7, false)[0] == fill; }));
    // Just one sending, since the clock stood still and the wait never ran out, however late the
    // reply came.
    EXPECT_EQ (blockRequests (rig.stompel).size(), sends + 1);
    EXPECT_EQ (rig.channel().getQueueSize(), 0);
    rig.stompel.replies().setDelayMs (0);
}

TEST (StompelProcessor, AShortOrGarbledIdentityReplyDetectsNothing)
{
    for (const auto& arm : std::vector<std::function<void (kvsim::SimStompel&)>> {
             [] (auto& s) { s.truncateNextReply (1); },
             [] (auto& s) { s.garbleNextReply (9, 0x02); } })
    {
        // Each fault needs a rig of its own, and it must be armed before start() so that it hits
        // the very first identity reply.
        StompelRig local;
        arm (local.stompel);
        local.start();

        // There is no event to wait for when nothing should happen, so the loop gives a wrong
        // detection ten chances to show.
        for (int i = 0; i < 10; ++i)
            local.pump();

        EXPECT_FALSE (local.processor->isDetected());

        // The processor core's connection timer asks again.
        local.channel().requestId (127, nullptr);
        // The fault spoilt one reply only, so this second request is answered properly and the
        // device is detected.
        EXPECT_TRUE (local.pumpUntil ([&] { return local.processor->isDetected(); }));
    }
}

TEST_F (StompelProcessorTest, BootLoaderRepliesGoToTheFirmwareUpdate)
{
    connectAndReadBlocks();
    RecordingBootloader bootloader;
    rig.channel().setBootloaderClient (&bootloader);

    // Of the three replies, the one with 0x56 must not reach the client, which leaves two.
    rig.stompel.send (fromStompel ({ 3, 0x55, 0 }));
    rig.stompel.send (fromStompel ({ 3, 0x56, 0 }));
    rig.stompel.send (fromStompel ({ 3, 0x5B }));
    rig.pump();

    ASSERT_EQ (bootloader.replies.size(), 2u);
    // The SysEx data starts after F0: indexes 0 to 2 are the maker, 3 is the device byte, and 4 is
    // the command byte that tells the replies apart.
    EXPECT_EQ (bootloader.replies[0].getSysExData()[4], 0x55);
    EXPECT_EQ (bootloader.replies[1].getSysExData()[4], 0x5B);
    // The client is a local of this test, so the channel must let go of it before it is destroyed.
    rig.channel().setBootloaderClient (nullptr);
}

TEST_F (StompelProcessorTest, TheCommunicationLogShowsBothDirections)
{
    // Switched on before connecting, because the identity request and its reply are the messages
    // looked for.
    rig.playModel().comLogEnabled_ = true;
    ASSERT_TRUE (rig.connect());

    const auto log = rig.playModel().getComLog().joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("outgoing >  f0 7e 7f 06 01 f7")) << log;
    EXPECT_TRUE (log.contains ("incoming < f0 7e 03 06 02")) << log;
}

TEST_F (StompelProcessorTest, DestroyedItBlanksTheDisplayAndSendsWhatIsStillQueued)
{
    connectAndReadBlocks();
    // With no replies, the request stays unacknowledged and the text stays behind it, so both are
    // still queued when the processor is destroyed.
    rig.stompel.replies().setSilent (true);
    rig.processor->requestStompelParameter (1, 0, 0, 43);
    rig.processor->sendStompelDisplayText ("Lead");
    // Forgets the first sending of the request, so that the one counted below can only come from
    // the destruction.
    rig.stompel.clearReceived();

    rig.processor.reset();

    EXPECT_EQ (blockRequests (rig.stompel).size(), 1u) << "the waiting request went once more";
    ASSERT_EQ (rig.stompel.displayTexts().size(), 1u);
    // The blank text has replaced the waiting "Lead", just as any newer text replaces one not yet
    // sent, so a single text of length 0 arrives.
    EXPECT_EQ (rig.stompel.displayTexts()[0].length, 0);
}

TEST_F (StompelProcessorTest, OpensItsChannelThreeSecondsAfterConstruction)
{
    ASSERT_TRUE (rig.processor->isTimerRunning (KvProcessor::eInitTimer));
    EXPECT_EQ (rig.processor->getTimerInterval (KvProcessor::eInitTimer), 3000);
    EXPECT_EQ (rig.channel().getTimerInterval (eReconnectTimer), 1000);

    // After a second the channel's own attempt gives up: nobody has told it this is the active
    // instance yet. Then the processor opens it.
    EXPECT_TRUE (kvtest::runUntil ([this] { return ! rig.channel().isTimerRunning (eReconnectTimer); }, 2000));
    EXPECT_FALSE (rig.channel().isOutputOpen());

    // Must come before the init timer runs out, or the processor's own attempt would find no
    // active instance either. About one of the three seconds has passed by now, so the next limit
    // leaves roughly a second to spare.
    rig.channel().setGuitarStatus (&rig.status);
    EXPECT_TRUE (kvtest::runUntil ([this] { return ! rig.processor->isTimerRunning (KvProcessor::eInitTimer); }, 3000));
    EXPECT_TRUE (rig.channel().connectionIsOk());
}

TEST_F (StompelProcessorTest, TheReceiveSideRunsOnTheBlockThreadWhileTheMessageThreadWorksTheLink)
{
    connectAndReadBlocks();
    // Changed only after the first read, so that the latest copy of block 7 can become 0x55 while
    // the first one keeps the old data.
    rig.stompel.setBlock (7, filled (0x55));

    kvtest::BlockThread blockThread ([&] { rig.processor->processIncomingMidi(); });

    // Switch presses from the device's own MIDI thread, link work on the message thread.
    const std::vector<juce::MidiMessage> presses (20, juce::MidiMessage::controllerEvent (1, 67, 127));
    // Written by the MIDI thread and read only after join(), so it needs no lock or atomic.
    int delivered = 0;
    std::thread midiThread ([&] { delivered = rig.devices.injectFromThread (kvsim::kStompelPort, presses); });

    rig.processor->requestStompelParameter (1, 7, 0, 43);

    for (int i = 0; i < 5; ++i)
        rig.processor->sendStompelDisplayText ("Patch " + juce::String (i));

    // The result is kept for later rather than asserted here: leaving the test while midiThread is
    // still joinable would terminate the program. The refresh inside the loop is what takes over
    // the replies that the block thread has queued.
    const auto read = kvtest::runUntil ([this]
    {
        rig.processor->handleTimedRefresh (0);
        return rig.processor->getParameterBlock (7, false)[0] == 0x55;
    }, 20000);

    midiThread.join();

    // The texts queued behind the read go out as the link works on. Their acknowledgements come
    // through the block thread too: a loaded machine that keeps it waiting has them sent again.
    const auto lastTextSent = kvtest::runUntil ([this]
    {
        rig.processor->handleTimedRefresh (0);
        const auto texts = rig.stompel.displayTexts();
        // Waits for the last text alone, since a newer text may replace an older one that is still
        // waiting, and "Patch 0" to "Patch 3" need not all go out.
        return ! texts.empty() && texts.back().text == text ("Patch 4");
    }, 20000);

    // The presses are taken at the block thread's next turn, which a loaded machine may give it
    // only after the link's work is over: they wait in the input until then.
    juce::Array<PatchChangeQueueItem> steps;
    const auto taken = [&]
    {
        // Each call empties the play model's list, so the steps have to be gathered over several
        // rounds.
        steps.addArray (rig.playModel().takePatchChanges());
        return steps.size() >= 20;
    };

    kvtest::runUntil (taken, 20000);
    blockThread.stop();
    // One more look after the thread has stopped picks up steps made since the last round. Without
    // it, surplus steps could go unnoticed by the exact count below.
    taken();

    EXPECT_TRUE (read);
    EXPECT_TRUE (lastTextSent);
    EXPECT_NE (rig.processor->getParameterBlock (7, true), filled (0x55)) << "the first copy stays";
    ASSERT_EQ (delivered, 20) << "presses the simulated port delivered";
    EXPECT_EQ (steps.size(), 20) << "steps the processor made of the presses delivered";
}

TEST_F (StompelProcessorTest, RepliesTheFullQueueToTheMessageThreadLostAreToldInTheLog)
{
    connectAndReadBlocks();
    rig.playModel().comLogEnabled_ = true;

    // Twice what the queue holds reaches the block thread, block after block, while the message
    // thread takes none; the last ones find it full.
    constexpr int kSent = 2 * DeviceReplyQueue::kCapacityBytes / 200;
    // Each message carries 200 bytes, and F0, three maker bytes and F7 bring it to 205. With kSent
    // based on 200, the frames come to a little more than the intended amount.
    const std::vector<juce::MidiMessage> replies (kSent, fromStompel (Bytes (200, 0x11)));
    ASSERT_EQ (rig.devices.injectFromThread (kvsim::kStompelPort, replies), kSent);

    // Joined at once, so the message thread takes nothing while the queue fills up. There is one
    // call for each reply sent, enough even if a call were to read just one.
    std::thread ([this]
    {
        for (int block = 0; block < kSent; ++block)
            rig.processor->processIncomingMidi();
    }).join();

    // The loss is reported here, on the message thread, when it next works through the queue.
    rig.processor->handleTimedRefresh (0);

    const auto log = rig.playModel().getComLog();
    // The text begins with a space because it follows the rest of the log line. However many
    // replies were lost, a single line must tell of them.
    const auto told = std::count_if (log.begin(), log.end(), [] (const juce::String& line)
                                     { return line.contains (" foot controller replies lost: the queue to the message thread was full"); });
    EXPECT_EQ (told, 1) << log.size() << " lines in the log";
}

TEST_F (StompelProcessorTest, RepliesReadOnTheBlockThreadAreHandledOnTheMessageThreadAndPostNothingBefore)
{
    connectAndReadBlocks();
    rig.playModel().setFirmwareUpdating (true);
    kvtest::ChangeCounter channelChanges (rig.channel().broadcaster_);
    kvtest::dispatchPending();
    // Commands left over from connecting would otherwise fail the check for an empty list further
    // down.
    rig.playModel().takeCommands();

    // Reads the input on another thread and waits for it to finish, then dispatches messages three
    // times. Anything wrongly posted from that thread would thus have been delivered before the
    // caller checks.
    const auto readOnBlockThread = [this]
    {
        std::thread block ([this] { rig.processor->processIncomingMidi(); });
        block.join();

        for (int i = 0; i < 3; ++i)
            kvtest::dispatchPending();
    };

    // During an update, its identity tells the update through the channel's change message.
    rig.stompel.send (rig.stompel.identityReply());
    readOnBlockThread();
    EXPECT_EQ (channelChanges.count, 0) << "posted from the block thread";

    // The refresh handles the queued identity reply. The change message it causes is delivered
    // asynchronously, so it is counted only after the dispatch that follows.
    rig.processor->handleTimedRefresh (0);
    kvtest::dispatchPending();
    EXPECT_GE (channelChanges.count, 1);
    rig.playModel().setFirmwareUpdating (false);

    // A connection status becomes a string command for the play model.
    rig.stompel.setConnectionStatus (StompelSysEx::eReceiverConnection, 1);
    // Asked for by hand, so that the reply waits in the input until readOnBlockThread() fetches
    // it. Even then it is only queued: both the command and the acknowledgement come with the
    // refresh.
    rig.processor->requestStompelParameter (StompelSysEx::kStatusGroup, StompelSysEx::kStatusIndex, StompelSysEx::eReceiverConnection, 1);
    readOnBlockThread();
    EXPECT_TRUE (rig.playModel().takeCommands().isEmpty()) << "queued from the block thread";

    rig.processor->handleTimedRefresh (0);
    EXPECT_EQ (rig.playModel().takeCommands(), juce::StringArray { "stompelReceiverConnection 1" });
    EXPECT_EQ (rig.channel().getQueueSize(), 0) << "the request was acknowledged";
}
