#pragma once

#include <functional>
#include <thread>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** Stands in for the audio device's callback thread: runs `block` about once a millisecond,
        the cadence of a device with a short buffer, from construction until stop() or the end of
        its scope. Tests still wait for what they expect with a deadline (runUntil); this only
        keeps the block thread busy meanwhile. */
    class BlockThread
    {
    public:
        explicit BlockThread (std::function<void()> block)
            : block_ (std::move (block)),
              thread_ ([this]
              {
                  // The wait is the device's block period; stop() ends it at once.
                  do
                      block_();
                  while (! stopped_.wait (1));
              })
        {
        }

        ~BlockThread()          { stop(); }

        /** Returns once the last block has finished. Idempotent. */
        void stop()
        {
            stopped_.signal();

            if (thread_.joinable())
                thread_.join();
        }

    private:
        std::function<void()> block_;
        juce::WaitableEvent stopped_ { true };
        std::thread thread_;
    };
}
