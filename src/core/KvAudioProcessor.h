#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/HardwareSynthChannel.h"
#include "audio/MidiPlayer.h"
#include "base/KvHandOver.h"
#include "base/MultipleInstanceHandler.h"
#include "core/IKvAudioProcessorCallback.h"
#include "core/RPN.h"
#include "device/ZIntWithValid.h"
#include "firmware/FirmwareComm.h"
#include "link/CommandChannel.h"
#include "link/ICommandChannelClient.h"
#include "link/IKvAckClient.h"
#include "link/KvContext.h"
#include "link/KvUsbDevice.h"
#include "link/NotificationHost.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"

class AudioModel;
class GlobalSettings;
class GuitarNavigation;
class GuitarStatus;
class MainGraph;
class PatchSwitcher;
class StompelProcessor;

/** The engine object: builds and owns every channel, model and the main audio graph, hands each
    the others through the context it implements, and tears them down in order.

    Threads: built, destroyed, its timers, its asynchronous work and the port and USB events on the
    message thread. enqueueKvCommand and the log operations may come from any thread; ackMsg from
    the thread that processes incoming MIDI (it reads the command channel's queue under that
    queue's lock). The owned pointers are set during construction and cleared only by the
    destructor, so the getters may be read from any thread in between.
*/
class KvAudioProcessor : public juce::AudioPluginInstance,
                         public ICommandChannelClient,
                         public IKvAckClient,
                         public IPlayModelUpdates,
                         public juce::AsyncUpdater,
                         public juce::ChangeListener,
                         public IZDataUpdates,
                         public juce::MultiTimer,
                         public KvContext,
                         public NotificationHost
{
public:
    /** The processor's timers (multi-timer ids). */
    enum ProcessorTimerId
    {
        eBatteryPollTimer = 0,
        eStartIoTimer = 1,
        eScreenSaverTimer = 2,
        eInstanceCheckTimer = 3,
        eAudioCallbackStoppedTimer = 5,
        eDawPatchTimer = 6,
        eConnectionTimer = 7,
        eOutputStatusTimer = 8,
        eInputStatusTimer = 9,
        eCloseRemovedPortTimer = 10,
        eIdentityRequestTimer = 11,
        eQueuePumpTimer = 12,
        eFirmwareCheckTimer = 13,
        eNavigationDebounceTimer = 14,
        eNavigationRepeatTimer = 15
    };

    static constexpr int kStartIoMs = 100;
    static constexpr int kScreenSaverMs = 30000;
    static constexpr int kInstanceCheckMs = 500;
    static constexpr int kConnectionMs = 500;
    static constexpr int kPortStatusMs = 10;
    static constexpr int kCloseRemovedPortMs = 1000;
    static constexpr int kQueuePumpMs = 20;
    static constexpr int kFirmwareCheckMs = 3500;
    static constexpr int kReconnectChannelMs = 1000;
    static constexpr int kBatteryFirstPollMs = 3000;
    static constexpr int kBatteryPollMs = 10000;
    static constexpr int kAudioCallbackStoppedMs = 500;
    static constexpr int kDawPatchMs = 100;

    /** The first reconnect delay, and the range the growing delays wrap around in. */
    static constexpr int kFirstReconnectDelayMs = 50;
    static constexpr int kShortestReconnectDelayMs = 10;
    static constexpr int kLongestReconnectDelayMs = 150;

    /** Identity requests to a silent controller on a later receiver before it is taken as version 1. */
    static constexpr int kControllerIdentityRequests = 120;

    /** How long the receiver may take to report before an unknown controller version is tolerated
        by the firmware check. */
    static constexpr int kFirmwareCheckGraceMs = 4000;

    /** The word of the single-instance lock ("juceAppLock_" + word). */
    static constexpr const char* kApplicationWord = "Kelvarin";

    /** Expected firmware versions (major × 100 + minor) by ReceiverGeneration. */
    static constexpr int kExpectedReceiverVersions[] { 188, 113, 202 };
    static constexpr int kExpectedControllerVersions[] { 282, 162, 162 };

    /** Builds the engine (message thread). `audioModel` is its owner, not called through this
        argument. The two words name the single-instance locks of the core and of the foot
        controller; the program uses the defaults, a test one of its own. The core's lock is taken
        first, and only with it the foot controller's (KvLockOrder.h). Without the core's lock the
        process leaves the devices and the settings folders to the one that holds it: it takes no
        other lock, its settings store only reads (AppSettings::OnlyReading), from before it is
        built, and its start installs no library file. */
    explicit KvAudioProcessor (AudioModel* audioModel,
                               const juce::String& applicationWord = kApplicationWord,
                               const juce::String& stompelApplicationWord = "StompelUtility");

    /** Settles the hardware link (the controller back to its simple mode in the primary instance),
        then deletes what it owns in a fixed order. Message thread. */
    ~KvAudioProcessor() override;

    //==============================================================================
    // juce::AudioPluginInstance (KvAudioProcessorFacade.cpp): what the core answers as an audio
    // processor. Only the block callback, prepareToPlay and releaseResources are called in this
    // program (by the audio model's player); the rest serve a plug-in host.
    const juce::String getName() const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

    /** Prepares the main graph, then tells the audio model that the device's blocks start. The
        thread that starts the device. */
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;

    /** Releases the main graph, then tells the audio model that the device's blocks stopped. */
    void releaseResources() override;

    /** A block from the audio device (its thread): the hub's step. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& name) override;
    int getNumParameters() override;
    const juce::String getParameterName (int index) override;
    const juce::String getParameterText (int index) override;
    float getParameter (int index) override;
    void setParameter (int index, float value) override;
    const juce::String getInputChannelName (int index) const override;
    const juce::String getOutputChannelName (int index) const override;
    bool isInputChannelStereoPair (int index) const override;
    bool isOutputChannelStereoPair (int index) const override;
    bool silenceInProducesSilenceOut() const override;

    /** The current patch as patch XML in the framework's state block; nothing without one.
        Message thread. */
    void getStateInformation (juce::MemoryBlock& destination) override;

    /** Loads a patch from a state block into the host patch and hands it to the play model: at
        once, or inside the standalone wrapper through timer 6 on the message thread. A block that
        holds no XML element is ignored. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The 32-bit hash of a name: h × 31 + each character's code point, from 0. */
    static juce::uint32 nameHash (const juce::String& name) noexcept;

    static constexpr const char* kManufacturer = "Dorvane";
    static constexpr const char* kVersion = "1.0";

    //==============================================================================
    // KvContext
    AppSettings* getAppSettings() override;
    FirmwareComm* getFirmwareComm() override                    { return &firmwareComm_; }
    GuitarStatus* getGuitarStatus() override                    { return guitarStatus_.get(); }
    GuitarNavigation* getGuitarNavigation() override            { return guitarNavigation_.get(); }
    PlayModel* getPlayModel() override                          { return playModel_.get(); }
    KvAudioProcessor* getAudioProcessor() override              { return this; }
    GlobalSettings* getGlobalModel() override                   { return globalSettings_.get(); }
    CommandChannel* getCommandChannel() override                { return &commandChannel_; }
    FootSwitchChannel* getFootSwitchChannel() override          { return &footSwitchChannel_; }
    HardwareSynthChannel* getHardwareSynthChannel() override    { return &hardwareSynthChannel_; }
    StompelProcessor* getStompelProcessor() override            { return stompelProcessor_.get(); }
    StompelChannel* getStompelChannel() override;
    IFirmwareUpdateHost* getFirmwareUpdateHost() override       { return getPlayModel(); }
    IStompelLink* getStompelLink() override;
    void setLastIdentityRequestTime (juce::int64 ms) override   { idRequestTimeMs_ = ms; }

    /** True when no firmware download runs and both versions are valid, above 0 and those the
        connected receiver's generation expects. */
    bool receiverAndControllerBothValidAndReady() override;

    /** The status text goes to the progress alert's owner (none takes it) and into the
        communication log. */
    void setStatusMessage (juce::String text) override;
    void setNeedAllNotesOff() override;

    /** Only "initController" (exact case) does something: the controller is initialised anew. */
    void processKvCommand (juce::String command, juce::String argument) override;

    //==============================================================================
    // ICommandChannelClient
    void commandConnectionStatus (bool connected) override;
    void commandFault (KvMessage* message) override;

    /** To the play model's queue, not the processor's own. Any thread. */
    void enqueueKvCommand (juce::String command, juce::String argument) override;
    void connectionInputStatus (bool connected) override;

    /** The play model is the patch library's active client, and this process holds the
        single-instance lock: only then does it use the devices. Any thread. */
    bool isActiveInstance() override;
    bool isFetchingPatches() override;

    //==============================================================================
    // IKvAckClient: the identity requests the processor sends. ackMsg on the MIDI-processing thread.
    bool ackMsg (MidiBytes reply) override;
    bool nackMsg (const KvMessage* message) override;

    // IPlayModelUpdates
    void patchUpdate() override;
    void activePatchClientUpdate() override;

    /** The periodic work of the message thread; the queue pump calls it every 20 ms, and nothing
        triggers it as an asynchronous update. */
    void handleAsyncUpdate() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void zdataUpdate (ZIntWithValid* value) override;
    void timerCallback (int timerId) override;

    //==============================================================================
    // The timers' work (KvAudioProcessorTimers.cpp). Message thread.

    /** Initialises the controller once per link: init mode, the guitar state, its identity, the
        patch bend-range switch where its firmware has one, and the read-back of the settings. */
    void initEncoder();

    /** True unless a device is known to need a firmware update (also while an update runs or
        versions are not reported yet). */
    bool checkDeviceFirmwareVersions();

    int getLastConnectionStatus() const noexcept                { return lastConnectionStatus_; }
    int getReconnectDelayMs() const noexcept                    { return reconnectDelayMs_; }
    juce::int64 getIdentityRequestTimeMs() const noexcept       { return idRequestTimeMs_; }

    //==============================================================================
    // NotificationHost
    void handleMidiPortNotification (KvMidiPort* port, NotificationIds id) override;
    void handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id) override;
    void addMidiToComLog (juce::MidiMessage* message, const juce::String& text) override;
    void addKvMessageToComLog (KvMessage* message, const juce::String& text) override;
    void addToComLog (const juce::String& text) override;
    bool comLogEnabled() override;

    //==============================================================================
    /** Whether this process held the single-instance lock when it was built. */
    bool isPrimaryInstance() const noexcept                     { return isPrimaryInstance_; }
    const MultipleInstanceHandler& getInstanceHandler() const noexcept { return *instanceHandler_; }

    /** The core's single-instance guard, for the application to hold past the core until its
        final save is written: the lock guards the settings folder until then. */
    std::shared_ptr<const MultipleInstanceHandler> shareInstanceHandler() const { return instanceHandler_; }
    MainGraph* getMainGraph() const noexcept                    { return mainGraph_.get(); }
    MidiPlayerOutput& getMidiPlayerOutput() noexcept            { return midiPlayerOutput_; }
    const KvUsbDevices& getUsbDevices() const noexcept          { return usbDevices_; }

    bool needsAllNotesOff() const noexcept                      { return needAllNotesOff_.load(); }
    bool isInitControllerRequested() const noexcept             { return initControllerRequested_.load(); }
    bool isControllerInitialised() const noexcept               { return controllerInitialised_.load(); }
    bool isReceiverOutputOpened() const noexcept                { return receiverOutputOpened_; }
    bool isReceiverInputOpened() const noexcept                 { return receiverInputOpened_; }
    juce::int64 getLastAsyncUpdateMs() const noexcept           { return lastAsyncUpdateMs_; }

    /** Installed by the audio model after construction, cleared before it goes. Message thread. */
    void setAudioCallback (IKvAudioProcessorCallback* callback) noexcept { audioCallback_ = callback; }
    IKvAudioProcessorCallback* getAudioCallback() const noexcept { return audioCallback_; }

    /** The receiver's control port the audio model last used as a MIDI input of the device
        manager. Message thread; only the audio model reads and writes it. */
    const juce::String& getReceiverPortName() const noexcept    { return receiverPortName_; }
    void setReceiverPortName (const juce::String& name)         { receiverPortName_ = name; }

    /** The host patch that setStateInformation loads. */
    const Patch& getDawPatch() const noexcept                   { return dawPatch_; }

    //==============================================================================
    // The incoming MIDI hub (KvAudioProcessorHub.cpp) and the system-control dispatcher
    // (KvAudioProcessorDispatch.cpp). One call at a time: on the audio device thread for real
    // blocks, on the message thread for the silent pump's. Neither allocates nor waits on a lock
    // the message thread holds for long.

    /** Drains the device inputs, decodes the receiver's stream, routes the guitar's MIDI and runs
        the main graph over `buffer` and `midi`. */
    void processBlockAudioSense (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool realAudioBlock);

    /** What the decoding of one receiver list carries from message to message. */
    struct ReceiverPass
    {
        int deviceStatus = 0;           // the play model's, read once per list
        bool factoryTest = false;       // a factory test runs: its hooks look at each message
        bool comLog = false;            // the communication log is on
        bool firstMessage = true;       // no message other than active sensing seen yet
        bool noteSeen = false;
        bool activityMarked = false;    // playing activity already reported for this list
    };

    /** A pass over one receiver list, with the play model's device status, the factory test's
        state and the log's switch as they are now. */
    ReceiverPass beginReceiverPass() const noexcept;

    /** Decodes one message of the receiver's stream, read where it lies (a system-exclusive reply
        may be longer than a framework message holds without allocating). */
    void processMidi (MidiBytes message, ReceiverPass& pass);

    /** A system-control pair (number on controller 31, value on 63) from the receiver. */
    void processSysControlMessageLSB (int number, int value, bool acknowledged);

    /** The transposition cache follows the current patch: its split strings and the transposes
        of its sounds, which the note decoding takes off. Message thread. */
    void unregisterTranspose();
    void registerTranspose();
    void updateTransposeData();

    const RPN& getRpn() const noexcept                          { return rpn_; }
    bool isBendRangeJustReported() const noexcept               { return bendRangeJustReported_; }
    int getLastSysControlNumber() const noexcept                { return lastSysControlNumber_.load(); }
    int getTimerWatchdogBlocks() const noexcept                 { return timerWatchdogBlocks_.load(); }
    int getPendingNavigationCode() const noexcept               { return pendingNavigationCode_.load(); }

    //==============================================================================
    // The factory test (KvAudioProcessorFactoryTest.cpp) and the hub's test hooks
    // (KvAudioProcessorTestHooks.cpp). Both are idle unless the play model's factoryTest_ or
    // autoTest_ flag is set; nothing in this program sets them.

    /** Starts the operator's walk through the controller check. Its alerts are shown
        asynchronously (no nested message loop): this returns at once and each alert's answer
        moves the test on. Message thread. */
    void runFactoryTest();

    /** The alert the factory test shows now, or null. Message thread. */
    juce::AlertWindow* getFactoryTestAlert() const noexcept     { return factoryTestAlert_.get(); }
    bool isFactoryTestActive() const noexcept                   { return factoryTestActive_; }

    /** The text the current alert shows (the window keeps its own copy to itself). */
    const juce::String& getFactoryTestMessage() const noexcept { return factoryTestMessage_; }

    /** The hub's string-velocity step: plays the pickup test's notes into the foot-switch router. */
    void runStringVelocityTest();

    /** The serial letter of this product (a build option). */
    static char serialLetter() noexcept;

    /** What is wrong with a scanned serial barcode, or empty when it is valid (then the parts are
        written to the out-arguments). */
    static juce::String checkSerialBarcode (const juce::String& text, int& letter2, int& n1, int& n2, int& hex);

    /** The value of serial parameter 92 + k (k = 0 to 7) carrying `value`: nibble 7 − k, with its
        low three bits repeated above it. */
    static int serialNibbleValue (juce::uint32 value, int k) noexcept;

    /** The second serial word: the two letters, the byte and the months since January 2013. */
    static juce::uint32 serialDateWord (int letter1, int letter2, int hex, int year, int month) noexcept;

private:
    void loadGlobalSettings();
    void enableHardwareLink();
    void applyActiveInstance (bool active);
    void emptyCommandQueue();
    void startIo();

    // The timers' steps (KvAudioProcessorTimers.cpp).
    void pollBattery();
    void recheckActiveInstance();
    void checkAudioCallbacks();
    void reportAudioCallbacksStopped();
    void loadDawPatch();
    void pumpQueues();
    void takeBlockHandOvers();
    void checkFirmware();
    void connectionTick();
    void connectionPortsMissing (int status);
    void connectionReceiverUnknown();
    void connectionControllerUnknown();
    void connectionReady (int status);
    void updateStompelChannelForInstance();
    bool bothVersionsKnown() const;
    bool isLaterGeneration() const noexcept;
    bool isCommandOutput (KvMidiPort* port, bool includeStompel) const;
    bool isCommandInput (KvMidiPort* port, bool includeStompel);
    void resetPatchLastSentValues();
    void controllerSimpleMode();
    void transferLinkLost();

    // The hub's steps.
    void decodeControlChange (const juce::MidiMessage& message, bool acknowledged);
    void decodeChannel8Controller (int controller, int value, bool acknowledged);
    void decodeDevHiLo (int controller, int value, bool acknowledged);
    bool rpnCompletionAllowed (int channel) const;
    void applyPatchReport (Patch& patch, int number, int value);
    void applySoundReport (Patch& patch, int number, int value);
    void handleNavigationCode (int code);
    void processSysEx (MidiBytes message, ReceiverPass& pass);
    void decodeNote (const juce::MidiMessage& message, const ReceiverPass& pass);
    float decodePitchBend (const juce::MidiMessage& message);
    void releaseSingleChannelNote (int note);
    void noteActivity();
    void switchScreenSaverOff();
    void routeGuitarMessage (const juce::MidiMessage& message);
    bool isFactoryTestRunning() const noexcept;
    void factoryTestVolumeHook (const juce::MidiMessage& message);
    void factoryTestVelocityCheck (const juce::MidiMessage& message);
    void factoryTestButtonCode (int code);
    void sendStringTestNote (int key, bool on);
    bool allStringsInWindow() const noexcept;
    void applyFactoryTestRelay();
    void setFactoryTestMessage (const juce::String& message);

    // The factory test's steps; each shows one alert whose answer calls the next.
    using StepAnswer = std::function<void (int)>;
    void displayFactoryTestStep (const juce::String& title, const juce::String& message,
                                 const juce::String& button1, const juce::String& button2, StepAnswer then,
                                 bool withEditor = false);
    void displayFactoryTestMessage (const juce::String& title, const juce::String& message,
                                    const juce::String& button, std::function<void()> then = {});
    void factoryTestCancelled();
    void factoryTestFailed (const juce::String& reason);
    void factoryTestEnded();
    void factoryTestButtonStep (bool up);
    void factoryTestVolumeStep (bool up);
    void factoryTestPickupStep();
    void factoryTestLedStep();
    void factoryTestSerialStep();
    void factoryTestWriteSerial (int letter2, int n1, int n2, int hex);
    void factoryTestTimedClose();
    void setStringSensitivities (int value);
    void queueFretLimit (int value);
    void closeTimedFactoryAlert();
    void navigationDebounceExpired();
    void navigationRepeatTick();

    /** A navigation code as it came at `atMs`, with the button timers on the message thread: each
        runs for what is left of its time since then. */
    void applyNavigationCode (int code, juce::int64 atMs);
    void applyQueuedNavigationCodes();

    /** Work the block processing leaves to the message thread: done at once there, else flagged
        for the queue pump, which takes it within its 20 ms. */
    enum HandOver : unsigned
    {
        eHandOverAllNotesOff = 1u << 0,
        eHandOverSplits = 1u << 1,
        eHandOverStompelName = 1u << 2,
        eHandOverHoldMode = 1u << 3,
        eHandOverAudioStarted = 1u << 4,
        eHandOverNavigation = 1u << 5
    };

    void handOver (unsigned work);
    void runHandOvers (unsigned work);
    void queueAllNotesOff();
    void applyHoldModeConsequences (Patch& patch, int holdMode);

    // Declaration order is construction order; the destructor relies on it.
    CommandChannel commandChannel_;
    FootSwitchChannel footSwitchChannel_;
    HardwareSynthChannel hardwareSynthChannel_;
    std::atomic<Patch*> currentPatch_ { nullptr };

    // Reports of the working patch being applied on the MIDI-processing thread, each to the patch
    // it loaded from currentPatch_. A patch that stops being current may be let go of by the next
    // save: the message thread waits for these to end before it takes another (takeCurrentPatch).
    std::atomic<int> patchReportsUnderWay_ { 0 };

    struct PatchReport
    {
        explicit PatchReport (std::atomic<int>& count) noexcept : underWay (count)  { underWay.fetch_add (1); ++onThisThread; }
        ~PatchReport()                                                               { --onThisThread; underWay.fetch_sub (1); }
        std::atomic<int>& underWay;

        // A report whose consequences change the patch on its own thread is not waited for.
        static inline thread_local int onThisThread = 0;
    };

    /** Takes the play model's current patch as this one's, and returns once no report is applied
        to the one it replaces. Message thread. */
    void takeCurrentPatch();

    std::unique_ptr<PlayModel> playModel_;
    std::unique_ptr<GlobalSettings> globalSettings_;
    std::unique_ptr<GuitarStatus> guitarStatus_;
    std::unique_ptr<GuitarNavigation> guitarNavigation_;
    std::unique_ptr<MainGraph> mainGraph_;
    PatchSwitcher* patchSwitcher_ = nullptr;
    bool lastEncoderConnected_ = false;
    std::atomic<bool> initControllerRequested_ { false };
    std::atomic<bool> needAllNotesOff_ { false };
    int lastConnectionStatus_ = -1;
    juce::int64 idRequestTimeMs_ = 0;
    FirmwareComm firmwareComm_;
    MidiPlayerOutput midiPlayerOutput_;
    bool isPrimaryInstance_ = true;
    bool screenSaverEnabled_ = true;
    IKvAudioProcessorCallback* audioCallback_ = nullptr;
    juce::String receiverPortName_;
    std::shared_ptr<MultipleInstanceHandler> instanceHandler_;   // given up after the foot controller's lock: stompelProcessor_ goes first
    std::optional<AppSettings::OnlyReading> onlyReading_;   // while another process holds the lock
    Patch dawPatch_;
    juce::CriticalSection dawPatchLock_;   // KvLockOrder.h: the host patch's lock, a leaf
    std::atomic<bool> audioCallbackRunning_ { false };
    std::atomic<bool> realBlockSinceCheck_ { false };   // set by each real block, cleared by timer 5
    std::unique_ptr<StompelProcessor> stompelProcessor_;
    std::atomic<bool> controllerInitialised_ { false };
    KvUsbDevices usbDevices_;
    bool receiverOutputOpened_ = false;
    bool receiverInputOpened_ = false;
    std::atomic<int> timerWatchdogBlocks_ { 20000 };
    juce::int64 lastAsyncUpdateMs_ = -1;
    int reconnectDelayMs_ = 50;

    // The hub's state, touched only by the one block-processing call at a time; the controller's
    // initialisation on the message thread also sets the pair number.
    RPN rpn_;
    std::atomic<int> lastSysControlNumber_ { 0 };
    int lastDevHiLoNumber_ = 0;
    int guitarPortSysControlNumber_ = 0;
    bool bendRangeJustReported_ = false;
    int controllerVersionHigh_ = 0;
    int receiverVersionHigh_ = 0;
    juce::MidiBuffer receiverList_;     // reserved at construction, refilled every block

    // The controller's navigation buttons: the dispatcher queues the codes with their time, the
    // message thread applies them and runs timers 14 and 15.
    struct NavigationCode
    {
        int code = 0;
        juce::int64 atMs = 0;
    };

    static constexpr int kNavigationQueueSize = 32;
    juce::AbstractFifo navigationFifo_ { kNavigationQueueSize };
    std::array<NavigationCode, kNavigationQueueSize> navigationCodes_ {};
    std::atomic<int> pendingNavigationCode_ { 0 };
    juce::int64 pendingNavigationSinceMs_ = 0;
    std::atomic<int> repeatNavigationCode_ { 0 };
    std::atomic<int> navigationRepeatCount_ { 0 };

    // Written on the message thread, read by the note decoding.
    struct TransposeCache
    {
        std::atomic<int> sound1Transpose { 0 }, sound2Transpose { 0 }, sound3Transpose { 0 }, sound4Transpose { 0 },
                         holdTranspose { 0 }, splitLowString { 0 }, splitHighString { 0 };
    };

    TransposeCache transposeCache_;
    ZIntWithValid* splitLowParam_ = nullptr;
    ZIntWithValid* splitHighParam_ = nullptr;
    std::array<ZIntWithValid*, 5> transposeParams_ {};   // sounds 1-4, then the hold sound

    /** Playing activity asks the message thread to switch the screen saver off and to restart its
        timer from the activity's time. */
    std::atomic<bool> screenSaverOffRequested_ { false };
    std::atomic<juce::int64> lastActivityMs_ { 0 };

    std::atomic<unsigned> handOvers_ { 0 };
    std::atomic<Patch*> holdModePatch_ { nullptr };   // whose changed hold mode awaits its consequences
    std::atomic<int> holdModeReported_ { 0 };

    AppSettings::Ptr appSettingsReference_;
    juce::ChangeBroadcaster* registeredConnectionBroadcaster_ = nullptr;

    //==============================================================================
    // The factory test. The step flags, counts and maxima are read and written by the hub
    // (block-processing thread) and the test's steps (message thread); the alert and the timed
    // close belong to the message thread. The hub never touches the alert: it leaves the new
    // message and the press of "Next" to factoryTestRelay_.
    std::unique_ptr<juce::AlertWindow> factoryTestAlert_;
    int factoryTestAlertId_ = 0;
    bool factoryTestActive_ = false;
    juce::String lastFactoryTestEditorText_;
    juce::String factoryTestMessage_;
    std::shared_ptr<bool> factoryTestAlive_ = std::make_shared<bool> (true);
    std::atomic<int> upButtonCount_ { 0 }, upButtonCheckCount_ { 0 }, downButtonCount_ { 0 }, downButtonCheckCount_ { 0 };
    std::array<std::atomic<int>, 128> volumeValueCounts_ {};
    std::array<std::atomic<int>, 6> stringMaxVelocity_ {};
    std::array<std::atomic<int>, 6> stringMinLimit_ {};
    std::array<std::atomic<int>, 6> stringMaxLimit_ {};
    std::atomic<bool> pickupTestRunning_ { false }, volumeUpStepRunning_ { false }, volumeDownStepRunning_ { false },
                      upButtonStepRunning_ { false }, downButtonStepRunning_ { false };
    bool timedAlertPending_ = false;
    juce::int64 timedAlertDurationMs_ = 0;
    juce::int64 timedAlertStartMs_ = 0;

    // The string-velocity step's own state (block-processing thread).
    std::array<int, 6> stringTestNotes_ {};
    std::array<int, 6> stringTestChannels_ {};
    std::array<int, 6> stringTestStrings_ {};
    int stringTestStep_ = 0;
    bool stringTestNoteOnDue_ = true;
    bool stringTestCurrentlyRunning_ = false;
    int stringTestRetryCount_ = 0;
    juce::int64 stringTestNextStepMs_ = 0;

    /** What the hub leaves to the message thread: the volume to show, a new "Tested = " line, a
        press of "Next". */
    struct FactoryTestRelay final : public KvAsyncUpdater
    {
        explicit FactoryTestRelay (KvAudioProcessor& p) : owner (p) {}
        ~FactoryTestRelay() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override { owner.applyFactoryTestRelay(); }

        KvAudioProcessor& owner;
        std::atomic<int> volume { -1 };
        std::atomic<bool> testedChanged { false };
        std::atomic<bool> pressNext { false };
    };

    FactoryTestRelay factoryTestRelay_ { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvAudioProcessor)
};
