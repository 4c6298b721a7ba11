/*
 * Turns port notifications, controller traffic and firmware versions into one connection code, and
 * passes on the battery, switch, note and activity reports. Traffic on a live link only stamps a
 * time; traffic that may raise the link goes to the message thread, where it arms a watchdog that
 * drops the link after a second of silence. The link rules run under statusLock_ and record their
 * effects in a Notifications; tell() delivers these once the lock is released and then recomputes
 * the code. A new rule has to keep that order: change silently under the lock, record, release,
 * tell.
 */
#include "device/GuitarStatus.h"

#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "link/CommandChannel.h"

// The index is the semitone above C, so MIDI note 64 gives 64 % 12 = 4, "E".
const juce::StringArray GuitarStatus::noteNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

namespace
{
    // Traffic arriving while the light is on does not extend it, so steady traffic shows as
    // blinking.
    constexpr int kBlinkMs = 250;
    constexpr int kLinkTimeoutMs = 1000;

    // Open-tuning setting of each string, high E first.
    const char* const kOpenTuningNames[GuitarStatus::kNumStrings] {
        "openTuningHighE", "openTuningB", "openTuningG", "openTuningD", "openTuningA", "openTuningLowE"
    };
}

GuitarStatus::GuitarStatus (KvModel* globalModel)
    : globalModel_ (globalModel)
{
    showTuner.setRange (0, 1);
    // Makes getFormatedValue() supply the "On" and "Off" texts of this value.
    showTuner.setFormatProxy (this);

    tunerValue.setOffset (64);
    txVersionNumber.setRange (0, 32767);
    rxVersionNumber.setRange (0, 32767);

    for (int i = 0; i < kNumStrings; ++i)
    {
        // The resting state of a level is 0, that of a note is invalid; clearEncoderData() puts
        // both back to these.
        auto* level = levels.add (new RemoteIntReadOnly());
        level->setLocal (0);
        stringNotes.add (new RemoteIntReadOnly());
    }

    // A value's position here is its bit in Notifications::changedValues. The five single values
    // take 0 to 4, then note and level alternate: string 0 has 5 and 6, string 1 has 7 and 8. The
    // mask has 32 bits, which limits how many values can be added.
    size_t next = 0;

    for (auto* value : std::initializer_list<ZIntWithValid*> { &txVersionNumber, &rxVersionNumber, &connectionFault, &tunerNote, &battery })
        linkValues_[next++] = value;

    for (int i = 0; i < kNumStrings; ++i)
    {
        linkValues_[next++] = stringNotes[i];
        linkValues_[next++] = levels[i];
    }

    // A value added to the lists above needs the size of linkValues_ raised with it.
    jassert (next == linkValues_.size());
}

GuitarStatus::~GuitarStatus()
{
    // A timer firing during destruction would use members that are already gone, so the timers
    // stop while everything still exists.
    stopTimer (eMidiBlinkTimer);
    stopTimer (eActiveSenseTimer);
    stopTimer (eDemoTimer);

    // The channels' references go with every other one, before the members do.
    ILinkStatus::masterReference.clear();
}

bool GuitarStatus::isReceiverHeard() const
{
    // Reads the opposite of its name: markLinkSeen() sets connectionFault to 1 when the controller
    // is heard, and loseLink() sets it to 0.
    return connectionFault.isValid() && connectionFault.getValue() != 0;
}

bool GuitarStatus::areFirmwareVersionsKnown() const
{
    // clearVersion() leaves a version valid at 0, so validity alone does not mean that it is
    // known.
    return txVersionNumber.isValid() && txVersionNumber.getValue() > 0
        && rxVersionNumber.isValid() && rxVersionNumber.getValue() > 0;
}

ZIntWithValid* GuitarStatus::getParameter (const juce::String& name)
{
    // Names match without regard to case. The per-string notes and levels are not reachable by
    // name, only through their public arrays.
    for (auto* value : std::initializer_list<ZIntWithValid*> { &showTuner, &tunerNote, &tunerValue, &textValue,
                                                               &volumeValue, &battery, &midiTrafficValue,
                                                               &connectionFault, &txVersionNumber, &rxVersionNumber })
        if (value->getName().equalsIgnoreCase (name))
            return value;

    return nullptr;
}

ZIntWithValid* GuitarStatus::getArrayParameter (const juce::String&, int)
{
    return nullptr;
}

juce::String GuitarStatus::getFormatedValue (const ZIntWithValid* value) const
{
    if (value == &showTuner)
        return showTuner.getValue() != 0 ? "On" : "Off";

    return {};
}

void GuitarStatus::zdataUpdate (ZIntWithValid*)
{
    // Nothing registers the status as a value listener: the play model writes the patch copies.
}

//==============================================================================
bool GuitarStatus::isLaterGenerationReceiver() const
{
    // Loaded once, so the null check and the call use the same pointer even if the channel is
    // changed meanwhile.
    auto* channel = commandChannel_.load();
    return channel != nullptr && channel->getReceiverGeneration() != eGenerationOriginal;
}

void GuitarStatus::updateConnectionStatus()
{
    // The lock is re-entrant, which the nested call below relies on.
    const juce::ScopedLock sl (statusLock_);

    const auto rx = rxVersionNumber.isValid() ? rxVersionNumber.getValue() : 0;
    const auto tx = txVersionNumber.isValid() ? txVersionNumber.getValue() : 0;
    int code = eConnectionNoOutput;

    if (! activeInstance_)
    {
        code = eConnectionNotActive;
    }
    else
    {
        // A later receiver's controller is wired: it counts as linked once the receiver answers.
        if (isLaterGenerationReceiver() && rx > 0 && dongleOutputConnected_ && ! encoderConnected_)
        {
            // Set before the nested call, whose own test of this flag then fails and ends the
            // recursion after one level. The outer pass continues with the flag set as well.
            encoderConnected_ = true;
            updateConnectionStatus();
        }

        // The first missing link decides the code, in the order output, input, receiver version,
        // controller, controller version. With both ports open, rx 120 and tx 0, a linked
        // controller gives eConnectionNoControllerVersion and an unlinked one
        // eConnectionNoController.
        if (! dongleOutputConnected_)
            code = eConnectionNoOutput;
        else if (encoderConnected_)
            code = dongleInputConnected_ ? (rx > 0 ? (tx > 0 ? eConnectionReady : eConnectionNoControllerVersion)
                                                   : eConnectionNoReceiverVersion)
                                         : eConnectionNoInput;
        else
            code = dongleInputConnected_ ? (rx > 0 ? eConnectionNoController : eConnectionNoReceiverVersion)
                                         : eConnectionNoInput;
    }

    // Stores and compares in one step, so repeated recomputing with the same result stays silent.
    if (connectionStatus_.exchange (code) != code)
        connectionBroadcaster.sendChangeMessage();
}

//==============================================================================
// The rules run under statusLock_ and record what changed; tell() reaches the listeners after.

void GuitarStatus::changed (const ZIntWithValid& value, Notifications& n) const
{
    // Values are identified by address, not by name or content.
    for (size_t i = 0; i < linkValues_.size(); ++i)
    {
        if (linkValues_[i] == &value)
        {
            // For the note of string 1, at position 7, this sets the bit worth 128.
            n.changedValues |= std::uint32_t { 1 } << i;
            return;
        }
    }

    // Reached when a rule alters a value that is not in linkValues_; its listeners would not be
    // told.
    jassertfalse;
}

void GuitarStatus::tell (const Notifications& n)
{
    // Listeners run here without the lock, so they may call back into this object, and they read
    // the values as they are now.
    for (size_t i = 0; i < linkValues_.size(); ++i)
        if ((n.changedValues & (std::uint32_t { 1 } << i)) != 0)
            linkValues_[i]->notifyListeners();

    if (n.encoderDataCleared)
    {
        // The subscribers hear the state as it is now, which a report may already have changed.
        mixSwitchSubscribers_.call ([this] (IMixSwitch& subscriber) { subscriber.updateSwitch (getSwitchState()); });

        tunerBroadcaster.sendChangeMessage();
        levelBroadcaster.sendChangeMessage();
        guitarStateBroadcaster.sendChangeMessage();
        fretboardBroadcaster.sendChangeMessage();
    }

    // A cleared version needs its own announcement because the code may not move: on an instance
    // that is not active it stays eConnectionNotActive.
    if (n.connectionChanged)
        connectionBroadcaster.sendChangeMessage();

    if (n.encoderLinkChanged)
        encoderLinkBroadcaster.sendChangeMessage();

    // Takes the lock anew and reads the current flags, so changes made since the rule ran are
    // counted in.
    if (n.recompute)
        updateConnectionStatus();
}

void GuitarStatus::clearVersion (RemoteInt16ReadOnly& version, Notifications& n)
{
    // A version that is unknown or already 0 records nothing, so overlapping rules can each clear
    // it without a second announcement.
    if (version.isValid() && version.getValue() != 0 && version.setLocalSilently (0))
    {
        changed (version, n);
        n.connectionChanged = true;
        n.recompute = true;
    }
}

void GuitarStatus::clearEncoderData (Notifications& n)
{
    // The silent setters leave the telling to tell(); calling listeners here would run them under
    // statusLock_.
    for (auto* note : stringNotes)
        if (note->invalidateSilently())
            changed (*note, n);

    for (auto* level : levels)
        if (level->setLocalSilently (0))
            changed (*level, n);

    switchState_ = eSwitchUnknown;

    for (auto* value : { &tunerNote, &battery })
        if (value->invalidateSilently())
            changed (*value, n);

    // Set even when no value changed, so the switch subscribers and the four broadcasters are
    // always told after a clear.
    n.encoderDataCleared = true;
}

void GuitarStatus::dropEncoder (Notifications& n)
{
    // The exchange lets only the first of several successive calls do the work, as when
    // resetConnectionStatus() passes here more than once.
    if (! encoderConnected_.exchange (false))
        return;

    clearEncoderData (n);
    clearVersion (txVersionNumber, n);
    n.recompute = true;
}

void GuitarStatus::closePort (std::atomic<bool>& portFlag, Notifications& n)
{
    if (! portFlag.exchange (false))
        return;

    // Losing either port makes both versions unknown. The controller goes with it, but
    // activeSenseSeen_ stays set, so a later loseLink() still has its part to do.
    clearVersion (txVersionNumber, n);
    dropEncoder (n);
    clearVersion (rxVersionNumber, n);
    n.recompute = true;
}

void GuitarStatus::markLinkSeen (Notifications& n)
{
    // Both flags are needed: after a port closed, activeSenseSeen_ can still be true while the
    // controller is dropped, and new traffic must then raise the link again.
    if (activeSenseSeen_ && encoderConnected_)
        return;

    activeSenseSeen_ = true;
    encoderConnected_ = true;

    if (connectionFault.setLocalSilently (1))
        changed (connectionFault, n);

    n.encoderLinkChanged = true;
    n.recompute = true;
}

void GuitarStatus::loseLink (Notifications& n)
{
    // One flag is enough to go on, so connectionFault is also reset when a closed port had already
    // dropped the controller. While active sense is suspended, silence does not count as a loss.
    if (activeSenseSuspended_ || ! (activeSenseSeen_ || encoderConnected_))
        return;

    activeSenseSeen_ = false;
    dropEncoder (n);

    if (connectionFault.setLocalSilently (0))
        changed (connectionFault, n);

    n.encoderLinkChanged = true;
    n.recompute = true;
}

//==============================================================================
void GuitarStatus::setPortConnected (std::atomic<bool>& portFlag, bool connected)
{
    // Reported again and again while nothing changes: no lock for that.
    if (portFlag.load() == connected)
        return;

    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);

        if (! connected)
        {
            closePort (portFlag, n);
        }
        else if (! portFlag.exchange (true))
        {
            // A controller version read before this port opened must not make the new connection
            // look ready. The exchange above covers another thread having opened the port since
            // the unlocked check.
            clearVersion (txVersionNumber, n);
            n.recompute = true;
        }
    }

    tell (n);
}

void GuitarStatus::setDongleOutputConnected (bool connected)  { setPortConnected (dongleOutputConnected_, connected); }
void GuitarStatus::setDongleInputConnected (bool connected)   { setPortConnected (dongleInputConnected_, connected); }

void GuitarStatus::setEncoderConnected (bool)
{
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);
        dropEncoder (n);
    }

    tell (n);
}

void GuitarStatus::activeSenseTraffic()
{
    const auto now = KvClock::nowMs();

    // A live link only needs the time: the watchdog re-arms itself from it.
    if (encoderConnected_ && activeSenseSeen_ && ! activeSenseSuspended_)
    {
        lastActiveSenseTime_ = now;
        return;
    }

    // Without a linked controller or an open output port, traffic cannot raise a link.
    if (! encoderConnected_ && ! dongleOutputConnected_)
        return;

    if (KvThreadCheck::isMessageThread())
    {
        applyLinkTraffic (now);
        return;
    }

    // The rules and the watchdog's timer are the message thread's; the watchdog counts from now.
    linkTrafficAtMs_ = juce::jmax<juce::int64> (1, now);
    handOver_.triggerAsyncUpdate();
}

void GuitarStatus::applyLinkTraffic (juce::int64 atMs)
{
    // Counted from the traffic, not from the hand-over: if the message thread gets here 300 ms
    // late, about 700 ms remain.
    const auto timeLeft = KvClock::msLeftOf (kLinkTimeoutMs, atMs);
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);

        if (encoderConnected_)
        {
            // Live traffic may have stamped a later time meanwhile.
            auto stamped = lastActiveSenseTime_.load();

            // Moves the stamp only forward. With 5200 already stored and atMs at 5000 the loop
            // ends at once; a plain store would set the clock back and could drop a live link.
            while (stamped < atMs && ! lastActiveSenseTime_.compare_exchange_weak (stamped, atMs)) {}

            startTimer (eActiveSenseTimer, timeLeft);
        }
        else if (! dongleOutputConnected_)
        {
            // The port may have closed between the traffic and its hand-over.
            return;
        }
        else
        {
            // The stamp is left alone here; the next traffic, finding the link up, writes it.
            startTimer (eActiveSenseTimer, timeLeft);
        }

        if (! activeSenseSuspended_)
            markLinkSeen (n);
    }

    tell (n);
}

void GuitarStatus::runHandOvers()
{
    // Taking the time leaves 0, "none waiting", so a second run does nothing. Traffic arriving
    // after the exchange stores a new time and triggers another run.
    if (const auto atMs = linkTrafficAtMs_.exchange (0); atMs != 0)
        applyLinkTraffic (atMs);

    if (blinkRequested_.exchange (false))
        blinkMidiTraffic();
}

void GuitarStatus::messageFault (bool)
{
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);
        // A fault ends the link at once instead of waiting for the watchdog, except during a
        // suspension.
        loseLink (n);
    }

    tell (n);
}

void GuitarStatus::dawSuspendActiveSense (bool suspend)
{
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);

        // Suspending keeps the link as it stands and only stops the watchdog; nothing was
        // recorded, so the early return skips tell().
        activeSenseSuspended_ = suspend;
        stopTimer (eActiveSenseTimer);

        if (suspend)
            return;

        // Resuming takes the link as alive from this moment and gives the controller a full second
        // to be heard before the watchdog drops it.
        lastActiveSenseTime_ = KvClock::nowMs();
        startTimer (eActiveSenseTimer, kLinkTimeoutMs);
        markLinkSeen (n);
    }

    tell (n);
}

void GuitarStatus::resetConnectionStatus()
{
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);

        closePort (dongleInputConnected_, n);
        closePort (dongleOutputConnected_, n);
        // Still needed when both ports were already closed, and during a suspension, when
        // loseLink() returns without doing anything.
        dropEncoder (n);
        loseLink (n);
    }

    tell (n);
}

void GuitarStatus::midiTraffic()
{
    if (isTimerRunning (eMidiBlinkTimer))
        return;

    if (KvThreadCheck::isMessageThread())
        blinkMidiTraffic();
    else if (! blinkRequested_.exchange (true))
        handOver_.triggerAsyncUpdate();
}

void GuitarStatus::blinkMidiTraffic()
{
    // Checked again because the light may have come on between the request and its hand-over.
    if (isTimerRunning (eMidiBlinkTimer))
        return;

    midiTrafficValue.set (1);
    startTimer (eMidiBlinkTimer, kBlinkMs);
    midiTrafficBroadcaster.sendChangeMessage();
}

void GuitarStatus::timerCallback (int timerId)
{
    switch (timerId)
    {
        case eMidiBlinkTimer:
            // Timers repeat until stopped; this one should fire once per blink.
            stopTimer (eMidiBlinkTimer);
            midiTrafficValue.set (0);
            midiTrafficBroadcaster.sendChangeMessage();
            break;

        case eActiveSenseTimer:
        {
            Notifications n;

            {
                const juce::ScopedLock sl (statusLock_);
                // The timer may have been armed for older traffic, so the stamp decides. With
                // traffic 400 ms ago the watchdog waits another 600 ms.
                const auto sinceTraffic = KvClock::nowMs() - lastActiveSenseTime_.load();

                if (sinceTraffic < kLinkTimeoutMs)
                {
                    // Steady traffic only stamps the time, taking no lock on the block thread:
                    // the watchdog re-arms itself until a whole second has passed since the last.
                    startTimer (eActiveSenseTimer, KvClock::msLeftOf (kLinkTimeoutMs, lastActiveSenseTime_.load()));
                    return;
                }

                stopTimer (eActiveSenseTimer);
                loseLink (n);
            }

            tell (n);
            break;
        }

        default:
            break;
    }
}

//==============================================================================
void GuitarStatus::clearEncoderData()
{
    // Clears the controller's data while the link flags and the versions stay as they are.
    Notifications n;

    {
        const juce::ScopedLock sl (statusLock_);
        clearEncoderData (n);
    }

    tell (n);
}

void GuitarStatus::setBatteryFromReport (int percent)
{
    battery.setLocal (juce::jlimit (battery.getMinValue(), battery.getMaxValue(), percent));

    // Counted after the value is stored: whoever sees the count sees this report or a later one.
    batteryReports_.fetch_add (1, std::memory_order_acq_rel);
    // Sent for each report, even one that repeats the stored percentage.
    batteryBroadcaster.sendChangeMessage();
}

void GuitarStatus::setSwitchState (int reportedValue)
{
    // Only 0 to 3 are SwitchState values, which keeps the cast in getSwitchState() valid. Another
    // value leaves the state unchanged, yet the listeners are still told the present one.
    if (reportedValue >= 0 && reportedValue < 4)
        switchState_ = reportedValue;

    guitarStateBroadcaster.sendChangeMessage();
    mixSwitchSubscribers_.call ([this] (IMixSwitch& subscriber) { subscriber.updateSwitch (getSwitchState()); });
}

void GuitarStatus::registerIMixSwitchUpdates (IMixSwitch* subscriber)
{
    mixSwitchSubscribers_.add (subscriber);
}

void GuitarStatus::unregisterIMixSwitchUpdates (IMixSwitch* subscriber)
{
    mixSwitchSubscribers_.removeAllInstancesOf (subscriber);
}

void GuitarStatus::setFretboardNote (int stringIndex, int note, bool on)
{
    if (! juce::isPositiveAndBelow (stringIndex, kNumStrings))
        return;

    // Notes come only from the block-processing thread: no lock.
    auto& current = currentNotes_[static_cast<size_t> (stringIndex)];

    // A note-off counts only for the note the string is playing. After 64 on and 67 on, a late 64
    // off is ignored and 67 stays.
    if (on)
    {
        stringNotes[stringIndex]->set (note);
        // Stored after the value, with release order, so a thread that reads the new number here
        // also finds stringNotes updated.
        current.store (note, std::memory_order_release);
    }
    else if (current.load (std::memory_order_relaxed) == note)
    {
        stringNotes[stringIndex]->invalidate();
        current.store (-1, std::memory_order_release);
    }
}

bool GuitarStatus::getFretboardFret (int stringIndex, int& fret) const
{
    // False means that nothing is sounding or the index is out of range; fret is then left
    // untouched.
    if (! juce::isPositiveAndBelow (stringIndex, kNumStrings) || ! stringNotes[stringIndex]->isValid())
        return false;

    // Stays 0, the standard tuning, when there is no settings model or the setting is not valid.
    int tuning = 0;

    if (globalModel_ != nullptr)
        if (auto* openTuning = globalModel_->getParameter (kOpenTuningNames[stringIndex]); openTuning != nullptr && openTuning->isValid())
            tuning = openTuning->getValue();

    // With an open note of 64, a tuning of -2 and a played 67, the fret is 67 - 64 + 2 = 5. The
    // result is not clamped: a note below the tuned open string gives a negative fret.
    fret = stringNotes[stringIndex]->getValue() - openStringNotes[static_cast<size_t> (stringIndex)] - tuning;
    return true;
}

namespace
{
    juce::String versionText (const RemoteInt16ReadOnly& version)
    {
        // Versions are held in hundredths: 120 shows as "1.20", while 0 or an invalid version
        // shows as "...".
        if (version.isValid() && version.getValue() > 0)
            return juce::String (version.getValue() / 100.0, 2);

        return "...";
    }
}

void GuitarStatus::getEncoderVersionString (juce::String& text) const  { text = versionText (txVersionNumber); }
void GuitarStatus::getDongleVersionString (juce::String& text) const   { text = versionText (rxVersionNumber); }
