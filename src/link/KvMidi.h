#pragma once

#include <atomic>
#include <limits>
#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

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

/** One named MIDI input. Everything received from its own device is appended to a pending ring
    (system MIDI thread); the owner takes it out with takePending (block-processing thread).
    Opening, closing and checking run on the message thread.

    The ring has one writer, the device's callback (one at a time: the device delivers in turn),
    and one reader, takePending. The block-processing thread waits for nobody: it only tries the
    ring's read end, which the writer claims to drop the oldest messages of a full ring and the
    message thread claims to empty it on close; a failed try leaves the messages for the next
    block. The open device is published as an atomic pointer, only ever compared or handed on off
    the message thread: the message thread stops a device (no callback runs afterwards) before it
    unpublishes and deletes it, and the ring lives as long as the port.
*/
class KvMidiIn : public KvMidiPort,
                 public KvMidiInputCallback,
                 private juce::AsyncUpdater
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

    /** Any thread, without a lock. */
    bool isOpen() const noexcept;

    /** Whether `source` is this port's open device (for messages handed on with their source).
        Any thread, without a lock. */
    bool isOwnDevice (const KvMidiInputDevice* source) const noexcept;

    /** The open device, or null; to be handed on as a source and compared, never used, since the
        port may close it at any time. Any thread, without a lock. */
    KvMidiInputDevice* getDevice() const noexcept;

    /** The most bytes an input keeps waiting to be taken: each message counts its MIDI bytes and
        a 6-byte event header, as a juce::MidiBuffer holds it, so the owner's buffer takes a full
        ring without growing when it is reserved this size. An input that nobody drains (the
        inputs that are not current) or a flooding device loses its oldest messages beyond it;
        the drops are counted where they happen and logged from the message thread. */
    static constexpr int kMaxPendingBytes = 256 * 1024;

    /** Appends the pending messages to `destination` at sample position 0 and takes them out of
        the pending ring; messages whose turn comes while the ring's read end is claimed (a drop or
        a close in progress) are left for the next call. Neither locks nor waits.
        A take stops before a message that would bring `destination` beyond `roomBytes` (the
        size its owner reserved), once it has taken one: the rest waits, in order, for the next
        call, so a reserved buffer never grows unless a single message is larger than it
        (which setTakeRoom keeps out).
        Block-processing thread. */
    void takePending (juce::MidiBuffer& destination, int roomBytes = std::numeric_limits<int>::max());

    /** The room of the buffer the owner takes into, as it passes it to takePending: a message
        whose entry alone exceeds it is dropped as it arrives, and counted in the log, so that
        taking it never grows that buffer. The whole ring until set. Set before the port opens. */
    void setTakeRoom (int roomBytes) noexcept                { takeRoom_ = roomBytes; }

    /** System MIDI thread: appends the message at sample position 0 when it comes from this
        port's own device; anything else is ignored. */
    void handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message) override;

private:
    bool writeEntry (const juce::uint8* data, int numBytes) noexcept;
    int dropOldestPending (int keepAtMost) noexcept;
    void logDrops (int dropped);
    void logLongDrop();
    void reportDrops();
    void handleAsyncUpdate() override;

    template <typename Visit>
    void forEachPendingEntry (Visit&& visit) const noexcept;

    std::unique_ptr<KvMidiInputDevice> input_;           // the message thread's
    std::atomic<KvMidiInputDevice*> device_ { nullptr }; // input_, published

    // Entries of a MidiBuffer's layout (time, size, bytes), never split at the ring's end: the
    // room left before it is padding. Allocated when the port first opens.
    juce::AbstractFifo fifo_ { kMaxPendingBytes + 1 };
    juce::HeapBlock<juce::uint8> ring_;
    juce::SpinLock readEnd_;   // KvLockOrder.h: an input's ring read end, a leaf

    std::atomic<int> takeRoom_ { kMaxPendingBytes };   // read by the system MIDI thread

    // Counted where they happen, logged on the message thread: the host's log belongs to it.
    std::atomic<int> dropsToReport_ { 0 };
    std::atomic<int> longDropsToReport_ { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvMidiIn)
};
