/*
 * Collects what the links report to their host, for a test to compare afterwards. Port events go
 * into one list in order of arrival, and the three logging calls share a single list of texts, in
 * which the message objects themselves are not kept.
 */
#pragma once

#include <vector>

#include "link/KvMidi.h"
#include "link/NotificationHost.h"

namespace kvtest
{
    /** A NotificationHost that records the port events and log lines it is told about. */
    class RecordingHost : public NotificationHost
    {
    public:
        struct PortEvent
        {
            // Serves as an identity only: events compare it by address and nothing here
            // dereferences it.
            KvMidiPort* port;
            NotificationIds id;
            bool operator== (const PortEvent&) const = default;
        };

        void handleMidiPortNotification (KvMidiPort* port, NotificationIds id) override  { portEvents.push_back ({ port, id }); }
        void handleUsbDeviceNotification (KvUsbDevice*, NotificationIds) override         {}
        // The links log from the message thread and the block-processing thread alike.
        void addMidiToComLog (juce::MidiMessage*, const juce::String& text) override       { addLine (text); }
        void addKvMessageToComLog (KvMessage*, const juce::String& text) override          { addLine (text); }
        void addToComLog (const juce::String& text) override                               { addLine (text); }
        // Answers yes so that a caller that asks first still sends its lines.
        bool comLogEnabled() override                                                      { return true; }

        // Keeps order and repeats: events for A, B and A again give two ids for A.
        std::vector<NotificationIds> idsFor (const KvMidiPort& port) const
        {
            std::vector<NotificationIds> ids;

            for (auto& e : portEvents)
                if (e.port == &port)
                    ids.push_back (e.id);

            return ids;
        }

        void addLine (const juce::String& text)
        {
            const juce::ScopedLock sl (logLock);
            logLines.add (text);
        }

        std::vector<PortEvent> portEvents;
        // Guards logLines only; a reader takes it too while the links may still be logging.
        juce::CriticalSection logLock;
        juce::StringArray logLines;
    };
}
