#include "support/SimControlLink.h"

#include <gtest/gtest.h>

#include "link/KvMessage.h"

namespace kvtest
{
    SimControlLink::SimControlLink()
    {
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
            if (! message.isController() || message.getChannel() != 8)
                continue;

            if (message.getControllerNumber() == SysControlMessage::kHighController)
                number = message.getControllerValue();
            else if (message.getControllerNumber() == SysControlMessage::kLowController && number >= 0)
                pairs.emplace_back (std::exchange (number, -1), message.getControllerValue());
        }

        return pairs;
    }
}
