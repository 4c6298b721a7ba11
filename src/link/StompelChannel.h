#pragma once

#include "link/KvChannel.h"

/** The foot controller's channel: the generic device channel on the ports named
    "Stompel Controller", device byte 3, queue sends forced, and the foot controller's versions as
    its identity replies report them.

    Owned by the foot controller's processor, which is its host and its client; the firmware update
    uses it to talk to the foot controller's boot loader. Threads as KvChannel.
*/
class StompelChannel : public KvChannel
{
public:
    static constexpr const char* kPortName = "Stompel Controller";
    static constexpr int kFirstConnectDelayMs = 1000;

    StompelChannel (NotificationHost* host, KvContext* context, IKvChannelClient* client);
    ~StompelChannel() override;

    /** This channel writes no trace lines. */
    void addLineToLog (juce::String line) override;

    /** Whether the output is open. */
    bool okToSend() override;

    /** Tells the client of the fault (with no message) and sends the change message. */
    void flagAnOpenFault() override;

    juce::String getPreferredOutputName() override;
    juce::String getPreferredInputName() override;

    /** True from boot-loader version x.76 on; the answer is also kept in softBootSupported_. */
    bool supportsSoftBoot() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StompelChannel)
};
