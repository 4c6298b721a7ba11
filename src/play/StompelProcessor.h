#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "device/KvProcessor.h"
#include "firmware/IStompelLink.h"
#include "link/DeviceReplyQueue.h"
#include "link/IKvChannelClient.h"
#include "link/StompelChannel.h"
#include "link/StompelSysEx.h"

class GuitarStatus;
class PlayModel;

/** Runs the link to the Stompel foot controller: opens its channel, finds out whether a foot
    controller answers and whether it runs its application or its boot loader, asks it for its
    connection status and its parameter blocks, writes its one setting, shows text on its display,
    turns its switch messages into patch changes and hold, and hands boot-loader replies to the
    firmware update.

    It is the host and the client of its channel, which it owns. Timers, the asynchronous update,
    the timed refresh, the requests and the display text run on the message thread.
    processIncomingMidi() runs on the block-processing thread: it touches no timer and sends
    nothing itself. It acts on the pedals and switches there; the foot controller's
    system-exclusive replies, whose handling takes the channel's queue lock, queues string
    commands, sends change messages and may be longer than a framework message holds without
    allocating, are copied into a queue made once and handled on the message thread (at once when
    the block runs there).
*/
class StompelProcessor : public KvProcessor,
                         public IKvChannelClient,
                         public IStompelLink
{
public:
    enum TimerId
    {
        eUpdateCheckTimer = 11,     ///< 1 s after a boot-loader identity: update or ask for the status
        eParameterReadTimer = 14,   ///< after the write: read block 0 once the device is detected
        eBlock1Timer = 15,          ///< after block 0 arrived: read block 1
        eBlock2Timer = 16,          ///< after block 1: read block 2
        eBlock7Timer = 17,          ///< after block 2: read block 7, the last
        ePortCheckTimer = 18        ///< 1 s after a USB removal: close ports whose devices are gone
    };

    static constexpr const char* kApplicationWord = "StompelUtility";
    static constexpr int kUpdateCheckDelayMs = 1000;
    static constexpr int kParameterReadDelayMs = 10;
    static constexpr int kPortCheckDelayMs = 1000;
    static constexpr int kStatusCountdownRefreshes = 5;

    /** `context` outlives the processor. `applicationWord` names the single-instance lock, which
        is tried as `attempt` says. */
    explicit StompelProcessor (KvContext* context, const juce::String& applicationWord = kApplicationWord,
                               LockAttempt attempt = LockAttempt::tryLock);

    /** Blanks the display, sends what is still queued (primary instance only) and closes the
        channel. Touches neither the play model nor the guitar status, which may be gone. */
    ~StompelProcessor() override;

    // KvProcessor
    void handleAsyncUpdate() override;
    void shutdownInput() override;
    void timerCallback (int timerId) override;
    void initializeChannels() override;
    bool firmwareIsUpdating() override;
    void handleMidiPortNotification (KvMidiPort* port, NotificationIds id) override;
    void handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id) override;

    // IKvChannelClient. The device callbacks may come from the block-processing thread.
    void handleKvChannelMidiOutputStatusChange (bool open) override;
    void handleKvChannelMidiInputStatusChange (bool open) override;
    void handleKvChannelDeviceRemoved() override;
    void handleKvChannelDeviceAdded() override;
    void flagKvChannelFault (KvMessage* message) override;

    /** The processor core's refresh, about every 20 ms. */
    using KvProcessor::handleTimedRefresh;
    virtual void handleTimedRefresh (juce::int64 nowMs);
    virtual void handleStompelTimeout();

    // NotificationHost: forwarded to the play model's communication log.
    void addMidiToComLog (juce::MidiMessage* message, const juce::String& text) override;
    void addKvMessageToComLog (KvMessage* message, const juce::String& text) override;
    void addToComLog (const juce::String& text) override;
    bool comLogEnabled() override;

    //==============================================================================
    /** Block-processing thread: takes everything the foot controller sent since the last call
        and handles it in arrival order. What arrives while the channel is not connected is
        dropped, never kept for later: a switch press acts when it is made or not at all. */
    void processIncomingMidi();

    /** Shows `text` on the foot controller's display, while both its ports are open. A text still
        waiting in the queue is replaced. */
    void sendStompelDisplayText (const juce::String& text);

    /** Queues SX_PARAM_REQUEST; refused in boot-loader mode and before a foot controller was
        detected. */
    void requestStompelParameter (juce::uint8 group, juce::uint8 index, juce::uint8 sub, juce::uint8 count);

    void enableBootloaderMode (bool on);

    //==============================================================================
    StompelChannel& getChannel() noexcept override      { return *channel_; }

    bool isDetected() const noexcept                    { return detected_.load(); }

    /** Whether the processor's last opening of its channel succeeded. Message thread. */
    bool channelOpened() const noexcept override        { return channelOpened_; }
    void takeHandedOverReplies() override;
    bool isInBootloaderMode() const noexcept            { return bootloaderMode_.load(); }
    int getHostConnection() const noexcept              { return hostConnection_.load(); }
    int getReceiverConnection() const noexcept          { return receiverConnection_.load(); }
    int getControllerConnection() const noexcept        { return controllerConnection_.load(); }

    using Block = std::array<juce::uint8, StompelSysEx::kBlockSize>;

    /** The first copy ever received, or the latest, of parameter block `index` (0, 1, 2 or 7). */
    Block getParameterBlock (int index, bool firstCopy) const;

    /** Refreshes left before the connection status is asked for; the play model sets it to 0. */
    std::atomic<int> statusCountdown_ { 0 };

private:
    PlayModel* playModel() const;
    GuitarStatus* guitarStatus() const;
    void setStatus (const juce::String& text);
    void queueDisplayText (const juce::String& text, int deviceByte, int poly);
    void sendSettingWrite();
    void checkForUpdate();
    void requestBlock (int index);
    void startTimerFromAnyThread (int timerId);

    // The receive side (block-processing thread).
    void handleIncomingMessage (const juce::MidiMessage& message, bool activeInstance);
    void handleControlChange (const juce::MidiMessage& message);

    // The replies, on the message thread.
    void handleReply (const juce::MidiMessage& message);
    void handleIncomingSysExFromStompel (const juce::MidiMessage& message);
    void handleStompelDeviceIdResponse (const juce::MidiMessage& message, int modelId, int softwareMajor,
                                        int softwareMinor, int hardwareMajor, int hardwareMinor);
    void handleNewParameterData (const juce::MidiMessage& message, const StompelSysEx::ParameterResponse& response);

    std::unique_ptr<StompelChannel> channel_;

    std::atomic<bool> detected_ { false };
    std::atomic<bool> bootloaderMode_ { false };
    std::atomic<bool> needsIdentityCheck_ { false };
    std::atomic<bool> removedPending_ { false }, addedPending_ { false };
    std::atomic<bool> writePending_ { false };
    std::atomic<bool> hostReady_ { false };
    std::atomic<bool> lostPending_ { false }, foundPending_ { false };
    std::atomic<int> hostConnection_ { -1 }, receiverConnection_ { -1 }, controllerConnection_ { -1 };

    bool channelOpened_ = false;                            // message thread
    std::atomic<int> displayDeviceByte_ { eSysExFirstGeneration };
    std::atomic<bool> shuttingDown_ { false };

    // Handed from the block-processing thread to the asynchronous update.
    std::atomic<unsigned> pendingTimerStarts_ { 0 };
    std::atomic<bool> pendingBootloaderStatus_ { false };

    // Block 0, 1, 2, 7 in that order; [0] the first copy, [1] the latest. Written on the
    // block-processing thread, read anywhere.
    std::array<std::array<Block, 2>, StompelSysEx::kBlockIndexes.size()> parameterBlocks_;
    mutable juce::SpinLock blocksLock_;   // KvLockOrder.h: a leaf

    // The receive side's copy of the input, kept between calls so it stops allocating.
    static constexpr int kIncomingBufferBytes = 4096;
    juce::MidiBuffer incoming_;

    // The system-exclusive replies the block-processing thread hands to the message thread; those
    // a full queue loses are told in the log as the rest are taken.
    DeviceReplyQueue handedOverReplies_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StompelProcessor)
};
