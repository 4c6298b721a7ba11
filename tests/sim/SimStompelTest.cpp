/*
 * Checks the simulated foot controller through the program's own port classes. Each test sends raw
 * SysEx on out, then reads what stompel recorded and counts what arrived at in. One test covers
 * refused messages and the failures they raise, the other accepted ones.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "link/KvHardwareIds.h"
#include "link/KvMidi.h"
#include "sim/SimStompel.h"
#include "support/RecordingHost.h"

using kvsim::Bytes;

namespace
{
    /** The program's side: its own port classes opened on the foot controller's ports. */
    struct SimStompelTest : ::testing::Test
    {
        SimStompelTest()
        {
            // The ports exist only once plugged in, so this comes before the two open() calls.
            stompel.plugIn();
            out.open();
            in.open();
        }

        void send (Bytes body)
        {
            body.insert (body.begin(), 0xF0);
            body.push_back (0xF7);
            out.getOutput()->sendMessageNow (kvsim::messageOf (body));
        }

        /** F0, the maker's ID, `rest`, F7. */
        void sendFrame (Bytes rest)
        {
            rest.insert (rest.begin(), kKvManufacturerId.begin(), kKvManufacturerId.end());
            send (rest);
        }

        int repliesWaiting()
        {
            juce::MidiBuffer buffer;
            in.takePending (buffer);
            return buffer.getNumEvents();
        }

        // Members are destroyed in reverse order: stompel's destructor unplugs from devices, so
        // devices must be declared before it.
        kvsim::SimMidiDevices devices;
        kvsim::SimStompel stompel { devices };
        kvtest::RecordingHost host;
        KvMidiOut out { kvsim::kStompelPort, &host };
        KvMidiIn in { kvsim::kStompelPort, &host };
    };
}

TEST_F (SimStompelTest, WhatItDoesNotUnderstandFailsTheTestUnlessAllowed)
{
    EXPECT_NONFATAL_FAILURE (sendFrame ({ 3, 0x20, 0, 2, 8, 0x18, 0x5F }), "bad checksum");
    EXPECT_NONFATAL_FAILURE (sendFrame ({ 3, 0x30, 0, 1, 0, 125, 0 }), "no such parameter");
    // A length of 5 needs a body of 14 bytes, and this one has 10.
    EXPECT_NONFATAL_FAILURE (sendFrame ({ 1, 0x43, 5, 'a', 0, 0, 0 }), "display text");
    EXPECT_NONFATAL_FAILURE (send ({ 0x7E, 0x10, 0x06, 0x01 }), "does not understand");

    stompel.setBootloaderMode (true);
    EXPECT_NONFATAL_FAILURE (sendFrame ({ 3, 0x30, 0, 1, 0, 126, 0 }), "boot loader");

    stompel.allowUnexpected (true);
    sendFrame ({ 3, 0x52 });
    // Counts the five refused messages above plus the reset command, which starts a reboot only in
    // application mode.
    EXPECT_EQ (stompel.unexpected().size(), 6u);
    EXPECT_EQ (repliesWaiting(), 0);
}

TEST_F (SimStompelTest, AnswersIdentityAndParameterRequestsAndTakesWritesAndTexts)
{
    send ({ 0x7E, 0x7F, 0x06, 0x01 });
    sendFrame ({ 3, 0x30, 0, 43, 1, 2, 0 });
    sendFrame ({ 3, 0x20, 0, 2, 8, 0x18, 0x5E });
    sendFrame ({ 4, 0x43, 2, 'h', 'i', 0, 0, 1 });

    // Only the identity and parameter requests are answered; the write and the text are just
    // recorded.
    EXPECT_EQ (repliesWaiting(), 2);
    EXPECT_EQ (stompel.identityRequests(), std::vector<int> { 127 });
    EXPECT_EQ (stompel.parameterRequests(), (std::vector<kvsim::SimStompel::ParameterRequest> { { 1, 2, 0, 43 } }));
    EXPECT_EQ (stompel.writes(), std::vector<Bytes> { (Bytes { 0, 2, 8, 0x18, 0x5E }) });
    EXPECT_EQ (stompel.displayTexts(), (std::vector<kvsim::SimStompel::DisplayText> { { 4, 2, { 'h', 'i' }, 1 } }));
}
