#pragma once

#include <functional>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"

namespace kvtest
{
    /** The processor core's queue pump, as far as other threads' hand-overs go, for a test
        without the core: every 20 ms on the message thread it makes the requests they left
        (KvHandOver::deliverPending), then runs `pass` when given one (the play model's refresh
        pass, say). */
    class HandOverPump : private juce::Timer
    {
    public:
        static constexpr int kIntervalMs = 20;

        explicit HandOverPump (std::function<void()> pass = {}) : pass_ (std::move (pass))  { startTimer (kIntervalMs); }
        ~HandOverPump() override                                                             { stopTimer(); }

        /** One pass now. */
        void runOnce()
        {
            KvHandOver::deliverPending();

            if (pass_)
                pass_();
        }

    private:
        void timerCallback() override   { runOnce(); }

        std::function<void()> pass_;
    };
}
