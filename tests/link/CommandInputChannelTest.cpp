/*
 * Exercises an input channel against simulated MIDI ports: when opening is allowed, which port
 * becomes the current one, and what the client is told. The fixture builds the simulated devices,
 * the host and the channel afresh for a test, but leaves the client unattached, so a test has to
 * call setClient() itself. The client records the reports in order.
 */
#include <gtest/gtest.h>

#include "link/CommandInputChannel.h"
#include "link/ICommandChannelClient.h"
#include "sim/SimReceiver.h"
#include "support/RecordingHost.h"

namespace
{
    struct InputClient : ICommandChannelClient
    {
        void commandConnectionStatus (bool) override {}
        void commandFault (KvMessage*) override {}
        void connectionInputStatus (bool open) override { reports.add (open); }
        bool isActiveInstance() override                { return active; }

        juce::Array<bool> reports;
        bool active = true;
    };

    struct CommandInputChannelTest : ::testing::Test
    {
        kvsim::SimMidiDevices devices;
        kvtest::RecordingHost host;
        CommandInputChannel inputs { getControlPortNames(), &host };
        InputClient client;
    };
}

TEST_F (CommandInputChannelTest, OpensNothingWithoutAnActiveClient)
{
    kvsim::SimReceiver receiver (devices);
    receiver.plugIn();

    EXPECT_FALSE (inputs.open());
    EXPECT_EQ (inputs.getCurrentInput(), nullptr);

    client.active = false;
    inputs.setClient (&client);
    EXPECT_FALSE (inputs.open());
    // Neither refused open reached the client: it was not attached at the first, and not active at
    // the second.
    EXPECT_TRUE (client.reports.isEmpty());
}

TEST_F (CommandInputChannelTest, ReportsEveryOpenAndPicksTheFirstPortByPriority)
{
    inputs.setClient (&client);
    EXPECT_FALSE (inputs.open()) << "no receiver";
    EXPECT_EQ (inputs.getCurrentInput(), nullptr);
    // The report says true although open() returned false and no input is current, so it cannot be
    // read as "a port was found".
    EXPECT_EQ (client.reports, juce::Array<bool> ({ true }));

    kvsim::SimReceiver usb (devices, kvsim::kUsbControlPort);
    usb.plugIn();
    EXPECT_FALSE (inputs.open()) << "a USB port carries traffic but does not count";
    EXPECT_EQ (inputs.getCurrentInput(), &inputs.getInput (ePortUsb));

    kvsim::SimReceiver stompel (devices, kvsim::kStompelControlPort);
    kvsim::SimReceiver original (devices, kvsim::kOriginalControlPort);
    stompel.plugIn();
    original.plugIn();
    // The USB port is still plugged in and the stompel port came before the original one, so
    // neither the earlier choice nor the order of plugging in decides.
    EXPECT_TRUE (inputs.open());
    EXPECT_EQ (inputs.getCurrentInput(), &inputs.getInput (ePortOriginal));

    inputs.closeAll();
    EXPECT_EQ (inputs.getCurrentInput(), nullptr);
    EXPECT_FALSE (client.reports.getLast());
}
