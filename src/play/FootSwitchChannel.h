#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/MidiCcModel.h"
#include "device/ZIntWithValid.h"
#include "link/KvMidi.h"
#include "play/PlayModel.h"

class CommandChannel;
class KvContext;

/** The router for performance MIDI that belongs to no device protocol. Its sources are an optional
    MIDI input named by the user setting "footSwitch" (a foot switch or pedal board) and the
    receiver's performance messages, which the processor core hands over one by one. From them it
    selects patches through the play model's patch-change queue, forwards the hold pedal to the
    receiver, measures a tap tempo, sets the current patch's mixer volumes (controllers 110 to 115)
    and the guitar volume (controller 7), keeps the latest controller values of one channel in
    `ccModel_`, and passes every other channel message to the instruments through a buffer that the
    processor core empties once per block.

    Threads: initFootSwitchChannel, openMidiDevice, closeMidiDevice, the timers and destruction run
    on the message thread. handleIncomingMidiMessage, processIncomingMidi, takeNotes and
    updateSwitchValue run on the block-processing thread; they start no timer and touch no mixer
    themselves: timer starts and mixer volumes are handed to the message thread (the asynchronous
    update), the volumes in the order of their latest arrival, each volume at its latest value.

    Ownership: owned by the processor core; owns its port. The context, the command channel and the
    play model are not owned and outlive it.
*/
class FootSwitchChannel : public KvMidiInputCallback,
                          public juce::MultiTimer,
                          public PlayModel::Controller,
                          private KvAsyncUpdater
{
public:
    enum TimerId
    {
        eTapResetTimer = 0,     ///< 4000 ms after a tap: the tap history is forgotten
        eSwitchTimer = 1,       ///< 1 ms after a switch update: switchBroadcaster_ fires
        eTempoTimer = 2,        ///< 1 ms after a tap tempo: tempoBroadcaster_ fires
        eReopenTimer = 3        ///< every 4000 ms while the named input is missing: openMidiDevice
    };

    static constexpr int kTapResetMs = 4000;
    static constexpr int kReopenIntervalMs = 4000;
    static constexpr int kBroadcastDelayMs = 1;

    static constexpr const char* kSettingKey = "footSwitch";
    static constexpr const char* kHoldPedalKey = "holdPedal";
    static constexpr const char* kNextChainKey = "nextChain";
    static constexpr const char* kPrevChainKey = "prevChain";

    /** `host` (the processor core, not owned) is told of the port's events. */
    explicit FootSwitchChannel (NotificationHost* host);
    ~FootSwitchChannel() override;

    /** Takes the context, its command channel and its play model; re-reads the settings
        "holdPedal", "nextChain" and "prevChain" (the current numbers are the defaults); then
        openMidiDevice(). Until the first call every message is ignored. */
    void initFootSwitchChannel (KvContext* ctx);

    /** Opens the input named by the user setting "footSwitch", matched ignoring case, unless the
        port is open or the setting is empty. A name no system input carries is tried again every
        4000 ms. The name is written back to the settings. */
    void openMidiDevice();

    /** Closes the port and invalidates every value of ccModel_. */
    void closeMidiDevice();

    /** Block-processing thread: routes one message. `source` is the port's device for the port's
        messages and null for the receiver's; messages of any other source are dropped. */
    void handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message) override;

    /** Block-processing thread: routes everything the port received since the last call. */
    void processIncomingMidi();

    /** Block-processing thread, endurance runs only: plays random switch steps and string notes
        into this router as if its own input had sent them, and every 4096 calls appends the
        elapsed time to "KelvarinAutoTestProgress" in the current directory. One state per process. */
    void synthesizeMessages();

    /** Block-processing thread: moves the messages meant for the instruments into `destination`. */
    void takeNotes (juce::MidiBuffer& destination);

    /** A switch value takes a device value by the hold-off rule, under the values' lock, and
        switchBroadcaster_ is due 1 ms later. Block-processing thread (or the message thread). */
    void updateSwitchValue (ZIntWithValid& value, int newValue);

    /** "tapTempo", "holdSwitch", "nextSwitch" or "prevSwitch", ignoring case; null otherwise. */
    ZIntWithValid* findValue (const juce::String& name);

    void timerCallback (int timerId) override;

    const KvMidiIn& getPort() const noexcept                { return port_; }

    /** The system's input names at the last opening attempt. Message thread. */
    const juce::StringArray& getInputNames() const noexcept { return inputNames_; }

    //==============================================================================
    /** The level of a mixer controller value (0 to 127) in dB: +6 at 127, -99999 at 0. */
    static float levelToDecibels (int value) noexcept;

    /** The linear gain of that level: 0 at value 0, about 1.995 at 127. */
    static float levelToGain (int value) noexcept;

    //==============================================================================
    /** Fired on the message thread after a switch value or the tap tempo changed; nobody in this
        program listens. */
    KvChangeBroadcaster switchBroadcaster_;
    KvChangeBroadcaster tempoBroadcaster_;

    /** The tap-tempo switch is active; the play model writes it on every patch load. */
    std::atomic<bool> tapEnabled_ { false };

    /** While set every message is ignored; written by the processor core. */
    std::atomic<bool> disabled_ { false };

    /** Last switch values and the tap tempo in beats per minute (0 to 127, so faster taps give
        127); the play model finds them by name. Changed on the block-processing thread. */
    ZIntWithValid holdSwitch_ { 0, {} };
    ZIntWithValid tapSwitch_;
    ZIntWithValid nextSwitch_ { 0, {} };
    ZIntWithValid prevSwitch_ { 0, {} };
    ZIntWithValid tapTempo_ { 0, {} };

    MidiCcModel ccModel_;

private:
    static constexpr int kFirstMixerController = 110;
    static constexpr int kNumMixerControllers = 6;
    static constexpr int kNoteBufferBytes = 4096;

    void handleAsyncUpdate() override;

    void routeControlChange (KvContext& context, const juce::MidiMessage& message);
    void tapStep (int value);
    void programStep (int programNumber);
    void requestVolumeChange (int controller, int value);
    void applyVolumeChange (int parameter, float gain);
    void addToNoteBuffer (const juce::MidiMessage& message);
    void queuePatchChanges (std::initializer_list<PatchChangeQueueItem> items);
    void startTimerFromAnyThread (int timerId);
    void writeBackSetting (const juce::String& name);

    std::atomic<KvContext*> context_ { nullptr };

    // Filled and emptied on the block-processing thread alone (every router and the auto-test run
    // there), so it needs no lock.
    juce::MidiBuffer noteBuffer_;

    KvMidiIn port_;
    juce::StringArray inputNames_;
    std::atomic<CommandChannel*> commandChannel_ { nullptr };

    std::atomic<int> holdPedal_ { 66 };
    const int tapController_ = 66;
    std::atomic<int> nextChain_ { 67 };
    std::atomic<int> prevChain_ { 68 };

    // The tap history, the block-processing thread's alone: the reset timer (message thread)
    // leaves it to the next tap to forget it.
    int tapIndex_ = 0;
    std::array<juce::int64, 4> tapIntervals_ {};
    juce::int64 lastTapTime_ = 0;
    std::atomic<bool> tapResetDue_ { false };

    // The selection state; block-processing thread only.
    int bankMsb_ = 0;
    int bankLsb_ = 0;
    int program_ = 0;
    bool bankPending_ = false;

    // Handed from the block-processing thread to the asynchronous update: timers to start, and
    // per mixer controller its latest gain and when it arrived.
    std::atomic<std::uint32_t> pendingTimerStarts_ { 0 };
    std::atomic<std::uint32_t> pendingVolumes_ { 0 };
    std::atomic<std::uint32_t> volumeArrivals_ { 0 };
    std::array<std::atomic<float>, kNumMixerControllers> volumeGains_ {};
    std::array<std::atomic<std::uint32_t>, kNumMixerControllers> volumeArrivedAt_ {};

    // What the port received, kept between calls so that taking it stops allocating.
    juce::MidiBuffer incoming_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FootSwitchChannel)
};
