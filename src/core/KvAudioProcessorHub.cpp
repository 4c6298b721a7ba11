#include "core/KvAudioProcessor.h"

#include "audio/MainGraph.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/KvMessage.h"
#include "play/StompelProcessor.h"

namespace
{
    constexpr int kReportChannel = 8;
    constexpr int kWatchdogBlocks = 20000;

    // The drains append at this position; every source holds its events at 0.
    constexpr int kDrainPosition = 1;


    const juce::String& incomingPrefix()
    {
        static const juce::String prefix { "incoming <" };
        return prefix;
    }

    bool isActiveSensing (const juce::MidiMessage& message) noexcept
    {
        return message.getRawDataSize() == 1 && message.getRawData()[0] == 0xfe;
    }
}

//==============================================================================
void KvAudioProcessor::processBlockAudioSense (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool realAudioBlock)
{
    if (! buffer.hasBeenCleared())
        for (auto channel = getTotalNumInputChannels(); channel < juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels()); ++channel)
            buffer.clear (channel, 0, buffer.getNumSamples());

    receiverList_.clear();

    if (commandChannel_.connectionIsOk())
        if (auto* input = commandChannel_.getInputChannel().getCurrentInput())
            input->takePending (receiverList_);

    footSwitchChannel_.processIncomingMidi();
    footSwitchChannel_.takeNotes (midi);
    midiPlayerOutput_.takeOutput (midi, kDrainPosition);

    if (timerWatchdogBlocks_.load() > 0 && --timerWatchdogBlocks_ == 0)
    {
        setStatusMessage ("Timer test expired.");
        timerWatchdogBlocks_ = kWatchdogBlocks;
    }

    ReceiverPass pass;

    if (playModel_ != nullptr)
        pass.deviceStatus = playModel_->deviceStatus_.load();

    for (const auto metadata : receiverList_)
        processMidi (metadata.getMessage(), pass);

    if (needAllNotesOff_.exchange (false))
        queueAllNotesOff();

    if (mainGraph_ != nullptr)
        mainGraph_->processBlock (buffer, midi, getPlayHead());

    if (realAudioBlock && audioCallback_ != nullptr && ! audioCallbackRunning_.exchange (true))
        audioCallback_->audioPumpStatus (true);

    if (stompelProcessor_ != nullptr)
        stompelProcessor_->processIncomingMidi();
}

void KvAudioProcessor::queueAllNotesOff()
{
    for (int channel = 1; channel <= 16; ++channel)
    {
        for (auto controller : { 123, 120 })
        {
            // Dropped, not kept, while the link is down.
            if (! commandChannel_.connectionIsOk())
                continue;

            auto* message = new KvStandardMessage (juce::MidiMessage::controllerEvent (channel, controller, 0), nullptr);
            message->setNoAckNeeded();
            commandChannel_.addMessageToOutgoingQueue (message);
        }
    }
}

//==============================================================================
void KvAudioProcessor::processMidi (const juce::MidiMessage& message, ReceiverPass& pass)
{
    auto* status = guitarStatus_.get();

    if (isActiveSensing (message))
    {
        if (status != nullptr)
            status->activeSenseTraffic();

        return;
    }

    if (std::exchange (pass.firstMessage, false) && status != nullptr)
    {
        if (message.isController())
        {
            const auto controller = message.getControllerNumber();

            if (controller <= 119 && (controller | 0x20) != 63)
                status->midiTraffic();

            if ((controller | 0x20) != 60)
                status->activeSenseTraffic();
        }
        else if (! message.isSysEx())
        {
            status->midiTraffic();
            status->activeSenseTraffic();
        }
    }

    addMidiToComLog (const_cast<juce::MidiMessage*> (&message), incomingPrefix());

    const auto acknowledged = commandChannel_.ackTest (message);

    if (message.isNoteOnOrOff())
        pass.noteSeen = true;
    else if (message.isController())
        decodeControlChange (message, acknowledged);
    else if (message.isSysEx() && playModel_ != nullptr)
        playModel_->receiveSysex (message);
}

void KvAudioProcessor::decodeControlChange (const juce::MidiMessage& message, bool acknowledged)
{
    const auto channel = message.getChannel();
    const auto controller = message.getControllerNumber();
    const auto value = message.getControllerValue();

    if (rpn_.feed (channel, controller, value) && rpnCompletionAllowed (channel))
    {
        // The receiver announces its pitch-bend range when the controller comes up uninitialised.
        if (rpn_.parameterNumber == 0 && ! controllerInitialised_.load())
        {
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

    return channel == 1
        && ! bendRangeJustReported_
        && ! firmwareComm_.isBusy()
        && (model == nullptr || (model->patchFetchIdle_.load() && ! model->isUploadRunning()));
}

void KvAudioProcessor::decodeChannel8Controller (int controller, int value, bool acknowledged)
{
    bendRangeJustReported_ = false;
    auto* status = guitarStatus_.get();

    switch (controller)
    {
        case 29:
            if (status == nullptr)
                break;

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

            const auto string = value / 16;
            const auto level = value % 16;
            const auto isString = value < 96;

            if (isString)
                status->levels[string]->setFromHardwareValue (level);

            if (level != 0)
            {
                auto assignParked = [&] (std::atomic<int>& parked)
                {
                    const auto note = parked.exchange (-1);

                    if (note >= 0 && isString)
                        status->setFretboardNote (string, note, true);
                };

                if (status->polyForPatch.load() > 0)
                    assignParked (status->pendingNote);

                assignParked (status->pendingChannel7Note);
            }

            status->levelBroadcaster.sendChangeMessage();
            break;
        }

        case 31:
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
            processSysControlMessageLSB (lastSysControlNumber_, value, acknowledged);
            break;

        default:
            break;
    }
}

void KvAudioProcessor::decodeDevHiLo (int controller, int value, bool acknowledged)
{
    if (controller == 28)
        lastDevHiLoNumber_ = value;
    else if (controller == 60 && globalSettings_ != nullptr)
        globalSettings_->handleDevParameterReport (lastDevHiLoNumber_, value, acknowledged);
}
