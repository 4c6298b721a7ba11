#include "sim/SimReceiver.h"

namespace kvsim
{
    SimReceiver::SimReceiver (SimMidiDevices& devices, const juce::String& controlPortName)
        : devices_ (devices), controlPortName_ (controlPortName)
    {
    }

    SimReceiver::~SimReceiver()
    {
        unplug();
    }

    juce::String SimReceiver::guitarPortName() const
    {
        return controlPortName_.upToLastOccurrenceOf (" Control", false, false) + " Guitar";
    }

    void SimReceiver::plugIn (int position)
    {
        if (plugged_)
            return;

        devices_.addOutput (controlPortName_, position);
        devices_.addInput (controlPortName_, position);
        devices_.addInput (guitarPortName(), position < 0 ? -1 : position + 1);
        devices_.setOutputListener (controlPortName_, [this] (const juce::MidiMessage& message)
        {
            {
                const std::lock_guard<std::mutex> lock (receivedMutex_);
                received_.push_back (message);
            }

            handleFromProgram (message);
        });

        plugged_ = true;
    }

    void SimReceiver::unplug()
    {
        if (! plugged_)
            return;

        devices_.setOutputListener (controlPortName_, nullptr);
        devices_.removeOutput (controlPortName_);
        devices_.removeInput (controlPortName_);
        devices_.removeInput (guitarPortName());
        plugged_ = false;
    }

    std::vector<juce::MidiMessage> SimReceiver::received() const
    {
        const std::lock_guard<std::mutex> lock (receivedMutex_);
        return received_;
    }

    void SimReceiver::clearReceived()
    {
        const std::lock_guard<std::mutex> lock (receivedMutex_);
        received_.clear();
    }

    bool SimReceiver::send (const juce::MidiMessage& message)
    {
        return devices_.inject (controlPortName_, message);
    }

    int SimReceiver::sendFromThread (const std::vector<juce::MidiMessage>& messages)
    {
        return devices_.injectFromThread (controlPortName_, messages);
    }

    bool SimReceiver::sendActiveSense()
    {
        return send (juce::MidiMessage (0xfe));
    }

    bool SimReceiver::sendSysControl (int number, int value)
    {
        return send (juce::MidiMessage::controllerEvent (8, 31, number & 0x7f))
            && send (juce::MidiMessage::controllerEvent (8, 63, value & 0x7f));
    }

    bool SimReceiver::sendDevHiLo (int number, int value)
    {
        return send (juce::MidiMessage::controllerEvent (1, 28, number & 0x7f))
            && send (juce::MidiMessage::controllerEvent (1, 60, value & 0x7f));
    }

    void SimReceiver::handleFromProgram (const juce::MidiMessage&) {}
}
