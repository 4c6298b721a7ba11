#pragma once

#include <gtest/gtest.h>

#include "firmware/FirmwareComm.h"
#include "sim/SimFirmwarePeer.h"
#include "support/ReceiverLinkRig.h"
#include "support/StompelRig.h"

namespace kvtest
{
    /** The update state machine's side of the engine as a test sees it: everything the engine
        reports through its client interface, in order. */
    class RecordingFirmwareClient : public IFirmwareCommClient
    {
    public:
        struct Report
        {
            ClientState clientState;
            UpdateState step;
            bool operator== (const Report&) const = default;
        };

        void progress (double fraction) override                        { progressValues.push_back (fraction); }
        void updateState (ClientState clientState, UpdateState step) override { reports.push_back ({ clientState, step }); }
        void tasksSucceeded (int count) override                        { succeeded.push_back (count); }
        void showStompelPrompt() override                               { ++prompts; }
        void handleFirmwareCommStateChange (UpdateState step) override  { handedOver.push_back (step); }

        /** The steps reported, in order, each once where it repeats. */
        std::vector<int> stepsReported() const;

        /** Whether the progress never went back within a task: each figure at least the one before. */
        bool progressNeverFalls() const;

        std::vector<Report> reports;
        std::vector<double> progressValues;
        std::vector<int> succeeded;
        std::vector<UpdateState> handedOver;
        int prompts = 0;
    };

    using FirmwareTasks = std::vector<std::pair<int, kvsim::firmwareWire::Bytes>>;

    /** What the state machine does to open a run: step 1, `client` as the engine's client, the
        engine as the channels' boot-loader client, the task list, then update(). */
    void openRun (FirmwareComm& engine, IFirmwareCommClient& client, const FirmwareTasks& tasks);

    /** Checks that the engine's timer runs every `intervalMs` and fires it. */
    ::testing::AssertionResult fireEngineTimer (FirmwareComm& engine, int intervalMs);

    /** Runs `pass` until three passes in a row leave `signature` as it was. */
    void repeatUntilQuiet (const std::function<void()>& pass, const std::function<size_t()>& signature);

    /** The log lines of a play model, without their time stamps. */
    juce::StringArray logLinesOf (const PlayModel& playModel);

    /** The firmware engine on a command channel that is open on a simulated receiver with its
        controller and boot loaders, with a recording client. Runs on the message thread; the
        receiver's replies are pumped through the channel as the processor core does. */
    struct FirmwareRig
    {
        explicit FirmwareRig (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration());
        ~FirmwareRig();

        /** What the state machine does to open a run: step 1, itself as client, the engine as
            the channels' boot-loader client, the task list, then update(); then flush() unless
            another thread pumps. */
        void startRun (const FirmwareTasks& tasks, bool flushAfter = true);

        /** Pumps the receiver's input and lets the message thread take the replies until
            nothing moves any more. */
        void flush();

        /** Checks that the engine's timer runs every `intervalMs`, fires it and flushes. */
        ::testing::AssertionResult fire (int intervalMs);

        /** Waits (on the real loop) until the rebooting receiver is back on the bus. */
        bool waitForReceiver (int timeoutMs = 2000);

        /** The receiver is heard: one active sense, pumped. */
        void hear();

        /** The log lines the engine wrote, without their time stamps. */
        juce::StringArray logLines() const;

        ReceiverLinkRig link;
        kvsim::SimFirmwarePeer peer;
        FirmwareComm engine;
        RecordingFirmwareClient client;
        std::vector<bool> screenSaverSwitches;
    };

    /** The firmware engine on the channel of a foot-controller processor that is connected to the
        simulated foot controller, with a recording client. By default no receiver: the engine has
        no command channel. The play model says that an update runs, as the state machine keeps it. */
    struct StompelFirmwareRig
    {
        struct Options
        {
            /** A receiver on a command channel of its own, which the engine also listens to. */
            bool withReceiver = false;

            /** The foot controller is plugged in when the processor starts, so the processor's
                own first opening of the channel succeeds; else it comes later and the channel
                opens by itself. */
            bool presentAtStart = true;
        };

        explicit StompelFirmwareRig (Options options);
        StompelFirmwareRig() : StompelFirmwareRig (Options {}) {}
        ~StompelFirmwareRig();

        void startRun (const kvsim::firmwareWire::Bytes& image);

        /** Runs the processor's blocks and refreshes and the message thread until nothing moves. */
        void flush();

        ::testing::AssertionResult fire (int intervalMs);

        /** What the state machine does when the engine asks it to show the replug prompt. */
        void showPrompt();

        /** The user replugs the cable; the processor reconnects and asks who is there. */
        void replugAndAskIdentity();

        StompelChannel& channel()                       { return stompelRig.channel(); }
        kvsim::SimStompel& stompel()                    { return stompelRig.stompel; }
        juce::StringArray logLines() const              { return logLinesOf (stompelRig.context.stompelPlayModel); }

        StompelRig stompelRig;
        // With Options::withReceiver: the receiver's link, and the receiver on the foot controller's
        // devices; the link's own devices give way to them while it lives, and when it goes.
        std::unique_ptr<ReceiverLinkRig, std::function<void (ReceiverLinkRig*)>> receiverLink;
        std::unique_ptr<kvsim::SimPeer> receiver;
        FirmwareComm engine;
        RecordingFirmwareClient client;
    };

    /** A fixed-content image as a memory block. */
    juce::MemoryBlock memoryBlockOf (const kvsim::firmwareWire::Bytes& bytes);
}
