#pragma once

class StompelChannel;

/** The foot-controller processor as the firmware update reaches it: the channel it owns,
    whether its last opening of that channel succeeded, and the replies the block thread handed
    it. Message thread.
*/
class IStompelLink
{
public:
    virtual ~IStompelLink() = default;

    virtual StompelChannel& getChannel() noexcept = 0;
    virtual bool channelOpened() const noexcept = 0;

    /** Handles the replies read on the block thread since the last time, now. */
    virtual void takeHandedOverReplies() = 0;
};
