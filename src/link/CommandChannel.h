#pragma once

#include <array>
#include <atomic>

#include "link/CommandInputChannel.h"
#include "link/KvPort.h"
#include "link/MidiBytes.h"

class ICommandChannelClient;
class ILinkStatus;
class KvMessage;

/** Which receiver generation sits behind the current control port. */
enum ReceiverGeneration
{
    eGenerationOriginal = 0,
    eGenerationZevir = 1,
    eGenerationUsb = 2
};

/** The link to the guitar receiver: five control outputs (one per way the receiver can appear),
    the matching inputs, and the outgoing queue of device messages with acknowledgement, time-out
    and resend.

    Threads: senders run on the message thread and on the block-processing thread; ackTest runs on
    the block-processing thread; timers, the asynchronous update, opening and closing run on the
    message thread. `queueLock_` (recursive) makes each change of the queue and each sending step
    atomic. Nothing slow happens under it: devices are listed, opened and closed outside it (a
    sender only ever uses the current output, which is withdrawn under the lock before it is
    closed), and the owner, the acknowledgement clients' give-up and the connection reports are
    called after it is released (KvLockOrder.h).

    The acknowledgement step takes no lock: the front message is published to it through an atomic
    pointer, ackTest only marks it acknowledged, and the thread that next works the queue (the
    asynchronous update, a timer, a sender) takes it out, starts the pause after it and runs its
    follow-ups. A message stops being published before it leaves the queue, and whoever takes it
    out waits for a running ackTest to let go of it first.

    Ownership: owns its outputs, its input channel and the queued messages; the guitar status,
    host, context and clients are not owned. The guitar status may be destroyed first (the
    processor core does so): the channel then leaves it alone.
*/
class CommandChannel : public KvPort
{
public:
    CommandChannel (const juce::StringArray& controlPortNames, NotificationHost* host, KvContext* context);
    ~CommandChannel() override;

    // KvPort
    void timerCallback (int timerId) override;
    void checkForPortChanges() override;
    bool open() override;
    void close() override;
    bool connectionIsOk() override;
    bool okToSend() override;
    bool okToReceive() override;
    void expireQueuedMessage() override;
    bool connectToDevice() override;
    void setBootloaderMode (int deviceId) override;
    bool sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                           const juce::String& command, const juce::String& argument,
                           const juce::String& failCommand, const juce::String& failArgument,
                           int pauseAfterAckMs) override;
    void resetQueue() override;
    void handleAsyncUpdate() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Takes ownership of `message`; it is destroyed at once when the link is down. */
    void addMessageToOutgoingQueue (KvMessage* message, bool unused = false);

    void attemptToSendMessagesFromQueue();
    void sendTopItemInQueue();

    /** The acknowledgement step for a message received on the current control input
        (block-processing thread; lock-free). True when it acknowledged the front message, which
        then leaves the queue on the message thread, or at once when called there. */
    bool ackTest (MidiBytes message);

    /** Queues a controller parameter pair (CC 31/63 on channel 8) while the link is up. */
    void sendHiLoMessage (int number, int value, IKvAckClient* ackClient = nullptr,
                          const juce::String& command = {}, const juce::String& argument = {},
                          int pauseAfterAckMs = 0);

    /** Queues the query of controller parameter `number` (value 0) for a caller that must hear only
        the answer to its own question. An answer names nothing but the number, so the question goes
        once every earlier send of that number was answered or is kAnswerLongPastMs old, and no
        reply is matched to it before it goes; while it waits, the queue's pump tries it again. */
    void askAfterEarlierAnswers (int number, IKvAckClient* ackClient);

    /** Whether a message with this acknowledgement client is queued. */
    bool isQueuedFor (const IKvAckClient* ackClient) const;

    /** Queues a receiver parameter pair (CC 28/60 on channel 1) while the link is up. */
    void sendDevHiLoMessage (int number, int value, IKvAckClient* ackClient = nullptr, bool unused = false);

    /** Selects the controller's current sound (parameter 82). */
    void sendSoundSelect (int sound);

    /** Queues a copy of a short MIDI message, sent by the next pump, without acknowledgement client.
        Off the message thread it is handed over without a lock or an allocation and queued by the
        next asynchronous update. */
    void queueStandardMessage (const juce::MidiMessage& message, IKvAckClient* unusedClient = nullptr, bool unused = false);

    /** Sends everything queued, 100 ms apart, without waiting for answers (used when quitting).
        Blocks the calling thread. */
    void flushQueue();

    /** Queues an Identity Request to `deviceId` (0 receiver, 16 controller, 127 all). At most one
        request per device waits in the queue: a caller with another acknowledgement client joins
        it (true) and hears its reply or its failure; asking again with the same client only
        triggers sending (false). */
    bool requestId (int deviceId, IKvAckClient* ackClient);

    /** Closes the outputs and inputs whose devices are gone; moved outputs are reopened. */
    void closeIfRemoved();

    /** Drops every queued message, forgets the pending identity request and stops the
        acknowledgement wait: a transfer that ends or is cancelled leaves nothing behind. */
    void abandonQueue();

    /** Makes `controlPort` the current output when that output is open; true when it is current
        afterwards. Message thread. */
    bool selectControlPort (int controlPort);

    /** While held, nothing leaves the queue: an upload is queued whole before its first record
        goes. Releasing it sends what waits. Message thread. */
    void holdSending (bool held);
    bool isSendingHeld() const noexcept                 { return sendingHeld_.load(); }

    void setDisabled (bool shouldBeDisabled);
    bool isDisabled() const noexcept                    { return disabled_.load(); }

    ReceiverGeneration getReceiverGeneration() const noexcept;

    /** ControlPort index of the current output, or -1. Lock-free: the guitar status asks while
        holding its own lock. */
    int getCurrentControlPortIndex() const noexcept     { return currentPortIndex_.load(); }

    void setClient (ICommandChannelClient* client) noexcept { client_ = client; }
    ICommandChannelClient* getClient() const noexcept   { return client_.load(); }

    /** The guitar status; set by the processor core before the channel is enabled (message thread). */
    void setGuitarStatus (ILinkStatus* status);

    /** The firmware update's client while it talks to a boot loader; receives every incoming message. */
    void setBootloaderClient (IKvAckClient* client) noexcept { bootloaderClient_ = client; }
    IKvAckClient* getBootloaderClient() const noexcept  { return bootloaderClient_.load(); }

    int getRequestedId() const noexcept                 { return requestedId_.load(); }
    void setRequestedId (int deviceId) noexcept         { requestedId_ = deviceId; }

    /** For a boot-loader client that took an Identity Reply itself: the reply acknowledges the
        request to `deviceId` as the acknowledgement step would, so nothing queued behind it waits
        for an answer that can no longer reach the queue. The pending request is forgotten and
        sending is tried again. Message thread. */
    void identityAnswered (int deviceId);

    /** The messages waiting, not counting a front message already acknowledged. */
    int getQueueSize() const;

    /** Whether the asynchronous update would find nothing to do: nothing queued or handed over,
        and nothing it would log (a link up whose receiver is not heard yet, or a pause running).
        Message thread. */
    bool isIdle();

    int getLastHigh() const;

    /** Whether the front message takes `reply` as its answer (KvMessage::isValidResponse); false
        for an empty queue. Any thread; an acknowledgement client may ask from inside ackTest. */
    bool frontMessageIsValidResponse (MidiBytes reply) const;

    CommandInputChannel& getInputChannel() noexcept     { return inputChannel_; }

    /** The receiver and controller status last reported through the foot controller (0: not
        connected). Message thread. */
    int stompelReceiverStatus_ = 0;
    int stompelControllerStatus_ = 0;
    KvMidiOut& getOutput (int controlPort)              { return *outputs_.getUnchecked (controlPort); }

    /** The channel's own timer beside KvPortTimerId's. While a sent message awaits its answer it
        takes out what the block thread has marked answered and sends the next, so an acknowledged
        sequence goes at the pace of its round trips rather than the queue pump's. Started where
        the message thread sends; stops itself once nothing is awaited, so idle it does not run. */
    static constexpr int eAnswerCheckTimer = 4;
    static constexpr int kAnswerCheckMs = 1;

    /** The acknowledgement waits and the flush interval. The waits are minimums on KvClock: a
        timer that fires early waits on for the rest. */
    static constexpr int kAckTimeoutMs = 200;
    static constexpr int kSerialNumberAckTimeoutMs = 1000;
    static constexpr int kFlushIntervalMs = 100;
    static constexpr std::uint8_t kEnterBootloader = 0x50;   // SX_ENTER_BOOTLOADER

    /** How long after its last send a question's answer is still waited for by one that must not
        take it (askAfterEarlierAnswers): the first-generation controller has been seen answering
        after the channel gave its question up. */
    static constexpr int kAnswerLongPastMs = 2000;

    juce::CriticalSection queueLock_;   // KvLockOrder.h: the command channel's queue lock

private:
    void log (const juce::String& text);
    void setCurrentControlPort (KvMidiOut* port, int index);
    void updateCurrentControlPort();
    ILinkStatus* guitarStatus() const noexcept;
    bool receiverHeard() const;
    bool encoderLinked() const;
    void reportConnectionIfActive();
    void refuse (const juce::String& what);

    /** The sending step; queueLock_ held. True when a message went out. */
    bool sendFrontLocked();

    /** Whether `message` still waits for the answers to earlier sends of its number; queueLock_ held. */
    bool heldForEarlierAnswers (KvMessage& message);

    /** The acknowledgement step's count of an answer to a controller parameter; lock-free. */
    void countAnswer (MidiBytes message);

    /** Publishes the queue's front (or nothing) to ackTest; queueLock_ held, after every change of
        the queue. Once it returns, no ackTest uses a message that is no longer at the front, so
        that message may be deleted. */
    void publishFront();

    /** Takes an acknowledged front message out: starts the pause after it, and, after the lock,
        runs its follow-up. True when there was one. Not called with queueLock_ held. */
    bool finishAcknowledgement();

    /** eAnswerCheckTimer's step: takes out an answered front message and sends what waits; stops
        the timer when nothing sent is awaited. Message thread. */
    void checkForAnswer();

    /** The pause after `acknowledged`, counted from when its acknowledgement came; queueLock_ held. */
    void startPauseAfter (const KvMessage& acknowledged);

    /** A wait of `ms` on KvClock, and the timer that ends it; when the timer fires early,
        waitGoesOn re-arms it for the rest and returns true. */
    void startTimedWait (int timerId, std::atomic<juce::int64>& endsAt, int ms);
    bool waitGoesOn (int timerId, const std::atomic<juce::int64>& endsAt);

    std::atomic<int> requestedId_ { -1 };
    std::atomic<ICommandChannelClient*> client_ { nullptr };
    std::atomic<IKvAckClient*> bootloaderClient_ { nullptr };
    juce::WeakReference<ILinkStatus> guitarStatus_;
    juce::OwnedArray<KvMessage> outgoingQueue_;
    std::atomic<juce::int64> ackWaitEndsAt_ { 0 };   // KvClock time
    std::atomic<juce::int64> pauseEndsAt_ { 0 };     // KvClock time
    std::atomic<int> lastHigh_ { -1 };   // written by ackTest only

    // Per controller parameter number: sends awaiting an answer that no answer has been counted
    // against yet, and the KvClock time of the last send. Sends count under queueLock_; answers
    // count in ackTest, each against the oldest send of its number, as the wire tells no more.
    struct UnansweredSends
    {
        std::atomic<int> count { 0 };
        std::atomic<juce::int64> lastSentAt { 0 };
    };

    std::array<UnansweredSends, 128> unansweredSends_;

    // The front message as ackTest sees it (publishFront), and how many ackTests are looking at
    // a published message right now.
    std::atomic<KvMessage*> awaited_ { nullptr };
    std::atomic<int> matchers_ { 0 };

    // Short messages queued off the message thread (the hold pedal, from the block), on their way
    // to the queue; the update queues them. Writers take the spin lock, the message thread reads.
    struct ShortMessage
    {
        std::array<std::uint8_t, 3> bytes {};
        int size = 0;
    };

    static constexpr int kHandOverSlots = 64;
    juce::AbstractFifo handOver_ { kHandOverSlots };
    std::array<ShortMessage, kHandOverSlots> handOverSlots_;
    juce::SpinLock handOverWriterLock_;   // KvLockOrder.h: the command channel's hand-over

    /** False when the hand-over is full. */
    bool handOverShortMessage (const juce::MidiMessage& message);

    /** Queues what was handed over (message thread). */
    void queueHandedOver();

    std::atomic<bool> disabled_ { false };
    std::atomic<bool> sendingHeld_ { false };
    juce::OwnedArray<KvMidiOut> outputs_;
    CommandInputChannel inputChannel_;
    std::atomic<int> currentPortIndex_ { -1 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommandChannel)
};
