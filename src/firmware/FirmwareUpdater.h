#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include <juce_events/juce_events.h>

#include "device/GuitarStatus.h"
#include "firmware/FirmwareTargets.h"
#include "firmware/IFirmwareCommClient.h"
#include "firmware/IFirmwareUpdateUi.h"
#include "link/IKvAckClient.h"

class FirmwareComm;
class FirmwareUpdater;
class GlobalSettings;
class KvChannel;
class KvContext;
class IFirmwareUpdateHost;
class IStompelLink;

/** One state of the firmware update: an entry action, the notifications it reacts to, and at
    most one dialog of its own. Message thread. */
class UpdaterState
{
public:
    UpdaterState (FirmwareUpdater& updater, KvContext* context) : updater_ (updater), context_ (context) {}
    virtual ~UpdaterState();

    virtual juce::String name() const = 0;
    virtual void doState() = 0;
    virtual void changeHandler (juce::ChangeBroadcaster* source)   { juce::ignoreUnused (source); }
    virtual void timerCallback();
    virtual void tasksSucceeded (int count)                         { juce::ignoreUnused (count); }
    virtual void alertWindowCallback (int result)                   { juce::ignoreUnused (result); }
    virtual void handleFirmwareCommStateChange (UpdateState step)   { juce::ignoreUnused (step); }

    /** Closes the state's dialog, if it shows one. */
    void closeAlertWindow();

    /** Replaces the state's dialog: "Firmware update" with `message`, the buttons and the
        progress bar; shown modally at once. */
    void newAlertWindow (const juce::String& message, std::vector<FirmwareUpdateDialog::Button> buttons,
                         bool progressBar = false);

protected:
    FirmwareUpdater& updater_;
    KvContext* context_ = nullptr;
    int alertWindow_ = 0;           ///< id of the dialog the state shows; 0: none

private:
    JUCE_DECLARE_NON_COPYABLE (UpdaterState)
};

/** Decides whether the receiver, the controller or the foot controller needs new firmware, asks
    the user, checks a wireless controller's battery, runs the download engine with the right
    images, judges the outcome and ends silently, with a success dialog, or with a failure dialog
    after which the program quits.

    Built by the play model (PlayModel::startFirmwareUpdater), which owns it. Everything runs on
    the message thread: the engine reports there too, and the result reaches the states through
    the asynchronous update. Only the acknowledgement client of its battery questions is asked on
    the thread that takes the receiver's replies, and touches atomics alone. The collaborators are
    reached through the context, which outlives the updater; the guitar status and the
    foot-controller channel it listens to may go first.
*/
class FirmwareUpdater : public IFirmwareCommClient,
                        public juce::ChangeListener,
                        public juce::Timer,
                        public juce::AsyncUpdater
{
public:
    /** `ui` and `images` outlive the updater; `ui` may be null (no dialog appears, nothing quits). */
    FirmwareUpdater (KvContext* context, IFirmwareUpdateUi* ui, const IFirmwareImageSource& images);
    ~FirmwareUpdater() override;

    // IFirmwareCommClient
    void progress (double fraction) override;
    void updateState (ClientState clientState, UpdateState step) override;
    void tasksSucceeded (int count) override;
    void showStompelPrompt() override;
    void handleFirmwareCommStateChange (UpdateState step) override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;
    void handleAsyncUpdate() override;

    //==============================================================================
    enum StateId
    {
        eInitialState, eDongleUpdateState, eDoneDongleState, eFailedDongleState, eConfirmUpdateState,
        eConfirm2UpdateState, eCheckBatteryState, eWaitChargerState, eDoUpdateState, eDoneState,
        eFailedState, eEndState, eRetryState, eControllerCheckPairingState, eNumStates
    };

    /** Closes the current state's dialog, stops the timer and enters `state`. */
    void transitionTo (StateId state);

    /** Re-enters the initial state (a restart of the play model's updater). */
    void restart();

    /** A start or restart by the play model: notes whether the communication log is on and
        re-enters the initial state. `announcement` ("Firmware update: start" or "... restart")
        goes into the log when the check finds something to update, after the log was switched on
        for the update where the user asked for that; a check that finds nothing leaves the log
        as it was and says its announcement only once per updater. */
    void startCheck (const juce::String& announcement);

    UpdaterState* getCurrentState() const noexcept      { return currentState_; }
    UpdaterState& getState (StateId state) const        { return *states_[static_cast<size_t> (state)]; }
    bool isCurrent (StateId state) const noexcept       { return currentState_ == states_[static_cast<size_t> (state)].get(); }

    /** Registers with the guitar status, the foot-controller processor's channel and notes the
        log's state, as a new run of the update. */
    void attach (IStompelLink* processor);

    /** "Receiver from V1.88 to V2.2" and the like: what the confirmation dialogs name. */
    juce::String getNamesOfDevicesThatNeedUpdate() const;

    /** The targets back to none (the result states). */
    static void clearGlobals();

    //==============================================================================
    // What the states share.

    int errorCode_ = 0;
    int tasksSucceeded_ = 0;
    bool logWasOn_ = false;

    /** The engine's overall progress, 0..1, as the dialogs' progress bars read it. */
    double getProgress() const noexcept                 { return *progress_; }

    KvContext* getContext() const noexcept              { return context_; }
    FirmwareComm* engine() const;
    GuitarStatus* guitarStatus() const;
    GlobalSettings* globalSettings() const;
    CommandChannel* commandChannel() const;
    IFirmwareUpdateHost* playModel() const;

    /** The foot controller's channel while its input and output are open; else null. */
    KvChannel* openStompelChannel() const;
    KvChannel* stompelChannel() const;

    ReceiverGeneration generation() const;

    /** The image of `resource`, or null; a missing one is logged once per updater. */
    const FirmwareImage* imageFor (int resource);

    /** Whether the image for a target is there and intact; a corrupt one is logged and sets
        the digest bit. */
    bool checkDigest (const FirmwareImage& image);

    int showDialog (const FirmwareUpdateDialog& dialog);
    void closeDialog (int id);

    /** Copies the communication log (when asked) and asks the application to quit. */
    void quit (bool copyLog);

    void log (const juce::String& text);

    /** The engine's step to idle, its boot-loader clients gone and the command queue empty. */
    void releaseEngine (bool setIdle);

    /** The play model's flag that an update is under way. */
    void setUpdating (bool updating);

    /** The user setting "enableLogForFirmwareUpdates". */
    bool logForFirmwareUpdates() const;

    /** Asks the controller for its battery, unless a question of the update's is still queued. The
        first answer to a question of the update's own since a check started marks where the
        readings taken for this update begin. */
    void askForBattery();

    /** The charge in per cent as the controller reported it in answer to this update's question or
        later, or -1 while no such answer came (or the link dropped since). */
    int batteryReadForUpdate() const;

    /** A check starts: no reading is yet taken for its update. */
    void forgetBatteryReading() noexcept                { batteryAnsweredAt_ = -1; }

private:
    void firmwareUpdateCallback (int result);
    void announce (bool updateFollows);

    // Shared with the progress bars, which may outlive the updater by a little: a closed window
    // goes only when the framework gets round to it.
    std::shared_ptr<double> progress_ = std::make_shared<double> (0.0);
    juce::String pendingAnnouncement_;
    std::set<juce::String> quietAnnouncementsSaid_;

    UpdateState pendingEngineState_ = eUpdateIdle;
    KvContext* context_ = nullptr;
    IFirmwareUpdateUi* ui_ = nullptr;
    const IFirmwareImageSource& images_;
    std::vector<std::unique_ptr<UpdaterState>> states_;
    IStompelLink* stompelProcessor_ = nullptr;
    UpdaterState* currentState_ = nullptr;

    juce::WeakReference<GuitarStatus> listenedStatus_;
    juce::WeakReference<KvChannel> listenedStompel_;
    std::set<int> missingImagesLogged_;
    /** The replies to the update's battery questions. The command channel asks it about each reply
        while such a question is the one its queue waits on, and sends that question only once every
        earlier battery question it sent (the engine's poll, sent again or given up) is answered or
        long past: a battery answer it hears is to the update's own question. Any thread; atomics
        only. */
    class BatteryAnswers final : public IKvAckClient
    {
    public:
        explicit BatteryAnswers (FirmwareUpdater& owner) noexcept : owner_ (owner) {}

        bool ackMsg (MidiBytes reply) override;
        bool nackMsg (const KvMessage* message) override;

    private:
        FirmwareUpdater& owner_;
    };

    BatteryAnswers batteryAnswers_ { *this };

    // The guitar status's report count as the first answer to the update's own question came, just
    // before that answer was stored; -1 while none came since the check started.
    std::atomic<std::int64_t> batteryAnsweredAt_ { -1 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (FirmwareUpdater)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdater)
};
