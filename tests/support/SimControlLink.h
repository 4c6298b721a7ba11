#pragma once

#include <utility>
#include <vector>

#include "sim/SimReceiver.h"
#include "support/ReceiverLinkRig.h"

namespace kvtest
{
    /** The command channel open on a plugged-in simulated receiver, the receiver heard but no
        controller linked: every queued message goes out once, at once, in queue order. */
    class SimControlLink
    {
    public:
        SimControlLink();

        CommandChannel& channel() noexcept              { return rig_.channel; }
        kvsim::SimReceiver& receiver() noexcept         { return receiver_; }
        ReceiverLinkRig& rig() noexcept                 { return rig_; }

        /** The controller parameter pairs the receiver got, (number, value), oldest first. */
        std::vector<std::pair<int, int>> parameterPairs() const;

        SimControlLink (const SimControlLink&) = delete;
        SimControlLink& operator= (const SimControlLink&) = delete;

    private:
        ReceiverLinkRig rig_;
        kvsim::SimReceiver receiver_ { rig_.devices };
    };
}
