#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "link/KvMidiDeviceSystem.h"

namespace kvsim
{
    using Bytes = std::vector<juce::uint8>;

    Bytes bytesOf (const juce::MidiMessage& message);
    juce::MidiMessage messageOf (const Bytes& bytes);

    /** The message's bytes in hex, "B7 1F 3C", for failure texts. */
    std::string hexOf (const juce::MidiMessage& message);

    /** What is wrong with the bytes as one MIDI message on a wire (a data byte with bit 7 set, a
        length that does not fit the status, an unframed system-exclusive message, an undefined
        status); empty when nothing is. */
    juce::String midiWireFault (const juce::MidiMessage& message);

    /** The machine's MIDI devices as the tests make them: a list of outputs and a list of inputs
        that can be added, removed, renamed and reordered while ports hold them open.

        Installs itself as the device system for its lifetime. Every byte the program sends to an
        output is recorded; bytes injected into an input reach the program's callback exactly as a
        device's would, on the calling thread or on a thread of their own.
        List changes and recording are thread-safe; create and destroy it on the message thread.

        Every device behind an output reads the MIDI wire: a message that is not well-formed MIDI
        (see midiWireFault) fails the running test where it is sent, unless the test allows
        malformed messages on that output.
    */
    class SimMidiDevices final : public KvMidiDeviceSystem
    {
    public:
        SimMidiDevices();
        ~SimMidiDevices() override;

        /** Adds a device at `position` (-1: at the end). */
        void addOutput (const juce::String& name, int position = -1);
        void addInput (const juce::String& name, int position = -1);

        /** Takes the device out of the list; an open device object stops carrying messages. */
        bool removeOutput (const juce::String& name);
        bool removeInput (const juce::String& name);

        bool renameOutput (const juce::String& name, const juce::String& newName);
        bool renameInput (const juce::String& name, const juce::String& newName);

        bool moveOutput (const juce::String& name, int newPosition);
        bool moveInput (const juce::String& name, int newPosition);

        /** Everything the program sent to the named output since it was added (or cleared). */
        std::vector<juce::MidiMessage> sentTo (const juce::String& outputName) const;
        void clearSent (const juce::String& outputName);

        /** Called on the sending thread for each message the program sends to the named output;
            the simulated device behind the port listens here. */
        void setOutputListener (const juce::String& outputName, std::function<void (const juce::MidiMessage&)> listener);

        /** Delivers to the program's callback of the named input, on the calling thread. False when
            the input is not present or not started, so nothing was delivered. */
        bool inject (const juce::String& inputName, const juce::MidiMessage& message);

        /** The same from a separate thread (as a real device's MIDI thread), waiting until it has
            delivered everything. Returns how many messages were delivered. */
        int injectFromThread (const juce::String& inputName, const std::vector<juce::MidiMessage>& messages);

        /** The test sends malformed bytes to the named output on purpose: they are recorded and
            fail nothing. */
        void allowMalformedOn (const juce::String& outputName);

        /** Fault knob: opening the named device throws KvException(code, text) once. */
        void throwOnNextOpen (const juce::String& name, int code, const juce::String& text);

        /** Fault knob: opening the named device fails (returns null) until cleared. */
        void setOpenFails (const juce::String& name, bool fails);

        /** How often devices of this name were opened (outputs and inputs). */
        int openCount (const juce::String& name) const;

        /** Fault knob: called on the program's thread as each device list is fetched and each
            device opened, where a slow system would keep it waiting (nullptr: none). */
        void setAccessHook (std::function<void()> hook);

        /** How often the program fetched a device list (outputs and inputs), as a machine would
            enumerate its devices. */
        int listFetches() const noexcept        { return listFetches_.load(); }

        juce::StringArray getOutputNames() override;
        juce::StringArray getInputNames() override;
        std::unique_ptr<KvMidiOutputDevice> openOutput (int index) override;
        std::unique_ptr<KvMidiInputDevice> openInput (int index, KvMidiInputCallback& callback) override;

        struct Endpoint;

    private:
        using EndpointList = std::vector<std::shared_ptr<Endpoint>>;

        void add (EndpointList& list, const juce::String& name, int position);
        bool remove (EndpointList& list, const juce::String& name);
        bool rename (EndpointList& list, const juce::String& name, const juce::String& newName);
        bool move (EndpointList& list, const juce::String& name, int newPosition);
        std::shared_ptr<Endpoint> find (const EndpointList& list, const juce::String& name) const;
        juce::StringArray namesOf (const EndpointList& list) const;
        /** The device at `index` after the fault knobs had their say and the open was counted;
            null when there is none or the open fails. */
        std::shared_ptr<Endpoint> open (const EndpointList& list, int index);
        void callAccessHook() const;
        bool announced (bool changed);

        mutable std::mutex mutex_;
        EndpointList outputs_, inputs_;
        juce::HashMap<juce::String, int> openCounts_;
        juce::StringArray failingOpens_;
        juce::String throwingOpen_;
        int throwCode_ = 0;
        juce::String throwText_;
        std::function<void()> accessHook_;
        std::atomic<int> listFetches_ { 0 };
    };
}
