#pragma once

#include <mutex>
#include <vector>

#include "sim/SimMidiDevices.h"

namespace kvsim
{
    /** The receiver's control-port names, one per way it appears on the computer. */
    inline const juce::String kOriginalControlPort { "Dorvane Kelvarin Kv Control" };
    inline const juce::String kZevirControlPort    { "Kelvarin Zevir Kv Control" };
    inline const juce::String kUsbControlPort      { "Kelvarin USB Kv Control" };
    inline const juce::String kDuroControlPort     { "Kelvarin Duro Kv Control" };
    inline const juce::String kStompelControlPort  { "Stompel Kv Control" };

    /** A parameter pair's form on the wire: control change `high` carries the number, then
        control change `low` the value, both on MIDI channel `channel`. */
    struct PairWire
    {
        int channel, high, low;
    };

    inline constexpr PairWire kSysControlWire { 8, 31, 63 };   // the controller's parameters
    inline constexpr PairWire kDevHiLoWire { 1, 28, 60 };      // the receiver's own
    inline constexpr int kHoldPedalController = 66;            // on any channel
    inline constexpr int kAllSoundOffController = 120;         // value 0, on any channel
    inline constexpr int kAllNotesOffController = 123;         // value 0, on any channel

    /** The number message and the value message of one pair, each byte masked to seven bits. */
    std::vector<juce::MidiMessage> pairMessages (const PairWire& wire, int number, int value);

    /** The receiver as the program sees it: a control port (an output and an input of the same
        name) and a guitar port, appearing in the simulated device set when plugged in.

        It records every message the program sends to its control port and can send messages back.
        It answers nothing by itself; SimPeer (sim/SimPeer.h) is the receiver that answers.

        A message the device does not understand fails the running test where it arrives, with its
        bytes in hex, and is kept in unexpected(). This bare receiver understands what a receiver's
        control port carries: the two parameter-pair forms, the hold-pedal controller, all
        sound off and all notes off, and system-exclusive messages; the test judges their content through received(). A test that
        sends nonsense on purpose says so with allowUnexpected(true).
    */
    class SimReceiver
    {
    public:
        SimReceiver (SimMidiDevices& devices, const juce::String& controlPortName = kOriginalControlPort);
        virtual ~SimReceiver();

        /** Adds the ports to the device lists, at `position` (-1: at the end). */
        void plugIn (int position = -1);

        /** Removes the ports; ports the program holds open stop carrying messages. */
        void unplug();

        bool isPlugged() const noexcept                     { return plugged_; }
        const juce::String& controlPortName() const noexcept { return controlPortName_; }
        juce::String guitarPortName() const;

        /** Everything the program sent to the control port, oldest first. */
        std::vector<juce::MidiMessage> received() const;
        void clearReceived();

        /** Sends to the program's control input, on the calling thread; false when nothing was
            delivered (port not open). */
        bool send (const juce::MidiMessage& message);

        /** The same from a separate MIDI thread; returns how many messages were delivered. */
        int sendFromThread (const std::vector<juce::MidiMessage>& messages);

        /** Traffic and reports the receiver sends unasked, on the calling thread; false when
            nothing was delivered. The pairs are sent in kSysControlWire and kDevHiLoWire form. */
        bool sendActiveSense();
        bool sendSysControl (int number, int value);
        bool sendDevHiLo (int number, int value);

        /** Messages the device did not understand, oldest first. */
        std::vector<juce::MidiMessage> unexpected() const;
        void clearUnexpected();

        /** The test sends the device nonsense on purpose: what it does not understand is only kept
            in unexpected() and fails nothing. */
        void allowUnexpected (bool allow);

    protected:
        /** Each message from the program, on the program's sending thread, after it was recorded.
            The bare receiver checks the message's form; an override plays a device's script. */
        virtual void handleFromProgram (const juce::MidiMessage& message);

        /** Keeps what the device did not understand (one message, or the two of a pair) and fails
            the test once for it, with `why` when the device can tell, unless the test allows it.
            Any thread; call it without holding a lock of your own. */
        void notUnderstood (const std::vector<juce::MidiMessage>& messages, const juce::String& why = {});

        SimMidiDevices& devices_;

    private:
        bool sendPair (const PairWire& wire, int number, int value);

        juce::String controlPortName_;
        bool plugged_ = false;

        mutable std::mutex receivedMutex_;
        std::vector<juce::MidiMessage> received_;
        std::vector<juce::MidiMessage> unexpected_;
        bool unexpectedAllowed_ = false;

        JUCE_DECLARE_NON_COPYABLE (SimReceiver)
    };
}
