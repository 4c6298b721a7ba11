#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/GuitarStatus.h"
#include "link/DeviceReplyQueue.h"
#include "firmware/FirmwareSysEx.h"
#include "firmware/IFirmwareCommClient.h"
#include "link/CommandChannel.h"
#include "link/IKvAckClient.h"
#include "link/KvChannel.h"

class IFirmwareUpdateHost;
class KvContext;
class StompelChannel;

/** One device and the image it is to be given. */
struct FirmwareTask
{
    int device_ = 0;                ///< SysExDeviceId: 0 receiver, 3 foot controller, 16 controller
    juce::MemoryBlock image_;
};

/** The firmware download engine: brings one device after another to a new image through its
    boot loader. It works through a list of tasks, drives each step with one timer and with the
    replies that reach it as the channels' boot-loader client, and reports steps, progress and
    the count of tasks that succeeded to one client, the update state machine.

    Threads: everything runs on the message thread but ackMsg(), which the command channel calls
    where the receiver's MIDI is processed (the audio device thread, or the message thread while
    no audio device runs); the foot controller's replies reach it on the message thread. Off the
    message thread ackMsg() only copies the reply into a queue allocated once and hands it over;
    the steps take it from there. The update state may be read from any thread.

    Waits the steps need (a device settling after a reset or an end) are timer states: no thread
    ever sleeps, and the replies that arrive meanwhile wait in the queue until the wait is over.

    Not owned: the channels, the guitar status, the context and the play model. The command
    channel, the context and the play model must outlive the engine; the guitar status and the
    foot-controller channel may go first (the processor core deletes them before its members),
    and the engine then leaves them alone. It listens to the guitar status's connection
    broadcaster and the foot-controller channel's broadcaster while both exist.
*/
class FirmwareComm : public juce::Timer,
                     public IKvAckClient,
                     public juce::ChangeListener,
                     private KvAsyncUpdater
{
public:
    FirmwareComm (CommandChannel* commandChannel, GuitarStatus* guitarStatus, StompelChannel* footChannel,
                  KvContext* context, IFirmwareUpdateHost* playModel);
    ~FirmwareComm() override;

    void timerCallback() override;

    /** Any thread: takes the reply for the message thread and returns true. As the command
        channel's boot-loader client the engine hears the receiver's port; the foot controller's
        port reaches it through its own client (see setBootloaderClientOfChannels). */
    bool ackMsg (MidiBytes reply) override;

    /** Does nothing; true. */
    bool nackMsg (const KvMessage* message) override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==============================================================================
    // The run, driven by the update state machine (message thread).

    void addTask (int device, const juce::MemoryBlock& image);

    /** Empties the task list; the current task and the count of tasks done become 0. */
    void clearTasks();

    /** Starts the task at the current index, while the engine is idle or a run is open. */
    void update();

    /** The first steps of a receiver, newer-controller or foot-controller task. False while the
        engine is idle (nothing is done), or when the task's identity request could not be sent
        (its step then waits for its timer, which asks again or ends the task). */
    bool startUpdate();

    /** The Identity Request through the current task's channel, with the step's time-out
        (30000 ms for the receiver's id 0, 4000 ms otherwise). */
    bool requestId (int id);

    /** The next task, or the end of the run: tasksSucceeded() to the client, which is dropped. */
    void advanceToNextUpdate();

    /** Records a device's identity where the rest of the program reads it. */
    void updateVersion (int model, int swMajor, int swMinor, int hwMajor, int hwMinor);

    /** A step change from outside (the state machine opening or ending a run, or retrying):
        cancels a wait in progress and the step's timer, then reports like any step change.
        Opening a run (eUpdateRunOpened) also forgets the page size and the identities of an
        earlier run. */
    void setUpdateState (UpdateState step, ClientState clientState, double taskProgress);

    UpdateState getUpdateState() const noexcept     { return static_cast<UpdateState> (updateState_.load()); }
    bool isBusy() const noexcept                    { return getUpdateState() != eUpdateIdle; }
    ClientState getClientState() const noexcept     { return clientState_; }

    void setClient (IFirmwareCommClient* client) noexcept   { client_ = client; }

    /** The collaborators, handed over by the processor core while it builds them (message
        thread, before any run). A guitar status or foot-controller channel given here is listened
        to in place of the one before; null stops listening. The play model that goes is told
        the replies lost in a run it leaves unended (the core lets go of it as it is taken apart). */
    void setContext (KvContext* context) noexcept           { context_ = context; }
    void setPlayModel (IFirmwareUpdateHost* playModel);
    void setGuitarStatus (GuitarStatus* guitarStatus);
    void setStompelChannel (StompelChannel* footChannel);
    GuitarStatus* getGuitarStatus() const noexcept          { return guitarStatus_.get(); }
    IFirmwareCommClient* getClient() const noexcept         { return client_; }

    /** Installs the engine as the boot-loader client of the command channel and of the
        foot-controller channel, or removes it from both. */
    void setBootloaderClientOfChannels (bool install);

    /** The client the engine installs on the foot-controller channel: it tells the engine which
        port a reply came in on. */
    IKvAckClient& getStompelReplyClient() noexcept  { return stompelReplies_; }

    /** Message thread: takes the replies that wait now, as the asynchronous update would. */
    void takeRepliesNow();

    /** While a run waits for replies, what the block thread queued is taken every kReplyCheckMs,
        as the command channel takes its answers: at the queue pump's 20 ms pace every page of a
        download would wait that long. Started where the engine asks a device (message thread);
        it stops itself while a device settles, while the run waits for the user (the replug
        prompt, the re-pairing alert) and once the run is over. */
    static constexpr int kReplyCheckMs = 1;
    bool isCheckingForReplies() const noexcept      { return replyCheck_.isTimerRunning(); }
    int getReplyCheckIntervalMs() const noexcept    { return replyCheck_.getTimerInterval(); }

    /** One check, as the timer makes it. */
    void checkForReplies();

    int getNumTasks() const noexcept                { return tasks_.size(); }
    int getCurrentTask() const noexcept             { return currentTask_; }
    int getTasksDone() const noexcept               { return tasksDone_; }
    int getDevice() const noexcept                  { return device_; }
    int getModel() const noexcept                   { return model_; }
    int getBootModel() const noexcept               { return bootModel_; }
    int getWait() const noexcept                    { return wait_; }
    int getPageSize() const noexcept                { return pageSize_; }
    int getCurrentPage() const noexcept             { return currentPage_; }
    int getPageCount() const noexcept               { return pageCount_; }
    double getTaskProgress() const noexcept         { return taskProgress_; }

    /** Software major and minor, hardware major and minor of the last identity heard in this
        run (-1: none); a run opened by setUpdateState (eUpdateRunOpened, ...) forgets them. */
    std::array<int, 4> getReceiverVersions() const noexcept     { return receiverVersions_; }
    std::array<int, 4> getControllerVersions() const noexcept   { return controllerVersions_; }
    std::array<int, 4> getStompelVersions() const noexcept      { return stompelVersions_; }

    /** The models and the reboot wait of a task for `device` behind a receiver of `generation`. */
    struct DeviceModels
    {
        int model = 0;          ///< DeviceModelId of the device's application firmware
        int bootModel = 0;      ///< DeviceModelId of the boot loader that takes the image
        int waitMs = 0;         ///< how long the device takes to reboot

        bool operator== (const DeviceModels&) const = default;
    };

    static DeviceModels modelsFor (int device, ReceiverGeneration generation) noexcept;

    /** Switches the system screen saver; a task switches it off when it starts. */
    std::function<void (bool enabled)> screenSaver_;

    //==============================================================================
    static constexpr int kInitialWaitMs = 3000;
    static constexpr int kSettleMs = 2000;
    static constexpr int kReceiverIdentityTimeoutMs = 30000;
    static constexpr int kIdentityTimeoutMs = 4000;
    static constexpr int kReopenWaitMs = 4000;
    static constexpr int kConnectionSettleMs = 2000;
    static constexpr int kInitTimeoutMs = 250;
    static constexpr int kPageTimeoutMs = 800;
    static constexpr int kMaxPageResends = 100;
    static constexpr int kMaxPageRepeats = 100;
    static constexpr int kEndTimeoutMs = 8000;
    static constexpr int kFirstGenerationEndTimeoutMs = 16000;
    static constexpr int kMaxControllerRetries = 3;

    static constexpr int kVersionQueryTimeoutMs = 800;
    static constexpr int kLaterGenerationRebootMs = 4500;
    static constexpr int kFirstGenerationRebootMs = 3000;
    static constexpr int kEnterBootloaderMs = 300;
    static constexpr int kImageSentMs = 1000;
    static constexpr int kImagePortsMs = 6000;
    static constexpr int kImageIdentityTimeoutMs = 20000;

    static constexpr int kStompelResetWaitMs = 5000;
    static constexpr int kStompelPortWaitMs = 8000;
    static constexpr int kStompelEndWaitMs = 4000;
    static constexpr int kStompelPromptWaitMs = 8000;
    static constexpr int kStompelLastCheckMs = 1000;
    static constexpr int kMaxStompelIdRequests = 100;
    static constexpr int kStompelInitTotalMs = kStompelPortWaitMs;  ///< SX_INIT goes again every kInitTimeoutMs until then
    static constexpr int kMaxStompelPromptWaits = 15;              ///< of kStompelPromptWaitMs each, for the replug

private:
    /** A device settling: what follows once kSettleMs are over. */
    enum Settle
    {
        eSettleNone,
        eSettleAfterReset,          ///< then close the ports and wait for the reboot
        eSettleAfterEnd,            ///< then wait for the end acknowledgement
        eSettleAfterEndAck          ///< then close and reopen the ports and wait for the reboot
    };

    /** Hands the foot controller's replies to the engine, marked with their port. */
    class StompelReplies final : public IKvAckClient
    {
    public:
        explicit StompelReplies (FirmwareComm& engine) : engine_ (engine) {}

        bool ackMsg (MidiBytes reply) override;
        bool nackMsg (const KvMessage*) override        { return true; }

    private:
        FirmwareComm& engine_;
    };

    using Port = DeviceReplyQueue::Port;

    void handleAsyncUpdate() override;
    bool waitsForUser() const noexcept;
    void takeReplies();
    void expectReplies();
    bool takeReply (MidiBytes reply, Port port);

    void setStep (UpdateState step, ClientState clientState, double taskProgress);
    void reportProgress (double taskProgress);
    void settle (Settle then);
    void finishSettle (Settle what);
    void log (const juce::String& text);

    /** The device byte the download goes to and its replies come from. */
    int downloadDevice() const noexcept;
    bool isLaterGenerationReceiver() const;
    bool send (const std::optional<FirmwareSysEx::Bytes>& block, int device, std::uint8_t ackCommandByte);
    void resetQueue();
    /** The reply to the engine's identity request to `id` came: the request leaves the command
        channel's queue (the engine, as its boot-loader client, took the reply the queue waits for). */
    void identityAnswered (int id);
    void openChannels();
    void closeChannels();
    KvChannel* stompelChannel() const noexcept      { return stompelChannel_.get(); }

    // Steps
    void prepare (int device);
    void requestInit (int device);
    void sendInit (int device);
    void download();
    void sendData (int device, int page);
    void reSendPage();
    void requestEnd (int device);
    void timeout (int step);
    void endRun();
    void tellLostReplies();
    void startEncoderUpdate();
    void stepTimerExpired (UpdateState step);

    // Replies
    void receive (const juce::MidiMessage& message, Port port);
    void receiveValueMessage (const juce::MidiMessage& message);
    void identityWait (const juce::MidiMessage& message);
    void bootLoaderIdentity (const juce::MidiMessage& message);
    void initAck (const juce::MidiMessage& message);
    void dataAck (const juce::MidiMessage& message);
    void endAck (const juce::MidiMessage& message);
    void identityCheck (const juce::MidiMessage& message);
    void imageIdentity (const juce::MidiMessage& message);
    void logIdentity (const IdentityReply& identity, bool lineEnd);

    // The foot controller's steps (FirmwareCommStompel.cpp)
    bool requestStompelId (int id);
    void prepareStompel();
    void requestStompelEnd();
    void stompelTimeout (int step);
    void stompelTimerExpired (UpdateState step);
    void stompelChannelChanged();
    void stompelIdentity (const juce::MidiMessage& message);
    void stompelIdentityCheck (const juce::MidiMessage& message);
    void stompelPromptExpired();
    void finishStompelRun (UpdateState step, ClientState clientState);
    void leaveStompelTask();

    int pageSize_ = 0;
    int currentPage_ = 0;
    int pageCount_ = 0;
    int repeatCount_ = 0;
    int resendCount_ = 0;
    CommandChannel* commandChannel_ = nullptr;
    juce::WeakReference<GuitarStatus> guitarStatus_;
    std::atomic<int> updateState_ { eUpdateIdle };
    ClientState clientState_ = eClientIdle;
    int device_ = 0;
    int model_ = 0;
    int bootModel_ = 0;
    juce::MemoryBlock image_;
    int wait_ = kInitialWaitMs;
    IFirmwareCommClient* client_ = nullptr;
    double taskProgress_ = 0.0;
    std::array<int, 4> receiverVersions_ { -1, -1, -1, -1 };
    std::array<int, 4> controllerVersions_ { -1, -1, -1, -1 };
    std::array<int, 4> stompelVersions_ { -1, -1, -1, -1 };     // its application's, as the engine last heard it
    juce::OwnedArray<FirmwareTask> tasks_;
    int currentTask_ = 0;
    int tasksDone_ = 0;
    int lastControlNumber_ = -1;
    juce::WeakReference<KvChannel> stompelChannel_;
    int stompelIdRequests_ = 0;
    int stompelInitTicks_ = 0;      // of the current SX_INIT wait
    int stompelPromptWaits_ = 0;    // since the replug prompt
    KvContext* context_ = nullptr;
    int controllerRetries_ = 0;
    IFirmwareUpdateHost* playModel_ = nullptr;

    // The replies of the thread that processes the receiver's MIDI, and those that reach the
    // engine on the message thread (the foot controller's, and all while no audio device runs):
    // two writers of one queue would wait for each other. A reply that reaches the message thread
    // moves the block thread's waiting ones ahead of it, so they are handled as they arrived. The
    // replies the full queue lost are told once, however the run ends: by its last task or its
    // error, by the state machine, or as the engine lets go of the play model on its way out.
    DeviceReplyQueue replies_;
    std::deque<DeviceReplyQueue::Reply> messageThreadReplies_;
    Settle settle_ = eSettleNone;
    StompelReplies stompelReplies_ { *this };

    struct ReplyCheck final : juce::Timer
    {
        explicit ReplyCheck (FirmwareComm& e) : engine (e) {}
        ~ReplyCheck() override                  { stopTimer(); }
        void timerCallback() override           { engine.checkForReplies(); }
        FirmwareComm& engine;
    };

    ReplyCheck replyCheck_ { *this };   // last: it goes first

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareComm)
};
