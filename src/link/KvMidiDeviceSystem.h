#pragma once

#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>

/** The MIDI devices of the machine, as the ports see them.

    The program uses the system's devices through JUCE; tests install a virtual device set in its
    place. Device objects are owned by whoever opened them and may outlive their device's presence
    in the list (a removed device simply stops carrying messages).
*/
class KvMidiOutputDevice
{
public:
    virtual ~KvMidiOutputDevice() = default;

    /** Sends at once. Callable from any thread; the caller serialises its own sends. */
    virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
};

class KvMidiInputDevice;

/** Receives the messages of an opened input, on the system MIDI thread. */
class KvMidiInputCallback
{
public:
    virtual ~KvMidiInputCallback() = default;

    virtual void handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message) = 0;
};

class KvMidiInputDevice
{
public:
    virtual ~KvMidiInputDevice() = default;

    /** Starts delivering messages to the callback given when it was opened. */
    virtual void start() = 0;

    /** Stops delivering; once it returns no callback is running or will run. */
    virtual void stop() = 0;
};

class KvMidiDeviceSystem
{
public:
    virtual ~KvMidiDeviceSystem() = default;

    /** The names of the current devices, in the system's order. Message thread. */
    virtual juce::StringArray getOutputNames() = 0;
    virtual juce::StringArray getInputNames() = 0;

    /** Opens the device at `index` of the current list; null when that fails. Message thread. */
    virtual std::unique_ptr<KvMidiOutputDevice> openOutput (int index) = 0;
    virtual std::unique_ptr<KvMidiInputDevice> openInput (int index, KvMidiInputCallback& callback) = 0;

    /** The device system in use: the machine's own unless another one is installed. */
    static KvMidiDeviceSystem& current();

    /** Replaces the device system (nullptr restores the machine's own). The installed object must
        outlive its installation. Message thread, while no port is being opened. */
    static void install (KvMidiDeviceSystem* system);
};
