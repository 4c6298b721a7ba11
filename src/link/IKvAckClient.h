#pragma once

#include "link/MidiBytes.h"

class KvMessage;

/** Decides whether a device reply acknowledges the queued message it is attached to, and hears
    when that message is given up.

    ackMsg is called where the channel's replies are processed (the receiver's on the
    block-processing thread, without a lock; the foot controller's on the message thread, with its
    channel's queue lock held); nackMsg on the message thread.
*/
class IKvAckClient
{
public:
    virtual ~IKvAckClient() = default;

    /** True when `reply` acknowledges the message. As a channel's boot-loader client it receives
        every incoming message instead, and its answer is the channel's. */
    virtual bool ackMsg (MidiBytes reply) = 0;

    /** The message was given up after its last send; it is valid for the duration of the call.
        The channels ignore the result. */
    virtual bool nackMsg (const KvMessage* message) = 0;
};
