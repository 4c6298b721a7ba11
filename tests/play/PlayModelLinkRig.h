#pragma once

#include <memory>

#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/PatchTestData.h"
#include "support/ReceiverLinkRig.h"

namespace kvtest
{
    /** The processor core's context as the play model reaches it, keeping what would reach the
        user: status texts, alert texts and progress, closed and shown alerts. */
    struct PlayModelContext : RigContext
    {
        PlayModel* getPlayModel() override                          { return model; }
        StompelProcessor* getStompelProcessor() override            { return stompelProcessor; }
        bool receiverAndControllerBothValidAndReady() override      { return ready; }

        void setStatusMessage (juce::String text) override          { statusTexts.add (text); RigContext::setStatusMessage (text); }
        void setAlertWindowMessage (const juce::String& m) override { alertTexts.add (m); }
        void setAlertProgress (int progress) override               { alertProgress.add (progress); }
        void closeAlert() override                                  { ++closedAlerts; }

        void showAlert (const juce::String& title, const juce::String& message, const juce::String& button,
                        const juce::String& command, juce::Colour) override
        {
            alerts.add (title + " | " + message + " | " + button + " | " + command);
        }

        void showAlertWithProgress (const juce::String& title, const juce::String& message, const juce::String& button,
                                    const juce::String& command, juce::Colour, int maximum) override
        {
            alerts.add (title + " | " + message + " | " + button + " | " + command + " | " + juce::String (maximum));
        }

        void clearSeen()
        {
            statusTexts.clear();
            alertTexts.clear();
            alertProgress.clear();
            alerts.clear();
            closedAlerts = 0;
        }

        PlayModel* model = nullptr;
        StompelProcessor* stompelProcessor = nullptr;
        bool ready = false;
        juce::StringArray statusTexts, alertTexts, alerts;
        juce::Array<int> alertProgress;
        int closedAlerts = 0;
    };

    /** The command channel's owner as the processor core is: the follow-ups of acknowledged and
        given-up messages go to the play model's command queue. */
    struct ForwardingClient : RigClient
    {
        ForwardingClient (GuitarStatus& s, PlayModel& m) : RigClient (s), model (m) {}

        void enqueueKvCommand (juce::String command, juce::String argument) override
        {
            RigClient::enqueueKvCommand (command, argument);
            model.enqueueKvCommand (command, argument);
        }

        PlayModel& model;
    };

    /** A fresh patch library whose hardware list holds "Hw 0" .. "Hw 239" in its slots, a play
        model wired as the processor core wires it, and the command channel over the simulated
        receiver, which the test connects when the controller takes part. */
    struct PlayModelLinkRig
    {
        PlayModelLinkRig()
        {
            context.model = &model;
            model.commandChannel_ = &link.channel;
            model.guitarStatus_ = &link.status;
            link.channel.setClient (&client);
            link.onSysEx = [this] (const juce::MidiMessage& m) { model.receiveSysex (m); };

            kvtest::fillHardwareList();
        }

        ~PlayModelLinkRig()
        {
            link.channel.setClient (nullptr);
        }

        static PatchPersistence& library()      { return *PatchPersistence::getInstance(); }
        static Patch& hw (int n)                { return *library().getHardwarePatchAtIndex (n); }

        /** The receiver heard and the controller linked: every message waits for its answer. */
        void connect (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
        {
            peer = kvsim::readyPeer (link.devices, profile);
            ASSERT_TRUE (link.open());
            peer->sendActiveSense();
            link.pump();
            ASSERT_TRUE (link.status.isEncoderConnected());
        }

        /** What the processor core does for the play model between blocks: one refresh pass. */
        void refresh()
        {
            link.pump();
            model.handleTimedRefresh();
        }

        /** Pumps the link, the refresh pass and the message loop until the channel's queue is
            empty and the play model has nothing left to do. */
        bool settle (int timeoutMs = 5000)
        {
            return runUntil ([this]
            {
                refresh();
                return link.channel.getQueueSize() == 0 && ! model.isUpdatePending() && model.getNumQueuedCommands() == 0;
            }, timeoutMs);
        }

        struct FreshLibrary
        {
            FreshLibrary()  { PatchPersistence::deleteInstance(); }
        };

        FreshLibrary fresh;     // before every play model, which registers with the library
        ManualClock clock;      // frozen: the link watchdog never drops the controller
        ReceiverLinkRig link;
        PlayModelContext context;
        PlayModel model { &context };
        ForwardingClient client { link.status, model };
        std::unique_ptr<kvsim::SimPeer> peer;
    };
}
