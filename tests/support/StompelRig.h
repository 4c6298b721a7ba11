#pragma once

#include <functional>
#include <memory>

#include "play/StompelProcessor.h"
#include "sim/SimStompel.h"
#include "support/ReceiverLinkRig.h"

namespace kvtest
{
    /** The play model as far as the foot controller reaches it, with the string commands it was
        sent kept for the test. */
    class RecordingPlayModel : public PlayModel
    {
    public:
        // The queued patch changes are the test's to take: the refresh pass leaves them.
        RecordingPlayModel()                                    { processingPatchChanges_ = true; }

        void processKvCommand (juce::String command, juce::String argument) override
        {
            commands.add ((command + " " + argument).trim());
        }

        /** Runs what was queued; the commands then read from `commands`. */
        juce::StringArray takeCommands()
        {
            checkForIncomingKvCommands();
            auto taken = commands;
            commands.clear();
            return taken;
        }

        juce::StringArray commands;
    };

    /** The processor core's context as the foot controller uses it, with its status texts kept. */
    class StompelRigContext : public RigContext
    {
    public:
        PlayModel* getPlayModel() override                      { return &stompelPlayModel; }
        StompelProcessor* getStompelProcessor() override        { return processor; }
        StompelChannel* getStompelChannel() override            { return processor != nullptr ? &processor->getChannel() : nullptr; }
        void setStatusMessage (juce::String text) override      { statusMessages.add (text); }

        RecordingPlayModel stompelPlayModel;
        StompelProcessor* processor = nullptr;
        juce::StringArray statusMessages;
    };

    /** A foot-controller processor over the simulated devices, with the simulated foot controller
        plugged in, the guitar status saying this is the active instance, and a single-instance
        lock of this test process alone. */
    struct StompelRig
    {
        StompelRig();
        ~StompelRig();

        /** What the processor core does at the end of its construction and three seconds later:
            hands the channel its guitar status and lets the processor open it. */
        void start();

        /** start(), then pumps until the foot controller was detected and its write sent. */
        bool connect();

        /** One block and one refresh of the processor core: the foot controller's input is read,
            the timed refresh runs and whatever the message thread has pending is delivered. */
        void pump();

        /** Pumps the real message loop until `condition` holds or `timeoutMs` passes. The link's
            steps wait for real timers: a loaded machine took over 3 s to read the four blocks. */
        bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

        /** Fires one of the processor's timers as the message loop would, once it runs. */
        void fire (int timerId);

        StompelChannel& channel()                               { return processor->getChannel(); }
        RecordingPlayModel& playModel()                         { return context.stompelPlayModel; }

        kvsim::SimMidiDevices devices;
        StompelRigContext context;
        GuitarStatus status { nullptr };
        kvsim::SimStompel stompel { devices };
        juce::String applicationWord;
        std::unique_ptr<StompelProcessor> processor;
    };
}
