/*
 * Hands simulated replies on at once, late, or not at all. reply() checks the knobs under mutex_
 * and either delivers on the caller's thread or appends to delayed_; the timer runs deliverDue(),
 * which takes what is due from the front. Both call deliver_ only after releasing the lock, so a
 * receiver may call back into the queue.
 */
#include "sim/SimReplyQueue.h"

namespace kvsim
{
    SimReplyQueue::SimReplyQueue (Deliver deliver) : deliver_ (std::move (deliver))
    {
        timer_.onTimer = [this] { deliverDue(); };
    }

    SimReplyQueue::~SimReplyQueue()
    {
        timer_.stopTimer();
    }

    void SimReplyQueue::dropNext (int count)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        toDrop_ = juce::jmax (0, count);
    }

    void SimReplyQueue::setDelayMs (int ms)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex_);
            delayMs_ = juce::jmax (0, ms);
        }

        // Polls the queue; a late reply may come up to one tick later than asked.
        if (ms > 0)
            timer_.startTimer (juce::jlimit (1, 5, ms));
    }

    void SimReplyQueue::setSilent (bool silent)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        silent_ = silent;
    }

    bool SimReplyQueue::isSilent() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return silent_;
    }

    void SimReplyQueue::reply (std::vector<juce::MidiMessage> messages)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex_);

            if (silent_)
                return;

            // Silence is checked first, so replies lost to it do not use up the drop count.
            if (toDrop_ > 0)
            {
                --toDrop_;
                return;
            }

            // Once anything waits, later replies queue behind it so the order stays.
            if (delayMs_ > 0 || ! delayed_.empty())
            {
                delayed_.push_back ({ juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (delayMs_),
                                      std::move (messages) });
                return;
            }
        }

        for (auto& message : messages)
            deliver_ (message);
    }

    void SimReplyQueue::deliverDue()
    {
        std::vector<juce::MidiMessage> due;
        bool idle = false;

        {
            const std::lock_guard<std::mutex> lock (mutex_);
            const auto now = juce::Time::getMillisecondCounter();

            // The signed difference survives the counter's wrap: with dueMs 0xFFFFFFFE and now 5
            // it is 7, so the reply is due. Only the front is tested, so a later entry with a
            // shorter delay waits.
            while (! delayed_.empty() && static_cast<juce::int32> (now - delayed_.front().dueMs) >= 0)
            {
                if (! silent_)
                    for (auto& message : delayed_.front().messages)
                        due.push_back (std::move (message));

                delayed_.pop_front();
            }

            // After the delay is set to 0 the timer must go on until the last waiting reply has
            // left.
            idle = delayMs_ == 0 && delayed_.empty();
        }

        if (idle)
            timer_.stopTimer();

        for (auto& message : due)
            deliver_ (message);
    }
}
