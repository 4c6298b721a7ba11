#pragma once

#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>

#include "link/KvMidiDeviceSystem.h"
#include "link/NotificationHost.h"

/** A port's link to the object told about its events. */
struct HostedClient
{
    NotificationHost* host_ = nullptr;
};

/** A MIDI port found by name: the first device of the system's list whose name equals `name_`
    without regard to case. */
class KvMidiPort : public HostedClient
{
public:
    KvMidiPort() = default;
    KvMidiPort (const juce::String& name, NotificationHost* host);

    /** Position of the first entry of `names` that equals `name` ignoring case; -1 when none. */
    static int findPortIndex (const juce::StringArray& names, const juce::String& name);

    juce::String name_;

    /** Position of the opened device in the system's list; -1 after an output is closed. */
    int index_ = -1;

protected:
    void notifyHost (NotificationHost::NotificationIds id);
};

/** One named MIDI output. Opened, closed and checked on the message thread; the channels send
    through getOutput() under their own queue lock. Owns its device object.
*/
class KvMidiOut : public KvMidiPort
{
public:
    KvMidiOut() = default;
    KvMidiOut (const juce::String& name, NotificationHost* host);

    /** True when the output is open afterwards; tells the host eMidiOutputOpened when it opened. */
    bool open();

    /** When open: deletes the device, sets index_ to -1, tells the host eMidiOutputClosed. */
    void close();

    /** Closes the output when its device is gone, or reopens it when the device moved in the list.
        True when the output was open and is closed afterwards. */
    bool closeRemovedDevice();

    /** The same against a list of output names the caller fetched. */
    bool closeRemovedDevice (const juce::StringArray& outputNames);

    /** Whether closeRemovedDevice (outputNames) would close the output. */
    bool isGoneOrMoved (const juce::StringArray& outputNames) const;

    bool isOpen() const noexcept                        { return output_ != nullptr; }

    /** The open device, or null. Valid until the port is closed. */
    KvMidiOutputDevice* getOutput() const noexcept      { return output_.get(); }

private:
    std::unique_ptr<KvMidiOutputDevice> output_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvMidiOut)
};

/** One named MIDI input. Everything received from its own device is appended to a pending buffer
    (system MIDI thread); the owner takes it out with takePending (block-processing thread).
    Opening, closing and checking run on the message thread.
*/
class KvMidiIn : public KvMidiPort,
                 public KvMidiInputCallback
{
public:
    KvMidiIn() = default;
    KvMidiIn (const juce::String& name, NotificationHost* host);
    ~KvMidiIn() override;

    /** A non-empty `name` replaces name_ first. True when the input is open afterwards; tells the
        host eMidiInputOpened when it opened. */
    bool open (const juce::String& name = {});

    /** When named and open: stops the device, drops the pending messages, deletes the device and
        tells the host eMidiInputClosed. index_ keeps its value. */
    void close();

    /** Closes the input when its device is gone or has moved; never reopens it. */
    void closeRemovedDevice();

    bool isOpen() const;

    /** Whether `source` is this port's open device (for messages handed on with their source). */
    bool isOwnDevice (const KvMidiInputDevice* source) const;

    /** The open device, or null; to be handed on as a source and compared, never used, since the
        port may close it at any time. Any thread. */
    KvMidiInputDevice* getDevice() const;

    /** The most MIDI bytes an input keeps waiting to be taken. An input that nobody drains (the
        inputs that are not current) or a flooding device loses its oldest messages beyond it;
        the drops are counted in the communication log when the messages are taken or the input
        closes. */
    static constexpr int kMaxPendingBytes = 256 * 1024;

    /** Moves every pending message into `destination` and empties the pending buffer.
        Block-processing thread. */
    void takePending (juce::MidiBuffer& destination);

    /** System MIDI thread: appends the message at sample position 0 when it comes from this
        port's own device; anything else is ignored. */
    void handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message) override;

private:
    void dropOldestPending (int incomingBytes);
    void logDrops (int dropped);

    // The device pointer is read by the MIDI thread to recognise its messages and replaced by the
    // message thread when opening or closing, so both happen under pendingLock_.
    juce::CriticalSection pendingLock_;   // KvLockOrder.h: an input's pending-buffer lock, a leaf
    std::unique_ptr<KvMidiInputDevice> input_;
    juce::MidiBuffer pending_;
    int pendingBytes_ = 0;       // MIDI bytes in pending_
    int droppedMessages_ = 0;    // since the drops were last logged

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvMidiIn)
};
