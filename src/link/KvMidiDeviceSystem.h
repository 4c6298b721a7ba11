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

    /** How long a fetched device list is used before it is fetched again: the port check's period,
        every 20th pass of the 20 ms queue pump. */
    static constexpr int kListLifetimeMs = 400;

    /** The device system in use, the machine's own unless another one is installed, seen through
        its lists: each list is fetched at most once per kListLifetimeMs, or again once
        listsChanged() says a device came or went. Opening by index opens the device named there
        in the list last handed out, found again in a list fetched for the purpose, so that a list
        that changed meanwhile never opens another device. */
    static KvMidiDeviceSystem& current();

    /** Replaces the device system (nullptr restores the machine's own) and forgets its lists. The
        installed object must outlive its installation. Message thread, while no port is being
        opened. */
    static void install (KvMidiDeviceSystem* system);

    /** The installed device system itself, or the machine's own, without the lists in between. */
    static KvMidiDeviceSystem& installed();

    /** A device came or went (a USB device, say): the next look fetches the lists. Any thread. */
    static void listsChanged() noexcept;

    /** The machine's own devices, through the framework's ALSA sequencer, whose device is
        `sequencerPath`. While that cannot be opened the machine has no MIDI system: the lists are
        empty, the framework is not asked (the sequencer library would print its failure on every
        look), and the reason is written once to the standard error stream. */
    static std::unique_ptr<KvMidiDeviceSystem> makeMachineSystem (const juce::String& sequencerPath = "/dev/snd/seq");

    /** Why the sequencer at `sequencerPath` cannot be used, or empty when it can. */
    static juce::String whyNoSequencer (const juce::String& sequencerPath);
};
