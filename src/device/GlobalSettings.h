#pragma once

#include <array>
#include <atomic>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/ZIntWithValid.h"
#include "link/SysControlParameterMap.h"

class AppSettings;
class CommandChannel;
class GuitarStatus;
class KvContext;

/** The serial-number modes the controller is asked for on COMM_SERIALNO_MODE. Modes 0 to 2 read
    the three serial numbers; 3 to 5 are sent but keep no digits. */
enum SerialModeValue
{
    eSerialModeCM = 0,
    eSerialModeLM = 1,
    eSerialModePT = 2,
    eSerialMode3 = 3,
    eSerialMode4 = 4,
    eSerialMode5 = 5,
    eSerialModeIdle = 6,
    eSerialModeTimedOut = 7
};

//==============================================================================
/** The controller's settings that apply to every patch, mirrored as values bound to the command
    channel, with the read-back after the controller links, the serial-number fetch and the saved
    copy in the user settings ("globalSettings").

    A write from a page is a request: the value changes when the controller echoes it, which the
    processor core's dispatcher hands in through the handle...() methods below.

    Threads: the handle...() methods, updateSensitivity, setSensitivity (read-back),
    processSerialNumberFetchQueue and sendEncoderStoreGlobals run on the block-processing thread;
    construction, the timers, loadSettings/saveSettings and updateEncoderConnection on the message
    thread. On the block thread nothing waits: sends, the save delay and the next serial fetch are
    handed to the message thread. The serial-fetch queue is guarded by a recursive lock that only
    the message thread takes; the serial mode, the read-back and serial digits are atomics; the
    values lock themselves. Every broadcaster delivers on the message thread.
*/
class GlobalSettings : public KvModel,
                       public KvChangeBroadcaster,
                       public IZDataFormatProxy,
                       public juce::MultiTimer
{
public:
    enum TimerId
    {
        eSaveTimer = 0,
        eReceiverChannelTimer = 1,
        eSerialDoneTimer = 2,
        eSerialFetchTimer = 3,
        eReadbackTimer = 4
    };

    static constexpr int kNumStrings = SysControlParameterMap::kNumStrings;   // index 0 is the high E string
    static constexpr int kSerialDigits = SysControlParameterMap::kSerialNumberDigits;
    static constexpr int kSerialModesWithDigits = SysControlParameterMap::kSerialModesWithDigits;
    static constexpr int kSaveDelayMs = 2000;
    static constexpr int kHighestRadioChannel = 79;

    /** The control-change numbers offered for the expression pedal, by the value of
        `expressionController`; index 0 means off. */
    static constexpr std::array<int, 14> expressionValues { 0, 1, 7, 10, 11, 71, 72, 73, 74, 75, 91, 93, 94, 0 };

    /** Binds every value to the context's command channel and applies the defaults. The context
        must outlive this object; its guitar status may be built later. Message thread. */
    explicit GlobalSettings (KvContext* context);
    ~GlobalSettings() override;

    //==============================================================================
    // KvModel: names compared without regard to case; null for any other name.
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    // IZDataFormatProxy: the text of the expression controller ("Off" or its control number).
    juce::String getFormatedValue (const ZIntWithValid* value) const override;

    void timerCallback (int timerId) override;

    //==============================================================================
    /** string 0 = high E .. 5 = low E. Asks the controller for the sensitivity `value`; 127
        invalidates all six. Other strings are ignored. */
    void setSensitivity (int string, int value);

    /** Applies an EDG_SENS report: string in the high nibble, 127 invalidates all six. */
    void updateSensitivity (int hardwareValue);

    /** The controller link came up (read-back and serial fetch follow) or went down. Message thread. */
    void updateEncoderConnection (bool connected);

    /** Forgets the serial-number state so that it is fetched again. */
    void resetInitialPropertiesFromEncoder();

    /** Asks the controller for a serial number; nothing while a request is outstanding. */
    void serialNumberPeek (SerialModeValue mode);

    /** The current serial number is in (or was given up): fetch the next queued one. */
    void processSerialNumberFetchQueue (bool unused = false);

    /** EDG_STORE = 0, when the controller's firmware takes it. */
    void sendEncoderStoreGlobals();

    //==============================================================================
    // Reports the processor core's dispatcher hands in. `acknowledged`: the pair acknowledged the
    // front message of the command channel. Each returns whether the number belongs here.
    // Block-processing thread.

    /** Every controller parameter of the global settings: 60-62, 64-66, 91-103, 110, 111, 113-117.
        Checks the acknowledgement itself (only 65 is taken without one). */
    bool handleGlobalReport (int number, int value, bool acknowledged);

    /** A reply to EDG_PEEK, applied to the read-back index last requested. */
    void handleReadbackReply (int value);

    /** The controller confirmed serial-number mode `value` (COMM_SERIALNO_MODE). */
    void handleSerialModeReport (int value);

    /** A digit of the current serial number on COMM_SERIALNO1..8. */
    void handleSerialDigitReport (int number, int value);

    /** A receiver parameter report: 40 the controller's radio channel, 41 and 44 the receiver's
        (acknowledged values up to 79 only), 45 its own value (acknowledged only). */
    bool handleDevParameterReport (int number, int value, bool acknowledged);

    /** Sends the block thread asked for that have not gone out yet. Message thread. */
    void flushDeferredSends();

    //==============================================================================
    /** Writes the settings to the user settings and saves the file at once. Message thread. */
    void saveSettings();

    /** Applies the saved settings without sending anything; stores the defaults when there are
        none usable. Called once after construction, on the message thread. */
    void loadSettings();

    //==============================================================================
    int getReadbackIndex() const noexcept                   { return readbackIndex_.load(); }
    int getReadbackOpenNote (int string) const noexcept;
    int getSerialMode() const;
    bool isSerialPeekInProgress() const;
    bool isSerialNumberFetched (int mode) const noexcept;
    bool areAllSerialNumbersFetched() const noexcept        { return allSerialNumbersFetched_.load(); }

    /** Digit `index` (0-7) of serial mode 0-2: 0-15, or -1 before the first fetch. */
    int getSerialNumberDigit (int mode, int index) const noexcept;

    int getTestStatus() const noexcept                      { return testStatus_.load(); }
    int getControllerBootloaderVersion() const noexcept     { return controllerBootloaderVersion_.load(); }
    int getReceiverBootloaderVersion() const noexcept       { return receiverBootloaderVersion_.load(); }

    //==============================================================================
    RemoteInt sensitivityLowE;
    RemoteInt sensitivityA;
    RemoteInt sensitivityD;
    RemoteInt sensitivityG;
    RemoteInt sensitivityB;
    RemoteInt sensitivityHighE;
    RemoteIntEightBit tuneBase;
    RemoteInt bendRange;
    RemoteInt expressionController;
    RemoteInt handPosition;
    RemoteInt enablePatchBendRange;
    RemoteInt openTuningLowE;
    RemoteInt openTuningA;
    RemoteInt openTuningD;
    RemoteInt openTuningG;
    RemoteInt openTuningB;
    RemoteInt openTuningHighE;
    RemoteInt buttonAssignmentUpDown;
    RemoteInt buttonAssignmentEnter;
    RemoteInt buttonAssignmentExit;
    RemoteInt buttonAssignmentUpPlusDown;

    RemoteDevInt controllerRadioChannel;
    RemoteDevInt receiverRadioChannel;
    RemoteDevInt devParameter45;            // reported by the receiver; nothing here sends it

    KvChangeBroadcaster readbackCompleteBroadcaster;
    KvChangeBroadcaster buttonUpDownBroadcaster;
    KvChangeBroadcaster buttonUpPlusDownBroadcaster;
    KvChangeBroadcaster buttonEnterBroadcaster;
    KvChangeBroadcaster buttonExitBroadcaster;

private:
    struct NamedValue
    {
        const char* name;
        RemoteInt* value;
    };

    static constexpr int kNumNamedValues = 21;

    /** The named settings in the order of their saved attributes. */
    std::array<NamedValue, kNumNamedValues> namedValues() noexcept;

    /** The named settings and the two radio channels. */
    std::array<RemoteInt*, kNumNamedValues + 2> allRemoteValues() noexcept;

    CommandChannel* getCommandChannel() const;
    GuitarStatus* getGuitarStatus() const;
    AppSettings* getAppSettings() const;
    bool isLaterGenerationReceiver() const;
    int knownControllerVersion() const;

    /** What a send on the command channel follows up with once acknowledged. */
    enum class FollowUp { eNone, eSerialModeStart, eFirstSerialDigit, eNextSerialDigit };

    /** One send: a parameter pair (with its follow-up), or `target->set (value)` when a target is
        given. Built on any thread without touching the heap. */
    struct Send
    {
        int number = 0;
        int value = 0;
        FollowUp followUp = FollowUp::eNone;
        int serialMode = 0, digitIndex = 0, digit = 0;
        RemoteInt* target = nullptr;
    };

    /** On the message thread at once; from the block thread handed over, since a queued message
        is a heap object and a bound value's set sends one. */
    void send (const Send& request);
    void sendNow (const Send& request);
    void sendParameter (int number, int value, FollowUp followUp = FollowUp::eNone);
    void setAndSend (RemoteInt& value, int newValue);

    /** The block thread's sends, in order, for the message thread. */
    struct DeferredSends : KvAsyncUpdater
    {
        explicit DeferredSends (GlobalSettings& o) : owner (o) {}
        ~DeferredSends() override   { cancelPendingUpdate(); }
        void handleAsyncUpdate() override  { owner.runHandOvers(); }

        static constexpr int kCapacity = 256;
        GlobalSettings& owner;
        juce::AbstractFifo fifo { kCapacity };
        std::array<Send, kCapacity> items {};
    };

    /** The change broadcast and a fresh two-second save delay. */
    void changedAndSaveLater();

    /** A fresh two-second save delay. The timer is the message thread's: from the block thread the
        time is stamped and the timer started by the hand-over for what is left of the delay. */
    void saveLater();

    /** The block thread's sends, save delay and next serial fetch, on the message thread. */
    void runHandOvers();

    /** changedAndSaveLater() and EDG_STORE: what follows an applied report. */
    void changedAndStore();

    void applyButtonReport (RemoteInt& value, int hardwareValue, KvChangeBroadcaster& broadcaster);
    void applyReadbackOpenNotes();
    void requestReadback (int index);
    void readbackTimerExpired();
    void serialFetchTimerExpired();
    /** Starts the fetch of the first queued serial mode; `currentModeDone` drops the finished one first. */
    void fetchNextSerialNumber (bool currentModeDone);
    void resetSerialDigits (int mode);
    void resynchroniseLastSentValues();

    /** The saved form's defaults, as hardware values, applied locally. */
    void applyDefaults();
    void applyDefaultOpenTunings();
    void applyDefaultButtons();

    /** The highest reports applied to the pedal controller and the bend range: beyond what the
        pages offer, and held as they came. */
    static constexpr int kHighestExpressionReport = 13;
    static constexpr int kHighestBendRangeReport = 127;

    juce::Range<int> storedLimits (const RemoteInt& value) const;
    void applyStored (RemoteInt& value, int hardwareValue);
    int defaultHardwareValue (const RemoteInt& value) const;

    KvContext* context_ = nullptr;

    std::atomic<int> readbackIndex_ { -1 };
    std::array<std::atomic<int>, kNumStrings> readbackOpenNotes_ {};

    std::array<RemoteInt*, kNumStrings> sensitivities_ {};     // by string, high E first
    std::array<RemoteInt*, kNumStrings> openTunings_ {};       // by string, high E first

    // Guards serialFetchQueue_, serialMode_ and serialPeekInProgress_ between the dispatcher and
    // the message thread. Nothing is sent while it is held.
    // serialMode_ is written under it but read without it: the block thread's reports only store
    // and load the mode, and leave the next fetch to the message thread.
    juce::CriticalSection serialLock_;   // KvLockOrder.h: a leaf
    juce::Array<int> serialFetchQueue_;
    std::atomic<int> serialMode_ { eSerialModeIdle };
    bool serialPeekInProgress_ = false;

    std::array<std::array<std::atomic<int>, kSerialDigits>, kSerialModesWithDigits> serialNumberDigits_ {};
    std::array<std::atomic<bool>, kSerialModesWithDigits> serialNumberFetched_ {};
    std::atomic<bool> allSerialNumbersFetched_ { false };

    std::atomic<int> pendingReceiverChannel_ { -1 };

    std::atomic<juce::int64> saveRequestedAtMs_ { 0 };       // 0: no save asked for by the block thread
    std::atomic<bool> serialFetchNextRequested_ { false };

    DeferredSends deferredSends_ { *this };

    std::atomic<int> testStatus_ { 0 };
    std::atomic<int> controllerBootloaderVersion_ { 0 };
    std::atomic<int> receiverBootloaderVersion_ { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GlobalSettings)
};
