/*
 * Routes MIDI from a foot switch's port to the play model, the command channel, the mixer and a
 * note buffer. processIncomingMidi takes what the port gathered and routes it message by message;
 * what triggers no action here mostly ends up in noteBuffer_, which takeNotes empties. Bank
 * selects only set state for later program changes. Timer starts and volume changes are recorded
 * in atomic bit masks and carried out in handleAsyncUpdate on the message thread. The device name
 * comes from the settings, and a timer retries while the device is missing.
 */
#include "play/FootSwitchChannel.h"

#include <algorithm>
#include <cmath>

#include "audio/PatchMixer.h"
#include "base/KvClock.h"
#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/MidiBytes.h"
#include "settings/AppSettings.h"

namespace
{
    constexpr int kBankSelectMsb = 0;
    constexpr int kBankSelectLsb = 32;
    constexpr int kVolumeController = 7;
    constexpr int kCopiedChannel = 9;

    bool isSelectionChannel (int channel) noexcept     { return channel == 8 || channel == 1; }

    // Controllers 110 to 115 set the volumes of the Vgr channel, channels 1 to 4 and Hold.
    constexpr std::array<int, 6> kMixerChannels { PatchMixer::kVgrChannel, 0, 1, 2, 3, 4 };

    // The channels a channel-9 message is copied to, in order.
    constexpr std::array<int, 14> kCopyChannels { 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16 };
}

FootSwitchChannel::FootSwitchChannel (NotificationHost* host)
    : port_ ({}, host)
{
    // Room is reserved up front so that adding events during processing need not allocate while
    // they fit.
    noteBuffer_.ensureSize (kNoteBufferBytes);
    incoming_.ensureSize (kNoteBufferBytes);
    port_.setTakeRoom (kNoteBufferBytes);
}

// The port deletes its device without telling the host, which may be going too; the timers stop
// with their base.
FootSwitchChannel::~FootSwitchChannel() = default;

//==============================================================================
void FootSwitchChannel::initFootSwitchChannel (KvContext* ctx)
{
    // The collaborators before the context: a message that sees the context sees them too.
    commandChannel_ = ctx != nullptr ? ctx->getCommandChannel() : nullptr;
    setPlayModel (ctx != nullptr ? ctx->getPlayModel() : nullptr);

    if (auto* settings = AppSettings::userSettingsOf (ctx))
    {
        // The current number is passed as the default, so a key missing from the settings leaves
        // it unchanged.
        holdPedal_ = settings->getIntValue (kHoldPedalKey, holdPedal_.load());
        nextChain_ = settings->getIntValue (kNextChainKey, nextChain_.load());
        prevChain_ = settings->getIntValue (kPrevChainKey, prevChain_.load());
    }

    // Must precede openMidiDevice, which finds the settings through context_.
    context_ = ctx;
    openMidiDevice();
}

void FootSwitchChannel::openMidiDevice()
{
    // Makes repeated calls harmless, including those of the reopen timer.
    if (port_.isOpen())
        return;

    auto* settings = AppSettings::userSettingsOf (context_.load());
    const auto name = settings != nullptr ? settings->getValue (kSettingKey) : juce::String();

    // Without a chosen device nothing is opened and no retry is started.
    if (name.isEmpty())
        return;

    // Also stops a retry still waiting and invalidates the controller values, so nothing from an
    // earlier device is shown as current.
    closeMidiDevice();

    inputNames_ = KvMidiDeviceSystem::current().getInputNames();
    port_.name_ = name;

    // A device that is listed but will not open counts as missing: it is tried again too.
    if (KvMidiPort::findPortIndex (inputNames_, name) >= 0 && port_.open (name))
        stopTimer (eReopenTimer);
    else
        startTimer (eReopenTimer, kReopenIntervalMs);

    // Written whether or not the port opened, so a device that is unplugged for now remains the
    // chosen one.
    writeBackSetting (name);
}

void FootSwitchChannel::writeBackSetting (const juce::String& name)
{
    auto* context = context_.load();

    if (auto* settings = AppSettings::userSettingsOf (context))
    {
        settings->setValue (kSettingKey, name);
        context->getAppSettings()->appProperties->saveIfNeeded();
    }
}

void FootSwitchChannel::closeMidiDevice()
{
    port_.close();
    stopTimer (eReopenTimer);

    // Each value guards itself: the block thread sets them without a lock of ours.
    std::array<bool, MidiCcModel::kNumControllers> invalidated {};

    // All values are invalidated before the first listener runs, so a listener that also looks at
    // other controllers does not meet leftovers of the closed device. Only values that report a
    // change are announced.
    for (size_t i = 0; i < invalidated.size(); ++i)
        invalidated[i] = ccModel_.values_[i].invalidateSilently();

    for (size_t i = 0; i < invalidated.size(); ++i)
        if (invalidated[i])
            ccModel_.values_[i].notifyListeners();
}

//==============================================================================
void FootSwitchChannel::processIncomingMidi()
{
    incoming_.clear();
    port_.takePending (incoming_, kNoteBufferBytes);

    auto* source = port_.getDevice();

    // System-exclusive messages are dropped, and a framework message of a long one would
    // allocate: they are told by their bytes where they lie.
    for (const auto metadata : incoming_)
        if (! MidiBytes (metadata.data, metadata.numBytes).isSysEx())
            handleIncomingMidiMessage (source, metadata.getMessage());
}

void FootSwitchChannel::takeNotes (juce::MidiBuffer& destination)
{
    // The length of -1 takes every event whatever its position; clearing afterwards hands each one
    // out only once.
    destination.addEvents (noteBuffer_, 0, -1, 0);
    noteBuffer_.clear();
}

void FootSwitchChannel::handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message)
{
    auto* context = context_.load();

    // Messages are dropped until a context is set. A null source skips the device check, while a
    // named one must be this port's own.
    if (disabled_ || context == nullptr || (source != nullptr && ! port_.isOwnDevice (source)))
        return;

    if (message.isController())
    {
        routeControlChange (*context, message);
    }
    else if (message.isProgramChange())
    {
        auto* status = context->getGuitarStatus();
        const auto active = status != nullptr && status->isActiveInstance();

        // Program changes select only in the active instance and on a selection channel.
        // Otherwise, also when there is no guitar status, they pass on as ordinary events.
        if (active && isSelectionChannel (message.getChannel()))
            programStep (message.getProgramChangeNumber());
        else
            addToNoteBuffer (message);
    }
    else if (message.isPitchWheel() || message.isAftertouch() || message.isNoteOnOrOff())
    {
        addToNoteBuffer (message);
    }

    // Channel pressure and system messages are dropped.
}

void FootSwitchChannel::routeControlChange (KvContext& context, const juce::MidiMessage& message)
{
    const auto channel = message.getChannel();
    const auto controller = message.getControllerNumber();
    const auto value = message.getControllerValue();

    // The controller numbers index the channel's 128 values.
    if (! juce::isPositiveAndBelow (controller, MidiCcModel::kNumControllers))
        return;

    // Recorded before any routing, so the model sees its channel's controllers even when they are
    // also acted on or passed on below.
    if (channel == ccModel_.midiChannel_)
        ccModel_.values_[static_cast<size_t> (controller)].set (value);

    if (! isSelectionChannel (channel))
    {
        addToNoteBuffer (message);
        return;
    }

    // The first match wins, and the configurable numbers are tested before the volume and mixer
    // ones: a hold pedal set to controller 7 acts as the pedal and no longer changes the volume.
    if (controller == kBankSelectLsb)
    {
        bankLsb_ = value;
        bankPending_ = true;
    }
    else if (controller == kBankSelectMsb)
    {
        // The high part clears the low one, so it has to arrive first: controller 0 = 2, then 32 =
        // 5 selects library 5, while the reverse order selects library 0.
        bankMsb_ = value;
        bankLsb_ = 0;
        bankPending_ = true;
    }
    else if (controller == tapController_ && tapEnabled_)
    {
        // A release (value 0) is ignored altogether, so one press counts as one tap.
        if (value != 0)
            tapStep (value);
    }
    else if (controller == holdPedal_)
    {
        if (auto* commandChannel = commandChannel_.load())
            commandChannel->queueStandardMessage (message);

        updateSwitchValue (holdSwitch_, value);
    }
    else if (controller == nextChain_ || controller == prevChain_)
    {
        const auto next = controller == nextChain_;

        // Only the press steps the patch; the release merely updates the switch value below. If
        // both numbers are equal, the step goes forward.
        if (value != 0)
            queuePatchChanges ({ { eStepPatch, 0, next ? 1 : -1 } });

        updateSwitchValue (next ? nextSwitch_ : prevSwitch_, value);
    }
    else if (controller == kVolumeController)
    {
        if (auto* status = context.getGuitarStatus())
        {
            status->volumeValue.setFromHardwareValue (value);
            status->volumeBroadcaster.sendChangeMessage();
        }
    }
    else if (controller >= kFirstMixerController && controller < kFirstMixerController + kNumMixerControllers)
    {
        requestVolumeChange (controller, value);
    }
    else
    {
        addToNoteBuffer (message);
    }
}

void FootSwitchChannel::programStep (int programNumber)
{
    program_ = programNumber;

    // The low bank part counts in steps of 128: bankLsb_ 1 and program 5 give 133.
    const auto selectProgram = PatchChangeQueueItem { eSelectProgram, 0, bankLsb_ * 128 + programNumber };

    // Without a new bank select the list is left as it is, but bankLsb_ still counts: after low
    // part 2 and program 3 (259), program 4 alone gives 260. In the branches below the list is
    // chosen before the program, which is looked up in it.
    if (! bankPending_)
        queuePatchChanges ({ selectProgram });
    else if (bankMsb_ == 0)
        queuePatchChanges ({ { eSelectListType, 1, 0 }, selectProgram });
    else if (bankMsb_ == 1)
        queuePatchChanges ({ { eSelectListType, 2, 0 }, selectProgram });
    else if (bankMsb_ == 2)
        queuePatchChanges ({ { eSelectListType, 7, 0 }, { eSelectLibrary, 0, bankLsb_ }, selectProgram });
    else if (bankMsb_ == 3 || bankMsb_ == 32)
        queuePatchChanges ({ { eSelectListType, 3, 0 }, { eSelectUserSet, 0, bankLsb_ }, selectProgram });
    else if (bankMsb_ == 4)
        queuePatchChanges ({ { eSelectListType, 5, 0 }, selectProgram });
    else
        queuePatchChanges ({ selectProgram });

    // Only the request to choose a list is used up; bankMsb_ and bankLsb_ keep their values.
    bankPending_ = false;
}

void FootSwitchChannel::queuePatchChanges (std::initializer_list<PatchChangeQueueItem> items)
{
    auto* model = getPlayModel();

    if (model == nullptr)
        return;

    // The items go over in one call, so a list choice and the program that depends on it are
    // handed over together. Without a model they are dropped, not saved for later.
    model->addPatchChanges (items);
}

//==============================================================================
void FootSwitchChannel::updateSwitchValue (ZIntWithValid& value, int newValue)
{
    if (value.setFromHardwareValueSilently (newValue, false))
        value.notifyListeners();

    // Each call restarts the timer, so a quick run of presses and releases ends in one broadcast.
    // The start is requested even when the value did not change.
    startTimerFromAnyThread (eSwitchTimer);
}

void FootSwitchChannel::tapStep (int value)
{
    const auto now = KvClock::nowMs();
    // Every tap puts off the reset, so the history is forgotten only after a pause of kTapResetMs.
    startTimerFromAnyThread (eTapResetTimer);

    bool tempoChanged = false;
    bool tempoComputed = false;

    // The history belongs to this thread; the reset timer only asks for it to be forgotten.
    if (tapResetDue_.exchange (false))
    {
        tapIndex_ = 0;
        lastTapTime_ = 0;
        tapIntervals_.fill (0);
    }

    // The first tap after a reset has nothing to measure from and only leaves its time.
    if (tapIndex_ != 0 || lastTapTime_ != 0)
    {
        tapIntervals_[static_cast<size_t> (tapIndex_)] = now - lastTapTime_;
        // The slots 0 to 3 are filled in a circle, so a fifth interval replaces the first and the
        // tempo follows the latest four.
        tapIndex_ = tapIndex_ < 3 ? tapIndex_ + 1 : 0;

        // The mean of the intervals from the first slot up to the first one not above 0.
        if (tapIntervals_[0] > 0)
        {
            juce::int64 sum = 0;
            int count = 0;

            for (const auto interval : tapIntervals_)
            {
                if (interval <= 0)
                    break;

                sum += interval;
                ++count;
            }

            // Intervals of 500 and 520 ms have a mean of 510 ms, and 60000 / 510 = 117.6 is cut to
            // 117. count is at least 1 here because the first slot was found to be above 0.
            const auto bpm = static_cast<int> (60000.0f / (static_cast<float> (sum) / static_cast<float> (count)));
            tempoChanged = tapTempo_.setFromHardwareValueSilently (bpm, false);
            tempoComputed = true;
        }
    }

    lastTapTime_ = now;

    if (tempoChanged)
        tapTempo_.notifyListeners();

    // Depends on a tempo having been computed, not on a change, so tapping the same tempo again is
    // still broadcast.
    if (tempoComputed)
        startTimerFromAnyThread (eTempoTimer);

    updateSwitchValue (tapSwitch_, value);
}

//==============================================================================
float FootSwitchChannel::levelToDecibels (int value) noexcept
{
    const auto x = static_cast<float> (value) / 127.0f;
    constexpr auto sixth = 1.0f / 6.0f;

    // A value far below the curve's lowest point, which levelToGain turns into a gain of exactly
    // 0.
    if (x <= 0.0f)
        return -99999.0f;

    // The lowest sixth climbs steeply from -96 to -24 dB and the rest gently from -24 to +6 dB;
    // both pieces give -24 at one sixth, so there is no jump. Value 127 gives 30 - 24 = 6 dB.
    if (x <= sixth)
        return (x / sixth) * 72.0f - 96.0f;

    return ((x - sixth) / (5.0f / 6.0f)) * 30.0f - 24.0f;
}

float FootSwitchChannel::levelToGain (int value) noexcept
{
    const auto decibels = levelToDecibels (value);
    // The curve itself stays above -96 dB, so only level 0 falls below this threshold. Value 127
    // gives 10 to the power 0.3, a gain of about 2.
    return decibels > -100.0f ? std::pow (10.0f, decibels * 0.05f) : 0.0f;
}

void FootSwitchChannel::requestVolumeChange (int controller, int value)
{
    // The mixer and the patch are the message thread's (patches load there): the volume is handed
    // over. Only the latest value of each controller matters, as the mixer reads its values once
    // per block, so a newer one replaces one not yet applied and nothing can be lost.
    const auto index = static_cast<size_t> (controller - kFirstMixerController);
    volumeGains_[index] = levelToGain (value);
    volumeArrivedAt_[index] = volumeArrivals_.fetch_add (1) + 1;
    // Set after the gain and the stamp, because handleAsyncUpdate takes the bits first and then
    // reads both.
    pendingVolumes_.fetch_or (1u << index);
    triggerAsyncUpdate();
}

void FootSwitchChannel::applyVolumeChange (int parameter, float gain)
{
    auto* model = getPlayModel();

    if (model == nullptr)
        return;

    if (auto* mixer = model->getCurrentPatchMixer())
    {
        mixer->setParameter (parameter, gain);
        // Comes after setParameter so that the captured state includes the new gain.
        model->captureMixerState();
    }
}

//==============================================================================
void FootSwitchChannel::addToNoteBuffer (const juce::MidiMessage& message)
{
    // Notes on channel 9 stay as they are; anything else there is replaced by fourteen copies,
    // none on channel 8 or 9. One pitch bend thus becomes fourteen events at the same position.
    if (message.getChannel() != kCopiedChannel || message.isNoteOnOrOff())
    {
        noteBuffer_.addEvent (message, 0);
        return;
    }

    auto copy = message;

    for (const auto channel : kCopyChannels)
    {
        copy.setChannel (channel);
        noteBuffer_.addEvent (copy, 0);
    }
}

//==============================================================================
ZIntWithValid* FootSwitchChannel::findValue (const juce::String& name)
{
    // Letter case is ignored. An unknown name gives null, which the caller has to check for.
    if (name.equalsIgnoreCase ("tapTempo"))     return &tapTempo_;
    if (name.equalsIgnoreCase ("holdSwitch"))   return &holdSwitch_;
    if (name.equalsIgnoreCase ("nextSwitch"))   return &nextSwitch_;
    if (name.equalsIgnoreCase ("prevSwitch"))   return &prevSwitch_;
    return nullptr;
}

void FootSwitchChannel::startTimerFromAnyThread (int timerId)
{
    // Requests for the same timer that come before the update runs merge into one start.
    pendingTimerStarts_.fetch_or (1u << timerId);
    triggerAsyncUpdate();
}

void FootSwitchChannel::handleAsyncUpdate()
{
    // Takes and clears the requests in one step; a bit set afterwards belongs to the update
    // triggered along with it.
    const auto starts = pendingTimerStarts_.exchange (0);

    if ((starts & (1u << eTapResetTimer)) != 0)
        startTimer (eTapResetTimer, kTapResetMs);

    for (auto id : { eSwitchTimer, eTempoTimer })
        if ((starts & (1u << id)) != 0)
            startTimer (id, kBroadcastDelayMs);

    const auto pending = pendingVolumes_.exchange (0);

    // Arrival times are read once: the block thread may stamp them again while we order them.
    struct Arrival { int index; std::uint32_t at; };
    // Volumes are applied in order of arrival, so the latest request is applied last: stamps 7, 3
    // and 5 at indices 0, 1 and 2 are applied as 1, 2, 0.
    std::array<Arrival, kNumMixerControllers> order {};
    int count = 0;

    for (int i = 0; i < kNumMixerControllers; ++i)
        if ((pending & (1u << i)) != 0)
            order[static_cast<size_t> (count++)] = { i, volumeArrivedAt_[static_cast<size_t> (i)].load() };

    // At most six entries: an insertion sort, which also keeps equal stamps in controller order.
    for (int i = 1; i < count; ++i)
        for (auto j = static_cast<size_t> (i); j > 0 && order[j].at < order[j - 1].at; --j)
            std::swap (order[j], order[j - 1]);

    for (int i = 0; i < count; ++i)
    {
        const auto index = static_cast<size_t> (order[static_cast<size_t> (i)].index);
        // The gain is read only now and may be newer than its stamp; its bit is then set again,
        // and applying it a second time does no harm.
        applyVolumeChange (PatchMixer::channelParameter (kMixerChannels[index], eChannelVolume), volumeGains_[index].load());
    }
}

void FootSwitchChannel::timerCallback (int timerId)
{
    // Makes every timer fire once per start. It has to come before the switch: openMidiDevice may
    // start the reopen timer again, and stopping it afterwards would end the retries.
    stopTimer (timerId);

    switch (timerId)
    {
        case eTapResetTimer:
            tapResetDue_ = true;
            break;

        case eSwitchTimer:  switchBroadcaster_.sendChangeMessage(); break;
        case eTempoTimer:   tempoBroadcaster_.sendChangeMessage(); break;
        case eReopenTimer:  openMidiDevice(); break;
        default: break;
    }
}
