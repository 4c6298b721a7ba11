#pragma once

#include <juce_events/juce_events.h>

/** The state of the link to the receiver and the controller as the channels read it. The guitar
    status, which keeps that state above them, implements it.

    The queries may be called from any thread; the broadcasters deliver on the message thread.
    Weakly referenceable: the processor core deletes the guitar status before the channels, which
    then leave it alone.
*/
class ILinkStatus
{
public:
    virtual ~ILinkStatus() = default;

    /** Whether this process may use the devices. */
    virtual bool isActiveInstance() const noexcept = 0;

    /** Whether the receiver has been heard (its connection fault value is valid and not 0). */
    virtual bool isReceiverHeard() const = 0;

    /** Whether the controller is linked: every queued message then waits for its answer. */
    virtual bool isEncoderConnected() const noexcept = 0;

    /** Whether both firmware versions are known and above 0. */
    virtual bool areFirmwareVersionsKnown() const = 0;

    /** The control port changed: what was known of the connection is forgotten. */
    virtual void resetConnectionStatus() = 0;

    /** Fire when the connection status changes and when the controller's link changes. */
    virtual juce::ChangeBroadcaster& getConnectionBroadcaster() noexcept = 0;
    virtual juce::ChangeBroadcaster& getEncoderLinkBroadcaster() noexcept = 0;

protected:
    JUCE_DECLARE_WEAK_REFERENCEABLE (ILinkStatus)
};
