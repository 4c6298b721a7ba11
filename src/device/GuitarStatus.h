#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "base/KvListenerList.h"
#include "device/ZIntWithValid.h"
#include "link/ILinkStatus.h"
#include "link/SysControlParameterMap.h"

class CommandChannel;

/** Receiver/controller connection codes, from "no receiver output" to "not the active
    instance". 5 is not used. */
enum ConnectionStatus
{
    eConnectionNoOutput = 0,
    eConnectionNoInput = 1,
    eConnectionNoReceiverVersion = 2,
    eConnectionNoController = 3,
    eConnectionNoControllerVersion = 4,
    eConnectionReady = 6,
    eConnectionNotActive = 7
};

/** The live status of the hardware: ports, controller link, versions, the connection code,
    battery, MIDI activity, tuner, string levels, notes and the guitar/synth switch.

    Its values come only from the device side. Most writers run on the block-processing thread
    (traffic, tuner, levels, notes, versions), the timers and port notifications on the message
    thread; `statusLock_` serialises the link and connection rules. The rules decide and change
    state under it and tell listeners and subscribers only once it is released. The
    block-processing thread takes no lock: steady traffic on a live link only stamps the time, and
    traffic that may bring the link up, like the traffic light, is handed to the message thread.
    The broadcasters deliver on the message thread.

    Ownership: one instance, owned by the processor core, which deletes it before the channels
    (they hold a weak reference).
*/
class GuitarStatus : public KvModel,
                     public juce::MultiTimer,
                     public IZDataUpdates,
                     public IZDataFormatProxy,
                     public ILinkStatus
{
public:
    enum SwitchState
    {
        eSwitchUnknown = 0,
        eGuitarOnly = 1,
        eSynthOnly = 2,
        eGuitarAndSynth = 3
    };

    /** Told the guitar/synth switch whenever the controller reports it. */
    class IMixSwitch
    {
    public:
        virtual ~IMixSwitch() = default;
        virtual void updateSwitch (SwitchState state) = 0;
    };

    enum TimerId
    {
        eMidiBlinkTimer = 0,
        eActiveSenseTimer = 1,
        eDemoTimer = 2
    };

    static constexpr int kNumStrings = SysControlParameterMap::kNumStrings;

    /** `globalModel` (the global settings) supplies the open-string tunings; not owned. */
    explicit GuitarStatus (KvModel* globalModel);
    ~GuitarStatus() override;

    // KvModel
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    void timerCallback (int timerId) override;
    void zdataUpdate (ZIntWithValid* value) override;
    juce::String getFormatedValue (const ZIntWithValid* value) const override;

    /** The channel whose current control port tells the receiver generation. */
    void setCommandChannel (CommandChannel* channel) noexcept { commandChannel_ = channel; }

    void updateConnectionStatus();
    void setDongleOutputConnected (bool connected);
    void setDongleInputConnected (bool connected);
    void setEncoderConnected (bool connected);

    /** Controller traffic seen. Called on the block-processing thread: a live link's traffic only
        stamps the time, a link coming up is handed to the message thread. */
    void activeSenseTraffic();
    /** MIDI activity seen. Called on the block-processing thread; the light's timer is the
        message thread's. */
    void midiTraffic();

    void messageFault (bool unused = false);
    void resetConnectionStatus() override;
    void dawSuspendActiveSense (bool suspend);
    void clearEncoderData();

    /** A played note on a string (0 = high E .. 5 = low E); block-processing thread. */
    void setFretboardNote (int stringIndex, int note, bool on);

    /** The note the string plays, or -1. Any thread. */
    int getCurrentNote (int stringIndex) const noexcept
    {
        return juce::isPositiveAndBelow (stringIndex, kNumStrings) ? currentNotes_[static_cast<size_t> (stringIndex)].load() : -1;
    }
    bool getFretboardFret (int stringIndex, int& fret) const;

    /** A battery report of the controller, in per cent: stored (clamped to the value's range),
        counted and announced. Any thread. */
    void setBatteryFromReport (int percent);

    /** How many battery reports were stored so far. A count above one read earlier means that a
        report arrived since, whatever value it brought. Any thread. */
    std::uint32_t getBatteryReportCount() const noexcept  { return batteryReports_.load (std::memory_order_acquire); }

    void getEncoderVersionString (juce::String& text) const;
    void getDongleVersionString (juce::String& text) const;

    /** The switch state reported by the controller; fires the broadcaster and every subscriber. */
    void setSwitchState (int reportedValue);
    SwitchState getSwitchState() const noexcept     { return static_cast<SwitchState> (switchState_.load()); }

    void registerIMixSwitchUpdates (IMixSwitch* subscriber);

    /** Once it returns the subscriber is neither being told nor will be, whatever thread reports
        the switch; do not call it while holding a lock its updateSwitch takes. */
    void unregisterIMixSwitchUpdates (IMixSwitch* subscriber);

    int getConnectionStatus() const noexcept        { return connectionStatus_.load(); }
    bool isEncoderConnected() const noexcept override { return encoderConnected_.load(); }
    bool isDongleOutputConnected() const noexcept   { return dongleOutputConnected_.load(); }
    bool isDongleInputConnected() const noexcept    { return dongleInputConnected_.load(); }
    bool isActiveInstance() const noexcept override   { return activeInstance_.load(); }
    void setActiveInstance (bool active) noexcept   { activeInstance_ = active; }
    bool isActiveSenseSuspended() const noexcept    { return activeSenseSuspended_.load(); }

    // ILinkStatus, the rest.
    bool isReceiverHeard() const override;
    bool areFirmwareVersionsKnown() const override;
    juce::ChangeBroadcaster& getConnectionBroadcaster() noexcept override   { return connectionBroadcaster; }
    juce::ChangeBroadcaster& getEncoderLinkBroadcaster() noexcept override  { return encoderLinkBroadcaster; }

    bool getReceiverMidiInputEnabled() const noexcept        { return receiverMidiInputEnabled_.load(); }
    void setReceiverMidiInputEnabled (bool enabled) noexcept { receiverMidiInputEnabled_ = enabled; }

    juce::int64 getLastActiveSenseTime() const noexcept      { return lastActiveSenseTime_.load(); }
    void setLastActiveSenseTime (juce::int64 ms) noexcept    { lastActiveSenseTime_ = ms; }

    // Named values.
    ZIntWithValid showTuner { "showTuner" };
    RemoteIntReadOnly tunerNote { "tunerNote", 66 };
    RemoteIntReadOnly tunerValue { "tunerValue", 64 };
    RemoteIntReadOnly textValue { "textValue" };
    RemoteIntReadOnly volumeValue { "volumeValue" };
    RemoteIntReadOnly battery { "battery" };
    ZIntWithValid midiTrafficValue { 0, "midiTraffic" };
    ZIntWithValid connectionFault { 0, "connectionFault" };
    RemoteInt16ReadOnly txVersionNumber { "txVersionNumber" };
    RemoteInt16ReadOnly rxVersionNumber { "rxVersionNumber" };

    juce::OwnedArray<RemoteIntReadOnly> levels;
    RemoteIntReadOnly dongleBootloader;
    RemoteIntReadOnly encoderBootloader;
    juce::OwnedArray<RemoteIntReadOnly> stringNotes;

    static constexpr const auto& openStringNotes = SysControlParameterMap::kStandardOpenNotes;
    static const juce::StringArray noteNames;

    /** The current patch's "polyForPatch" and "bendRangeForPatch", written by the play model on
        the message thread at every selection and after every change of either; the block
        processing reads them. */
    std::atomic<int> polyForPatch { 0 };
    std::atomic<int> bendRangeForPatch { 0 };
    std::atomic<int> pendingNote { -1 };
    std::atomic<int> pendingChannel7Note { -1 };

    /** Each string's pitch bend in semitones, written by the block processing. */
    std::array<std::atomic<float>, kNumStrings> stringBends {};

    KvChangeBroadcaster tunerBroadcaster;
    KvChangeBroadcaster levelBroadcaster;
    KvChangeBroadcaster guitarStateBroadcaster;
    KvChangeBroadcaster fretboardBroadcaster;
    KvChangeBroadcaster volumeBroadcaster;
    KvChangeBroadcaster batteryBroadcaster;
    KvChangeBroadcaster connectionBroadcaster;
    KvChangeBroadcaster midiTrafficBroadcaster;
    KvChangeBroadcaster encoderLinkBroadcaster;
    KvChangeBroadcaster navValue18Broadcaster;
    KvChangeBroadcaster navValue19Broadcaster;
    KvChangeBroadcaster navBothBroadcaster;
    KvChangeBroadcaster navValue17Broadcaster;
    KvChangeBroadcaster navValue16Broadcaster;

private:
    /** What a rule changed under statusLock_, to be told once the lock is released. */
    struct Notifications
    {
        std::uint32_t changedValues = 0;        // bits: positions in linkValues_
        bool encoderDataCleared = false;
        bool connectionChanged = false;
        bool encoderLinkChanged = false;
        bool recompute = false;
    };

    // The rules; each runs with statusLock_ held and only records what to tell.
    void loseLink (Notifications&);
    void markLinkSeen (Notifications&);
    void dropEncoder (Notifications&);
    void closePort (std::atomic<bool>& portFlag, Notifications&);
    void clearVersion (RemoteInt16ReadOnly& version, Notifications&);
    void clearEncoderData (Notifications&);
    void changed (const ZIntWithValid& value, Notifications&) const;

    /** Tells what the rules recorded; statusLock_ must not be held. */
    void tell (const Notifications&);

    bool isLaterGenerationReceiver() const;
    void setPortConnected (std::atomic<bool>& portFlag, bool connected);

    /** The link rules for traffic seen at `atMs`, and the light; message thread. */
    void applyLinkTraffic (juce::int64 atMs);
    void blinkMidiTraffic();
    void runHandOvers();

    std::atomic<int> switchState_ { eSwitchUnknown };
    std::array<std::atomic<int>, kNumStrings> currentNotes_ { -1, -1, -1, -1, -1, -1 };
    KvListenerList<IMixSwitch> mixSwitchSubscribers_;

    // The values the link rules change under statusLock_ (filled by the constructor).
    std::array<ZIntWithValid*, 5 + 2 * kNumStrings> linkValues_ {};

    std::atomic<bool> encoderConnected_ { false };
    std::atomic<bool> activeSenseSeen_ { false };
    std::atomic<bool> dongleOutputConnected_ { false };
    std::atomic<bool> dongleInputConnected_ { false };
    std::atomic<bool> activeInstance_ { false };
    std::atomic<bool> receiverMidiInputEnabled_ { false };
    std::atomic<int> connectionStatus_ { eConnectionNoOutput };
    std::atomic<juce::int64> lastActiveSenseTime_ { 0 };
    std::atomic<bool> activeSenseSuspended_ { false };
    std::atomic<std::uint32_t> batteryReports_ { 0 };

    KvModel* globalModel_ = nullptr;
    std::atomic<CommandChannel*> commandChannel_ { nullptr };

    // The link and connection rules run from both threads. Nothing under it calls a listener or
    // sends through the channel (whose generation query is lock-free for that reason).
    juce::CriticalSection statusLock_;   // KvLockOrder.h: the guitar status lock

    // What the block thread leaves to the message thread: the traffic that may bring the link up
    // (with its time) and the light.
    std::atomic<juce::int64> linkTrafficAtMs_ { 0 };    // 0: none waiting
    std::atomic<bool> blinkRequested_ { false };

    struct HandOver : KvAsyncUpdater
    {
        explicit HandOver (GuitarStatus& o) : owner (o) {}
        ~HandOver() override                { cancelPendingUpdate(); }
        void handleAsyncUpdate() override   { owner.runHandOvers(); }
        GuitarStatus& owner;
    };

    HandOver handOver_ { *this };   // last: it goes first

    JUCE_DECLARE_WEAK_REFERENCEABLE (GuitarStatus)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuitarStatus)
};
