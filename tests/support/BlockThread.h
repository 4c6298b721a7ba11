#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
                  while (! stop_)
                  {
                      block_();
                      std::this_thread::sleep_for (std::chrono::milliseconds (1));
                  }
              })
        {
        }

        ~BlockThread()          { stop(); }

        /** Returns once the last block has finished. Idempotent. */
        void stop()
        {
            stop_ = true;

            if (thread_.joinable())
                thread_.join();
        }

    private:
        std::function<void()> block_;
        std::atomic<bool> stop_ { false };
        std::thread thread_;
    };
}
