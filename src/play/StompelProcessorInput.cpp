// The foot controller's receive side: what is done with each message it sends. Its pedals and
// switches are acted on where the block is processed, its replies on the message thread.

#include "play/StompelProcessor.h"

#include "base/KvThreadCheck.h"
#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/IKvAckClient.h"
#include "link/KvContext.h"
#include "play/FootSwitchChannel.h"
#include "play/PlayModel.h"

namespace
{
    constexpr int kHoldController = 66;
    constexpr int kNextPatchController = 67;
    constexpr int kPreviousPatchController = 68;
    constexpr int kVolumeController = 1;
    constexpr int kPedalVolumeController = 80;
    // JUCE counts MIDI channels from 1 to 16. Only the two volume controllers are tied to this
    // channel; hold and patch steps are taken from any channel.
    constexpr int kVolumeChannel = 1;

    // Indexed directly by the reply's sub number, so the order must match the connection numbers
    // in StompelSysEx. The range check in handleNewParameterData() keeps the index inside the
    // array.
    const char* const kStatusCommands[] { "stompelHostConnection", "stompelReceiverConnection", "stompelControllerConnection" };

    // Made once: a text built per message would allocate on the block-processing thread.
    const juce::String kIncomingPrefix { "incoming <" };
}

void StompelProcessor::processIncomingMidi()
{
    incoming_.clear();
    channel_->getInput().takePending (incoming_, kIncomingBufferBytes);

    // Tested after the taking, so what arrived while disconnected has already left the input and
    // cannot act in a later call.
    if (! channel_->connectionIsOk())
    {
        incoming_.clear();
        return;
    }

    // Taken once per call: without a guitar status this instance counts as not the active one.
    auto* status = guitarStatus();
    // Gates the control changes only: replies are handled in an inactive instance too.
    const auto active = status != nullptr && status->isActiveInstance();
    const auto onMessageThread = KvThreadCheck::isMessageThread();

    // Handed over earlier, they go first.
    if (onMessageThread)
        takeHandedOverReplies();

    for (const auto metadata : incoming_)
    {
        const MidiBytes message (metadata.data, metadata.numBytes);

        // Off the message thread, a pedal message acts at once while replies wait in the queue, so
        // it can take effect before a reply that arrived ahead of it.
        if (! message.isSysEx())
            handleIncomingMessage (metadata.getMessage(), active);
        else if (onMessageThread)
            handleReply (message.toMessage());
        else
        {
            // One the full queue loses is counted, and told with the others' taking.
            handedOverReplies_.push (message);
            // Several triggers may merge into one asynchronous call, which is why
            // takeHandedOverReplies() empties the queue instead of taking one reply.
            triggerAsyncUpdate();
        }
    }
}

void StompelProcessor::takeHandedOverReplies()
{
    while (const auto reply = handedOverReplies_.pop())
        handleReply (reply->message);

    if (const auto lost = handedOverReplies_.takeNumLost(); lost > 0)
        addToComLog (juce::String (lost) + " foot controller replies lost: the queue to the message thread was full");
}

void StompelProcessor::handleReply (const juce::MidiMessage& message)
{
    // The log's interface takes a non-const pointer, hence the cast.
    if (comLogEnabled())
        addMidiToComLog (const_cast<juce::MidiMessage*> (&message), kIncomingPrefix);

    handleIncomingSysExFromStompel (message);
}

void StompelProcessor::handleIncomingMessage (const juce::MidiMessage& message, bool activeInstance)
{
    // Only read by the log; a copy of a long message would allocate.
    if (comLogEnabled())
        addMidiToComLog (const_cast<juce::MidiMessage*> (&message), kIncomingPrefix);

    // Messages other than control changes are only logged, as are those of an inactive instance.
    if (message.isController() && activeInstance)
        handleControlChange (message);
}

void StompelProcessor::handleControlChange (const juce::MidiMessage& message)
{
    const auto controller = message.getControllerNumber();
    const auto value = message.getControllerValue();
    auto* model = playModel();

    if (controller == kHoldController)
    {
        // A hold value goes to three receivers: the model, the foot switch and the command
        // channel. Each is tested on its own, so a missing one does not keep the value from the
        // others. Value 0 is passed on too, unlike for the patch switches.
        if (model != nullptr)
            model->holdValue_ = value;

        if (auto* footSwitch = context_->getFootSwitchChannel())
            footSwitch->updateSwitchValue (footSwitch->holdSwitch_, value);

        if (auto* commandChannel = context_->getCommandChannel())
            commandChannel->queueStandardMessage (message);
    }
    else if ((controller == kNextPatchController || controller == kPreviousPatchController) && value != 0)
    {
        if (model == nullptr)
            return;

        // Controller 67 with value 127 queues a step of +1, controller 68 a step of -1. A value of
        // 0 matches no branch, so letting go of a switch that sends 0 does not step again.
        model->addPatchChange ({ eStepPatch, 0, controller == kNextPatchController ? 1 : -1 });
    }
    else if ((controller == kVolumeController || controller == kPedalVolumeController)
             && message.getChannel() == kVolumeChannel)
    {
        if (auto* status = guitarStatus())
        {
            auto& volume = status->volumeValue;
            // Clamped to the range the volume itself declares: with a maximum of 100, a pedal
            // value of 127 would be stored as 100. The broadcast comes after the store, so
            // listeners read the new value.
            volume.setLocal (juce::jlimit (volume.getMinValue(), volume.getMaxValue(), value));
            status->volumeBroadcaster.sendChangeMessage();
        }
    }
}

void StompelProcessor::handleIncomingSysExFromStompel (const juce::MidiMessage& message)
{
    int modelId = 0, softwareMajor = 0, softwareMinor = 0, hardwareMajor = 0, hardwareMinor = 0;

    // Tried before the isFromStompel() filter, so an identity reply is handled whether or not it
    // would pass that test.
    if (channel_->parseIdResponse (message, modelId, softwareMajor, softwareMinor, hardwareMajor, hardwareMinor))
    {
        handleStompelDeviceIdResponse (message, modelId, softwareMajor, softwareMinor, hardwareMajor, hardwareMinor);
        return;
    }

    if (! StompelSysEx::isFromStompel (message))
        return;

    if (const auto response = StompelSysEx::parseParameterResponse (message))
    {
        handleNewParameterData (message, *response);
    }
    else if (StompelSysEx::isBootloaderReply (message))
    {
        // The channel gets the reply first, then the boot-loader client if there is one.
        channel_->handleIncomingSysEx (message);

        if (auto* bootloader = channel_->getBootloaderClient())
            bootloader->ackMsg (message);
    }
}

void StompelProcessor::handleStompelDeviceIdResponse (const juce::MidiMessage& message, int modelId, int softwareMajor,
                                                      int softwareMinor, int hardwareMajor, int hardwareMinor)
{
    auto& channel = *channel_;
    const auto updating = firmwareIsUpdating();
    const auto bootloader = modelId == eModelStompelBootLoader;

    // Another model's identity changes no state and acknowledges nothing.
    if (modelId != eModelStompel && ! bootloader)
        return;

    // One firmware answers at a time: the other one's version is unknown (-1).
    channel.applicationMajor_ = bootloader ? -1 : softwareMajor;
    channel.applicationMinor_ = bootloader ? -1 : softwareMinor;
    channel.bootloaderMajor_ = bootloader ? softwareMajor : -1;
    channel.bootloaderMinor_ = bootloader ? softwareMinor : -1;
    channel.hardwareMajor_ = hardwareMajor;
    channel.hardwareMinor_ = hardwareMinor;
    channel.isInBootloaderMode_ = bootloader;

    // During an update the listeners are told of the identity and no timer starts. Outside one,
    // only a boot loader starts the update check.
    if (updating)
        channel.broadcaster_.sendChangeMessage();
    else if (bootloader)
        startTimerFromAnyThread (eUpdateCheckTimer);

    if (! bootloader)
    {
        // Only the application counts as an added device; a boot loader leaves the model's
        // stompelDetected_ as it was.
        handleKvChannelDeviceAdded();

        if (auto* model = playModel())
            model->stompelDetected_ = true;
    }

    enableBootloaderMode (bootloader);
    detected_ = true;
    // Acknowledged last, once versions, mode and detection are stored.
    channel.ackTest (message);
}

void StompelProcessor::handleNewParameterData (const juce::MidiMessage& message, const StompelSysEx::ParameterResponse& response)
{
    const auto& data = response.data;

    // A reply whose size is not what was asked for is refused: nothing is read from it and it
    // acknowledges nothing, so the request goes again.
    if (response.group == StompelSysEx::kStatusGroup && response.index == StompelSysEx::kStatusIndex
        && juce::isPositiveAndNotGreaterThan (response.sub, int (StompelSysEx::eControllerConnection)))
    {
        if (data.size() != 1)
            return;

        const int statusByte = data[0];
        // The range check above leaves only the three connection numbers, so the last case can
        // only be the controller's.
        auto& stored = response.sub == StompelSysEx::eHostConnection     ? hostConnection_
                     : response.sub == StompelSysEx::eReceiverConnection ? receiverConnection_
                                                                         : controllerConnection_;
        stored = statusByte;

        if (auto* model = playModel())
            model->enqueueKvCommand (kStatusCommands[response.sub], juce::String (statusByte));
    }
    else if (const auto& indexes = StompelSysEx::kBlockIndexes;
             response.group == StompelSysEx::kBlockGroup && std::find (indexes.begin(), indexes.end(), response.index) != indexes.end())
    {
        if (data.size() != static_cast<size_t> (StompelSysEx::kBlockSize))
            return;

        // The position in the list, not the block number: block 7 has slot 3. The timers rely on
        // it: slot 0 starts timer 15, which reads block 1, and slot 2 starts 17, which reads block
        // 7. Timer numbers and list order must change together.
        const auto slot = static_cast<size_t> (std::find (indexes.begin(), indexes.end(), response.index) - indexes.begin());

        {
            const juce::SpinLock::ScopedLockType sl (blocksLock_);
            auto& copies = parameterBlocks_[slot];

            // 0xFF in byte 2 means no first copy is held yet. Once a block with another value
            // there is stored, later replies change only the latest copy.
            if (copies[0][2] == 0xFF)
                std::copy (data.begin(), data.end(), copies[0].begin());

            std::copy (data.begin(), data.end(), copies[1].begin());
        }

        // Blocks are read one after the other: 0, 1, 2, then 7, which ends the chain.
        if (slot + 1 < indexes.size())
            startTimerFromAnyThread (eBlock1Timer + static_cast<int> (slot));
    }

    // Also reached by parameter replies that match neither branch: they are acknowledged though
    // nothing is stored.
    channel_->ackTest (message);
}
