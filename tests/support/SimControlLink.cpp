/*
 * Opens the rig's command channel on a simulated receiver and decodes the controller messages that
 * receiver got back into number and value pairs.
 */
#include "support/SimControlLink.h"

#include <gtest/gtest.h>

namespace kvtest
{
    SimControlLink::SimControlLink()
    {
        // Has to come before open(), which reports success only with a working connection.
        receiver_.plugIn();
        EXPECT_TRUE (rig_.open());

        // The receiver counts as heard; without a controller link nothing waits for an echo.
        rig_.status.connectionFault.set (1);
    }

    std::vector<std::pair<int, int>> SimControlLink::parameterPairs() const
    {
        std::vector<std::pair<int, int>> pairs;
        int number = -1;

        for (const auto& message : receiver_.received())
        {
            if (! message.isController() || message.getChannel() != kvsim::kSysControlWire.channel)
                continue;

            // A low controller uses up the number before it: high 7, low 5, low 6 gives just (7,
            // 5).
            if (message.getControllerNumber() == kvsim::kSysControlWire.high)
                number = message.getControllerValue();
            else if (message.getControllerNumber() == kvsim::kSysControlWire.low && number >= 0)
                pairs.emplace_back (std::exchange (number, -1), message.getControllerValue());
        }

        return pairs;
    }
}
