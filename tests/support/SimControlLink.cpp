#include "support/SimControlLink.h"

#include <gtest/gtest.h>

#include "link/KvMessage.h"

namespace kvtest
{
    SimControlLink::SimControlLink()
    {
        receiver_.plugIn();
        status_.setActiveInstance (true);
        channel_.setGuitarStatus (&status_);
        channel_.setClient (&client_);
        channel_.getInputChannel().setClient (&client_);
        EXPECT_TRUE (channel_.open());

        // The receiver counts as heard; without a controller link nothing waits for an echo.
        status_.connectionFault.setFromHardwareValue (1, false);
    }

    SimControlLink::~SimControlLink()
    {
        channel_.close();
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
