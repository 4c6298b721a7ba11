/*
 * Sets up a device channel whose input and output share one port name, leaving the first
 * connection attempt to the reconnect timer.
 */
#include "link/StompelChannel.h"

#include "link/DeviceSysEx.h"
#include "link/IKvChannelClient.h"

namespace
{
    constexpr int kFirstSoftBootMinor = 76;
}

StompelChannel::StompelChannel (NotificationHost* host, KvContext* context, IKvChannelClient* client)
    : KvChannel (kPortName, kPortName, host, context, client, eSysExStompel)
{
    forceQueueSend_ = true;
    startTimer (eReconnectTimer, kFirstConnectDelayMs);
}

StompelChannel::~StompelChannel() = default;

void StompelChannel::addLineToLog (juce::String) {}

bool StompelChannel::okToSend()
{
    return isOutputOpen();
}

// The client is told first, with a null message; change listeners are notified even when there is
// no client.
void StompelChannel::flagAnOpenFault()
{
    if (channelClient_ != nullptr)
        channelClient_->flagKvChannelFault (nullptr);

    broadcaster_.sendChangeMessage();
}

juce::String StompelChannel::getPreferredOutputName()   { return kPortName; }
juce::String StompelChannel::getPreferredInputName()    { return kPortName; }

bool StompelChannel::supportsSoftBoot()
{
    // Worked out afresh on each call, so a newly stored minor number counts: 75 gives false, 76
    // true.
    softBootSupported_ = bootloaderMinor_.load() >= kFirstSoftBootMinor;
    return softBootSupported_.load();
}
