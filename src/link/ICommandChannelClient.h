#pragma once

#include <juce_core/juce_core.h>

class KvMessage;

/** How the command channel and the command input channel report to their owner (the processor core).

    commandConnectionStatus may be called from whichever thread sends (message or block-processing
    thread); commandFault and the failure follow-ups come from the message thread; success
    follow-ups come from the block-processing thread, outside the channel's queue lock.
*/
class ICommandChannelClient
{
public:
    virtual ~ICommandChannelClient() = default;

    /** Whether a control output and a control input are open. */
    virtual void commandConnectionStatus (bool connected) = 0;

    /** A queued message was sent its last time without acknowledgement and has been given up;
        `message` is valid only during the call. */
    virtual void commandFault (KvMessage* message) = 0;

    /** A follow-up command of an acknowledged or given-up message. */
    virtual void enqueueKvCommand (juce::String command, juce::String argument)
    {
        juce::ignoreUnused (command, argument);
    }

    /** The command input channel opened (true) or closed (false) its ports. */
    virtual void connectionInputStatus (bool open) = 0;

    /** Whether this process may use the devices. */
    virtual bool isActiveInstance() = 0;

    /** Whether the play model is fetching the controller's patches: while it does, and both
        firmware versions are known, sending reports no connection. Any thread. */
    virtual bool isFetchingPatches()                        { return false; }
};
