#pragma once

class StompelChannel;

/** The foot-controller processor as the firmware update reaches it: the channel it owns, and
    whether its last opening of that channel succeeded. Message thread.
*/
class IStompelLink
{
public:
    virtual ~IStompelLink() = default;

    virtual StompelChannel& getChannel() noexcept = 0;
    virtual bool channelOpened() const noexcept = 0;
};
