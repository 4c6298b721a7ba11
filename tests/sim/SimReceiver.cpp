/*
 * Puts a simulated receiver's ports into the device set and records what the program sends to
 * them. While plugged in, a listener on the control output first stores a message and then passes
 * it to handleFromProgram, which accepts it or hands it to notUnderstood. One mutex guards the
 * recorded lists and the flag that allows unexpected messages, because messages arrive on the
 * program's sending thread while the test reads from its own. Traffic the other way is injected
 * into the control input by the send methods.
 */
#include "sim/SimReceiver.h"

#include <gtest/gtest.h>

namespace kvsim
{
    // Masking keeps both bytes valid as MIDI data, so a number of 130 goes out as 2.
    std::vector<juce::MidiMessage> pairMessages (const PairWire& wire, int number, int value)
    {
        return { juce::MidiMessage::controllerEvent (wire.channel, wire.high, number & 0x7f),
                 juce::MidiMessage::controllerEvent (wire.channel, wire.low, value & 0x7f) };
    }

    SimReceiver::SimReceiver (SimMidiDevices& devices, const juce::String& controlPortName)
        : devices_ (devices), controlPortName_ (controlPortName)
    {
    }

    SimReceiver::~SimReceiver()
    {
        // The listener set by plugIn captures this object, so it has to be removed before the
        // object goes.
        unplug();
    }

    juce::String SimReceiver::guitarPortName() const
    {
        // Replaces the last " Control" with " Guitar". A name without " Control" is kept whole and
        // gets " Guitar" added.
        return controlPortName_.upToLastOccurrenceOf (" Control", false, false) + " Guitar";
    }

    void SimReceiver::plugIn (int position)
    {
        if (plugged_)
            return;

        devices_.addOutput (controlPortName_, position);
        devices_.addInput (controlPortName_, position);
        // Places the guitar input directly after the control input: position 0 puts them at 0 and
        // 1. The -1 is passed on unchanged, since adding one would turn "at the end" into the
        // front.
        devices_.addInput (guitarPortName(), position < 0 ? -1 : position + 1);
        devices_.setOutputListener (controlPortName_, [this] (const juce::MidiMessage& message)
        {
            {
                // The lock ends with this block. handleFromProgram may reach notUnderstood, which
                // takes the same mutex, and a std::mutex locked twice by one thread would
                // deadlock.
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

        // The listener goes before the ports, while the output it is registered on is still in the
        // list.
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

    bool SimReceiver::sendSysControl (int number, int value)   { return sendPair (kSysControlWire, number, value); }
    bool SimReceiver::sendDevHiLo (int number, int value)      { return sendPair (kDevHiLoWire, number, value); }

    bool SimReceiver::sendPair (const PairWire& wire, int number, int value)
    {
        const auto messages = pairMessages (wire, number, value);
        // Stops at the first failure: if the number was not delivered, the value is not sent
        // either, and the result is false.
        return send (messages[0]) && send (messages[1]);
    }

    std::vector<juce::MidiMessage> SimReceiver::unexpected() const
    {
        const std::lock_guard<std::mutex> lock (receivedMutex_);
        return unexpected_;
    }

    void SimReceiver::clearUnexpected()
    {
        const std::lock_guard<std::mutex> lock (receivedMutex_);
        unexpected_.clear();
    }

    void SimReceiver::allowUnexpected (bool allow)
    {
        const std::lock_guard<std::mutex> lock (receivedMutex_);
        unexpectedAllowed_ = allow;
    }

    void SimReceiver::notUnderstood (const std::vector<juce::MidiMessage>& messages, const juce::String& why)
    {
        bool allowed = false;

        {
            const std::lock_guard<std::mutex> lock (receivedMutex_);
            unexpected_.insert (unexpected_.end(), messages.begin(), messages.end());
            // Copies the flag under the lock so that the failure can be raised after the lock is
            // released.
            allowed = unexpectedAllowed_;
        }

        if (allowed || messages.empty())
            return;

        std::string hex;

        // Puts the messages on one line, so a refused pair reads as "B7 1F 78 B7 3F 01".
        for (auto& m : messages)
        {
            if (! hex.empty())
                hex += ' ';

            hex += hexOf (m);
        }

        ADD_FAILURE() << "the simulated receiver on \"" << controlPortName_ << "\" does not understand " << hex
                      << (why.isEmpty() ? "" : " (" + why.toStdString() + ")");
    }

    void SimReceiver::handleFromProgram (const juce::MidiMessage& message)
    {
        const auto isPairController = [&message] (const PairWire& wire)
        {
            const auto cc = message.getControllerNumber();
            // The channel must match as well as the controller, so controller 31 on channel 2 is
            // refused although it is fine on channel 8.
            return message.getChannel() == wire.channel && (cc == wire.high || cc == wire.low);
        };

        if (message.isSysEx())
            return;

        // Looks at one message at a time, so a value that follows no number passes here; matching
        // the halves is left to an override.
        if (message.isController() && (isPairController (kSysControlWire) || isPairController (kDevHiLoWire)))
            return;

        // The hold pedal, which the foot controller and the foot-switch input pass on unchanged.
        if (message.isController() && message.getControllerNumber() == kHoldPedalController)
            return;

        // All sound off and all notes off, which the program sends on every channel.
        if (message.isController() && (message.getControllerNumber() == kAllSoundOffController
                                      || message.getControllerNumber() == kAllNotesOffController)
            && message.getControllerValue() == 0)
            return;

        // Whatever matched none of the forms above ends here, such as notes, active sense, or all
        // notes off with a value other than 0.
        notUnderstood ({ message });
    }
}
