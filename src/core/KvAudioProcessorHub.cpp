/*
 * Does the MIDI side of an audio block and passes the block on to the graph.
 * processBlockAudioSense drains the receiver's pending bytes into a list of its own for
 * processMidi, runs the buffer's MIDI through routeGuitarMessage, and then lets the graph render.
 * Decoded notes, bends and levels end up in the shared guitar status, with broadcasters telling
 * listeners. Work for the message thread is reduced to bits by handOver and carried out by
 * runHandOvers. Several reports come in two parts, a number and then a value, so messages must be
 * decoded in arrival order. The transposes that decodeNote subtracts come from a cache which
 * updateTransposeData fills through the pointers set by registerTranspose.
 */
#include "core/KvAudioProcessor.h"

#include "audio/MainGraph.h"
#include "base/KvClock.h"
#include "base/KvThreadCheck.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/KvMessage.h"
#include "link/MidiDataBytes.h"
#include "play/StompelProcessor.h"

namespace
{
    constexpr int kReportChannel = 8;
    // Counted in blocks, so the time depends on the host: at 512 samples and 48 kHz, 20000 blocks
    // last about 213 seconds.
    constexpr int kWatchdogBlocks = 20000;
    constexpr int kHoldChannel = 7;
    constexpr int kGuitarCopyChannel = 9;
    constexpr int kBendCentre = 8191;           // the full downward bend reaches just past the range
    constexpr float kActivityBend = 0.2f;       // semitones

    // The drains append at this position; every source holds its events at 0.
    constexpr int kDrainPosition = 1;

    constexpr int kStompelNameAfterPolyMs = 10;

    const juce::String& incomingPrefix()
    {
        // Built on the first call and returned by reference, so later messages make no new string.
        static const juce::String prefix { "incoming <" };
        return prefix;
    }

    bool isActiveSensing (const juce::MidiMessage& message) noexcept
    {
        // The size is tested first, so a longer message whose first byte happens to be read is
        // never taken for this one-byte status.
        return message.getRawDataSize() == 1 && message.getRawData()[0] == 0xfe;
    }
}

//==============================================================================
void KvAudioProcessor::processBlockAudioSense (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool realAudioBlock)
{
    // Output channels without a matching input would otherwise carry whatever the host left in
    // them. With 2 inputs and 4 outputs, channels 2 and 3 are cleared; the jmin keeps the loop
    // inside a buffer that has fewer channels than the layout.
    if (! buffer.hasBeenCleared())
        for (auto channel = getTotalNumInputChannels(); channel < juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels()); ++channel)
            buffer.clear (channel, 0, buffer.getNumSamples());

    receiverList_.clear();

    // While the link is down the list stays empty, so the receiver loop below has nothing to do.
    if (commandChannel_.connectionIsOk())
        if (auto* input = commandChannel_.getInputChannel().getCurrentInput())
            input->takePending (receiverList_, KvMidiIn::kMaxPendingBytes);

    // The foot switch and the player come before the guitar loop and the graph, so what they add
    // to the buffer is routed and rendered in this same block.
    footSwitchChannel_.processIncomingMidi();
    footSwitchChannel_.takeNotes (midi);

    if (playModel_ != nullptr && playModel_->autoTest_.load() && isActiveInstance())
        footSwitchChannel_.synthesizeMessages();

    midiPlayerOutput_.takeOutput (midi, kDrainPosition);

    // Zero or less means the watchdog is off and the counter is left alone. At 1 the decrement
    // reaches 0, the message is set and the counter is armed again, so the message repeats every
    // 20000 blocks until the counter is changed elsewhere.
    if (timerWatchdogBlocks_.load() > 0 && --timerWatchdogBlocks_ == 0)
    {
        setStatusMessage ("Timer test expired.");
        timerWatchdogBlocks_ = kWatchdogBlocks;
    }

    auto pass = beginReceiverPass();

    // A host may hand over anything: a message cut short would be read from stale bytes.
    for (const auto metadata : receiverList_)
        if (holdsWholeMessage (metadata.data, metadata.numBytes))
            processMidi (MidiBytes (metadata.data, metadata.numBytes), pass);

    // Nothing of the guitar's system-exclusive is routed, and a long one would allocate as a message.
    for (const auto metadata : midi)
        if (holdsWholeMessage (metadata.data, metadata.numBytes) && ! MidiBytes (metadata.data, metadata.numBytes).isSysEx())
            routeGuitarMessage (metadata.getMessage());

    runStringVelocityTest();

    // Dropped, not kept, while the link is down; the messages are built on the message thread.
    if (needAllNotesOff_.exchange (false) && commandChannel_.connectionIsOk())
        handOver (eHandOverAllNotesOff);

    // The routing loop only reads the buffer, so the graph still gets the messages that loop
    // skipped or ignored.
    if (mainGraph_ != nullptr)
        mainGraph_->processBlock (buffer, midi, getPlayHead());

    if (realAudioBlock && audioCallback_ != nullptr)
    {
        // The end-of-audio timer is the message thread's: restarting it here would take the
        // framework's timer lock every block. A block leaves its mark, the timer looks for it.
        realBlockSinceCheck_.store (true, std::memory_order_relaxed);

        // The plain load covers the usual case of a callback already marked as running. The
        // exchange then lets just one caller see false, so a start is handed over once until the
        // flag is reset.
        if (! audioCallbackRunning_.load (std::memory_order_relaxed) && ! audioCallbackRunning_.exchange (true))
            handOver (eHandOverAudioStarted);
    }

    if (stompelProcessor_ != nullptr)
        stompelProcessor_->processIncomingMidi();
}

// The auto-test generator and the string-velocity step of the test hooks; their flags are never
// set by this program, so the steps keep only their place in the block.

//==============================================================================
void KvAudioProcessor::handOver (unsigned work)
{
    // On the message thread the work is done before this returns. From another thread the bits are
    // merged, so the same request made twice before the pump runs is carried out once.
    if (KvThreadCheck::isMessageThread())
    {
        runHandOvers (work);
        return;
    }

    // Nothing is posted: the queue pump takes the work within its 20 ms.
    handOvers_.fetch_or (work);
}

void KvAudioProcessor::runHandOvers (unsigned work)
{
    // One call may carry several bits; they are tested separately and run in this fixed order,
    // whatever order they were requested in.
    if ((work & eHandOverAllNotesOff) != 0)
        queueAllNotesOff();

    if ((work & eHandOverNavigation) != 0)
        applyQueuedNavigationCodes();

    // The callback is tested again because this may run later than the block that asked for it.
    if ((work & eHandOverAudioStarted) != 0 && audioCallback_ != nullptr)
    {
        audioCallback_->audioPumpStatus (true);
        startTimer (eAudioCallbackStoppedTimer, kAudioCallbackStoppedMs);
    }

    auto* model = playModel_.get();

    // The steps above need no model; those below do, and their bits are dropped without one.
    if (model == nullptr)
        return;

    // Loaded once, so the hold mode and split steps work on the same patch even if the current one
    // changes meanwhile.
    auto* patch = model->currentPatch_.load();

    // The exchange empties the mark whether or not it matches. A hold mode noted for a patch that
    // is no longer current is therefore dropped and not applied to its successor.
    if ((work & eHandOverHoldMode) != 0 && patch != nullptr && holdModePatch_.exchange (nullptr) == patch)
        applyHoldModeConsequences (*patch, holdModeReported_.load());

    if ((work & eHandOverSplits) != 0 && patch != nullptr)
    {
        const auto slot = model->cacheSlotOf (patch);

        // A negative slot means there is no cache slot to load the splits into, so both loads are
        // skipped.
        if (slot >= 0)
        {
            model->loadSplitsIntoMixer (patch, slot);
            model->loadSplitsIntoSynths (patch, slot);
        }
    }

    if ((work & eHandOverStompelName) != 0)
        model->startTimer (PlayModel::eStompelNameTimer, kStompelNameAfterPolyMs);
}

void KvAudioProcessor::queueAllNotesOff()
{
    for (int channel = 1; channel <= 16; ++channel)
    {
        // 123 is all notes off and 120 is all sound off, which also cuts sounds still in release.
        // Over 16 channels that makes 32 messages.
        for (auto controller : { 123, 120 })
        {
            // Asked again for each message, so a link lost midway leaves the rest out of the
            // queue.
            if (! commandChannel_.connectionIsOk())
                continue;

            // The pointer is handed to the queue and not touched here afterwards, so the no-ack
            // mark has to be set before that.
            auto* message = new KvStandardMessage (juce::MidiMessage::controllerEvent (channel, controller, 0), nullptr);
            message->setNoAckNeeded();
            commandChannel_.addMessageToOutgoingQueue (message);
        }
    }
}

KvAudioProcessor::ReceiverPass KvAudioProcessor::beginReceiverPass() const noexcept
{
    // Takes the shared flags once per list, so its messages are decoded under one device status,
    // log setting and test state. Without a model, the status and log setting keep the defaults of
    // ReceiverPass.
    ReceiverPass pass;

    if (playModel_ != nullptr)
    {
        pass.deviceStatus = playModel_->deviceStatus_.load();
        pass.comLog = playModel_->isComLogEnabled();
    }

    pass.factoryTest = isFactoryTestRunning();
    return pass;
}

//==============================================================================
void KvAudioProcessor::processMidi (MidiBytes bytes, ReceiverPass& pass)
{
    // System-exclusive branches off before a framework message is built, which is what keeps the
    // three-byte limit below true.
    if (bytes.isSysEx())
    {
        processSysEx (bytes, pass);
        return;
    }

    // Three bytes at most, which the framework's message holds without allocating.
    const auto message = bytes.toMessage();
    auto* status = guitarStatus_.get();

    // Active sensing stops here: it is not logged or offered for acknowledgement, and it leaves
    // firstMessage set, so the next message still counts as the list's first.
    if (isActiveSensing (message))
    {
        if (status != nullptr)
            status->activeSenseTraffic();

        return;
    }

    if (pass.factoryTest)
        factoryTestVolumeHook (message);

    // The exchange stands before the null test, so the first-message mark is spent even without a
    // status object.
    if (std::exchange (pass.firstMessage, false) && status != nullptr)
    {
        if (message.isController())
        {
            const auto controller = message.getControllerNumber();

            // Setting bit 0x20 folds a controller and its low-byte partner together: 31 and 63
            // both become 63 and do not count as MIDI traffic. Nor do 120 to 127, the channel mode
            // messages.
            if (controller <= 119 && (controller | 0x20) != 63)
                status->midiTraffic();

            // The same folding turns 28 into 60, so 28 and 60 count as MIDI traffic but not as
            // active-sense traffic.
            if ((controller | 0x20) != 60)
                status->activeSenseTraffic();
        }
        else
        {
            status->midiTraffic();
            status->activeSenseTraffic();
        }
    }

    if (pass.comLog)
        addMidiToComLog (const_cast<juce::MidiMessage*> (&message), incomingPrefix());

    // Messages that get this far are offered to the command channel whatever their type, but only
    // the controller decoders use the answer.
    const auto acknowledged = commandChannel_.ackTest (message);

    // Stays 0 unless this message is a pitch wheel, so only a bend of more than 0.2 semitones
    // either way marks activity. noteSeen, by contrast, lasts for the whole pass.
    float bend = 0.0f;

    if (message.isNoteOnOrOff())
    {
        decodeNote (message, pass);
        pass.noteSeen = true;
    }
    else if (message.isController())
    {
        decodeControlChange (message, acknowledged);
    }
    else if (message.isPitchWheel())
    {
        bend = decodePitchBend (message);
    }

    // Once per list: the broadcast waits for the message thread anyway, and restarting the 30 s
    // timer again microseconds later changes nothing but the block's time.
    if ((pass.noteSeen || std::abs (bend) > kActivityBend) && ! std::exchange (pass.activityMarked, true))
        noteActivity();
}

void KvAudioProcessor::processSysEx (MidiBytes message, ReceiverPass& pass)
{
    // No traffic mark, but the list's first message all the same. The factory test's hooks and
    // the activity look at other messages.
    pass.firstMessage = false;
    auto* model = playModel_.get();

    if (pass.comLog && model != nullptr)
        model->addMidiToComLog (message, incomingPrefix());

    // The answer is not used: the model receives the message either way, and the channel is asked
    // even when there is no model.
    commandChannel_.ackTest (message);

    if (model != nullptr)
        model->receiveSysex (message);
}

void KvAudioProcessor::noteActivity()
{
    if (guitarStatus_ == nullptr)
        return;

    guitarStatus_->fretboardBroadcaster.sendChangeMessage();
    // Stored before the request is raised, so whoever serves it works out the remaining time from
    // this activity or a later one.
    lastActivityMs_ = KvClock::nowMs();

    // The screen saver and its timer are switched on the message thread: at once for the silent
    // pump's blocks, otherwise by the queue pump.
    if (KvThreadCheck::isMessageThread())
        switchScreenSaverOff();
    else
        screenSaverOffRequested_ = true;
}

void KvAudioProcessor::switchScreenSaverOff()
{
    // Thirty seconds from the last activity, not from now.
    startTimer (eScreenSaverTimer, KvClock::msLeftOf (kScreenSaverMs, lastActivityMs_.load()));

    // The flag limits the desktop call to the change from on to off, while the timer above is
    // restarted on each call.
    if (screenSaverEnabled_)
    {
        juce::Desktop::setScreenSaverEnabled (false);
        screenSaverEnabled_ = false;
    }
}

//==============================================================================
void KvAudioProcessor::decodeNote (const juce::MidiMessage& message, const ReceiverPass& pass)
{
    if (pass.factoryTest)
        factoryTestVelocityCheck (message);

    auto* status = guitarStatus_.get();

    if (status == nullptr)
        return;

    const auto channel = message.getChannel();
    const auto press = message.isNoteOn();   // a note-on with velocity 0 is a release
    auto note = message.getNoteNumber();
    auto string = -1;
    const auto& cache = transposeCache_;

    // Channels 1 to 6 are strings 0 to 5 with sounds 1 and 2; channels 11 to 16 are the same
    // strings with sounds 3 and 4. With splitLowString at 3, channels 1 to 3 use sound 1 and 4 to
    // 6 use sound 2. Note 52 on channel 5 with a sound 2 transpose of 12 thus becomes string 4,
    // note 40, undoing the transpose for the fretboard.
    if (channel >= 1 && channel <= 6)
    {
        string = channel - 1;
        note -= channel > cache.splitLowString.load() ? cache.sound2Transpose.load() : cache.sound1Transpose.load();
    }
    else if (channel >= 11)
    {
        string = channel - 11;
        note -= channel - 10 > cache.splitHighString.load() ? cache.sound4Transpose.load() : cache.sound3Transpose.load();
    }
    else if (channel == kHoldChannel)
    {
        note -= cache.holdTranspose.load();
    }
    else
    {
        return;
    }

    // The hold channel does not tell which string was played. A press is parked until a level
    // report on channel 8 names the string; there is one slot, so a second press before that
    // replaces the first.
    if (string < 0)
    {
        if (pass.deviceStatus == 2 || pass.deviceStatus == 7)
            return;

        if (press)
            status->pendingChannel7Note.store (note, std::memory_order_release);
        else
            releaseSingleChannelNote (note);

        return;
    }

    // With polyForPatch above zero the channel is not trusted to name the string either, so the
    // note is parked in the same way, in a slot of its own. Otherwise the string is known and is
    // set at once.
    if (status->polyForPatch.load() <= 0)
        status->setFretboardNote (string, note, press);
    else if (press)
        status->pendingNote.store (note, std::memory_order_release);
    else
        releaseSingleChannelNote (note);
}

void KvAudioProcessor::releaseSingleChannelNote (int note)
{
    // Finds the string by its pitch. If two strings show the same note, only the lower index is
    // released; if none does, nothing changes. guitarStatus_ must be set, which decodeNote has
    // checked before calling.
    for (int string = 0; string < GuitarStatus::kNumStrings; ++string)
    {
        if (guitarStatus_->getCurrentNote (string) == note)
        {
            guitarStatus_->setFretboardNote (string, note, false);
            return;
        }
    }
}

float KvAudioProcessor::decodePitchBend (const juce::MidiMessage& message)
{
    auto* status = guitarStatus_.get();

    if (status == nullptr)
        return 0.0f;

    // Without a valid range setting this stays 0, and the bend then comes out as 0 and is still
    // stored.
    int range = 0;

    if (auto* globals = globalSettings_.get())
    {
        const auto& patchRangeOn = globals->enablePatchBendRange;

        if (patchRangeOn.isValid() && patchRangeOn.getValue() != 0)
        {
            // Only the low byte is the range, and 0 stands for 12: 0x0102 gives 2 semitones,
            // 0x0100 gives 12.
            const auto patchRange = status->bendRangeForPatch.load() & 0xff;
            range = patchRange != 0 ? patchRange : 12;
        }
        else if (globals->bendRange.isValid())
        {
            range = globals->bendRange.getValue();
        }
    }

    // The result is in semitones. With a range of 12, raw 0 gives exactly -12, 8191 gives 0 and
    // 16383 gives 12 * 8192 / 8191, just over 12. The wheel's rest value of 8192 gives about
    // 0.0015, far below the activity threshold.
    const auto bend = static_cast<float> (message.getPitchWheelValue() - kBendCentre) / static_cast<float> (kBendCentre)
                      * static_cast<float> (range);

    const auto channel = message.getChannel();
    const auto singleChannel = status->polyForPatch.load() > 0;
    auto target = -1;

    // Here the channel does not identify a string, so the first string with a current note takes
    // the bend.
    if (channel == kHoldChannel || singleChannel)
        for (int string = 0; string < GuitarStatus::kNumStrings && target < 0; ++string)
            if (status->getCurrentNote (string) >= 0)
                target = string;

    // Reached by ordinary string channels, or when no string had a note. Channels 8 to 10 then
    // have no target: their bend is not stored but is still returned, and so can mark activity.
    if (target < 0)
    {
        if (channel == kHoldChannel)
            target = 0;
        else if (channel >= 1 && channel <= 6)
            target = channel - 1;
        else if (channel >= 11)
            target = channel - 11;
    }

    if (target >= 0)
        status->stringBends[static_cast<size_t> (target)].store (bend, std::memory_order_release);

    return bend;
}

//==============================================================================
void KvAudioProcessor::unregisterTranspose()
{
    // Call this while the old patch is still current; with no current patch it returns before any
    // listener is removed.
    if (currentPatch_.load() == nullptr)
        return;

    // Goes through the addresses of the members so that the exchange clears the members
    // themselves. A second call then finds null and removes nothing twice.
    for (auto** value : { &splitLowParam_, &splitHighParam_ })
        if (auto* v = std::exchange (*value, nullptr))
            v->removeListener (this);

    for (auto& value : transposeParams_)
        if (auto* v = std::exchange (value, nullptr))
            v->removeListener (this);
}

void KvAudioProcessor::registerTranspose()
{
    auto* patch = currentPatch_.load();

    if (patch == nullptr)
        return;

    // These point into the patch, which must outlive the registration. Run unregisterTranspose
    // first, or the listeners on the former parameters stay behind with nothing here pointing to
    // them.
    splitLowParam_ = &patch->splitLow;
    splitHighParam_ = &patch->splitHigh;

    // The positions must match the array in updateTransposeData: sounds 1 to 4 first, then slot 0,
    // whose transpose is the hold one.
    const int slots[] { 1, 2, 3, 4, 0 };

    // A slot without a sound leaves its entry as it was, which is null once unregisterTranspose
    // has run.
    for (size_t i = 0; i < transposeParams_.size(); ++i)
        if (auto* sound = patch->getSound (slots[i]))
            transposeParams_[i] = &sound->transpose;

    for (auto* value : { splitLowParam_, splitHighParam_ })
        value->addListener (this);

    for (auto* value : transposeParams_)
        if (value != nullptr)
            value->addListener (this);
}

void KvAudioProcessor::updateTransposeData()
{
    auto* patch = currentPatch_.load();

    // A patch being replaced by one from a plug-in host's saved state keeps the cache it had.
    if (patch == nullptr || patch->isBindingFrozen() || splitLowParam_ == nullptr)
        return;

    // The split value's low five bits are the fret; the string is above them.
    transposeCache_.splitLowString = splitLowParam_->getValue() >> 5;
    // A value of 99 is 3 * 32 + 3, so string 3, fret 3. decodeNote then uses sound 3 for channels
    // 11 to 13 and sound 4 for 14 to 16.
    transposeCache_.splitHighString = splitHighParam_->getValue() >> 5;

    std::atomic<int>* transposes[] { &transposeCache_.sound1Transpose, &transposeCache_.sound2Transpose, &transposeCache_.sound3Transpose,
                                     &transposeCache_.sound4Transpose, &transposeCache_.holdTranspose };

    // A missing sound leaves the cached transpose at its former value.
    for (size_t i = 0; i < transposeParams_.size(); ++i)
        if (transposeParams_[i] != nullptr)
            *transposes[i] = transposeParams_[i]->getValue();
}

void KvAudioProcessor::decodeControlChange (const juce::MidiMessage& message, bool acknowledged)
{
    const auto channel = message.getChannel();
    const auto controller = message.getControllerNumber();
    const auto value = message.getControllerValue();

    // The parser stands first in the test so that it sees each controller, even when a completion
    // is not allowed. Only an allowed completion ends here; other messages go on to the decoders
    // below.
    if (rpn_.feed (channel, controller, value) && rpnCompletionAllowed (channel))
    {
        // The receiver announces its pitch-bend range when the controller comes up uninitialised.
        if (rpn_.parameterNumber == 0 && ! controllerInitialised_.load())
        {
            // The receiver list is decoded before the block looks at this flag, so the notes-off
            // is handed over in the same block if the link is up.
            needAllNotesOff_ = true;
            initControllerRequested_ = true;
        }

        return;
    }

    if (channel == kReportChannel)
        decodeChannel8Controller (controller, value, acknowledged);
    else
        decodeDevHiLo (controller, value, acknowledged);
}

bool KvAudioProcessor::rpnCompletionAllowed (int channel) const
{
    auto* model = playModel_.get();

    // A completed parameter counts only on channel 1, not straight after a reported bend range,
    // and not during firmware traffic, a patch fetch or an upload. Without a model the last two
    // conditions do not apply.
    return channel == 1
        && ! bendRangeJustReported_
        && ! firmwareComm_.isBusy()
        && (model == nullptr || (model->patchFetchIdle_.load() && ! model->isUploadRunning()));
}

void KvAudioProcessor::decodeChannel8Controller (int controller, int value, bool acknowledged)
{
    // A controller on channel 8 ends the block that this flag puts on parameter completion.
    bendRangeJustReported_ = false;
    auto* status = guitarStatus_.get();

    switch (controller)
    {
        case 29:
            if (status == nullptr)
                break;

            // 66 means no note. From 67 up the values count semitones and wrap: 67 gives 0, 78
            // gives 11, 79 gives 0 again. Values below 66 give a negative remainder, such as -7
            // for 60, which the limit catches.
            if (value == 66)
                status->tunerNote.invalidate();
            else
                status->tunerNote.setLocal (juce::jlimit (status->tunerNote.getMinValue(), status->tunerNote.getMaxValue(),
                                                          (value - 67) % 12));

            status->tunerBroadcaster.sendChangeMessage();
            break;

        case 30:
        {
            if (status == nullptr)
                break;

            // The string is in the upper bits and the level in the low four: 53 gives string 3,
            // level 5. From 96 up the string would be 6 or 7, so isString keeps those values away
            // from the levels and the fretboard.
            const auto string = value / 16;
            const auto level = value % 16;
            const auto isString = value < 96;

            if (isString)
                status->levels[string]->setFromHardwareValue (level);

            if (level != 0)
            {
                // Only this thread parks notes: reading first spares most reports a locked exchange.
                auto assignParked = [&] (std::atomic<int>& parked)
                {
                    if (parked.load (std::memory_order_relaxed) < 0)
                        return;

                    // The exchange hands a parked note out once. It is taken even if the report
                    // names no string, and the note is then dropped.
                    const auto note = parked.exchange (-1);

                    if (note >= 0 && isString)
                        status->setFretboardNote (string, note, true);
                };

                if (status->polyForPatch.load() > 0)
                    assignParked (status->pendingNote);

                // If both slots were filled, the hold note is set on the string after the other
                // one.
                assignParked (status->pendingChannel7Note);
            }

            status->levelBroadcaster.sendChangeMessage();
            break;
        }

        case 31:
            // Remembered for controller 63: 31 with 5 and then 63 with 9 processes number 5 with
            // value 9.
            lastSysControlNumber_ = value;
            break;

        case 61:
            if (status != nullptr)
            {
                status->tunerValue.setLocal (juce::jlimit (0, 127, value) - status->tunerValue.getOffset());
                status->tunerBroadcaster.sendChangeMessage();
            }
            break;

        case 63:
            processSysControlMessageLSB (lastSysControlNumber_.load(), value, acknowledged);
            break;

        default:
            break;
    }
}

void KvAudioProcessor::decodeDevHiLo (int controller, int value, bool acknowledged)
{
    // The same number-then-value pairing, with 28 and 60, for channels other than 8. The number is
    // kept, so a further 60 applies to the same parameter.
    if (controller == 28)
        lastDevHiLoNumber_ = value;
    else if (controller == 60 && globalSettings_ != nullptr)
        globalSettings_->handleDevParameterReport (lastDevHiLoNumber_, value, acknowledged);
}

//==============================================================================
void KvAudioProcessor::routeGuitarMessage (const juce::MidiMessage& message)
{
    const auto channel = message.getChannel();

    if (channel == kGuitarCopyChannel
        && (message.isController() || message.isPitchWheel() || message.isAftertouch()))
    {
        // Channel 9 carries what every string channel needs to hear.
        for (auto target : { 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16 })
        {
            // The message is const, so the channel is changed on a copy. The target list leaves
            // out 8, the report channel, and 9 itself.
            auto copy = message;
            copy.setChannel (target);
            footSwitchChannel_.handleIncomingMidiMessage (nullptr, copy);
        }

        return;
    }

    if (message.isProgramChange())
    {
        if (channel == kReportChannel && isActiveInstance())
            footSwitchChannel_.handleIncomingMidiMessage (nullptr, message);

        return;
    }

    // Notes and pitch bends need no routing here; they reach the graph through the buffer.
    if (! message.isController())
        return;

    const auto controller = message.getControllerNumber();
    const auto value = message.getControllerValue();
    auto* status = guitarStatus_.get();

    // Volume ends here even if the conditions inside fail, so during a factory test it changes
    // nothing and is not forwarded.
    if (controller == 7 && (channel == kReportChannel || channel == 1))
    {
        if (isActiveInstance() && status != nullptr && ! isFactoryTestRunning())
        {
            status->volumeValue.setLocal (juce::jlimit (status->volumeValue.getMinValue(), status->volumeValue.getMaxValue(), value));
            status->volumeBroadcaster.sendChangeMessage();
        }

        return;
    }

    if (channel != kReportChannel)
        return;

    switch (controller)
    {
        case 0: case 32: case 66: case 67: case 68:
            if (isActiveInstance())
                footSwitchChannel_.handleIncomingMidiMessage (nullptr, message);
            break;

        case 31:
            // Kept apart from lastSysControlNumber_, so a number from the receiver's stream is
            // never paired with a value from the guitar's.
            if (isActiveInstance())
                guitarPortSysControlNumber_ = value;
            break;

        case 63:
            if (isActiveInstance() && guitarPortSysControlNumber_ == SysControlParameterMap::GTR_STATE && status != nullptr)
                status->setSwitchState (value);
            break;

        // Unlike the cases above, these are forwarded whether or not this is the active instance.
        case 110: case 111: case 112: case 113: case 114: case 115:
            footSwitchChannel_.handleIncomingMidiMessage (nullptr, message);
            break;

        default:
            break;
    }
}

bool KvAudioProcessor::isFactoryTestRunning() const noexcept
{
    // Without a model the answer is false, so callers need no null test of their own.
    return playModel_ != nullptr && playModel_->factoryTest_.load();
}
