#pragma once

/** The firmware download engine's steps. 0 is idle; the engine counts as busy otherwise. */
enum UpdateState : int
{
    eUpdateIdle                     = 0,
    eUpdateRunOpened                = 1,    ///< opened by the state machine; a task may start
    eUpdateIdentityRequested        = 2,
    eUpdateApplicationAnswered      = 3,    ///< the reset to the boot loader follows
    eUpdateResetSent                = 4,    ///< ports closed while the device reboots
    eUpdatePortsReopened            = 5,
    eUpdateConnectionChanged        = 6,
    eUpdateBootIdentityRequested    = 7,
    eUpdateInitSent                 = 8,
    eUpdateDownloading              = 9,
    eUpdateEndSent                  = 11,
    eUpdateRebooting                = 12,
    eUpdateFinalIdentityRequested   = 13,
    eUpdateFinalConnectionChanged   = 14,
    eUpdateFinalIdentityRepeated    = 15,

    // The first-generation controller, which takes its image in one message.
    eUpdateVersionQuery             = 19,
    eUpdateRebootCommandSent        = 20,
    eUpdateEnterBootloaderSent      = 21,
    eUpdateImageSent                = 22,
    eUpdateImagePortsClosed         = 23,
    eUpdateImagePortsReopened       = 24,
    eUpdateImageIdentityRequested   = 25,

    eUpdateControllerRetry          = 30,   ///< a controller time-out handed to the client

    // The foot controller.
    eStompelIdentityRequested       = 31,
    eStompelApplicationAnswered     = 32,
    eStompelResetSent               = 33,
    eStompelInitSent                = 34,
    eStompelDownloading             = 35,
    eStompelEndSent                 = 37,
    eStompelPrompted                = 38,
    eStompelIdentityRepeated        = 39,
    eStompelCheckFailed             = 40,
    eStompelCheckPassed             = 41,
    eStompelWaitingForPort          = 42
};

/** The group of steps the engine last reported to its client. */
enum ClientState : int
{
    eClientIdle                     = 0,
    eClientPreparing                = 1,
    eClientDownloading              = 2,
    eClientRebooting                = 3,
    eClientReceiverTimedOut         = 5,
    eClientVersionQuery             = 6,
    eClientNoVersionAnswer          = 7,    ///< the first-generation controller did not answer
    eClientRebootCommandSent        = 8,
    eClientEnterBootloader          = 9,
    eClientImageSent                = 10,
    eClientImageIdentity            = 11,
    eClientControllerTimedOut       = 12,
    eClientFinalIdentity            = 13,
    eClientStompelPreparing         = 14,
    eClientStompelDownloading       = 18,
    eClientStompelEnding            = 19,
    eClientStompelFailed            = 23,
    eClientStompelConfirmed         = 26
};

/** Who follows a firmware download: the update state machine.

    The engine calls every operation on the message thread.
*/
class IFirmwareCommClient
{
public:
    virtual ~IFirmwareCommClient() = default;

    /** The run's overall progress, 0 to 1. */
    virtual void progress (double fraction) = 0;

    /** The engine moved to `step`, in the step group `clientState`. */
    virtual void updateState (ClientState clientState, UpdateState step) = 0;

    /** The run is over: `count` tasks ended with a good identity reply. The engine has dropped
        its client when this is called. */
    virtual void tasksSucceeded (int count) = 0;

    /** Never called by the engine. */
    virtual void updateLoaderVersion (int version)          { (void) version; }

    /** The foot controller's image is in: ask the user to replug its cable. */
    virtual void showStompelPrompt() {}

    /** A step the client decides on (a controller time-out it may retry). */
    virtual void handleFirmwareCommStateChange (UpdateState step) { (void) step; }
};
