#pragma once

#include <functional>

#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/ICommandChannelClient.h"
#include "link/KvContext.h"
#include "play/PlayModel.h"
#include "play/StompelProcessor.h"
#include "sim/SimMidiDevices.h"
#include "support/RecordingHost.h"

namespace kvtest
{
    /** The context as the processor core will provide it, reduced to what the links read. */
    class RigContext : public KvContext
    {
    public:
        void processKvCommand (juce::String command, juce::String argument) override  { commands.add (command + " " + argument); }

        AppSettings* getAppSettings() override                  { return appSettings; }
        FirmwareComm* getFirmwareComm() override                { return firmwareComm; }
        FootSwitchChannel* getFootSwitchChannel() override      { return footSwitchChannel; }
        HardwareSynthChannel* getHardwareSynthChannel() override { return nullptr; }
        GuitarStatus* getGuitarStatus() override                { return guitarStatus; }
        GuitarNavigation* getGuitarNavigation() override        { return nullptr; }
        PlayModel* getPlayModel() override                      { return &playModel; }
        KvAudioProcessor* getAudioProcessor() override          { return nullptr; }
        GlobalSettings* getGlobalModel() override               { return globalSettings; }
        CommandChannel* getCommandChannel() override            { return commandChannel; }
        bool receiverAndControllerBothValidAndReady() override  { return false; }
        void setLastIdentityRequestTime (juce::int64 ms) override { lastIdentityRequestTime = ms; }

        // As the processor core does: the play model and the foot-controller processor are what
        // the firmware update reaches, and a status text goes into the play model's log.
        IFirmwareUpdateHost* getFirmwareUpdateHost() override   { return getPlayModel(); }
        IStompelLink* getStompelLink() override                 { return getStompelProcessor(); }

        void setStatusMessage (juce::String text) override
        {
            if (auto* model = getPlayModel())
                model->addToComLog (text);
        }

        PlayModel playModel { this };
        GuitarStatus* guitarStatus = nullptr;
        CommandChannel* commandChannel = nullptr;
        GlobalSettings* globalSettings = nullptr;
        AppSettings* appSettings = nullptr;
        FootSwitchChannel* footSwitchChannel = nullptr;
        FirmwareComm* firmwareComm = nullptr;
        juce::int64 lastIdentityRequestTime = -1;
        juce::StringArray commands;
    };

    /** The command channel's owner as the processor core will be: it keeps the guitar status's
        port flags and records faults and follow-up commands. */
    class RigClient : public ICommandChannelClient
    {
    public:
        explicit RigClient (GuitarStatus& s) : status (s) {}

        void commandConnectionStatus (bool connected) override { status.setDongleOutputConnected (connected); }
        void commandFault (KvMessage*) override                { ++faults; }
        void enqueueKvCommand (juce::String command, juce::String argument) override { followUps.add (command + " " + argument); }
        void connectionInputStatus (bool open) override        { status.setDongleInputConnected (open); }
        bool isActiveInstance() override                       { return true; }

        GuitarStatus& status;
        int faults = 0;
        juce::StringArray followUps;
    };

    /** A command channel, its guitar status and their partners over the simulated MIDI devices.
        The receiver itself is the test's: plug one in before calling open(). */
    struct ReceiverLinkRig
    {
        ReceiverLinkRig();
        ~ReceiverLinkRig();

        /** Enables the channel (opens its ports) and marks the ports in the guitar status. */
        bool open();

        /** What the processor core does once per block: drains the current control input, counts
            traffic, runs the acknowledgement step and hands each decoded controller parameter pair
            (CC 31/63) and receiver pair (CC 28/60) to `onPair` / `onDevPair` with the acknowledged flag.
            Returns how many messages it took. */
        int pump();

        /** Runs the message loop, pumping, until `condition` holds or `timeoutMs` passes. */
        bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 3000);

        /** Runs the message loop, pumping, for `ms`. */
        void pumpFor (int ms);

        kvsim::SimMidiDevices devices;
        RecordingHost host;
        GuitarStatus status { nullptr };   // outlives the play model, which may listen to its values
        RigContext context;
        RigClient client { status };
        CommandChannel channel { getControlPortNames(), &host, &context };

        std::function<void (int number, int value, bool acknowledged)> onPair;
        std::function<void (int number, int value, bool acknowledged)> onDevPair;
        std::function<void (const juce::MidiMessage&)> onSysEx;

    private:
        int lastSysControlNumber_ = -1;
        int lastDevNumber_ = -1;
    };
}
