/*
 * Wires a command channel, a guitar status and their partners together and stands in for the
 * per-block work on the control input. After the constructor has linked the objects, open()
 * enables the ports, and the pump calls then drain the input, update the status's traffic counts,
 * run the acknowledgement step and call the test's callbacks. The two pump loops run the message
 * loop as well.
 */
#include "support/ReceiverLinkRig.h"

#include "link/KvMessage.h"
#include "support/MessageLoop.h"

namespace kvtest
{
    ReceiverLinkRig::ReceiverLinkRig()
    {
        // The context's pointers are null until here, also while the channel, which is given the
        // context, is constructed.
        context.guitarStatus = &status;
        context.commandChannel = &channel;
        status.setActiveInstance (true);
        status.setCommandChannel (&channel);
        channel.setGuitarStatus (&status);
        channel.setClient (&client);
        channel.getInputChannel().setClient (&client);
    }

    ReceiverLinkRig::~ReceiverLinkRig()
    {
        // The channel is declared after the status and so destroyed before it; without this the
        // status would keep a pointer to a dead channel.
        status.setCommandChannel (nullptr);
    }

    bool ReceiverLinkRig::open()
    {
        // Comes first, as it opens the ports whose state the next two lines copy into the status.
        channel.setDisabled (false);
        status.setDongleOutputConnected (channel.okToSend());
        status.setDongleInputConnected (channel.okToReceive());
        return channel.connectionIsOk();
    }

    int ReceiverLinkRig::pump()
    {
        auto* input = channel.getInputChannel().getCurrentInput();

        if (input == nullptr)
            return 0;

        juce::MidiBuffer buffer;
        input->takePending (buffer);

        for (const auto metadata : buffer)
        {
            const auto message = metadata.getMessage();

            if (message.isActiveSense())
            {
                status.activeSenseTraffic();
            }
            else if (message.isController() && message.getControllerNumber() < 120)
            {
                // The parameter pair (CC 31/63) counts only as active-sense traffic, the receiver
                // pair (CC 28/60) only as MIDI traffic, and other controllers as both. SysEx
                // counts as neither.
                const auto cc = message.getControllerNumber();

                if (cc != SysControlMessage::kHighController && cc != SysControlMessage::kLowController)
                    status.midiTraffic();

                if (cc != DevHiLoMessage::kHighController && cc != DevHiLoMessage::kLowController)
                    status.activeSenseTraffic();
            }
            else if (! message.isSysEx())
            {
                status.midiTraffic();
                status.activeSenseTraffic();
            }

            host.addMidiToComLog (nullptr, "incoming <");
            // Runs for each message before its callback; a pair gets the result of its low half,
            // not of its high one.
            const auto acknowledged = channel.ackTest (message);

            if (message.isController())
            {
                const auto cc = message.getControllerNumber();
                const auto value = message.getControllerValue();

                // The high controller stores the number and the low one completes the pair: 31
                // with 5, then 63 with 10, calls onPair (5, 10). The number stays stored, also
                // between calls, so a further 63 with 11 gives (5, 11). A low one before the first
                // high one is dropped, as the number is still -1.
                if (cc == SysControlMessage::kHighController)
                    lastSysControlNumber_ = value;
                else if (cc == DevHiLoMessage::kHighController)
                    lastDevNumber_ = value;
                else if (cc == SysControlMessage::kLowController && lastSysControlNumber_ >= 0 && onPair)
                    onPair (lastSysControlNumber_, value, acknowledged);
                else if (cc == DevHiLoMessage::kLowController && lastDevNumber_ >= 0 && onDevPair)
                    onDevPair (lastDevNumber_, value, acknowledged);
            }
            else if (message.isSysEx() && onSysEx)
            {
                onSysEx (message);
            }
        }

        return buffer.getNumEvents();
    }

    bool ReceiverLinkRig::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        // Pumps before testing, so the condition sees the messages just taken.
        return runUntil ([&] { pump(); return condition(); }, timeoutMs);
    }

    void ReceiverLinkRig::pumpFor (int ms)
    {
        const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (ms);
        // The extra second lets the clock test end the run before the timeout does: 200 ms gets a
        // limit of 1200.
        runUntil ([&] { pump(); return juce::Time::getMillisecondCounter() >= end; }, ms + 1000);
    }
}
