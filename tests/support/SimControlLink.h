#pragma once

#include <utility>
#include <vector>

#include "link/CommandChannel.h"
#include "link/ICommandChannelClient.h"
#include "model/GuitarStatus.h"
#include "sim/SimReceiver.h"
#include "support/RecordingHost.h"

namespace kvtest
{
    /** The command channel open on the simulated receiver's control port, the receiver heard but
        no controller linked: every queued message goes out once, at once, in queue order. */
    class SimControlLink
    {
    public:
        SimControlLink();
        ~SimControlLink();

        CommandChannel& channel() noexcept              { return channel_; }
        kvsim::SimReceiver& receiver() noexcept         { return receiver_; }

        /** The controller parameter pairs the receiver got, (number, value), oldest first. */
        std::vector<std::pair<int, int>> parameterPairs() const;

        SimControlLink (const SimControlLink&) = delete;
        SimControlLink& operator= (const SimControlLink&) = delete;

    private:
        struct NoModel : KvModel
        {
            ZIntWithValid* getParameter (const juce::String&) override              { return nullptr; }
            ZIntWithValid* getArrayParameter (const juce::String&, int) override    { return nullptr; }
        };

        /** The processor core's part: this process may use the devices. */
        struct ActiveClient : ICommandChannelClient
        {
            void commandConnectionStatus (bool) override   {}
            void commandFault (KvMessage*) override         {}
            void connectionInputStatus (bool) override      {}
            bool isActiveInstance() override                { return true; }
        };

        kvsim::SimMidiDevices devices_;
        kvsim::SimReceiver receiver_ { devices_ };
        RecordingHost host_;
        NoModel globalModel_;
        GuitarStatus status_ { &globalModel_ };
        ActiveClient client_;
        CommandChannel channel_ { getControlPortNames(), &host_, nullptr };
    };
}
