#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace kvtest
{
    /** Ends the process when the work done during this object's life has not finished in time,
        naming it: a hang fails its test at once and says where, instead of running into the
        suite's time-out. The work itself stays on the calling thread. */
    class Watchdog
    {
    public:
        Watchdog (std::chrono::milliseconds limit, std::string what)
            : what_ (std::move (what)),
              thread_ ([this, limit]
              {
                  std::unique_lock lock (mutex_);

                  if (! finished_.wait_for (lock, limit, [this] { return done_; }))
                  {
                      // To the error stream as it was when the watch began: the work may have
                      // taken it for a capture since.
                      const auto line = what_ + " did not finish within " + std::to_string (limit.count()) + " ms\n";
                      [[maybe_unused]] const auto written = ::write (errorStream_, line.data(), line.size());
                      std::abort();
                  }
              })
        {
        }

        ~Watchdog()
        {
            {
                const std::lock_guard lock (mutex_);
                done_ = true;
            }

            finished_.notify_one();
            thread_.join();
            ::close (errorStream_);
        }

        Watchdog (const Watchdog&) = delete;
        Watchdog& operator= (const Watchdog&) = delete;

    private:
        const std::string what_;
        const int errorStream_ = ::dup (STDERR_FILENO);
        std::mutex mutex_;
        std::condition_variable finished_;
        bool done_ = false;
        std::thread thread_;
    };
}
