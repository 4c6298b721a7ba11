#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/SimMidiDevices.h"

namespace kvsim
{
    /** An external sound module behind a named MIDI output: it takes channel messages and records
        each one with the framework's millisecond counter at its arrival. Anything else (system
        messages) fails the test unless the test allows it.

        It plugs itself in when built; unplug() and plugIn() take the output out of the device list
        and put it back. Messages arrive on the sender's thread; the accessors are thread-safe.
    */
    class SimExternalSynth
    {
    public:
        struct Arrival
        {
            juce::MidiMessage message;
            double atMs;
        };

        SimExternalSynth (SimMidiDevices& devices, const juce::String& outputName, bool pluggedIn = true);
        ~SimExternalSynth();

        void plugIn (int position = -1);
        void unplug();

        void allowSystemMessages (bool allow);

        std::vector<Arrival> arrivals() const;
        int count() const;

        /** Waits (without running the message loop) until `count` messages arrived or the time is
            up; true when they did. */
        bool waitForCount (int count, int timeoutMs) const;

        const juce::String& getName() const noexcept     { return name_; }

    private:
        void receive (const juce::MidiMessage& message);

        SimMidiDevices& devices_;
        const juce::String name_;
        bool pluggedIn_ = false;
        bool allowSystem_ = false;

        mutable std::mutex mutex_;
        mutable std::condition_variable arrived_;
        std::vector<Arrival> arrivals_;
    };
}
