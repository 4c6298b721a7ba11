#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

namespace kvsim
{
    /** How a simulated device's replies reach the program: at once on the asking thread, late on
        the message thread, or not at all.

        Each reply is one or more messages that travel together. Knobs and reply() are thread-safe;
        create and destroy it on the message thread, after the device stopped replying.
    */
    class SimReplyQueue
    {
    public:
        using Deliver = std::function<void (const juce::MidiMessage&)>;

        explicit SimReplyQueue (Deliver deliver);
        ~SimReplyQueue();

        /** The next `count` replies are swallowed. */
        void dropNext (int count);

        /** Message thread: replies go out on the message thread this long after they were made
            (0: at once). Replies still waiting go out in order, behind the ones before them. */
        void setDelayMs (int ms);

        /** No replies until switched off again; delayed replies falling due meanwhile are lost. */
        void setSilent (bool silent);
        bool isSilent() const;

        /** Hands one reply out, subject to the knobs. Any thread; call it holding no lock of your own. */
        void reply (std::vector<juce::MidiMessage> messages);

    private:
        struct DelayTimer final : public juce::Timer
        {
            std::function<void()> onTimer;
            void timerCallback() override     { onTimer(); }
        };

        struct Delayed
        {
            juce::uint32 dueMs;
            std::vector<juce::MidiMessage> messages;
        };

        void deliverDue();

        Deliver deliver_;
        mutable std::mutex mutex_;
        int toDrop_ = 0;
        int delayMs_ = 0;
        bool silent_ = false;
        std::deque<Delayed> delayed_;
        DelayTimer timer_;

        JUCE_DECLARE_NON_COPYABLE (SimReplyQueue)
    };
}
