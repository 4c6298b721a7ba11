/*
 * Holds the live state of the receiver and the controller linked through it, and tells listeners
 * when it changes. Port changes and active-sense traffic set the link flags, and
 * updateConnectionStatus turns these flags and the two versions into one status code. Active sense
 * works as a watchdog: activeSenseTraffic restarts a timer, and timerCallback drops the link
 * through loseLink once the traffic stops. The link methods share statusLock_ and call one another
 * while holding it, so they depend on the lock being re-entrant.
 */
#include "model/GuitarStatus.h"

#include "link/CommandChannel.h"
#include "link/KvClock.h"

const juce::StringArray GuitarStatus::noteNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

namespace
{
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
    // Text for showTuner comes from getFormatedValue below, which recognises the value by its
    // address.
    showTuner.setFormatProxy (this);

    tunerValue.setOffset (64);
    txVersionNumber.setRange (0, 32767);
    rxVersionNumber.setRange (0, 32767);

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto* level = levels.add (new RemoteIntReadOnly());
        level->setLocal (0);
        stringNotes.add (new RemoteIntReadOnly());
    }
}

GuitarStatus::~GuitarStatus()
{
    // Stopped here, while the members that timerCallback uses still exist.
    stopTimer (eMidiBlinkTimer);
    stopTimer (eActiveSenseTimer);
    stopTimer (eDemoTimer);
}

ZIntWithValid* GuitarStatus::getParameter (const juce::String& name)
{
    // Names match without regard to case. The per-string notes and levels are not in this list, so
    // they cannot be reached by name.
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
    // Loaded once, so that the null test and the call use the same pointer.
    auto* channel = commandChannel_.load();
    return channel != nullptr && channel->getReceiverGeneration() != eGenerationOriginal;
}

void GuitarStatus::updateConnectionStatus()
{
    const juce::ScopedLock sl (statusLock_);

    // A version that is not valid counts as 0, the same as one not yet reported.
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
            // Set before the nested call, which therefore skips this branch and ends the
            // recursion. The outer call then goes on with the flag set and reaches the same code.
            encoderConnected_ = true;
            updateConnectionStatus();
        }

        // The first missing piece decides, in the order output port, input port, receiver version,
        // controller link, controller version. With both ports connected, a receiver version of
        // 120 and no controller link, the code is eConnectionNoController; once linked with
        // controller version 0, it is eConnectionNoControllerVersion.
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

    // Listeners hear about a change of code only, so the repeated calls made during one transition
    // do not send a message each.
    if (connectionStatus_.exchange (code) != code)
        connectionBroadcaster.sendChangeMessage();
}

void GuitarStatus::clearVersion (RemoteInt16ReadOnly& version)
{
    // A version that is invalid or already 0 is left alone, which avoids needless messages.
    // Callers hold statusLock_.
    if (version.isValid() && version.getValue() != 0)
    {
        version.setFromHardwareValue (0);
        connectionBroadcaster.sendChangeMessage();
        updateConnectionStatus();
    }
}

void GuitarStatus::setPortConnected (std::atomic<bool>& portFlag, bool connected)
{
    const juce::ScopedLock sl (statusLock_);

    // The new flag is stored before anything is cleared, because clearVersion recomputes the
    // status and must see the new port state. A repeated report of the same state stops here.
    if (portFlag.exchange (connected) == connected)
        return;

    // A change of either port, in either direction, makes the controller's version stale. The
    // receiver's version is dropped on disconnection only.
    clearVersion (txVersionNumber);

    if (! connected)
    {
        setEncoderConnected (false);
        clearVersion (rxVersionNumber);
    }

    updateConnectionStatus();
}

void GuitarStatus::setDongleOutputConnected (bool connected)  { setPortConnected (dongleOutputConnected_, connected); }
void GuitarStatus::setDongleInputConnected (bool connected)   { setPortConnected (dongleInputConnected_, connected); }

void GuitarStatus::setEncoderConnected (bool)
{
    const juce::ScopedLock sl (statusLock_);

    // Whatever the argument, this takes the link down; markLinkSeen and updateConnectionStatus are
    // what set the flag. With no link there is nothing to clear.
    if (! encoderConnected_.exchange (false))
        return;

    clearEncoderData();
    clearVersion (txVersionNumber);
    updateConnectionStatus();
}

//==============================================================================
void GuitarStatus::markLinkSeen()
{
    // With both flags set the link is already known, so steady traffic sends no further messages.
    // The caller holds statusLock_.
    if (activeSenseSeen_ && encoderConnected_)
        return;

    activeSenseSeen_ = true;

    if (! encoderConnected_)
    {
        encoderConnected_ = true;
        updateConnectionStatus();
    }

    connectionFault.setFromHardwareValue (1, false);
    encoderLinkBroadcaster.sendChangeMessage();
    updateConnectionStatus();
}

void GuitarStatus::loseLink()
{
    // While suspended, silence does not count as a lost link. Otherwise either flag is enough to
    // tear the link down, and with neither set a repeated loss has no effect.
    if (activeSenseSuspended_ || ! (activeSenseSeen_ || encoderConnected_))
        return;

    activeSenseSeen_ = false;
    setEncoderConnected (false);
    connectionFault.setFromHardwareValue (0, false);
    encoderLinkBroadcaster.sendChangeMessage();
    updateConnectionStatus();
}

void GuitarStatus::activeSenseTraffic()
{
    const juce::ScopedLock sl (statusLock_);

    if (encoderConnected_)
    {
        lastActiveSenseTime_ = KvClock::nowMs();
        // Starting a running timer restarts its countdown, so regular traffic keeps pushing the
        // timeout back.
        startTimer (eActiveSenseTimer, kLinkTimeoutMs);
    }
    else if (! dongleOutputConnected_)
    {
        // Without an output port, a message cannot bring up a link.
        return;
    }
    else
    {
        startTimer (eActiveSenseTimer, kLinkTimeoutMs);
    }

    if (! activeSenseSuspended_)
        markLinkSeen();
}

void GuitarStatus::messageFault (bool)
{
    const juce::ScopedLock sl (statusLock_);
    loseLink();
}

void GuitarStatus::dawSuspendActiveSense (bool suspend)
{
    const juce::ScopedLock sl (statusLock_);

    activeSenseSuspended_ = suspend;
    stopTimer (eActiveSenseTimer);

    if (suspend)
        return;

    // Resuming counts as fresh contact: the time is stamped before the timer starts, which gives
    // the other side a full timeout to be heard from.
    lastActiveSenseTime_ = KvClock::nowMs();
    startTimer (eActiveSenseTimer, kLinkTimeoutMs);
    markLinkSeen();
}

void GuitarStatus::resetConnectionStatus()
{
    const juce::ScopedLock sl (statusLock_);

    setDongleInputConnected (false);
    setDongleOutputConnected (false);
    setEncoderConnected (false);
    // The encoder flag is already clear, but activeSenseSeen_ may still be set; unless suspended,
    // this resets it together with connectionFault.
    loseLink();
}

void GuitarStatus::midiTraffic()
{
    // Traffic during a blink does not extend it, so a dense stream still flickers instead of
    // staying lit.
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
            stopTimer (eMidiBlinkTimer);
            midiTrafficValue.set (0);
            midiTrafficBroadcaster.sendChangeMessage();
            break;

        case eActiveSenseTimer:
        {
            const juce::ScopedLock sl (statusLock_);

            // Returning leaves the timer running for another check. With the last message at 5000
            // ms, a callback at 5980 ms sees 980 and waits; the next, near 6980 ms, sees about
            // 1980 and drops the link.
            if (KvClock::nowMs() - lastActiveSenseTime_.load() < kLinkTimeoutMs)
                return;

            stopTimer (eActiveSenseTimer);
            loseLink();
            break;
        }

        default:
            break;
    }
}

//==============================================================================
void GuitarStatus::clearEncoderData()
{
    for (auto* note : stringNotes)
        note->invalidate();

    // Levels fall to 0, whereas the notes, tunerNote and battery become invalid.
    for (auto* level : levels)
        level->setFromHardwareValue (0);

    setSwitchState (eSwitchUnknown);

    tunerNote.invalidate();
    battery.invalidate();

    tunerBroadcaster.sendChangeMessage();
    levelBroadcaster.sendChangeMessage();
    guitarStateBroadcaster.sendChangeMessage();
    fretboardBroadcaster.sendChangeMessage();
}

void GuitarStatus::setSwitchState (int reportedValue)
{
    // A report outside 0 to 3 keeps the previous state, yet the broadcast and the subscriber calls
    // below still happen.
    if (reportedValue >= 0 && reportedValue < 4)
        switchState_ = reportedValue;

    guitarStateBroadcaster.sendChangeMessage();

    // Subscribers are called from a copy, outside the lock, so a callback may register or
    // unregister without disturbing this loop.
    juce::Array<IMixSwitch*> subscribers;
    {
        const juce::ScopedLock sl (subscriberLock_);
        subscribers = mixSwitchSubscribers_;
    }

    for (auto* subscriber : subscribers)
        subscriber->updateSwitch (getSwitchState());
}

void GuitarStatus::registerIMixSwitchUpdates (IMixSwitch* subscriber)
{
    const juce::ScopedLock sl (subscriberLock_);
    mixSwitchSubscribers_.add (subscriber);
}

void GuitarStatus::unregisterIMixSwitchUpdates (IMixSwitch* subscriber)
{
    const juce::ScopedLock sl (subscriberLock_);
    mixSwitchSubscribers_.removeAllInstancesOf (subscriber);
}

void GuitarStatus::setFretboardNote (int stringIndex, int note, bool on)
{
    if (! juce::isPositiveAndBelow (stringIndex, kNumStrings))
        return;

    const juce::ScopedLock sl (statusLock_);
    auto& current = currentNotes_[stringIndex];

    if (on)
    {
        stringNotes[stringIndex]->set (note);
        current = note;
    }
    else if (current == note)
    {
        stringNotes[stringIndex]->invalidate();
        current = -1;
    }
}

bool GuitarStatus::getFretboardFret (int stringIndex, int& fret) const
{
    if (! juce::isPositiveAndBelow (stringIndex, kNumStrings) || ! stringNotes[stringIndex]->isValid())
        return false;

    // Stays 0 when there is no global model or the setting is missing or invalid.
    int tuning = 0;

    if (globalModel_ != nullptr)
        if (auto* openTuning = globalModel_->getParameter (kOpenTuningNames[stringIndex]); openTuning != nullptr && openTuning->isValid())
            tuning = openTuning->getValue();

    // With an open note of 64 and a tuning of 2, a sounding 69 gives fret 3. The result is not
    // clamped and can be negative.
    fret = stringNotes[stringIndex]->getValue() - openStringNotes[static_cast<size_t> (stringIndex)] - tuning;
    return true;
}

namespace
{
    juce::String versionText (const RemoteInt16ReadOnly& version)
    {
        // Versions are held in hundredths: 123 becomes "1.23", while 0 or an invalid value shows
        // as dots.
        if (version.isValid() && version.getValue() > 0)
            return juce::String (version.getValue() / 100.0, 2);

        return "...";
    }
}

void GuitarStatus::getEncoderVersionString (juce::String& text) const  { text = versionText (txVersionNumber); }
void GuitarStatus::getDongleVersionString (juce::String& text) const   { text = versionText (rxVersionNumber); }
