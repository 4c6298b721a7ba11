#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "audio/MidiPlayer.h"
#include "base/KvCommandProcessor.h"
#include "base/KvHandOver.h"
#include "base/KvMultiWriterQueue.h"
#include "device/ZIntWithValid.h"
#include "firmware/IFirmwareUpdateHost.h"
#include "library/IPatchPersistenceClient.h"
#include "library/PatchExporter.h"
#include "library/PatchImporter.h"
#include "link/IKvAckClient.h"
#include "patch/Instrument.h"
#include "patch/PatchSysExMessage.h"
#include "play/CommunicationLog.h"
#include "settings/KvSettingsFile.h"

class CommandChannel;
class FirmwareUpdater;
class FootSwitchChannel;
class GlobalSettings;
class IFirmwareImageSource;
class IFirmwareUpdateUi;
class GuitarStatus;
class KvContext;
class KvMessage;
class Patch;
class PatchMixer;
class PatchPersistence;
class PluginSlotInterface;
struct PatchSlot;
class PatchSwitcher;

/** What a queued patch change asks for. */
enum PatchChangeKind
{
    eStepPatch = 1,         ///< move the selection of the current list by `value`
    eSelectListType = 2,
    eSelectPatchIndex = 3,
    eSelectProgram = 4,
    eSelectUserSet = 5,
    eSelectLibrary = 6
};

/** The state of the patch transfer with the controller. */
enum TransferState
{
    eTransferIdle = 0,
    eFactoryResetPending = 1,
    eUploading = 2,
    eTransferDone = 3,
    eUploadFailed = 4
};

/** One requested patch change, copied into the play model's queue by value. */
class PatchChangeQueueItem
{
public:
    PatchChangeQueueItem() = default;
    PatchChangeQueueItem (std::int32_t kind, std::int32_t listCode, std::int32_t value) noexcept
        : kind_ (kind), listCode_ (listCode), value_ (value) {}
    virtual ~PatchChangeQueueItem() = default;

    PatchChangeQueueItem (const PatchChangeQueueItem&) = default;
    PatchChangeQueueItem& operator= (const PatchChangeQueueItem&) = default;

    bool operator== (const PatchChangeQueueItem& other) const noexcept
    {
        return kind_ == other.kind_ && listCode_ == other.listCode_ && value_ == other.value_;
    }

    std::int32_t kind_ = 0;
    std::int32_t listCode_ = 0;
    std::int32_t value_ = 0;
};

/** A client of the play model (the processor core); called on the message thread. */
class IPlayModelUpdates
{
public:
    virtual ~IPlayModelUpdates() = default;

    /** The current patch was selected anew. */
    virtual void patchUpdate() = 0;

    /** The active patch-library client changed. */
    virtual void activePatchClientUpdate() = 0;
};

/** The owner of the current patch and of the exchange of patches with the controller.

    Built and destroyed on the message thread, where its timers, broadcasts, string commands and
    refresh pass run. Any thread may append to the patch-change queue, enqueue string commands and
    add to the communication log. The block-processing thread calls ackMsg and receiveSysex: they
    decide and copy, and the records reach the patches on the message thread, in the refresh pass.

    Collaborators are not owned; the patches belong to the patch library.
*/
class PlayModel : public KvModel,
                  public IZDataProxy,
                  public IZDataFormatProxy,
                  public juce::AsyncUpdater,
                  public IZDataUpdates,
                  public IKvAckClient,
                  public IPatchPersistenceClient,
                  public juce::MultiTimer,
                  public KvCommandProcessor,
                  public IFirmwareUpdateHost,
                  public IPatchImportOwner
{
public:
    /** Told of the progress of a patch load; holds the play model it works for, which any thread
        may read. */
    class Controller
    {
    public:
        virtual ~Controller() = default;

        virtual void startPatchLoadProgress (int steps)     { juce::ignoreUnused (steps); }
        virtual void incPatchLoadProgress()                 {}

        /** By default closes the progress alert of the play model's context. */
        virtual void endPatchLoadProgress();

        PlayModel* getPlayModel() const noexcept            { return playModel_.load(); }
        void setPlayModel (PlayModel* model) noexcept       { playModel_ = model; }

    private:
        std::atomic<PlayModel*> playModel_ { nullptr };
    };

    /** The timers of the play model (MultiTimer ids). */
    enum TimerId
    {
        eCacheFillTimer = 0,
        eSelectPatchTimer = 1,
        eUploadTimer = 2,
        eExtendedNameInitTimer = 3,
        ePolyChangedTimer = 4,
        eBendRangeChangedTimer = 5,
        eStopOnlyTimer6 = 6,
        eRequestSelectedPatchTimer = 7,
        eNoPatchResponseTimer = 8,
        eCloseAlertTimer = 9,
        eNextUploadStepTimerId = 10,
        eChecksumFailedTimer = 11,
        eStopOnlyTimer12 = 12,
        eUploadAckTimer = 13,
        eStompelNameTimer = 14,
        eVersionPollTimer = 15,
        RequestAllPatchesTimer = 16,
        eSelectCurrentPatchTimer = 17
    };

    /** Registers with the patch library (creating it on first use). `context` is the processor
        core's; not owned, may be null in tests. Message thread. */
    explicit PlayModel (KvContext* context = nullptr);

    /** Unsubscribes and unregisters from the patch library, which goes when this was its last
        client. Message thread. */
    ~PlayModel() override;

    KvContext* getContext() const noexcept                  { return context_; }

    //==============================================================================
    // KvModel: "patchNum" (any case) is the selected patch number; there are no array values.
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    // IZDataProxy and IZDataFormatProxy of "patchNum": the selection in this client's current list.
    // Message thread, but setCurrentValue, which only queues and may be called from any thread.
    int getMinValue (const ZIntWithValid* value) override;
    int getMaxValue (const ZIntWithValid* value) override;
    int getCurrentValue (const ZIntWithValid* value) override;
    void setCurrentValue (const ZIntWithValid* value, int newValue) override;
    bool isValid (const ZIntWithValid* value) override;
    juce::String getFormatedValue (const ZIntWithValid* value) const override;

    /** A listened value changed; any thread. Off the message thread the reaction is handed over
        to it through an asynchronous update; no lock of ours is taken. */
    void zdataUpdate (ZIntWithValid* value) override;

    //==============================================================================
    // IPatchPersistenceClient: the library's notifications. Message thread.
    void activeUpdate (bool isActive) override;
    void addUserSets (const juce::String& name) override;
    void deleteUserSets (const juce::String& name) override;
    void updateUserSets() override;
    void updateCurrentList() override;
    void updateMasterList() override;
    void updateFavoriteList() override;
    void updateStompelList() override;
    void updateCurrentPatch (int index, PatchListType listType) override;
    void addPatchToQueue (int index, PatchListType listType, bool undoable) override;
    void updatePatch (Patch* patch) override;
    bool holdsPatch (const Patch& patch) const override;
    void deletePatchNotification (const juce::String& name) override;
    void updateGlobalOptions() override;

    //==============================================================================
    /** Appends a patch change and asks for a refresh pass. Any thread; takes no lock and never
        allocates. Changes are taken in the order they were appended, whichever threads appended
        them; one that does not fit is dropped and counted, and the refresh pass says so. */
    void addPatchChange (const PatchChangeQueueItem& item);

    /** The same for the items of one step (a list, then a patch in it): the queue takes all of
        them or, when they do not all fit, none, so that half a step is never made. */
    void addPatchChanges (std::initializer_list<PatchChangeQueueItem> items);

    /** Far more than arrive between two refresh passes; a change beyond it is dropped. */
    static constexpr size_t kPatchChangeCapacity = 256;

    /** Takes every queued change, oldest first, and empties the queue. Message thread. */
    juce::Array<PatchChangeQueueItem> takePatchChanges();

    /** Runs the refresh pass. */
    void handleAsyncUpdate() override;

    /** Asks for a refresh pass soon: on the message thread the play model's own asynchronous
        update; on any other thread nothing is posted, the queue pump's next pass (every 20 ms)
        takes what was left for it. */
    void requestRefreshPass();

    /** The refresh pass: the records and replies received since the last pass reach their
        patches, the queued string commands run, the queued patch changes are applied as one
        selection, the ports are checked every 20th pass (the first on the 100th), and a download
        that lost requests is ended or turned into the factory reset. Message thread; the
        processor core runs it once per run of its own asynchronous work. */
    void handleTimedRefresh();

    /** The eighteen timers (TimerId). Message thread. */
    void timerCallback (int timerId) override;

    /** The play model's string commands (follow-ups of device messages, the foot controller's
        connection reports); an unknown command is ignored. Message thread, from the refresh pass. */
    void processKvCommand (juce::String command, juce::String argument) override;

    /** "m:ss" of the time since the running measurement started. */
    void getMeasurementDurationString (juce::String& text) const;

    //==============================================================================
    // Commands, timers and the patch-change queue. Message thread.

    /** The common end of a transfer: no fetch runs, the state is transferDone, and the
        controller's active-sense watchdog runs again. */
    void resetFetchingState();

    /** The upload of the list of the running transfer (the tick of eUploadTimer): every patch
        of the list is queued, data and name record, before the first one leaves. */
    void sendHardwarePatches();

    PatchListType getTransferListType() const;
    void setTransferListType (PatchListType listType);


    bool processingPatchChanges_ = false;
    int portCheckCountdown_ = kFirstPortCheckPasses;

    static constexpr int kFirstPortCheckPasses = 100;
    static constexpr int kPortCheckPasses = 20;
    static constexpr int kShortMs = 10;
    static constexpr int kCloseAlertAfterErrorsMs = 3000, kStompelNameAfterUploadMs = 500;
    static constexpr int kRequestAllPatchesMs = 3000;

    //==============================================================================
    // The hardware patch exchange. The senders run on the message thread.

    /** Queues the data record `number` and the name record `number` + 256 of the patch. True when
        the data record was queued; false, with nothing queued, without a connection. */
    bool sendPatch (int number, const Patch& patch, IKvAckClient* ackClient,
                    const juce::String& command, const juce::String& argument,
                    const juce::String& failCommand, const juce::String& failArgument);

    /** Sends the patch held in slot `index` of the hardware list; other lists are not served. */
    void sendListPatch (PatchListType listType, int index, IKvAckClient* ackClient,
                        const juce::String& command, const juce::String& argument,
                        const juce::String& failCommand, const juce::String& failArgument);

    /** Queues a request for record `number`, acknowledged by the play model itself. `ackClient`
        is not used. */
    void requestPatch (int number, IKvAckClient* ackClient,
                       const juce::String& command, const juce::String& argument,
                       const juce::String& failCommand, const juce::String& failArgument);

    /** Block-processing thread, inside the command channel's acknowledgement step: an intact data
        record answers the request for its number, SX_CHECKSUM_OK answers a sent record. */
    bool ackMsg (MidiBytes reply) override;

    /** Message thread: the channel gave up a message. Always true. */
    bool nackMsg (const KvMessage* message) override;

    /** Block-processing thread (one at a time): every system-exclusive message from the
        receiver's input. Counts the controller's traffic and keeps identity replies, records and
        checksum failures for the next refresh pass; it neither allocates nor waits. */
    void receiveSysex (MidiBytes message);

    TransferState getTransferState() const;
    void setTransferState (TransferState state);

    /** A bulk upload or a single patch send is running. Any thread; takes the short transfer lock. */
    bool isUploadRunning() const                        { return uploadRunning(); }

    //==============================================================================
    // The communication log.

    /** One entry of the milliseconds since 1970, ": " and the text, while the log is on. Any
        thread; off the message thread it neither allocates nor waits, and the entry, stamped
        with the time it came, is written out there at the next refresh pass or read. */
    void addToComLog (const juce::String& text) override;

    /** The prefix, a blank and the message's bytes as lowercase hexadecimal pairs. Any thread,
        as addToComLog. */
    void addMidiToComLog (juce::MidiMessage* message, const juce::String& prefix);
    void addMidiToComLog (MidiBytes message, const juce::String& prefix);

    /** The prefix, a blank and the queued message's debug text. Any thread; off the message
        thread nothing is built while the log is off. */
    void addKvMessageToComLog (KvMessage* message, const juce::String& prefix);

    /** Switches the log; announces it in a status text, and on switching on adds the
        application report. Message thread. */
    void enableComLog (bool on) override;
    bool isComLogEnabled() const override               { return comLogEnabled_.load(); }

    /** Puts the whole log on the clipboard and says so in a status text. Message thread. */
    void copyComLogToClipboard() override;

    /** Replaces `out` with the application report. Message thread. */
    void getAppInfo (juce::String& out);

    /** After a firmware update: the global settings are read again and the controller is
        initialised anew. */
    void reinitAfterFirmwareUpdate() override;

    juce::StringArray getComLog() const                 { return comLog_.getEntries(); }

    /** Where copyComLogToClipboard puts the log; the system clipboard unless a test replaces it. */
    void setClipboard (IClipboard& clipboard) noexcept  { clipboard_ = &clipboard; }

    //==============================================================================
    /** The mixer of the cache slot that holds the current patch (the same object); null when
        there is no current patch, it is not cached, or its slot or mixer is missing. Message thread. */
    PatchMixer* getCurrentPatchMixer() const;

    /** Takes the mixer state of the current patch's cache slot into the patch and, when that
        changed it, sends the patch's updates. Message thread. */
    void captureMixerState();

    /** Sends the broadcasters of the lists that name the patch, then those of the master list and
        of the current patch; nothing for null. Message thread. */
    void sendUpdatesForPatch (Patch* patch);

    //==============================================================================
    // Patches checksum, full download and factory reset (PlayModelTransfers.cpp,
    // PlayModelFactoryReset.cpp). Message thread unless said otherwise.

    /** The parameter number whose report carries the checksum's low byte; it is kept as the
        high byte too (stored checksums hold it). */
    static constexpr int kPatchesChecksumReport = 107;

    /** The dispatcher's step for a checksum report (block-processing thread): parameter 107
        stores its value as the low byte and 107 as the high byte; anything else is ignored. */
    void storePatchesChecksumReport (int number, int value) noexcept;

    /** Asks the controller for its patches checksum, follow-up "refreshPatchesChecksum", when
        its firmware reports one. */
    void sendRefreshRequestForPatchChecksumToEncoder();

    /** Whether patchesChecksum_ differs from the one stored in the user settings. */
    bool patchesChecksumHasChanged();

    /** Stores patchesChecksum_ in the user settings. */
    void saveLastChecksum();

    /** The user settings' values of patchesChecksum_. */
    juce::StringPairArray lastChecksumValues() const;

    /** Starts the download: the data and name records of hardware patches 0 and 239, behind a
        progress alert whose button cancels it. A fetch that could request nothing ends at once;
        one whose link to the controller is lost ends then, without a factory reset. */
    void fetchPatches();

    /** True while the link to the controller has held since the running (or last) fetch began:
        only then may a given-up request stand for uninitialised patches. */
    bool fetchKeptItsLink() const;

    /** Rebuilds all hardware patches from the embedded factory table, stores them and starts
        the upload timer (300 ms). Message thread, from the refresh pass. */
    void resetHardwarePatchesToFactoryDefaults();

    static constexpr int kFactoryTableMaxLength = 51867;
    static constexpr int kFactoryUploadDelayMs = 300;

    //==============================================================================
    /** Whether the latest firmware update is in a state other than idle. Any thread. */
    bool isFirmwareUpdating() const noexcept            { return firmwareUpdating_.load(); }

    // IFirmwareUpdateHost, the rest: the updater keeps the flag and cancels a transfer through
    // the "cancelTransfer" command.
    void setFirmwareUpdating (bool updating) override   { firmwareUpdating_ = updating; }
    void queueTransferCancel() override                 { enqueueKvCommand ("cancelTransfer", {}); }

    //==============================================================================
    // Collaborators, set by the processor core on the message thread before the links run;
    // those the block-processing thread reads are atomic.
    PatchSwitcher* patchSwitcher_ = nullptr;
    std::atomic<GuitarStatus*> guitarStatus_ { nullptr };
    std::atomic<CommandChannel*> commandChannel_ { nullptr };
    GlobalSettings* globalSettings_ = nullptr;
    FootSwitchChannel* footSwitchChannel_ = nullptr;

    /** The processor core, once, after init2. Message thread. */
    juce::Array<IPlayModelUpdates*> patchClients_;
    Controller* controller_ = nullptr;
    MidiPlayer midiPlayer_;

    /** The current patch; belongs to the patch library. Null before the first selection. Written
        on the message thread, read from any thread. */
    std::atomic<Patch*> currentPatch_ { nullptr };

    int cacheSize_ = 10;
    juce::Array<Patch*> patchCache_;

    /** False from the start of a fetch of the controller's patches until that transfer ends.
        Read by the links from any thread. */
    std::atomic<bool> patchFetchIdle_ { true };

    /** Automatic firmware updates are allowed; set at construction, never cleared. */
    std::atomic<bool> firmwareCheckEnabled_ { true };

    /** The communication log is recorded; the processor core sets it from "EnableComLog". */
    std::atomic<bool> comLogEnabled_ { false };

    /** Each entry starts with a time stamp; nothing changes it. */
    const bool comLogTimestamps_ = true;

    /** The last value of the foot controller's hold controller (66); block-processing thread. */
    std::atomic<int> holdValue_ { 0 };

    /** A foot controller running its application has answered. */
    std::atomic<bool> stompelDetected_ { false };

    /** Kept by the firmware updater while it runs. */
    std::atomic<bool> firmwareUpdating_ { false };

    // Transfer bookkeeping of the message thread (the exchange, the download and the upload).
    int patchBeingSent_ = 0;
    int lastPatchNumber_ = -1;
    int failedPatchRequests_ = 0;
    bool fetchingPatches_ = false;
    bool needsFactoryInit_ = false;
    juce::int64 measurementStartMs_ = -1;

    /** Low and high byte; the dispatcher writes them on the block-processing thread. */
    std::array<std::atomic<int>, 2> patchesChecksum_ {};

    /** The "checkPatchesChecksum" command found the controller's checksum changed; the processor
        core clears it, with factoryTestRun_ and identityRequestCount_, when the link comes up. */
    bool patchesChecksumChanged_ = false;
    bool factoryTestRun_ = false;
    int identityRequestCount_ = 0;

    /** The controller's device status, 0 to 9, as the dispatcher maps parameter 85 (block-processing
        thread; the block processing reads it too). */
    std::atomic<int> deviceStatus_ { 0 };

    /** The test hooks of the block processing; nothing in this program sets them. */
    std::atomic<bool> autoTest_ { false };
    std::atomic<bool> factoryTest_ { false };

    //==============================================================================
    // The 13 change broadcasters, in their fixed order.
    KvChangeBroadcaster factoryListBroadcaster;
    KvChangeBroadcaster masterListBroadcaster;
    KvChangeBroadcaster currentPatchBroadcaster;
    KvChangeBroadcaster favoriteListBroadcaster;
    KvChangeBroadcaster userSetsBroadcaster;
    KvChangeBroadcaster currentListBroadcaster;
    KvChangeBroadcaster beforePatchChangeBroadcaster;
    KvChangeBroadcaster patchTempoBroadcaster;
    KvChangeBroadcaster activeClientBroadcaster;
    KvChangeBroadcaster stompelListBroadcaster;
    KvChangeBroadcaster hardwarePatchesSyncedBroadcaster;
    KvChangeBroadcaster uploadStartedBroadcaster;
    KvChangeBroadcaster uploadFinishedBroadcaster;

protected:
    /** Requested patch changes, oldest first, in storage of their own: the block-processing
        thread (the foot-switch input, the foot controller's switches) and the message thread
        append without a lock, the message thread takes. */
    KvMultiWriterQueue<PatchChangeQueueItem, kPatchChangeCapacity> patchChangeQueue_;

    /** Changes dropped because the queue was full, until the refresh pass says so. */
    std::atomic<int> patchChangesDropped_ { 0 };

    /** Appends; counts a change that does not fit. */
    void queuePatchChange (const PatchChangeQueueItem& item);

private:
    /** A system-exclusive message kept by receiveSysex for the refresh pass. */
    struct ReceivedSysEx
    {
        int size = 0;                                   // the message's own size
        std::array<std::uint8_t, PatchSysExMessage::kRecordSize> bytes {};
        int controllerVersion = 0;                      // at arrival; 0 while not valid
        bool viaLaterReceiver = false;
        bool requestGivenUp = false;                    // its request was given up before it came

        std::span<const std::uint8_t> kept() const noexcept
        {
            return { bytes.data(), static_cast<size_t> (juce::jmin (size, static_cast<int> (bytes.size()))) };
        }
    };

    static constexpr int kReceivedCapacity = 64;

    void keepForRefresh (MidiBytes message);
    void handleReceivedSysex();
    void handleIdentityReply (const ReceivedSysEx& received);
    void handlePatchRecord (const ReceivedSysEx& received);
    void handleNameRecord (int number, const juce::String& name);
    void handleChecksumFailed();
    std::uint8_t deviceByte() const;
    void setStatusMessage (const juce::String& text);
    PatchPersistence* library() const;
    Patch* findPatchForSlot (const juce::String& name) const;

    // The watch of a running download or upload on the link (PlayModelTransfers.cpp).
    struct TransferLinkWatch final : juce::ChangeListener
    {
        explicit TransferLinkWatch (PlayModel& m) : model (m) {}
        ~TransferLinkWatch() override       { watch (nullptr); }

        void watch (GuitarStatus* status);
        void changeListenerCallback (juce::ChangeBroadcaster*) override  { model.checkTransferLink(); }

        PlayModel& model;
        juce::WeakReference<GuitarStatus> watched;
    };

    bool controllerLinked() const;
    void checkTransferLink();
    void endFetchWithoutLink();

    TransferLinkWatch transferLinkWatch_ { *this };
    bool fetchLinkLost_ = false;

    // What holds transferState_ at uploading, under transferLock_: a bulk upload (sendHardwarePatches)
    // until it ends, or single sends of a patch (the working patch) until each one's last record
    // was answered or given up. sendsPending_ counts the patches queued since either began.
    bool bulkUpload_ = false;
    int sendsPending_ = 0;

    // Whether one of them runs, published under transferLock_ at each change of the three, so
    // that the block thread's dispatcher asks without the lock an upload holds while it queues.
    std::atomic<bool> uploadRunning_ { false };

    bool uploadRunning() const;
    void publishUploadRunning();

    /** A single send's last record was answered or given up; true when one was waited for. */
    bool finishSingleSend();

    /** Ends an upload whose link to the controller is gone, as a fetch ends. */
    void endUploadWithoutLink();

    // Commands, timers and the patch-change queue (PlayModelCommands.cpp, PlayModelTimers.cpp).
    void handleSentPatch (int number);
    void handleFailedText (const juce::String& text);
    void endUpload (bool withErrors);
    void handleDownloadDone();
    void cancelTransfer();
    void handleStompelHostConnection (int status);
    void handleStompelReceiverConnection (int status);
    void handleStompelControllerConnection (int status);
    void deletePatchByName (const juce::String& name);
    void processPatchChanges();
    bool applyQueuedChanges();
    void checkPorts();
    void endLostTransfer();
    void handleUploadAckMsg();
    void sendPatchNameToStompel();
    void selectAtStartUp();
    void setAlertMessage (const juce::String& text);

    KvContext* context_ = nullptr;
    PatchPersistence* patchPersistence_ = nullptr;
    ZIntWithValid patchNum_ { "patchNum" };

    juce::CriticalSection transferLock_;   // KvLockOrder.h: the play model's transfer lock
    TransferState transferState_ = eTransferIdle;
    PatchListType transferListType_ = eFavoritesList;

    juce::AbstractFifo receivedFifo_ { kReceivedCapacity };
    std::array<ReceivedSysEx, kReceivedCapacity> received_;
    std::atomic<int> receivedDropped_ { 0 };

    // Per record number: its last request was given up (message thread writes, block reads).
    std::array<std::atomic<bool>, PatchSysExNumber::kSelectedName + 1> requestGivenUp_ {};

    CommunicationLog comLog_;
    IClipboard* clipboard_ = nullptr;


    //==============================================================================
    // Selecting patches, the patch cache in the audio graph, storing the working patch, quitting.
public:
    /** Selects the patch at `index` of this client's current list and reports the outcome in a
        status text. Message thread. */
    void setCurrentPatch (int index) override;

    /** The selection proper (setCurrentPatch's): binds the patch, places it in the cache, sends it
        to the controller's edit buffer and tells everyone. Returns the index it settled on (an
        empty slot moves to an occupied one), or -1 when nothing was selected. Message thread. */
    int loadPatchInCurrentList (int index);

    /** Refills the cache around the current position; at most `count` slots are loaded anew.
        Message thread. */
    void updateCache (int count);

    /** Loads the patch's plug-ins, states, mixer state and channel ranges into cache slot `slot`;
        false when a load threw. The flag is not used. Message thread. */
    bool loadPatchIntoMixer (Patch* patch, int slot, bool unused = false);
    void loadPatchIntoPlugin (Patch* patch, int slot, SoundSlot soundSlot);

    /** The slot's hosts' MIDI channels, and its hardware-synth plug-ins' channels, from the patch's
        poly flag and split points. Message thread. */
    void loadSplitsIntoMixer (Patch* patch, int slot);
    void loadSplitsIntoSynths (Patch* patch, int slot);

    /** The cache slot holding this patch, or -1. Message thread. */
    int cacheSlotOf (const Patch* patch) const noexcept;

    /** Empties every cache entry that holds this patch object; the slots keep their plug-ins.
        Patches that share a name (in another case) keep their entries. */
    void removeFromCache (const Patch* patch);

    /** Empties the six hosts of a slot; the cache entry stays. Message thread. */
    void unloadPlugins (int slot);

    /** Reloads a cached patch (after restoring it, with `restore`) and tells the lists. */
    void loadPatch (Patch* patch, bool restore, bool unused = false);

    /** Adopts a patch the processor core restored from a plug-in host's saved state (the caller
        keeps it), then selects the working patch again. Message thread. */
    void loadDawPatch (Patch& patch);

    /** Stores the current patch in the library and sends it whole to the controller, followed by
        "patchSent" or "patchSentFailed". Message thread. */
    void saveCurrentPatch();

    /** Puts the controller back in its simple mode; blocks 100 ms per queued message. Message thread. */
    void cleanupBeforeQuit();

    /** The gain of a volume value 0 to 127 on the output curve: 1 at 127, 0 at 0. */
    static float volumeToGain (int volume) noexcept;

    /** The cache weight of list position `position` around `current` with `cacheSize` slots. */
    static int cacheWeight (int position, int current, int cacheSize) noexcept;

    struct CachePatch
    {
        juce::String name;
        int weight = 0;
    };

    /** Highest weight first. */
    struct CachePatchComparator
    {
        static int compareElements (const CachePatch& a, const CachePatch& b) noexcept
        {
            return b.weight < a.weight ? -1 : (a.weight < b.weight ? 1 : 0);
        }
    };

    /** Set while an updateCache pass runs, for every play model. Message thread. */
    static inline bool inCacheUpdate = false;

    // The values listened to; compared on whatever thread reports a change, so atomic.
    std::atomic<ZIntWithValid*> polyForPatch_ { nullptr };
    std::atomic<ZIntWithValid*> bendRangeForPatch_ { nullptr };
    std::atomic<ZIntWithValid*> patchTempoEnabled_ { nullptr };
    std::atomic<ZIntWithValid*> patchTempo_ { nullptr };
    std::atomic<ZIntWithValid*> volumeValue_ { nullptr };
    std::atomic<ZIntWithValid*> showTuner_ { nullptr };
    std::atomic<ZIntWithValid*> txVersionNumber_ { nullptr };
    std::atomic<ZIntWithValid*> rxVersionNumber_ { nullptr };
    std::atomic<ZIntWithValid*> tapTempo_ { nullptr };
    std::atomic<ZIntWithValid*> finalVolumeCc_ { nullptr };

    /** "finalVolumeControlledByCc" and "muteOutputWhenTunerActive", read by updateGlobalOptions. */
    bool finalVolumeControlledByCc_ = false;
    bool muteOutputWhenTunerActive_ = false;

private:
    /** A change of a listened value, as one bit, until the message thread applies it. */
    enum ValueChange : std::uint32_t
    {
        ePolyChanged = 1u << 0,
        eBendRangeChanged = 1u << 1,
        eFinalVolumeChanged = 1u << 2,
        eTempoChanged = 1u << 3,
        eTapTempoChanged = 1u << 4,
        eTunerShown = 1u << 5,
        eVersionChanged = 1u << 6
    };

    /** Brings value changes reported on other threads to the message thread. */
    struct ValueChangeHandOver : KvAsyncUpdater
    {
        explicit ValueChangeHandOver (PlayModel& m) : model (m) {}
        ~ValueChangeHandOver() override         { cancelPendingUpdate(); }
        void handleAsyncUpdate() override       { model.applyValueChanges (model.pendingValueChanges_.exchange (0)); }
        PlayModel& model;
    };

    std::uint32_t valueChangeOf (const ZIntWithValid* value) const noexcept;
    void applyValueChanges (std::uint32_t changes);

    /** Listens to `value` in place of what `slot` held (null only stops listening). */
    void listenTo (std::atomic<ZIntWithValid*>& slot, ZIntWithValid* value);
    void stopListeningToAll();

    /** Unbinds the patch that stops being current and stops listening to its values. */
    void releaseCurrentPatch (Patch& patch);

    /** The remembered selection in the client's data, the library and the user settings. */
    void recordSelection (int listType, int index, const juce::String& name);

    int currentListTypeOfClient() const;
    PatchSlot* patchSlotAt (int slot) const noexcept;
    static PluginSlotInterface* hostOf (const PatchSlot& slot, SoundSlot sound) noexcept;
    float finalVolumeGain() const;
    bool tunerMutesOutput() const;
    void setOnEveryMixer (int parameter, float value);

    std::atomic<std::uint32_t> pendingValueChanges_ { 0 };
    ValueChangeHandOver valueChangeHandOver_ { *this };

public:
    //==============================================================================
    // Start-up (PlayModelStartup.cpp). Message thread.

    /** The second stage of construction, called once after the processor core has handed over
        the collaborators: loads the patch library from the user settings, sizes the patch cache,
        follows the device values, gives every hardware slot a patch, removes the user patches no
        list names (after a list that could not be read, puts them in the user list "Recovered"
        instead), refills "Factory Patches", installs the library files of both settings folders
        and schedules the first selection (eSelectCurrentPatchTimer). Sends nothing to the
        devices. */
    void init2();

    /** The backup of the user settings file, beside it; made once and never overwritten. */
    static juce::File getSettingsBackupFile();

    static constexpr int kSelectCurrentPatchMs = 10;
    static constexpr int kDefaultCacheSize = 10;

    /** The most cache slots a stored setting may ask for: each is a whole patch graph, built at
        start-up. */
    static constexpr int kMaxCacheSize = 64;

    /** Never run in this program; kept with the play model as the importer is. */
    PatchExporter patchExporter_;

    // IPatchImportOwner: an import that replaces the current patch selects it again.
    const Patch* getCurrentPatch() const override                   { return currentPatch_.load(); }
    IPatchPersistenceClient* getLibraryClient() override            { return this; }

    /** Installs the library files at start-up; reselects the current patch when an import
        replaces it. */
    PatchImporter patchImporter_ { context_, this };

private:
    /** The start-up's hold on the settings' saves, from init2 to the first selection. */
    KvSettingsFile::SaveHold startUpSaveHold_;

    bool loadStoredLists (PatchPersistence& lib);
    void sizeCache();
    void followDeviceValues();
    bool removeUnreferencedUserPatches (PatchPersistence& lib);
    bool completeHardwareList (PatchPersistence& lib);
    void installLibraryFiles (PatchPersistence& lib);
    void removeLibraryWithoutFile (PatchPersistence& lib, const juce::String& name);

public:
    //==============================================================================
    // The firmware update (PlayModelFirmware.cpp). Message thread. Last, so that the updater goes
    // first, while everything it reaches is still there.

    /** Creates the updater and enters its initial state, or restarts the existing one when
        neither it nor the download engine is busy. */
    void startFirmwareUpdater();

    struct FirmwareUpdaterDeleter { void operator() (FirmwareUpdater*) const noexcept; };

    /** The updater, made by the first start and restarted by the later ones; deleted with the play model. */
    std::unique_ptr<FirmwareUpdater, FirmwareUpdaterDeleter> firmwareUpdater_;

    /** Where the updater's dialogs and quitting go; the application's installed one when null. */
    IFirmwareUpdateUi* firmwareUpdateUi_ = nullptr;

    /** The firmware images the updater offers; the embedded ones when null. */
    const IFirmwareImageSource* firmwareImages_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayModel)
};
