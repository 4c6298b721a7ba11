#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <juce_audio_basics/juce_audio_basics.h>

#include "base/KvCommandProcessor.h"
#include "link/KvMidiDeviceSystem.h"
#include "link/MidiBytes.h"

class IKvAckClient;

/** One message to a device as it travels through a channel's outgoing queue: the bytes, how often
    they were sent, how the device's acknowledgement is recognised, and what follows.

    A message handed to a channel belongs to the channel, which sends it under its queue lock (from
    the message thread or the block-processing thread) and tests replies against it on the
    block-processing thread. The command channel tests without its lock: while a message is its
    published front, what the reply test reads (the bytes, the acknowledgement clients) does not
    change.
*/
class KvMessage
{
public:
    KvMessage (const juce::MidiMessage& message, IKvAckClient* ackClient);
    virtual ~KvMessage() = default;

    /** Counts one send and hands the message to `output` when it is not null. Returns the number
        of MIDI messages handed over. */
    virtual int sendMessage (KvMidiOutputDevice* output) = 0;

    /** The text written to the communication log after "outgoing >". */
    virtual juce::String debugMsg() const;

    /** Whether `reply` acknowledges this message. `lastHigh` is the value byte of the most recent
        control change 31 or 28 received from the device, -1 before the first. */
    virtual bool fullAckMidiMessage (MidiBytes reply, int lastHigh) = 0;

    /** Whether `reply` is the answer to this message, for acknowledgement clients that look at the
        channel's front message. */
    virtual bool isValidResponse (MidiBytes reply);

    virtual bool getAckNeeded();
    virtual void setNoAckNeeded();

    /** Asked for every queued message when another is queued; nothing acts on the answer. */
    virtual bool IsSameCommand (KvMessage* other);

    /** The controller parameter number of a SysControlMessage, else -1. */
    virtual int sysControlNumber() const noexcept       { return -1; }

    /** Another caller waits for this message (a second identity request to the same device): it
        is asked about every reply as ackClient_ is and hears the give-up too. The first client
        becomes ackClient_. False when the client was already waiting. */
    bool addAckClient (IKvAckClient* client);

    /** The message was given up: every acknowledgement client hears nackMsg. */
    void tellAckClientsGivenUp();

    /** The Identity Request to `deviceId` waiting in a channel's outgoing queue, or null. Both
        channels look for a pending request this way, so at most one per device is ever queued.
        The caller holds the queue's lock while it uses the answer. */
    static KvMessage* findIdentityRequest (const juce::OwnedArray<KvMessage>& queue, int deviceId);

    /** Set once by a channel's lock-free acknowledgement step, with the KvClock time it came. */
    std::atomic<bool> acknowledged_ { false };
    std::atomic<juce::int64> acknowledgedAtMs_ { 0 };

    int sendCount_ = 0;
    int maxSends_ = 6;
    IKvAckClient* ackClient_ = nullptr;
    juce::Array<IKvAckClient*> moreAckClients_;
    bool ackNeeded_ = true;
    KvCommand followUps_;
    int pauseAfterAckMs_ = 0;
    juce::MidiMessage midiMessage_;

    /** Goes only once every earlier send of its number was answered or is long past, and is offered
        no reply before it goes (CommandChannel::askAfterEarlierAnswers). Under the queue lock. */
    bool waitsForEarlierAnswers_ = false;
    bool released_ = false;

protected:
    /** With acknowledgement clients, their verdict on `reply`: every client hears it, and one that
        accepts it is enough. Without any, nothing: the message's own rule decides. */
    std::optional<bool> askAckClients (MidiBytes reply);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvMessage)
};

/** One short MIDI message, acknowledged by an identical echo. */
class KvStandardMessage : public KvMessage
{
public:
    KvStandardMessage (const juce::MidiMessage& message, IKvAckClient* ackClient);

    int sendMessage (KvMidiOutputDevice* output) override;
    juce::String debugMsg() const override;
    bool fullAckMidiMessage (MidiBytes reply, int lastHigh) override;
};

/** Two control changes sent back to back: the high one carries a parameter number, the low one
    its value. The device answers with a pair of the same form for the same number. */
class KvHiLowMessage : public KvMessage
{
public:
    KvHiLowMessage (const juce::MidiMessage& high, const juce::MidiMessage& low, IKvAckClient* ackClient,
                    const juce::String& command, const juce::String& argument);

    int sendMessage (KvMidiOutputDevice* output) override;
    juce::String debugMsg() const override;
    bool fullAckMidiMessage (MidiBytes reply, int lastHigh) override;
    bool IsSameCommand (KvMessage* other) override;
    int sysControlNumber() const noexcept override;

    juce::MidiMessage lowMessage_;
};

/** One system-exclusive message, acknowledged by a reply in the maker's framing that carries
    `ackCommandByte_`, or by an Identity Reply. */
class KvSysexMessage : public KvMessage
{
public:
    /** No acknowledgement is wanted: ackNeeded_ is false from construction. */
    static constexpr std::uint8_t kNoAck = 0x7E;

    /** An Identity Reply of the maker's devices acknowledges. */
    static constexpr std::uint8_t kIdentityReplyAck = 0x7F;

    /** `sysex` is the complete message, F0 to F7. */
    KvSysexMessage (const juce::MidiMessage& sysex, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                    const juce::String& command = {}, const juce::String& argument = {},
                    const juce::String& failCommand = {}, const juce::String& failArgument = {});

    /** The channels' block message: F0, `bytes`, F7, with the given follow-ups and, when
        `pauseAfterAckMs` > 0, that pause. Null when a byte is not a data byte. */
    static std::unique_ptr<KvSysexMessage> fromBlock (const juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient,
                                                      std::uint8_t ackCommandByte,
                                                      const juce::String& command, const juce::String& argument,
                                                      const juce::String& failCommand, const juce::String& failArgument,
                                                      int pauseAfterAckMs);

    int sendMessage (KvMidiOutputDevice* output) override;
    juce::String debugMsg() const override;
    bool fullAckMidiMessage (MidiBytes reply, int lastHigh) override;
    bool isValidResponse (MidiBytes reply) override;

    std::uint8_t ackCommandByte_;
};

/** The controller's parameter pair: CC 31 = number, then CC 63 = value, on MIDI channel 8. */
struct SysControlMessage
{
    static constexpr int kMidiChannel = 8;
    static constexpr int kHighController = 31;
    static constexpr int kLowController = 63;

    /** Null when the number or the value does not fit in a data byte (0 to 127), in any build. */
    static std::unique_ptr<KvHiLowMessage> create (int number, int value, IKvAckClient* ackClient = nullptr,
                                                   const juce::String& command = {},
                                                   const juce::String& argument = {});

    /** Numbers whose acknowledgement accepts any value in the reply. */
    static bool acceptsAnyValue (int number) noexcept;
};

/** The receiver's parameter pair: CC 28 = number, then CC 60 = value, on MIDI channel 1. */
struct DevHiLoMessage
{
    static constexpr int kMidiChannel = 1;
    static constexpr int kHighController = 28;
    static constexpr int kLowController = 60;

    /** Null when the number or the value does not fit in a data byte (0 to 127), in any build. */
    static std::unique_ptr<KvHiLowMessage> create (int number, int value, IKvAckClient* ackClient = nullptr);

    /** Numbers whose acknowledgement accepts any value in the reply. */
    static bool acceptsAnyValue (int number) noexcept;
};
