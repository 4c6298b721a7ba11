#pragma once

#include <atomic>
#include <functional>

#include "link/KvPort.h"
#include "link/MidiBytes.h"

class ILinkStatus;
class KvMessage;

/** Which ports a generic channel is connected through (argument of the name getters). */
enum KvConnectionType
{
    eConnectionCurrent = -2,    ///< the channel's own connection type
    eConnectionNone = -1,
    eConnectionReceiver = 0,    ///< the receiver's first-generation ports
    eConnectionPreferred = 1    ///< the device's preferred ports
};

/** The link to a device with one MIDI input and one MIDI output of its own (the foot controller).

    Like the command channel it keeps a locked outgoing queue with acknowledgement, time-out and
    resend, but simpler: every acknowledgement wait is 200 ms (a minimum, measured on KvClock), up
    to six sends; no follow-up commands run and no pause follows; messages are queued even while
    the device is away, and the channel keeps trying to reconnect. It also keeps the versions its
    device last reported.

    Threads: everything (sending, acknowledgements, timers, opening and closing) runs on the
    message thread, where the device processor hands the replies it receives; ackTest and
    handleIncomingSysEx still touch no device or timer. The version fields, the boot-loader flag
    and the pointers handed in are atomic, for readers on other threads.
    Senders hold `queueLock_` while they use the output; opening and closing the devices happens
    outside it. Lock order: see KvLockOrder.h.
*/
class KvChannel : public KvPort
{
public:
    /** `host` and `context` outlive the channel; `client` is told about the device's comings and
        goings and is not owned. */
    KvChannel (const juce::String& inputName, const juce::String& outputName, NotificationHost* host,
               KvContext* context, IKvChannelClient* client, std::uint8_t deviceId);

    /** Closes the ports without telling anyone (the owner closes the channel first, while everyone
        is still there) and deletes what is queued. */
    ~KvChannel() override;

    // KvPort
    void timerCallback (int timerId) override;
    void checkForPortChanges() override;
    bool open() override;
    void close() override;
    bool connectionIsOk() override;
    bool okToReceive() override;
    void expireQueuedMessage() override;
    bool connectToDevice() override;
    bool sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                           const juce::String& command, const juce::String& argument,
                           const juce::String& failCommand, const juce::String& failArgument,
                           int pauseAfterAckMs) override;
    void resetQueue() override;
    void handleAsyncUpdate() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Called when open() fails to open the input. */
    virtual void flagAnOpenFault();

    virtual juce::String getInputNameForConnectionType (KvConnectionType type);
    virtual juce::String getAudioPortNameForConnectionType (KvConnectionType type);
    virtual juce::String getOutputNameForConnectionType (KvConnectionType type);
    virtual juce::String getPreferredOutputName();
    virtual juce::String getPreferredInputName();

    /** The device processor's periodic refresh: reopens an absent device every 300 calls and
        sends the front message. */
    virtual void handleTimedRefresh();

    virtual bool supportsSoftBoot();

    //==============================================================================
    /** Takes ownership of `message` and queues it whatever the connection state; sends it when
        the device can take it, or, when that fails and `force` is not set, tries to reconnect. */
    void addMessageToOutgoingQueue (KvMessage* message, bool force);

    void sendTopItemInQueue();

    /** Whether `message` acknowledged the front message; while a boot-loader client is set, its
        answer. */
    bool ackTest (MidiBytes message);

    /** The acknowledgement step for a system-exclusive message, without the boot-loader client. */
    bool handleIncomingSysEx (MidiBytes message);

    /** Deletes the queued messages that `matches` picks, except one already sent and awaiting its
        acknowledgement. Returns how many went. */
    int removeQueuedMessages (const std::function<bool (const KvMessage&)>& matches);

    /** Sends everything queued, `kFlushIntervalMs` apart, without waiting for answers, while the
        output is open. Blocks the calling thread (used by the owner's destructor). */
    void flushQueue();

    void enableAutoConnect (bool on) noexcept               { autoConnect_ = on; }
    bool isAutoConnectEnabled() const noexcept              { return autoConnect_.load(); }

    //==============================================================================
    /** Queues an Identity Request to `deviceId` (127: all devices) unless one to that device is
        still queued; then `ackClient`, when it is another one, joins that request and hears its
        reply or its failure. False when nothing was queued or joined. */
    bool requestId (int deviceId, IKvAckClient* ackClient);

    /** Reads an Identity Reply of the maker's device family; true (and the pending request
        answered) when it is one. */
    bool parseIdResponse (MidiBytes reply, int& modelId, int& softwareMajor, int& softwareMinor,
                          int& hardwareMajor, int& hardwareMinor);

    /** The application firmware version as "major.minor". */
    juce::String getFirmwareVersionString() const;

    //==============================================================================
    void setGuitarStatus (ILinkStatus* status) noexcept     { guitarStatus_ = status; }
    void setDisabled (bool shouldBeDisabled) noexcept       { disabled_ = shouldBeDisabled; }
    bool isDisabled() const noexcept                        { return disabled_.load(); }

    /** The firmware update's client while it talks to the device's boot loader. */
    void setBootloaderClient (IKvAckClient* client) noexcept { bootloaderClient_ = client; }
    IKvAckClient* getBootloaderClient() const noexcept      { return bootloaderClient_.load(); }

    int getRequestedId() const noexcept                     { return requestedId_.load(); }
    KvConnectionType getConnectionType() const noexcept     { return connectionType_.load(); }

    KvMidiIn& getInput() noexcept                           { return input_; }
    KvMidiOut& getOutputPort() noexcept                     { return output_; }
    bool isOutputOpen() const noexcept                      { return outputOpen_.load(); }

    int getQueueSize() const;
    int getLastHigh() const;

    /** Whether the asynchronous update would find nothing to send: nothing is queued. */
    bool isIdle() const                                     { return getQueueSize() == 0; }

    /** The versions the device last reported (-1: not reported). Written by the device processor
        (block-processing thread) and the firmware update; read anywhere. */
    std::atomic<int> bootloaderMajor_ { -1 }, bootloaderMinor_ { -1 };
    std::atomic<int> applicationMajor_ { -1 }, applicationMinor_ { -1 };
    std::atomic<int> hardwareMajor_ { -1 }, hardwareMinor_ { -1 };
    std::atomic<bool> softBootSupported_ { true };

    /** The device runs its boot loader. */
    std::atomic<bool> isInBootloaderMode_ { false };

    /** What the channel's own senders pass as `force` to addMessageToOutgoingQueue. */
    bool forceQueueSend_ = false;

    static constexpr int kAckTimeoutMs = 200;
    static constexpr int kReopenRefreshes = 300;
    static constexpr int kRequestIdReconnectMs = 1000;
    static constexpr int kFlushIntervalMs = 100;

protected:
    /** Sends `message` through the output under `queueLock_`; nothing reaches a closed output. */
    void sendNow (KvMessage& message);

    juce::CriticalSection queueLock_;   // KvLockOrder.h: the generic channel's queue lock

private:
    bool isActiveInstance() const;
    juce::String controlPortNameFor (KvConnectionType type, bool output);
    void updateOutputOpen();
    void closeOutput();
    /** Milliseconds left of the front message's acknowledgement wait; -1 when none is awaited. */
    juce::int64 ackWaitRemainingMs() const;
    bool acknowledgeFront (MidiBytes message);

    std::atomic<IKvAckClient*> bootloaderClient_ { nullptr };
    std::atomic<int> requestedId_ { -1 };
    std::atomic<ILinkStatus*> guitarStatus_ { nullptr };
    std::atomic<bool> disabled_ { false };
    std::atomic<bool> autoConnect_ { true };
    std::atomic<KvConnectionType> connectionType_ { eConnectionNone };

    // Guarded by queueLock_.
    juce::OwnedArray<KvMessage> outgoingQueue_;
    bool readyToSend_ = true;
    int lastHigh_ = -1;
    juce::int64 ackWaitStartMs_ = 0;

    KvMidiIn input_;
    KvMidiOut output_;

    // Mirrors output_ for the other threads: set after it opened, cleared (under queueLock_)
    // before it closes, so no sender uses a device that is going away.
    std::atomic<bool> outputOpen_ { false };

    int reopenCountdown_ = kReopenRefreshes;   // message thread

    JUCE_DECLARE_WEAK_REFERENCEABLE (KvChannel)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvChannel)
};
