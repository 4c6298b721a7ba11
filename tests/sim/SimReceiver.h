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

    /** The number message and the value message of one pair, each byte masked to seven bits. */
    std::vector<juce::MidiMessage> pairMessages (const PairWire& wire, int number, int value);

    /** The receiver as the program sees it: a control port (an output and an input of the same
        name) and a guitar port, appearing in the simulated device set when plugged in.

        It records every message the program sends to its control port and can send messages back.
        It answers nothing by itself; SimPeer (sim/SimPeer.h) is the receiver that answers.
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

    protected:
        /** Each message from the program, on the program's sending thread, after it was recorded. */
        virtual void handleFromProgram (const juce::MidiMessage& message);

        SimMidiDevices& devices_;

    private:
        bool sendPair (const PairWire& wire, int number, int value);

        juce::String controlPortName_;
        bool plugged_ = false;

        mutable std::mutex receivedMutex_;
        std::vector<juce::MidiMessage> received_;

        JUCE_DECLARE_NON_COPYABLE (SimReceiver)
    };
}
