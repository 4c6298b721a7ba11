/*
 * Holds the shared part of a port: stopping its timers and pending update, passing device arrivals
 * and removals on to the channel client and the change listeners, and sending the bootloader
 * request. The connection and queue hooks here are neutral, with the state queries answering false
 * and connectToDevice() answering true without doing anything.
 */
#include "link/KvPort.h"

#include "link/DeviceSysEx.h"
#include "link/IKvChannelClient.h"
#include "link/KvMessage.h"

KvPort::KvPort (NotificationHost* host, KvContext* context, IKvChannelClient* channelClient)
    : host_ (host), channelClient_ (channelClient), context_ (context)
{
}

KvPort::~KvPort()
{
    stopCallbacks();
}

// Both sources of later callbacks are ended here, the three timers and the pending asynchronous
// update, so that neither reaches a port that is being destroyed.
void KvPort::stopCallbacks()
{
    for (auto id : { eAckTimeoutTimer, eReconnectTimer, eOutputPauseTimer })
        stopTimer (id);

    cancelPendingUpdate();
}

void KvPort::timerCallback (int) {}
void KvPort::addLineToLog (juce::String) {}
bool KvPort::connectionIsOk()        { return false; }
bool KvPort::okToSend()              { return false; }
bool KvPort::okToReceive()           { return false; }
void KvPort::expireQueuedMessage()   {}
bool KvPort::connectToDevice()       { return true; }

void KvPort::deviceAdded()
{
    if (channelClient_ != nullptr)
        channelClient_->handleKvChannelDeviceAdded();

    broadcaster_.sendChangeMessage();
}

// The client is told before the port is closed and reopened; the change message goes out last,
// after the attempt to reopen.
void KvPort::deviceRemoved()
{
    if (channelClient_ != nullptr)
        channelClient_->handleKvChannelDeviceRemoved();

    close();
    open();
    broadcaster_.sendChangeMessage();
}

// The queue is reset before the frame is built, so it is emptied even when blockBytes() yields no
// frame and nothing is sent.
void KvPort::setBootloaderMode (int deviceId)
{
    resetQueue();

    if (const auto frame = DeviceSysEx::blockBytes (deviceId, kResetToBootloader))
    {
        juce::Array<std::uint8_t> bytes (frame->data(), static_cast<int> (frame->size()));
        sendBlockMessage (bytes, nullptr, KvSysexMessage::kNoAck, {}, {}, {}, {}, 0);
    }
}

// Names repeat: the list has 17 entries but 11 distinct names, so its size is no count of
// different ports.
juce::StringArray KvPort::getReservedMIDI() const
{
    return { "Dorvane Kelvarin Kv Control", "Dorvane Kelvarin Kv Control", "Dorvane Kelvarin Kv Guitar",
             "Kelvarin Zevir Kv Control",   "Kelvarin Zevir Kv Control",   "Kelvarin Zevir Kv Guitar",
             "Kelvarin USB Kv Control",     "Kelvarin USB Kv Control",     "Kelvarin USB Kv Guitar",
             "Dorvane Nodix Kv Control",    "Dorvane Nodix Kv Control",    "Dorvane Nodix Kv Guitar",
             "Stompel Kv Control",          "Stompel Kv Control",          "Stompel Kv Guitar",
             "Stompel Controller",          "Stompel Controller" };
}
