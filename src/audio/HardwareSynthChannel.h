#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <juce_events/juce_events.h>

#include "link/KvMidiDeviceSystem.h"
#include "link/MidiEventFifo.h"

class KvContext;

/** The MIDI output to an external sound module, named by the user setting "hardwareSynth".

    The channel opens the named output (the first system output whose name matches ignoring case),
    retries every 3000 ms while it is missing or fails to open, and hands blocks of timed MIDI to its
    own sending thread, which delivers each message when the framework's millisecond counter reaches
    the message's due time. Blocks handed over while the output is closed are dropped.

    Threads: opening, closing, the retry timer and destruction on the message thread.
    sendBlockOfMessages on the message thread and on one other thread at a time (the
    block-processing thread): it neither allocates nor locks nor touches the output device (it
    wakes the sending thread through a semaphore, not the framework's event), so closing or
    replacing the output never waits for the block thread, nor the block thread for it.
    The device is used only by the sending thread, which is stopped before the device is deleted.
    Owns the output device and the sending thread.
*/
class HardwareSynthChannel : public juce::MultiTimer
{
public:
    /** The clock due times are values of: the framework's high-resolution millisecond counter,
        unless a test puts its own in its place. Called on any thread; must not block. */
    using Clock = double (*)() noexcept;

    /** `context` (not owned) reaches the user settings; a null `clock` is the framework's counter. */
    explicit HardwareSynthChannel (KvContext* context, Clock clock = nullptr);
    ~HardwareSynthChannel() override;

    /** Opens the output named by the setting, unless one is open, the setting is empty or it
        names a reserved port. */
    void openMidiDevice();

    /** The ports of the rig's own devices: never opened as the external synth, whatever the
        setting says (compared ignoring case, as the setting is matched). Message thread. */
    void setReservedPortNames (const juce::StringArray& names)  { reservedNames_ = names; }

    /** True closes the output (its pending messages are discarded); false opens it. */
    void setDisabled (bool disabled);

    /** Schedules every event of the block: due at millisecondCounterToStartAt + 1000 / rate × the
        event's sample position (a rate not known yet counts as 44100). Dropped while closed. */
    void sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                              double samplesPerSecondForBuffer);

    void timerCallback (int timerId) override;

    /** Now on the channel's clock, in milliseconds of the counter. Any thread. */
    double nowMs() const noexcept                           { return clock_(); }

    /** The output name last taken from the setting. Message thread. */
    const juce::String& getOutputName() const noexcept      { return name_; }

    /** Whether an output is open. Any thread. */
    bool isOpen() const noexcept                            { return (generation_.load() & 1u) != 0; }

    /** The system's output names at the last opening attempt. Message thread. */
    const juce::StringArray& getOutputNames() const noexcept { return outputNames_; }

    static constexpr int kRetryTimer = 0;
    static constexpr int kRetryIntervalMs = 3000;
    static constexpr int kStopTimeoutMs = 5000;
    static constexpr const char* kSettingKey = "hardwareSynth";

private:
    class SendingThread;

    void close();
    void writeBackSetting();

    KvContext* context_;
    const Clock clock_;
    std::unique_ptr<KvMidiOutputDevice> output_;
    juce::String name_;
    juce::StringArray outputNames_;
    juce::StringArray reservedNames_;
    juce::String refusedName_;      // the reserved name last refused, so that it is logged once

    // Odd while an output is open. Each opening and closing moves it on, and every event carries
    // the generation it was handed over in, so the sending thread drops events that were on their
    // way while the output closed (or closed and opened again).
    std::atomic<std::uint32_t> generation_ { 0 };

    // One hand-over per writing thread: the message thread's and the block thread's.
    MidiEventFifo messageThreadEvents_ { 1 << 14 };
    MidiEventFifo blockThreadEvents_ { 1 << 16 };

    std::unique_ptr<SendingThread> sender_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HardwareSynthChannel)
};
