/*
 * Registers a named MIDI output and records what is sent to it. While plugged in, the device list
 * holds a listener that passes messages to receive(), which stamps and stores them and wakes
 * waitForCount(). The mutex covers the recordings and the system message switch.
 */
#include "sim/SimExternalSynth.h"

#include <gtest/gtest.h>

namespace kvsim
{
    SimExternalSynth::SimExternalSynth (SimMidiDevices& devices, const juce::String& outputName, bool pluggedIn)
        : devices_ (devices), name_ (outputName)
    {
        if (pluggedIn)
            plugIn();
    }

    // Removes the listener, which captures this object.
    SimExternalSynth::~SimExternalSynth()
    {
        unplug();
    }

    void SimExternalSynth::plugIn (int position)
    {
        if (pluggedIn_)
            return;

        devices_.addOutput (name_, position);
        devices_.setOutputListener (name_, [this] (const juce::MidiMessage& message) { receive (message); });
        pluggedIn_ = true;
    }

    void SimExternalSynth::unplug()
    {
        if (! pluggedIn_)
            return;

        devices_.setOutputListener (name_, {});
        devices_.removeOutput (name_);
        pluggedIn_ = false;
    }

    void SimExternalSynth::allowSystemMessages (bool allow)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        allowSystem_ = allow;
    }

    void SimExternalSynth::receive (const juce::MidiMessage& message)
    {
        // Taken before the lock, so that waiting for the mutex does not delay the recorded time.
        const auto at = juce::Time::getMillisecondCounterHiRes();

        {
            const std::lock_guard<std::mutex> lock (mutex_);

            // The size is tested first so that an empty message's first byte is not read. Status
            // bytes from 0xF0 up are system messages.
            if (message.getRawDataSize() == 0 || (message.getRawData()[0] >= 0xF0 && ! allowSystem_))
                ADD_FAILURE() << "the external synth does not take " << message.getDescription();

            arrivals_.push_back ({ message, at });
        }

        arrived_.notify_all();
    }

    std::vector<SimExternalSynth::Arrival> SimExternalSynth::arrivals() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return arrivals_;
    }

    int SimExternalSynth::count() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return static_cast<int> (arrivals_.size());
    }

    // Counts all arrivals since construction, so messages that came before the call satisfy it at
    // once.
    bool SimExternalSynth::waitForCount (int wanted, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock (mutex_);
        return arrived_.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                                  [&] { return static_cast<int> (arrivals_.size()) >= wanted; });
    }
}
