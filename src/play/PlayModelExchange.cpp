/*
 * Carries patches between the play model and the controller as SysEx records, in both directions.
 * Sends and requests go to the command channel as block messages, and ackMsg and nackMsg judge how
 * they were answered. Incoming records take another path: receiveSysex filters them,
 * keepForRefresh copies them into a FIFO together with the link state of that moment, and
 * handleReceivedSysex later empties it and hands each one to the identity, checksum or patch
 * handler. The requestGivenUp_ marks join the two paths, so that a late reply to a failed request
 * is refused.
 */
#include "play/PlayModel.h"

#include <algorithm>

#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/DeviceSysEx.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "patch/Patch.h"

namespace
{
    constexpr int kIdentityReplyMarker = 0x7e;

    using Bytes = std::span<const std::uint8_t>;

    // In MIDI the byte after the SysEx start is the ID, and identity replies use the universal
    // non-real-time one. The size test keeps the read of byte 1 in bounds. This only sorts
    // messages; IdentityReply::parse decides whether the reply is usable.
    bool isIdentityReply (Bytes bytes) noexcept
    {
        return bytes.size() > 1 && bytes[1] == kIdentityReplyMarker;
    }

    // The comparison is exact, case included. One such name among the received records is enough
    // for handleNameRecord to set needsFactoryInit_.
    bool isUninitialisedName (const juce::String& name)
    {
        return name == "Kv000" || name == "Kv239";
    }
}

//==============================================================================
std::uint8_t PlayModel::deviceByte() const
{
    // Generation test of the control port, the foot controller's port included.
    auto* channel = commandChannel_.load();
    // With no channel at all the first generation is assumed.
    const auto later = channel != nullptr && channel->getReceiverGeneration() != eGenerationOriginal;
    return later ? PatchSysExMessage::kLaterGenerationDevice : PatchSysExMessage::kFirstGenerationDevice;
}

// Queues two records: the patch body under the given number, then the shown name with the bend
// range under the number that nameOf derives from it. The ack client and the caller's commands
// belong to the body alone; the name record reports through its own "patchNameSent" and
// "patchNameFailed". False means the body was not queued.
bool PlayModel::sendPatch (int number, const Patch& patch, IKvAckClient* ackClient,
                           const juce::String& command, const juce::String& argument,
                           const juce::String& failCommand, const juce::String& failArgument)
{
    // handleChecksumFailed builds its message from this number.
    patchBeingSent_ = number;

    juce::Array<juce::uint8> data;
    patch.getData (data);

    auto* channel = commandChannel_.load();

    // The size has to match exactly, because the span made below has a fixed extent of kBodySize
    // and building it from another length is undefined behaviour.
    if (channel == nullptr || ! channel->connectionIsOk() || data.size() != PatchSysExMessage::kBodySize)
        return false;

    const auto device = deviceByte();
    auto dataRecord = PatchSysExMessage::recordBlock (device, SX_PATCH_SEND, number,
                                                      std::span<const std::uint8_t, PatchSysExMessage::kBodySize> (data.begin(), static_cast<size_t> (data.size())));
    const auto queued = channel->sendBlockMessage (dataRecord, ackClient, SX_CHECKSUM_OK, command, argument,
                                                   failCommand, failArgument, 0);

    const auto& name = patch.getShownName();
    const auto body = PatchSysExMessage::nameBody (name, patch.bendRangeForPatch.getValue());
    auto nameRecord = PatchSysExMessage::recordBlock (device, SX_PATCH_SEND, PatchSysExNumber::nameOf (number), body);

    // The link is asked again, since its state may have changed after the body was queued. If it
    // is down the name is left out, and the return value still speaks for the body.
    if (channel->connectionIsOk())
    {
        const juce::String numberText (number);
        channel->sendBlockMessage (nameRecord, nullptr, SX_CHECKSUM_OK, "patchNameSent", numberText,
                                   "patchNameFailed", numberText, 0);
    }

    return queued;
}

// The current patch object wins over the library's entry of the same name, because the two can be
// different objects and the current one holds the latest edits. saveCurrentPatch copes with the
// same split. Null means an empty name, no library or no match.
Patch* PlayModel::findPatchForSlot (const juce::String& name) const
{
    if (name.isEmpty() || library() == nullptr)
        return nullptr;

    auto* current = currentPatch_.load();

    if (current != nullptr && current->getName() == name)
        return current;

    return library()->getMasterPatches().findPatch (name);
}

// Sends the patch held in a slot of the hardware list; calls for other list types do nothing. The
// upload state is touched only after sendPatch has queued the body, so a refused send leaves
// sendsPending_ as it was.
void PlayModel::sendListPatch (PatchListType listType, int index, IKvAckClient* ackClient,
                               const juce::String& command, const juce::String& argument,
                               const juce::String& failCommand, const juce::String& failArgument)
{
    if (listType != eStompelList || library() == nullptr)
        return;

    const auto& slots = library()->getStompelList();
    const auto name = slots.getSlotName (index);

    // A name held twice goes to the controller under its first slot.
    int recordNumber = 0;

    // If slots 2 and 5 hold the same name, index 5 stops at slot 2 and the patch travels as record
    // 2.
    for (int slot = 0; name.isNotEmpty() && slot < slots.getNumSlots(); ++slot)
    {
        if (slots.getSlotName (slot) == name)
        {
            recordNumber = slot;
            break;
        }
    }

    auto* patch = findPatchForSlot (name);

    if (patch == nullptr)
    {
        setStatusMessage ("Error sending patch " + juce::String (recordNumber));
        return;
    }

    if (! sendPatch (recordNumber, *patch, ackClient, command, argument, failCommand, failArgument))
        return;

    bool single = false;

    {
        // State, pending count and published flag change together under the lock that nackMsg also
        // takes, so a failure cannot see one without the others. bulkUpload_ is copied here so
        // that the link watch can start after the lock is released.
        const juce::ScopedLock sl (transferLock_);
        transferState_ = eUploading;
        single = ! bulkUpload_;
        ++sendsPending_;
        publishUploadRunning();
    }

    // Only a single send starts the watch here; during a bulk upload this step is skipped.
    if (single)
        transferLinkWatch_.watch (guitarStatus_.load());
}

// The ack client passed in is ignored: the model registers itself, so its own ackMsg and nackMsg
// decide the fate of the request.
void PlayModel::requestPatch (int number, IKvAckClient*,
                              const juce::String& command, const juce::String& argument,
                              const juce::String& failCommand, const juce::String& failArgument)
{
    auto* channel = commandChannel_.load();

    const auto abort = [this] (const juce::String& text)
    {
        addToComLog (text);
    };

    if (channel == nullptr)
        return abort ("Requesting a patch without a command channel. Aborting.");

    if (! channel->connectionIsOk())
        return abort ("Requesting a patch without a connection. Aborting.");

    // The mark has to be cleared before the request is queued. Left set from an earlier failure,
    // it would make handlePatchRecord refuse the answer to this new request.
    if (juce::isPositiveAndBelow (number, static_cast<int> (requestGivenUp_.size())))
        requestGivenUp_[static_cast<size_t> (number)] = false;

    auto request = PatchSysExMessage::requestBlock (deviceByte(), number);
    channel->sendBlockMessage (request, this, SX_PATCH_DATA, command, argument, failCommand, failArgument, 0);
}

//==============================================================================
bool PlayModel::ackMsg (MidiBytes reply)
{
    if (! reply.isSysEx())
        return false;

    const auto bytes = reply.bytes();
    const auto command = PatchSysExMessage::command (bytes);

    if (command == SX_PATCH_DATA)
    {
        // Only a whole record with its checksum answers a request, and only the request for it.
        auto* channel = commandChannel_.load();
        return PatchSysExMessage::isIntactRecord (bytes) && channel != nullptr
            && channel->frontMessageIsValidResponse (reply);
    }

    // A checksum failure therefore does not acknowledge anything here; it reaches
    // handleChecksumFailed through the FIFO instead.
    return command == SX_CHECKSUM_OK;
}

// Handles a message that got no valid answer. A running upload is marked as failed, and
// independently of that a patch request has its number marked as given up. The refresh pass is
// asked for outside the lock.
bool PlayModel::nackMsg (const KvMessage* message)
{
    bool uploadFailed = false;

    {
        const juce::ScopedLock sl (transferLock_);

        if (transferState_ == eUploading)
        {
            transferState_ = eUploadFailed;
            transferListType_ = eFavoritesList;
            uploadFailed = true;
            publishUploadRunning();
        }
    }

    // Without a message the byte span is simply empty.
    const auto bytes = message != nullptr ? PatchSysExMessage::bytesOf (message->midiMessage_) : Bytes();
    const auto isRequest = PatchSysExMessage::command (bytes) == SX_PATCH_REQUEST;

    // A record that comes after its request was given up is refused: the request already counts
    // as failed.
    if (const auto number = PatchSysExMessage::number (bytes);
        isRequest && number && *number < static_cast<int> (requestGivenUp_.size()))
        requestGivenUp_[static_cast<size_t> (*number)] = true;

    // A failed upload takes precedence: the no-response timer starts only when no upload was
    // running and the message was a patch request.
    if (uploadFailed)
        requestRefreshPass();
    else if (isRequest)
        startTimer (eNoPatchResponseTimer, 10);

    return true;
}

//==============================================================================
void PlayModel::receiveSysex (MidiBytes message)
{
    if (! message.isSysEx())
        return;

    const auto bytes = message.bytes();

    // Identity replies leave before the command is read. Unparsable ones are dropped, and neither
    // kind counts as active-sense traffic below.
    if (isIdentityReply (bytes))
    {
        if (IdentityReply::parse (bytes).has_value())
            keepForRefresh (message);

        return;
    }

    const auto command = PatchSysExMessage::command (bytes);

    // Only these two commands need work later and are queued. SX_CHECKSUM_OK and SX_NAME_SEND_FLOW
    // merely show that the link is alive, and other commands do not even count as that.
    if (command == SX_CHECKSUM_FAILED || command == SX_PATCH_DATA)
        keepForRefresh (message);
    else if (command != SX_CHECKSUM_OK && command != SX_NAME_SEND_FLOW)
        return;

    if (auto* status = guitarStatus_.load())
        status->activeSenseTraffic();
}

// Writing end of the FIFO. One slot is reserved, filled completely and only then published by
// finishedWrite, so the reader never meets a half-written record.
void PlayModel::keepForRefresh (MidiBytes message)
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    receivedFifo_.prepareToWrite (1, start1, size1, start2, size2);

    // When the FIFO is full the record is lost but counted, and a pass is still requested so that
    // the queue is emptied and the loss logged.
    if (size1 + size2 == 0)
    {
        ++receivedDropped_;
        requestRefreshPass();
        return;
    }

    // The FIFO splits a reservation in two where its buffer wraps. For a single item just one of
    // the parts has a size, and that part gives the index.
    auto& slot = received_[static_cast<size_t> (size1 > 0 ? start1 : start2)];
    const auto bytes = message.bytes();
    // The full length is stored although the copy below is cut to the slot's capacity.
    // handlePatchRecord can thus still tell that a record was too long.
    slot.size = message.getRawDataSize();
    std::copy_n (bytes.begin(), juce::jmin (bytes.size(), slot.bytes.size()), slot.bytes.begin());

    // What the record arrived with, not what holds when the message thread gets to it.
    auto* status = guitarStatus_.load();
    auto* channel = commandChannel_.load();
    // Zero stands for a controller version that is not known.
    slot.controllerVersion = status != nullptr && status->txVersionNumber.isValid() ? status->txVersionNumber.getValue() : 0;
    slot.viaLaterReceiver = channel != nullptr && channel->getReceiverGeneration() != eGenerationOriginal;

    const auto number = PatchSysExMessage::number (bytes);
    // Read now because a new requestPatch may clear the mark before the queue is emptied, and this
    // record would then pass as the answer to that later request.
    slot.requestGivenUp = number && *number < static_cast<int> (requestGivenUp_.size())
                       && requestGivenUp_[static_cast<size_t> (*number)].load();

    receivedFifo_.finishedWrite (1);
    requestRefreshPass();
}

// Reading end of the FIFO. It runs until nothing is ready, so records that arrive while it works
// are handled in the same call.
void PlayModel::handleReceivedSysex()
{
    // The exchange reads and clears in one step, so a drop counted at the same moment is reported
    // next time and not lost.
    if (const auto dropped = receivedDropped_.exchange (0); dropped > 0)
        addToComLog (juce::String (dropped) + " patch replies dropped: too many arrived between two refresh passes");

    while (receivedFifo_.getNumReady() > 0)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        receivedFifo_.prepareToRead (1, start1, size1, start2, size2);
        // Copied by value, because finishedRead gives the slot back to the writer, which may
        // overwrite it at once.
        const auto received = received_[static_cast<size_t> (size1 > 0 ? start1 : start2)];
        receivedFifo_.finishedRead (1);

        const auto bytes = received.kept();

        if (isIdentityReply (bytes))
            handleIdentityReply (received);
        else if (PatchSysExMessage::command (bytes) == SX_CHECKSUM_FAILED)
            handleChecksumFailed();
        else
            handlePatchRecord (received);
    }
}

// Tells the user and starts a timer; no record is sent from here. The number is shown counting
// from one, so patch 0 reads "Resending patch 1".
void PlayModel::handleChecksumFailed()
{
    const auto text = "Resending patch " + juce::String (patchBeingSent_ + 1);
    setStatusMessage (text);

    if (context_ != nullptr)
        context_->setAlertWindowMessage (text);

    startTimer (eChecksumFailedTimer, 10);
}

// Checks a record before anything is stored: first length and checksum, then whether its request
// still stands, then the special numbers. Only after that is a hardware patch touched.
void PlayModel::handlePatchRecord (const ReceivedSysEx& received)
{
    const auto bytes = received.kept();
    const auto number = PatchSysExMessage::number (bytes);

    // The controller's copy is kept only as it was sent: a short, long or garbled record is
    // refused, and the request it answered runs on to its time-out.
    if (received.size != PatchSysExMessage::kRecordSize || ! PatchSysExMessage::isIntactRecord (bytes))
    {
        addToComLog ("Refused patch record " + (number ? juce::String (*number) : juce::String ("?"))
                     + (received.size != PatchSysExMessage::kRecordSize ? ": " + juce::String (received.size) + " bytes"
                                                                         : juce::String (": bad checksum")));
        return;
    }

    if (received.requestGivenUp)
    {
        // The number can be read without a test: keepForRefresh sets requestGivenUp only for a
        // record that has one.
        addToComLog ("Refused patch record " + juce::String (*number) + ": its request was given up");
        return;
    }

    const auto n = *number;

    if (n == PatchSysExNumber::kSelectedName)
        return;

    // The controller's selected patch is not stored as a hardware patch; it only starts a timer.
    if (n == PatchSysExNumber::kSelectedPatch)
    {
        startTimer (eRequestSelectedPatchTimer, 20);
        return;
    }

    Patch* patch = nullptr;
    // Folds name numbers onto patch indices: kFirstName + 5 leaves 5, the same hardware patch that
    // body record 5 fills.
    const auto index = n % PatchSysExNumber::kFirstName;

    if (library() != nullptr && index < kNumHardwarePatches)
        patch = library()->getHardwarePatchAtIndex (index);

    if (patch != nullptr)
        patch->initPropertyValues();

    const juce::MidiMessage message (bytes.data(), static_cast<int> (bytes.size()));

    if (n < kNumHardwarePatches)
    {
        // The version and receiver kind captured on arrival are passed on, as the live values may
        // have changed since.
        if (patch != nullptr)
            patch->storeReceivedPatchRecord (message, received.controllerVersion, received.viaLaterReceiver);
    }
    else if (n >= PatchSysExNumber::kFirstName && n <= PatchSysExNumber::kLastName)
    {
        if (patch != nullptr)
            patch->storeReceivedNameRecord (message);

        // Called even when no patch could be found, so that the record numbered kLastName still
        // ends the sync.
        handleNameRecord (n, PatchSysExMessage::readName (bytes));
    }
}

// Progress is reported from name records, not from bodies. The elapsed time goes into each status
// line, but into the alert window only with the last name.
void PlayModel::handleNameRecord (int number, const juce::String& name)
{
    juce::String duration;
    getMeasurementDurationString (duration);

    const auto status = "Got patch: " + name + " - time: " + duration;
    const auto last = number == PatchSysExNumber::kLastName;
    setStatusMessage (status);

    if (context_ != nullptr)
        context_->setAlertWindowMessage (last ? status : "Got patch: " + name);

    if (isUninitialisedName (name))
    {
        needsFactoryInit_ = true;
        addToComLog ("now needsFactoryInit_ set to true");
        setStatusMessage ("Got patch: " + name + " - needs init");
    }

    // Comes after the name check, so needsFactoryInit_ already takes the last name into account
    // when listeners hear of the sync.
    if (last)
        hardwarePatchesSyncedBroadcaster.sendChangeMessage();
}

//==============================================================================
void PlayModel::handleIdentityReply (const ReceivedSysEx& received)
{
    const auto reply = IdentityReply::parse (received.kept());
    auto* channel = commandChannel_.load();
    auto* status = guitarStatus_.load();

    if (! reply || channel == nullptr || status == nullptr)
        return;

    // Done for each reply that parses, even if its model is unknown or does not fit the port.
    channel->setRequestedId (-1);

    const auto port = channel->getCurrentControlPortIndex();
    // These flags record which kind of receiver answered. They outlive this call: a
    // later-generation controller on ePortStompel is accepted only if an earlier receiver reply
    // set one of them.
    const auto setStompelFlags = [channel] (bool zevir, bool usb)
    {
        channel->stompelPortIsZevir_ = zevir;
        channel->stompelPortIsUsb_ = usb;
    };

    const auto portIsOneOf = [port] (std::initializer_list<int> ports) { return std::find (ports.begin(), ports.end(), port) != ports.end(); };

    bool controller = false, portFits = true, updateFirmware = false;
    // -1 means that the bootloader flag is left as it is, which is the case for a first-generation
    // controller.
    int bootloaderFlag = -1;

    switch (reply->modelId)
    {
        case eModelFirstGenerationController:
            controller = true;
            break;

        case eModelFirstGenerationReceiver:
        case eModelFirstGenerationReceiverBootLoader:
            setStompelFlags (false, false);
            updateFirmware = reply->modelId == eModelFirstGenerationReceiverBootLoader;
            bootloaderFlag = updateFirmware ? 1 : 0;
            break;

        case eModelLaterGenerationController:
            controller = true;
            bootloaderFlag = 0;
            portFits = portIsOneOf ({ ePortZevir, ePortUsb, ePortDuro })
                    || (port == ePortStompel && (channel->stompelPortIsZevir_ || channel->stompelPortIsUsb_));
            break;

        case eModelZevirReceiver:
        case eModelZevirReceiverBootLoader:
            setStompelFlags (true, false);
            portFits = portIsOneOf ({ ePortZevir, ePortStompel });
            updateFirmware = reply->modelId == eModelZevirReceiverBootLoader;
            bootloaderFlag = 0;
            break;

        case eModelUsbReceiver:
        case eModelUsbReceiverBootLoader:
            setStompelFlags (false, true);
            portFits = portIsOneOf ({ ePortUsb, ePortDuro, ePortStompel });
            updateFirmware = reply->modelId == eModelUsbReceiverBootLoader;
            bootloaderFlag = 0;
            break;

        default:
            return;
    }

    // A model that cannot sit on the current port changes no version or bootloader flag, but a
    // receiver has set the stompel flags by now.
    if (! portFits)
        return;

    auto& version = controller ? status->txVersionNumber : status->rxVersionNumber;
    // An invalid version counts as 0, so a reply that also reports 0 brings no change message.
    const auto held = version.isValid() ? version.getValue() : 0;

    if (reply->softwareVersion() != held)
    {
        version.setFromHardwareValue (reply->softwareVersion());
        status->connectionBroadcaster.sendChangeMessage();
        status->updateConnectionStatus();
    }

    if (bootloaderFlag >= 0)
    {
        (controller ? status->encoderBootloader : status->dongleBootloader).set (bootloaderFlag);
        status->connectionBroadcaster.sendChangeMessage();
    }

    // The updater is started through the command queue rather than from inside this handler, and
    // not while an update is already running.
    if (updateFirmware && ! firmwareUpdating_)
        enqueueKvCommand ("startFirmwareUpdater", {});
}
