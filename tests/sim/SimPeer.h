#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <juce_events/juce_events.h>

#include "sim/SimController.h"
#include "sim/SimReceiver.h"
#include "sim/SimReplyQueue.h"

namespace kvsim
{
    /** A receiver and the controller behind it, as one generation ships them. */
    struct RigProfile
    {
        juce::String controlPort;
        IdentityReply receiver;
        IdentityReply controller;

        /** Receiver 1.88 on kOriginalControlPort, first-generation controller 2.82. */
        static RigProfile firstGeneration();

        /** Receiver 1.13 on kZevirControlPort, later-generation controller 1.62. */
        static RigProfile zevirGeneration();

        /** Receiver 2.02 on kUsbControlPort, later-generation controller 1.62. */
        static RigProfile usbGeneration();

        /** The generation that appears under this port name; the Duro port is a USB-generation
            receiver, the foot controller's port a Zevir-generation one. */
        static RigProfile forPort (const juce::String& controlPortName);
    };

    /** The receiver with a controller behind it, answering as the hardware does.

        Parameter pairs are echoed with the value sent, or with the device's own value for
        queries. Identity Requests to the receiver (0), the controller (16) or all (127) get an
        Identity Reply from each present device. Anything else it does not understand (see
        unexpected()) fails the running test, unless the test said allowUnexpected(true); so does a
        number still waiting for its value when the peer is destroyed.

        Messages from the program arrive on the program's sending thread; replies go back on that
        thread, or on the message thread when delayed. Configuration is thread-safe except where a
        member says "message thread". Destroy it on the message thread once the program no longer
        sends to it.
    */
    class SimPeer : public SimReceiver
    {
    public:
        explicit SimPeer (SimMidiDevices& devices, const RigProfile& profile = RigProfile::firstGeneration());
        ~SimPeer() override;

        SimController& controller() noexcept    { return controller_; }

        //==============================================================================
        // The receiver's own state.

        void setIdentity (const IdentityReply& identity);
        IdentityReply identity() const;

        /** The value of a receiver parameter (the CC 28/60 number space). A write from the program
            replaces it; 44 answers the radio channel (41), 45 its own value. The receiver takes
            the numbers it holds a value for: 40, 41, 45 and any the test sets. */
        void setParameter (int number, int value);
        std::optional<int> parameter (int number) const;

        //==============================================================================
        // What the program sent, beyond received().

        enum class Form { sysControl, devHiLo };

        struct Pair
        {
            Form form;
            int number;
            int value;

            bool operator== (const Pair&) const = default;
        };

        /** Complete parameter pairs, oldest first. */
        std::vector<Pair> pairsReceived() const;

        /** The device bytes of the Identity Requests received, oldest first. */
        std::vector<int> identityRequests() const;

        /** Forgets pairsReceived() and identityRequests(); received() has its own clearReceived(). */
        void clearPairsAndRequests();

        /** The value the program last sent on a CC 31/63 number, or on a CC 28/60 number. */
        std::optional<int> lastWritten (int number) const;
        std::optional<int> lastDevWritten (int number) const;

        // unexpected() (SimReceiver) holds what the peer did not understand: not a parameter
        // pair (all sound off and all notes off with value 0 are taken on every channel), half a
        // pair, an unknown number, a system-exclusive message other than an Identity Request to 0,
        // 16 or 127 or a patch-exchange message the controller's table takes (SimPatchTable).

        //==============================================================================
        /** Message thread: sends active sense every `intervalMs` while plugged in and not silent. */
        void startHeartbeat (int intervalMs);
        void stopHeartbeat();

        //==============================================================================
        // Fault knobs for replies (echoes and Identity Replies); unasked traffic ignores them.

        /** The next `count` replies are swallowed; a pair's echo counts as one. */
        void dropNextReplies (int count);

        /** Message thread: replies are delivered on the message thread this long after the request
            (0: at once, on the sending thread). Replies still waiting go out in order. */
        void setReplyDelayMs (int ms);

        /** No replies and no heartbeat until switched off again; delayed replies falling due meanwhile are lost. */
        void setSilent (bool silent);

        /** Answers to the controller parameter `number` (the CC 31/63 form) wait until the test lets
            them go, as from a controller slow over that question; other replies pass them. Each
            carries the value of when its question came. */
        void holdAnswersTo (int number);

        /** Lets the oldest answer held for `number` go now, on the calling thread, subject to the
            other knobs; false when none waits. */
        bool releaseAnswerTo (int number);

        /** The Identity Reply a device of this identity sends under its device byte. */
        static juce::MidiMessage identityReply (int deviceByte, const IdentityReply& identity);

    protected:
        /** Plays the peer's script; an override may extend it and call this. */
        void handleFromProgram (const juce::MidiMessage& message) override;

        /** Hands one reply (one or more messages) to the program, subject to the fault knobs.
            Any thread; call it without holding a lock of your own. */
        void reply (std::vector<juce::MidiMessage> messages);

    private:
        struct TimerCallback final : public juce::Timer
        {
            std::function<void()> onTimer;
            void timerCallback() override     { onTimer(); }
        };

        struct Answer
        {
            std::vector<std::vector<juce::MidiMessage>> replies;
            std::vector<juce::MidiMessage> notUnderstood;   // one message, or the two of a pair
        };

        Answer answer (const juce::MidiMessage& message);
        std::optional<int> answerPair (Form form, int number, int value);
        std::optional<int> answerReceiverParameter (int number, int value);
        std::vector<std::vector<juce::MidiMessage>> answerIdentityRequest (int deviceByte);
        Answer answerPatchExchange (const juce::MidiMessage& message);

        SimController controller_;

        mutable std::mutex mutex_;
        IdentityReply identity_;
        std::map<int, int> parameters_;
        std::vector<Pair> pairs_;
        std::vector<int> identityRequests_;
        std::map<int, int> lastWritten_, lastDevWritten_;
        std::optional<juce::MidiMessage> pendingSysControlNumber_, pendingDevNumber_;
        std::map<int, std::deque<std::vector<juce::MidiMessage>>> heldAnswers_;   // by number, oldest first
        SimReplyQueue replies_;

        TimerCallback heartbeat_;

        JUCE_DECLARE_NON_COPYABLE (SimPeer)
    };

    /** A peer of the profile's generation, plugged in, with its controller present. */
    std::unique_ptr<SimPeer> readyPeer (SimMidiDevices& devices, const RigProfile& profile = RigProfile::firstGeneration());
}
