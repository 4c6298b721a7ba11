#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

class KvMessage;

/** Decides whether a device reply acknowledges the queued message it is attached to, and hears
    when that message is given up.

    ackMsg is called on the thread that processes incoming MIDI (the block-processing thread), with
    the channel's queue lock held; nackMsg on the message thread.
*/
class IKvAckClient
{
public:
    virtual ~IKvAckClient() = default;

    /** True when `reply` acknowledges the message. As a channel's boot-loader client it receives
        every incoming message instead, and its answer is the channel's. */
    virtual bool ackMsg (const juce::MidiMessage& reply) = 0;

    /** The message was given up after its last send; it is valid for the duration of the call.
        The channels ignore the result. */
    virtual bool nackMsg (const KvMessage* message) = 0;
};
