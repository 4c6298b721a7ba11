/*
 * Tests the MIDI port classes and the device list beneath them against simulated devices. The
 * first part opens, moves and removes devices and checks the port's state and the notifications to
 * its host. The second follows incoming messages from the MIDI thread through the input's bounded
 * pending buffer to the thread that takes them, checking order, limits, drop counts, locks and
 * allocations. Drops reach the host's log through the message loop, so tests dispatch pending work
 * before reading it. The last part covers how device lists are cached and what happens on a
 * machine without a sequencer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "link/KvMidi.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimReceiver.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/RecordingHost.h"

using Ids = std::vector<NotificationHost::NotificationIds>;
constexpr auto outOpened = NotificationHost::eMidiOutputOpened;
constexpr auto outClosed = NotificationHost::eMidiOutputClosed;
constexpr auto inOpened = NotificationHost::eMidiInputOpened;
constexpr auto inClosed = NotificationHost::eMidiInputClosed;

namespace
{
    juce::MidiMessage cc (int controller, int value)
    {
        return juce::MidiMessage::controllerEvent (8, controller, value);
    }

    // Empties the port and returns what it held, so a second call shows only newer messages. It
    // also checks on the way that taken messages sit at position 0.
    std::vector<kvsim::Bytes> pendingBytes (KvMidiIn& port)
    {
        juce::MidiBuffer taken;
        port.takePending (taken);

        std::vector<kvsim::Bytes> result;

        for (const auto metadata : taken)
        {
            EXPECT_EQ (metadata.samplePosition, 0);
            result.push_back (kvsim::bytesOf (metadata.getMessage()));
        }

        return result;
    }

    // The ports are local to each test and are therefore destroyed before the devices and the host
    // they refer to.
    struct KvMidiPorts : public ::testing::Test
    {
        kvsim::SimMidiDevices devices;
        kvtest::RecordingHost host;
    };
}

TEST_F (KvMidiPorts, NamesMatchWithoutRegardToCaseAndTheEarliestMatchWins)
{
    // Two names differ from the wanted one only in case. Index 1 is the earlier of them and must
    // win, although neither is spelled exactly as asked.
    for (auto name : { "Some Synth", "STOMPEL KV CONTROL", "stompel kv control" })
    {
        devices.addOutput (name);
        devices.addInput (name);
    }

    KvMidiOut out ("Stompel Kv Control", &host);
    ASSERT_TRUE (out.open());
    EXPECT_EQ (out.index_, 1);
    out.getOutput()->sendMessageNow (cc (1, 2));
    EXPECT_EQ (devices.sentTo ("STOMPEL KV CONTROL").size(), 1u);
    EXPECT_TRUE (devices.sentTo ("stompel kv control").empty());

    KvMidiIn in ("Stompel Kv Control", &host);
    ASSERT_TRUE (in.open());
    EXPECT_EQ (in.index_, 1);
    // Delivery to one name and refusal by the other shows which device was really opened, beyond
    // what index_ claims.
    EXPECT_TRUE (devices.inject ("STOMPEL KV CONTROL", cc (3, 4)));
    EXPECT_FALSE (devices.inject ("stompel kv control", cc (3, 5)));
    EXPECT_EQ (pendingBytes (in), (std::vector<kvsim::Bytes> { { 0xB7, 3, 4 } }));

    EXPECT_EQ (KvMidiPort::findPortIndex ({ "a", "Kv", "kv" }, "KV"), 1);
    EXPECT_EQ (KvMidiPort::findPortIndex ({ "a" }, "Kv Control"), -1);
}

TEST_F (KvMidiPorts, OpeningAnOpenPortSucceedsWithoutASecondNotification)
{
    devices.addOutput ("Kelvarin USB Kv Control");
    devices.addInput ("Kelvarin USB Kv Control");

    KvMidiOut out ("Kelvarin USB Kv Control", &host);
    KvMidiIn in ("Kelvarin USB Kv Control", &host);

    EXPECT_TRUE (out.open());
    EXPECT_TRUE (out.open());
    EXPECT_TRUE (in.open());
    // An open port ignores the new name: the call succeeds, but the port stays on its device and
    // keeps its name, as name_ shows below.
    EXPECT_TRUE (in.open ("Something Else"));

    EXPECT_EQ (host.idsFor (out), Ids { outOpened });
    EXPECT_EQ (host.idsFor (in), Ids { inOpened });
    EXPECT_EQ (in.name_, "Kelvarin USB Kv Control");
    // One open for the output and one for the input, which share the name. The repeated calls did
    // not reach the devices.
    EXPECT_EQ (devices.openCount ("Kelvarin USB Kv Control"), 2);
}

TEST_F (KvMidiPorts, MissingOrUnopenableDevicesLeaveThePortClosedAndSilent)
{
    KvMidiOut out ("Dorvane Kelvarin Kv Control", &host);
    KvMidiIn in ("Dorvane Kelvarin Kv Control", &host);
    EXPECT_FALSE (out.open());
    EXPECT_FALSE (in.open());

    devices.addOutput ("Dorvane Kelvarin Kv Control");
    devices.addInput ("Dorvane Kelvarin Kv Control");
    // The devices are now listed but refuse to open, a different path from a name that is not
    // found. Both must leave the port closed and the host untold.
    devices.setOpenFails ("Dorvane Kelvarin Kv Control", true);
    EXPECT_FALSE (out.open());
    EXPECT_FALSE (in.open());
    EXPECT_FALSE (out.isOpen());
    EXPECT_FALSE (in.isOpen());
    EXPECT_EQ (out.index_, -1);
    EXPECT_TRUE (host.portEvents.empty());

    // Closing a closed port tells nobody.
    out.close();
    in.close();
    EXPECT_TRUE (host.portEvents.empty());

    devices.setOpenFails ("Dorvane Kelvarin Kv Control", false);
    // On a closed port the given name is used and kept exactly as passed, even though it matches
    // the device only when case is ignored.
    EXPECT_TRUE (in.open ("dorvane kelvarin kv control"));
    EXPECT_EQ (in.name_, "dorvane kelvarin kv control");
}

TEST_F (KvMidiPorts, AnOutputThatMovedIsReopenedAndOneThatWentIsClosed)
{
    for (auto name : { "A", "B", "C", "Kelvarin Zevir Kv Control" })
        devices.addOutput (name);

    KvMidiOut out ("Kelvarin Zevir Kv Control", &host);
    ASSERT_TRUE (out.open());
    ASSERT_EQ (out.index_, 3);

    // Nothing changed.
    EXPECT_FALSE (out.closeRemovedDevice());
    EXPECT_EQ (host.idsFor (out), Ids { outOpened });

    // Moved from position 3 to 2: closed, reopened, and the call reports it open.
    devices.moveOutput ("Kelvarin Zevir Kv Control", 2);
    EXPECT_FALSE (out.closeRemovedDevice());
    EXPECT_EQ (host.idsFor (out), (Ids { outOpened, outClosed, outOpened }));
    EXPECT_EQ (out.index_, 2);
    // Sending through the port proves that the reopened device is the right one at its new place.
    out.getOutput()->sendMessageNow (cc (5, 6));
    EXPECT_EQ (devices.sentTo ("Kelvarin Zevir Kv Control").size(), 1u);

    // Moved, but cannot be opened again: reported closed.
    devices.moveOutput ("Kelvarin Zevir Kv Control", 0);
    devices.setOpenFails ("Kelvarin Zevir Kv Control", true);
    EXPECT_TRUE (out.closeRemovedDevice());
    EXPECT_FALSE (out.isOpen());
    EXPECT_EQ (out.index_, -1);

    devices.setOpenFails ("Kelvarin Zevir Kv Control", false);
    ASSERT_TRUE (out.open());
    // Clears the earlier events so that the list below holds the removal alone.
    host.portEvents.clear();

    // Gone.
    devices.removeOutput ("Kelvarin Zevir Kv Control");
    EXPECT_TRUE (out.closeRemovedDevice());
    EXPECT_EQ (host.idsFor (out), Ids { outClosed });
    EXPECT_EQ (out.index_, -1);
    // A port already closed has nothing left to lose, so the second call reports false and sends
    // no further notification.
    EXPECT_FALSE (out.closeRemovedDevice());
}

TEST_F (KvMidiPorts, AnInputThatMovedOrWentIsClosedAndStaysClosed)
{
    for (auto name : { "A", "B", "Stompel Kv Control" })
        devices.addInput (name);

    KvMidiIn in ("Stompel Kv Control", &host);
    ASSERT_TRUE (in.open());

    // With the device still in its place the check must leave the port open.
    in.closeRemovedDevice();
    EXPECT_TRUE (in.isOpen());

    // Moves the device from position 2 to 0. Unlike an output, the input does not reopen itself;
    // whoever owns it has to call open() again.
    devices.moveInput ("Stompel Kv Control", 0);
    in.closeRemovedDevice();
    EXPECT_FALSE (in.isOpen());
    EXPECT_EQ (in.index_, 2);   // an input keeps its index when closed
    EXPECT_EQ (host.idsFor (in), (Ids { inOpened, inClosed }));
    EXPECT_FALSE (devices.inject ("Stompel Kv Control", cc (1, 1)));

    // A repeated check on the closed port must not notify a second time, even though index_ still
    // holds the old position.
    in.closeRemovedDevice();
    EXPECT_EQ (host.idsFor (in).size(), 2u);

    // Its owner opens it again, at the new position.
    ASSERT_TRUE (in.open());
    EXPECT_EQ (in.index_, 0);

    devices.removeInput ("Stompel Kv Control");
    in.closeRemovedDevice();
    EXPECT_FALSE (in.isOpen());
    EXPECT_EQ (host.idsFor (in), (Ids { inOpened, inClosed, inOpened, inClosed }));
}

TEST_F (KvMidiPorts, MessagesFromTheMidiThreadWaitInThePendingBufferUntilTaken)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());

    EXPECT_EQ (receiver.sendFromThread ({ cc (31, 60), cc (63, 0x45), juce::MidiMessage (0xFE) }), 3);
    EXPECT_EQ (pendingBytes (in), (std::vector<kvsim::Bytes> { { 0xB7, 31, 60 }, { 0xB7, 63, 0x45 }, { 0xFE } }));
    EXPECT_TRUE (pendingBytes (in).empty());

    // Only the port's own device is listened to.
    auto foreign = devices.openInput (0, in);
    in.handleIncomingMidiMessage (foreign.get(), cc (1, 1));
    in.handleIncomingMidiMessage (nullptr, cc (1, 2));
    EXPECT_TRUE (pendingBytes (in).empty());
}

TEST_F (KvMidiPorts, MessagesNotTakenBeforeACloseAreDropped)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());
    ASSERT_EQ (receiver.sendFromThread ({ cc (1, 1), cc (1, 2) }), 2);

    // Closing discards both waiting messages. Otherwise, after reopening, old replies could be
    // taken for answers to new requests.
    in.close();
    EXPECT_EQ (host.idsFor (in), (Ids { inOpened, inClosed }));
    EXPECT_EQ (receiver.sendFromThread ({ cc (1, 3) }), 0);

    ASSERT_TRUE (in.open());
    EXPECT_TRUE (pendingBytes (in).empty());
}

TEST_F (KvMidiPorts, AnInputNobodyDrainsKeepsTheNewestMessagesAndCountsTheDropsInTheLog)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());

    // A thousand bytes each, numbered in their first two data bytes; together beyond the limit.
    constexpr int count = 300;
    std::vector<juce::MidiMessage> flood;

    for (int i = 0; i < count; ++i)
    {
        // 998 data bytes plus F0 and F7 make 1000, and 300 of these come to 300,000 bytes.
        std::vector<juce::uint8> data (998, 0x55);
        // Splits the number into two 7-bit halves, since data bytes end at 0x7F: 299 becomes 2 and
        // 43, and 2 * 128 + 43 gives 299 again.
        data[0] = static_cast<juce::uint8> (i >> 7);
        data[1] = static_cast<juce::uint8> (i & 0x7F);
        flood.push_back (juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size())));
    }

    ASSERT_EQ (receiver.sendFromThread (flood), count);

    juce::MidiBuffer taken;
    in.takePending (taken);

    std::vector<int> kept;
    int keptBytes = 0;

    for (const auto metadata : taken)
    {
        // Byte 0 is the F0, so the number begins at byte 1.
        kept.push_back ((metadata.data[1] << 7) | metadata.data[2]);
        keptBytes += metadata.numBytes;
    }

    ASSERT_FALSE (kept.empty());
    EXPECT_LE (keptBytes, KvMidiIn::kMaxPendingBytes);
    EXPECT_EQ (kept.back(), count - 1) << "the newest message stays";
    // If 250 of the 300 stayed, the first kept number would have to be 50. A gap in the middle
    // would make the front smaller than that.
    EXPECT_EQ (kept.front(), count - static_cast<int> (kept.size())) << "only the oldest go, in one piece";

    const auto dropped = count - static_cast<int> (kept.size());
    // The drop count is written to the log from the message loop, so it appears only after pending
    // work has run.
    kvtest::dispatchPending();
    EXPECT_TRUE (host.logLines.contains (kvsim::kOriginalControlPort + ": " + juce::String (dropped)
                                         + " incoming messages dropped, the pending buffer was full"))
        << host.logLines.joinIntoString ("\n");
}

TEST_F (KvMidiPorts, TakenMessagesJoinTheDestinationAtPositionZeroAndAnUnbufferableOneIsCountedAsDropped)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());

    // The two received messages must land behind what is already at position 0 but ahead of
    // anything later, as the second case shows with an event at 5.
    const auto a = cc (1, 1), b = cc (2, 2), early = cc (3, 3), late = cc (4, 4);

    struct Case { const char* what; std::vector<std::pair<juce::MidiMessage, int>> before; std::vector<std::pair<kvsim::Bytes, int>> after; };
    const Case cases[] {
        { "behind events at 0", { { early, 0 } },
          { { kvsim::bytesOf (early), 0 }, { kvsim::bytesOf (a), 0 }, { kvsim::bytesOf (b), 0 } } },
        { "before later events", { { early, 0 }, { late, 5 } },
          { { kvsim::bytesOf (early), 0 }, { kvsim::bytesOf (a), 0 }, { kvsim::bytesOf (b), 0 }, { kvsim::bytesOf (late), 5 } } },
    };

    for (const auto& c : cases)
    {
        ASSERT_EQ (receiver.sendFromThread ({ a, b }), 2);

        juce::MidiBuffer destination;

        for (const auto& [message, position] : c.before)
            destination.addEvent (message, position);

        in.takePending (destination);
        std::vector<std::pair<kvsim::Bytes, int>> events;

        for (const auto metadata : destination)
            events.emplace_back (kvsim::bytesOf (metadata.getMessage()), metadata.samplePosition);

        EXPECT_EQ (events, c.after) << c.what;
    }

    // A buffered event holds at most 65535 bytes.
    std::vector<juce::uint8> huge (70000, 0x11);
    ASSERT_EQ (receiver.sendFromThread ({ juce::MidiMessage::createSysExMessage (huge.data(), static_cast<int> (huge.size())), a }), 2);
    EXPECT_EQ (pendingBytes (in), std::vector<kvsim::Bytes> { kvsim::bytesOf (a) });
    kvtest::dispatchPending();
    EXPECT_TRUE (host.logLines.contains (kvsim::kOriginalControlPort + ": 1 incoming messages dropped, the pending buffer was full"));
}

TEST_F (KvMidiPorts, TheBlockThreadTakesAndChecksAnInputWithoutALock)
{
    // Where lock calls cannot be counted, a result of zero would prove nothing, so the test is
    // skipped.
    if (! kvtest::ScopedLockCounter::isCounting())
        GTEST_SKIP() << "the sanitizer runtimes own the lock functions";

    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());

    std::vector<juce::MidiMessage> playing;

    // Every third message is a single byte and the others three bytes long, so the take handles
    // entries of mixed length: 200 and 400 of the 600.
    for (int i = 0; i < 600; ++i)
        playing.push_back (i % 3 == 0 ? juce::MidiMessage (0xFE) : cc (i % 120, i % 128));

    ASSERT_EQ (receiver.sendFromThread (playing), 600);

    juce::MidiBuffer taken;
    // Reserved beforehand, so that growing the destination does not disturb what is measured on
    // the block thread.
    taken.ensureSize (KvMidiIn::kMaxPendingBytes);
    int locks = 0;

    // Runs on a thread of its own, as in use, and joins before `locks` and `taken` are read, so
    // neither needs protection.
    std::thread block ([&]
    {
        const kvtest::ScopedLockCounter counter;
        const auto open = in.isOpen() && in.isOwnDevice (in.getDevice());
        in.takePending (taken);
        // The value -1 marks a port that was not open or not its own device, so a take that did
        // nothing cannot pass as free of locks.
        locks = open ? counter.count() : -1;
    });

    block.join();
    EXPECT_EQ (locks, 0);
    EXPECT_EQ (taken.getNumEvents(), 600);
}

// Runs a sending thread and a taking thread against one port in three phases: an overflow,
// repeated closing and reopening, and a quiet ending. The messages are numbered, so a loss, a
// repeat or a change of order can be seen in the numbers taken.
TEST_F (KvMidiPorts, WhatTheMidiThreadAppendsWhileTheBlockThreadTakesArrivesOnceInOrderAndEveryDropIsCounted)
{
    const juce::String name { "Flood Port" };
    devices.addInput (name);
    KvMidiIn in (name, &host);
    ASSERT_TRUE (in.open());

    // A thousand bytes each, numbered in their first three data bytes: a few hundred fill the ring.
    auto numbered = [] (int n)
    {
        std::vector<juce::uint8> data (998, 0x55);
        // Three 7-bit parts hold numbers up to 2,097,151. For example 3000 becomes 0, 23 and 56,
        // because 23 * 128 + 56 is 3000.
        data[0] = static_cast<juce::uint8> ((n >> 14) & 0x7F);
        data[1] = static_cast<juce::uint8> ((n >> 7) & 0x7F);
        data[2] = static_cast<juce::uint8> (n & 0x7F);
        return juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size()));
    };

    auto droppedInLog = [&]
    {
        // The log may grow while this reads it, so the lock is held for the whole sum.
        const juce::ScopedLock sl (host.logLock);
        int dropped = 0;

        for (const auto& line : host.logLines)
            if (line.startsWith (name + ": ") && line.endsWith (" incoming messages dropped, the pending buffer was full"))
                dropped += line.fromFirstOccurrenceOf (": ", false, false).getIntValue();

        return dropped;
    };

    // The block thread records the numbers it takes; the test reads them while it is paused.
    std::vector<int> taken;
    std::atomic<int> takenCount { 0 }, blocks { 0 };
    std::atomic<bool> paused { true }, idle { false };
    bool wellFormed = true;
    juce::MidiBuffer block;
    // Room for a full pending buffer, so that taking does not have to enlarge the block.
    block.ensureSize (KvMidiIn::kMaxPendingBytes);

    kvtest::BlockThread blockThread ([&]
    {
        if (paused)
        {
            // Tells pause() that this callback saw the flag and that the previous one, which may
            // have written to `taken`, has finished.
            idle = true;
            return;
        }

        block.clear();
        in.takePending (block);

        for (const auto metadata : block)
        {
            wellFormed = wellFormed && metadata.numBytes == 1000 && metadata.samplePosition == 0;
            taken.push_back ((metadata.data[1] << 14) | (metadata.data[2] << 7) | metadata.data[3]);
        }

        // Published after the whole block has been recorded, and `blocks` after that, so a higher
        // block count means the numbers before it are complete.
        takenCount = static_cast<int> (taken.size());
        ++blocks;
    });

    // Clears `idle` before setting `paused`, so that a leftover true from an earlier pause does
    // not end the wait. The message loop keeps running meanwhile, and the result is false after
    // five seconds.
    auto pause = [&]
    {
        idle = false;
        paused = true;
        return kvtest::runUntil ([&] { return idle.load(); }, 5000);
    };

    // The MIDI thread sends numbers from `first` until `last` or until stopped.
    std::atomic<int> next { 0 }, delivered { 0 };
    std::atomic<bool> stopSending { false };

    std::thread midiThread;

    // A failed ASSERT returns from the test at once, and destroying a std::thread that can still
    // be joined ends the program. Declared after the thread, this object is destroyed first and
    // stops and joins the sender.
    struct StopsTheSender
    {
        ~StopsTheSender()
        {
            stop = true;

            if (thread.joinable())
                thread.join();
        }

        std::atomic<bool>& stop;
        std::thread& thread;
    } const stopsTheSender { stopSending, midiThread };

    auto send = [&] (int first, int last)
    {
        // first and last are copied because they disappear when send() returns, while the thread
        // runs on. The rest is captured by reference and belongs to the test, which outlives the
        // thread.
        return std::thread ([&, first, last]
        {
            for (int n = first; n < last && ! stopSending; ++n)
            {
                // Counts only the messages an open port accepted. While the port is closed the
                // number still moves on, so phase two leaves gaps but never repeats a number.
                if (devices.inject (name, numbered (n)))
                    ++delivered;

                next = n + 1;
            }
        });
    };

    // 1. The ring overflows before the block thread starts taking; then both run. Everything
    //    is taken or counted as dropped.
    constexpr int flood = 3000;
    midiThread = send (0, flood);
    // Sends more than 600 messages, about 600,000 bytes, before anything is taken, which makes an
    // overflow certain.
    ASSERT_TRUE (kvtest::runUntil ([&] { return delivered > 600; }, 10000));
    paused = false;
    midiThread.join();
    // All 3000 were accepted by the open port, so each must now turn up either as taken or as
    // dropped.
    ASSERT_EQ (delivered.load(), flood);

    // The two counts arrive by different routes, one from the block thread and one through the
    // message loop, so the test waits for the sum to get there.
    ASSERT_TRUE (kvtest::runUntil ([&] { return takenCount + droppedInLog() >= flood; }, 10000))
        << takenCount.load() << " taken, " << droppedInLog() << " dropped";
    // Lets three more blocks finish before the totals are compared. A message taken twice or a
    // drop counted twice would then push the sum above 3000.
    const auto blocksThen = blocks.load();
    ASSERT_TRUE (kvtest::runUntil ([&] { return blocks > blocksThen + 2; }, 5000));
    ASSERT_TRUE (pause());

    EXPECT_GT (droppedInLog(), 0);
    EXPECT_EQ (takenCount + droppedInLog(), flood);
    ASSERT_FALSE (taken.empty());
    EXPECT_EQ (taken.back(), flood - 1) << "the newest message stays";

    // 2. Meanwhile the port closes and reopens, and what was pending goes with it.
    stopSending = false;
    paused = false;
    // Has no real upper limit; the sender runs until stopSending is set.
    midiThread = send (flood, std::numeric_limits<int>::max());

    for (int i = 0; i < 20; ++i)
    {
        // Waits for at least 51 further deliveries, so each close happens while messages are
        // flowing in and not on an idle port.
        const auto before = delivered.load();
        ASSERT_TRUE (kvtest::runUntil ([&] { return delivered > before + 50; }, 10000)) << i;
        in.close();
        ASSERT_TRUE (in.open()) << i;
    }

    stopSending = true;
    midiThread.join();

    // 3. Afterwards a short run arrives whole.
    const auto last = next.load();
    stopSending = false;
    midiThread = send (last, last + 100);
    midiThread.join();
    const auto blocksAfter = blocks.load();
    // The first of these blocks may have begun before the last message arrived. Waiting for three
    // makes sure a whole take followed it.
    ASSERT_TRUE (kvtest::runUntil ([&] { return blocks > blocksAfter + 2; }, 5000));
    ASSERT_TRUE (pause());
    blockThread.stop();

    EXPECT_TRUE (wellFormed);

    // Strictly rising numbers rule out repeats and changes of order in one comparison. Gaps are
    // allowed, because overflow and closing both lose messages.
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_LT (taken[i - 1], taken[i]) << "taken once, in order, at " << i;

    ASSERT_GE (taken.size(), 100u);
    // With `last` exactly 100 places from the end and last + 99 at the end, the rising order
    // leaves no room for a gap in the final run.
    EXPECT_EQ (taken[taken.size() - 100], last);
    EXPECT_EQ (taken.back(), last + 99);
}

TEST_F (KvMidiPorts, DestroyingAPortClosesItsDeviceWithoutTellingTheHost)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    {
        KvMidiOut out (kvsim::kOriginalControlPort, &host);
        KvMidiIn in (kvsim::kOriginalControlPort, &host);
        ASSERT_TRUE (out.open());
        ASSERT_TRUE (in.open());
        // Forgets the two opening events, so anything recorded later comes from the destructors at
        // the end of this block.
        host.portEvents.clear();
    }

    EXPECT_TRUE (host.portEvents.empty());
    // The send fails because no open input is left, so the device really was closed and not merely
    // forgotten.
    EXPECT_FALSE (receiver.send (cc (1, 1)));
}

TEST_F (KvMidiPorts, AnExceptionWhileOpeningIsLoggedAndLeavesTheOutputClosed)
{
    // Fixes the time, since the log line begins with it and is compared as a whole.
    kvtest::ManualClock clock (1'700'000'000'042);
    devices.addOutput ("Stompel Controller");
    devices.throwOnNextOpen ("Stompel Controller", 7, "device busy");

    KvMidiOut out ("Stompel Controller", &host);

    testing::internal::CaptureStderr();
    const bool opened = out.open();
    const auto written = testing::internal::GetCapturedStderr();

    EXPECT_FALSE (opened);
    EXPECT_EQ (written, "1700000000042: KvMidiOut::open() Exception err: 7:device busy\n");
    EXPECT_TRUE (host.portEvents.empty());
    // The exception is thrown for one open only. The failed attempt must leave the port able to
    // try again.
    EXPECT_TRUE (out.open());
}

TEST (KvMidiDeviceSystem, TheMachinesDevicesAreUsedUnlessTestsInstallOthers)
{
    {
        // Creating the simulated devices installs them, and leaving this block takes them out
        // again, which the checks below rely on.
        kvsim::SimMidiDevices devices;
        EXPECT_EQ (&KvMidiDeviceSystem::installed(), &devices);
    }

    auto& machine = KvMidiDeviceSystem::installed();
    EXPECT_EQ (dynamic_cast<kvsim::SimMidiDevices*> (&machine), nullptr);
    // An index equal to the list's size is one past its end, so this gives null whatever devices
    // the machine has.
    EXPECT_EQ (machine.openOutput (machine.getOutputNames().size()), nullptr);

    KvMidiOut out ("No Such Port On Any Machine 5f1c", nullptr);
    EXPECT_FALSE (out.open());
}

TEST (KvMidiDeviceSystem, ListsAreFetchedOncePerLifetimeOrChangeAndAnOpenFindsItsDeviceAgain)
{
    // A machine whose output list changes without a word, as one without device events would.
    struct QuietMachine : KvMidiDeviceSystem
    {
        juce::StringArray getOutputNames() override    { ++fetches; return outputs; }
        juce::StringArray getInputNames() override     { ++fetches; return {}; }

        // Notes the name found at the index and opens nothing. The null result is expected here;
        // `opened` shows which device the caller really reached.
        std::unique_ptr<KvMidiOutputDevice> openOutput (int index) override
        {
            opened.add (outputs[index]);
            return {};
        }

        std::unique_ptr<KvMidiInputDevice> openInput (int, KvMidiInputCallback&) override   { return {}; }

        juce::StringArray outputs { "Synth", "Kelvarin USB Kv Control" };
        juce::StringArray opened;
        int fetches = 0;
    } machine;

    kvtest::ManualClock clock;
    KvMidiDeviceSystem::install (&machine);
    // The tests ask through current(), which keeps the lists for a while, and `fetches` shows how
    // often the request got through to the machine.
    auto& devices = KvMidiDeviceSystem::current();

    EXPECT_EQ (devices.getOutputNames(), machine.outputs);
    EXPECT_EQ (devices.getOutputNames(), machine.outputs);
    EXPECT_EQ (machine.fetches, 1);

    // One millisecond before the end of its lifetime the list is still reused; the next
    // millisecond makes it too old and causes the second fetch.
    clock.advance (KvMidiDeviceSystem::kListLifetimeMs - 1);
    devices.getOutputNames();
    EXPECT_EQ (machine.fetches, 1);
    clock.advance (1);
    devices.getOutputNames();
    EXPECT_EQ (machine.fetches, 2) << "aged out";

    // The clock has not moved since the last fetch, so the third one can come only from this call.
    KvMidiDeviceSystem::listsChanged();
    devices.getOutputNames();
    EXPECT_EQ (machine.fetches, 3) << "a device came or went";

    // The list handed out says the receiver is at 1; meanwhile another device came before it.
    machine.outputs.insert (0, "Keyboard");
    EXPECT_EQ (devices.openOutput (1), nullptr);
    EXPECT_EQ (machine.opened, juce::StringArray ("Kelvarin USB Kv Control"));

    // Position 2 is where the receiver stood. With it gone the request must end without an open,
    // so `opened` keeps its single entry.
    machine.outputs.removeString ("Kelvarin USB Kv Control");
    EXPECT_EQ (devices.openOutput (2), nullptr);
    EXPECT_EQ (machine.opened.size(), 1) << "a device that went is not opened in its place";

    // `machine` is local to this test, so it has to be uninstalled before it is destroyed, or
    // later tests would reach it through a dangling pointer.
    KvMidiDeviceSystem::install (nullptr);
}

TEST (KvMidiDeviceSystem, WithoutASequencerTheMachineListsNothingAsksNothingAndSaysWhyOnce)
{
    const auto folder = juce::File::createTempFile ("sequencer");
    ASSERT_TRUE (folder.createDirectory());
    // A path inside a new, empty folder, so it is certain not to exist until the test creates it.
    const auto missing = folder.getChildFile ("seq");
    auto machine = KvMidiDeviceSystem::makeMachineSystem (missing.getFullPathName());

    struct NoCallback : KvMidiInputCallback
    {
        void handleIncomingMidiMessage (KvMidiInputDevice*, const juce::MidiMessage&) override {}
    } callback;

    testing::internal::CaptureStderr();

    // Four requests in each of three rounds, and still one line of explanation: neither a repeat
    // nor a different kind of request may print it again.
    for (int look = 0; look < 3; ++look)
    {
        EXPECT_TRUE (machine->getOutputNames().isEmpty());
        EXPECT_TRUE (machine->getInputNames().isEmpty());
        EXPECT_EQ (machine->openOutput (0), nullptr);
        EXPECT_EQ (machine->openInput (0, callback), nullptr);
    }

    auto lines = juce::StringArray::fromLines (testing::internal::GetCapturedStderr());
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (lines[0].contains ("No MIDI system is available: " + missing.getFullPathName() + " does not exist")) << lines[0];

    // Once the file exists there is no reason left to give, so the explanation is empty.
    ASSERT_TRUE (missing.create());
    EXPECT_EQ (KvMidiDeviceSystem::whyNoSequencer (missing.getFullPathName()), "");
    EXPECT_TRUE (folder.deleteRecursively());
}

TEST_F (KvMidiPorts, ATakeWithinRoomFillsWhatTheDestinationHoldsAndLeavesTheRestInOrder)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    ASSERT_TRUE (in.open());

    // Nine bytes an event: room for ten, of thirty-five sent, and one message too big for it.
    std::vector<juce::MidiMessage> sent;

    for (int i = 0; i < 35; ++i)
        sent.push_back (cc (i % 120, i));

    // 202 bytes with its frame, more than the room of 90 on its own, so no ordinary take can hold
    // it.
    const std::vector<juce::uint8> big (200, 0x11);
    sent.push_back (juce::MidiMessage::createSysExMessage (big.data(), static_cast<int> (big.size())));
    sent.push_back (cc (100, 100));
    ASSERT_EQ (receiver.sendFromThread (sent), static_cast<int> (sent.size()));

    juce::MidiBuffer taken;
    taken.ensureSize (90);
    std::vector<kvsim::Bytes> received;
    std::vector<int> takeSizes;

    // The limit of ten takes ends the loop if a message is lost and the full number is never
    // reached.
    for (int take = 0; take < 10 && received.size() < sent.size(); ++take)
    {
        taken.clear();
        // Created after clear() and read straight after the take, so the allocations of the test's
        // own vectors are not counted.
        const kvtest::ScopedAllocationCounter counter;
        in.takePending (taken, 90);
        const auto allocations = counter.count();
        // An event iterator gives the data without its header, so this is true for the 202-byte
        // message and not for the control changes.
        const auto bigTake = ! taken.isEmpty() && (*taken.begin()).numBytes > 90;

        // Only a take that starts with a message larger than the room may grow the buffer.
        EXPECT_EQ (allocations > 0, bigTake && allocations == 1) << "take " << take << ": " << allocations << " allocations";
        takeSizes.push_back (taken.getNumEvents());

        for (const auto metadata : taken)
            received.push_back (kvsim::bytesOf (metadata.getMessage()));
    }

    std::vector<kvsim::Bytes> expected;

    for (const auto& m : sent)
        expected.push_back (kvsim::bytesOf (m));

    EXPECT_EQ (received, expected);
    // Three full takes of ten and one of five, which stops at the big message because that does
    // not fit behind them. It then goes alone, and the last control change follows by itself.
    EXPECT_EQ (takeSizes, (std::vector<int> { 10, 10, 10, 5, 1, 1 }));
}

// With a take room set, an oversized message is refused on arrival. It therefore never reaches the
// taking thread, where it would force the destination to grow, as in the previous test.
TEST_F (KvMidiPorts, AMessageBeyondTheRoomItsReaderTakesIsDroppedAsItArrivesAndTold)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    KvMidiIn in (kvsim::kOriginalControlPort, &host);
    // Set before the port opens, so the limit holds from the first message on.
    in.setTakeRoom (90);
    ASSERT_TRUE (in.open());

    // With its 6-byte header, 84 bytes fill the room exactly; 85 and more do not fit.
    const auto sysex = [] (int size)
    {
        // The frame bytes F0 and F7 are added later, so the body is two bytes shorter than the
        // wanted size: 84 needs 82.
        const std::vector<juce::uint8> body (static_cast<size_t> (size - 2), 0x11);
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    };

    // 84 + 6 is exactly 90 and stays; 85 + 6 is 91 and goes, as does the one of 10,000. The
    // control change between the two shows that a refusal does not affect its neighbours.
    const std::vector<juce::MidiMessage> sent { sysex (84), sysex (85), cc (1, 2), sysex (10'000) };
    ASSERT_EQ (receiver.sendFromThread (sent), 4);

    juce::MidiBuffer taken;
    taken.ensureSize (90);
    std::vector<kvsim::Bytes> received;

    // Three takes are more than the two kept messages need. None of them may allocate, including
    // one that finds nothing waiting.
    for (int take = 0; take < 3; ++take)
    {
        taken.clear();
        const kvtest::ScopedAllocationCounter counter;
        in.takePending (taken, 90);
        EXPECT_EQ (counter.count(), 0) << "take " << take;

        for (const auto metadata : taken)
            received.push_back (kvsim::bytesOf (metadata.getMessage()));
    }

    EXPECT_EQ (received, (std::vector<kvsim::Bytes> { kvsim::bytesOf (sent[0]), kvsim::bytesOf (sent[2]) }));
    kvtest::dispatchPending();
    // The log names the take room as the reason, which tells these two drops apart from those of a
    // full pending buffer.
    EXPECT_TRUE (host.logLines.contains (kvsim::kOriginalControlPort + ": 2 incoming messages dropped, longer than the 90 bytes taken at once"))
        << host.logLines.joinIntoString ("\n");
}
