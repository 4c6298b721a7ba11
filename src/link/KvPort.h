#pragma once

#include <atomic>
#include <cstdint>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "link/KvMidi.h"

class IKvAckClient;
class IKvChannelClient;
class KvContext;

/** The timers every link runs (juce::MultiTimer ids). */
enum KvPortTimerId
{
    eAckTimeoutTimer = 0,   ///< the front message's acknowledgement wait has expired
    eReconnectTimer = 1,    ///< try to connect to the device again; stopped once that succeeds
    eOutputPauseTimer = 3   ///< the pause after an acknowledgement is over
};

/** The base of the device links (the receiver's command channel and the generic device channel):
    the operations every link offers, its timers, its change broadcaster and the fields both share.

    Timers, the asynchronous update and change messages arrive on the message thread. Subclasses
    call stopCallbacks() first in their destructors, so that nothing fires into a half-destroyed
    link.
*/
class KvPort : public juce::MultiTimer,
               public KvAsyncUpdater,
               public juce::ChangeListener
{
public:
    KvPort (NotificationHost* host, KvContext* context, IKvChannelClient* channelClient = nullptr);
    ~KvPort() override;

    void timerCallback (int timerId) override;

    /** Closes the ports whose devices are gone. */
    virtual void checkForPortChanges() = 0;

    /** Hook for a subclass's own trace lines. */
    virtual void addLineToLog (juce::String line);

    virtual bool open() = 0;
    virtual void close() = 0;

    virtual bool connectionIsOk();
    virtual bool okToSend();
    virtual bool okToReceive();

    /** Tells the channel client, then sends the broadcaster's change message. */
    virtual void deviceAdded();

    /** Tells the channel client, closes and reopens the link, then sends the change message. */
    virtual void deviceRemoved();

    virtual void expireQueuedMessage();
    virtual bool connectToDevice();

    /** Deletes every queued message and queues the reset-to-boot-loader request
        F0, manufacturer ID, deviceId, 0x52, F7, which wants no acknowledgement. */
    virtual void setBootloaderMode (int deviceId);

    /** Queues one system-exclusive message made of F0, `bytes`, F7 (ackCommandByte 0x7E: no
        acknowledgement wanted). */
    virtual bool sendBlockMessage (juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                                   const juce::String& command, const juce::String& argument,
                                   const juce::String& failCommand, const juce::String& failArgument,
                                   int pauseAfterAckMs) = 0;

    /** Deletes every queued message. */
    virtual void resetQueue() = 0;

    /** The ports of the product's own devices, never offered as general MIDI ports (17 names). */
    juce::StringArray getReservedMIDI() const;

    static constexpr std::uint8_t kResetToBootloader = 0x52;   // SX_RESET_TO_BOOTLOADER

    // Collaborators, not owned; set at construction on the message thread.
    NotificationHost* host_ = nullptr;
    IKvChannelClient* channelClient_ = nullptr;
    KvChangeBroadcaster broadcaster_;   // a block thread's change message waits for the queue pump

    /** Device byte of the device behind the link; 255 when not set. */
    std::uint8_t deviceId_ = 255;

    /** The command channel's pause after an acknowledgement; also set by the acknowledgement step
        on the block-processing thread. */
    std::atomic<bool> outputPaused_ { false };

    /** Which receiver generation sits behind the foot controller's port; written from an identity
        reply (block-processing thread), read on the message thread. */
    std::atomic<bool> stompelPortIsZevir_ { false };
    std::atomic<bool> stompelPortIsUsb_ { false };

    /** The output the queue sends through (one of the subclass's ports); null while none is open. */
    KvMidiOut* currentControlPort_ = nullptr;

    /** Not owned; its quitting_ flag stops the sending of queued messages. */
    KvContext* context_ = nullptr;

protected:
    /** Stops every timer and cancels a pending asynchronous update. */
    void stopCallbacks();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPort)
};
