/*
 * Fetches patches from the controller, ends transfers whose link is lost, and compares the
 * controller's patch checksum with the stored one. fetchPatches queues its requests and leaves the
 * end to the commands they carry, or to checkTransferLink if the link goes first. The upload's
 * state, bulk flag and count of sends change together under transferLock_, and
 * publishUploadRunning turns them into one atomic flag that can be read without the lock.
 */
#include "play/PlayModel.h"

#include "base/KvClock.h"
#include "device/GuitarStatus.h"
#include "firmware/FirmwareComm.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"

namespace
{
    constexpr int kChecksumRequestValue = 106;
    constexpr int kFirstChecksummingOriginalVersion = 226;

    const char* const kChecksumLowKey = "PatchChecksumLow";
    const char* const kChecksumHighKey = "PatchChecksumHigh";

    // Folds "not reported" and "reported as 0" into one value, so callers need a single test for a
    // version above 0.
    int validVersion (const RemoteIntReadOnly& version)
    {
        return version.isValid() ? version.getValue() : 0;
    }
}

//==============================================================================
void PlayModel::storePatchesChecksumReport (int number, int value) noexcept
{
    if (number != kPatchesChecksumReport)
        return;

    patchesChecksum_[0] = value & 0xff;
    // The second entry is the report's own number and no part of the value. A value of 300 leaves
    // 44 in the first entry, and its upper bits are dropped.
    patchesChecksum_[1] = kPatchesChecksumReport;
}

void PlayModel::sendRefreshRequestForPatchChecksumToEncoder()
{
    auto* status = guitarStatus_.load();
    auto* channel = commandChannel_.load();

    if (status == nullptr || channel == nullptr)
        return;

    const auto controllerVersion = validVersion (status->txVersionNumber);

    // Until the controller has reported a version it is not asked at all.
    if (controllerVersion < 1)
        return;

    // First-generation receivers pass the checksum on only from this controller firmware on.
    if (channel->getReceiverGeneration() == eGenerationOriginal && controllerVersion < kFirstChecksummingOriginalVersion)
        return;

    channel->sendHiLoMessage (SysControlParameterMap::PTCCHKS_LSB, kChecksumRequestValue, nullptr,
                              "refreshPatchesChecksum", {}, 0);
}

// Only compares. The stored pair stays as it is until saveLastChecksum runs, so the same report
// keeps giving the same answer until then.
bool PlayModel::patchesChecksumHasChanged()
{
    auto* settings = AppSettings::userSettingsOf (context_);

    // A missing key reads as 0, so a fresh installation matches the state before any report.
    const auto stored = [settings] (const char* key)
    {
        // Cut to one byte like the reported value, so the two compare alike. Without settings the
        // stored value also counts as 0.
        return settings != nullptr ? settings->getValue (key).getIntValue() & 0xff : 0;
    };

    if (stored (kChecksumLowKey) == patchesChecksum_[0].load() && stored (kChecksumHighKey) == patchesChecksum_[1].load())
        return false;

    addToComLog ("Patch checksum has changed");
    return true;
}

juce::StringPairArray PlayModel::lastChecksumValues() const
{
    juce::StringPairArray values;
    values.set (kChecksumLowKey, juce::String (patchesChecksum_[0].load()));
    values.set (kChecksumHighKey, juce::String (patchesChecksum_[1].load()));
    return values;
}

// Stores the pair from the last report, after which patchesChecksumHasChanged answers false until
// a different one comes in. Without settings nothing is kept.
void PlayModel::saveLastChecksum()
{
    if (auto* settings = AppSettings::userSettingsOf (context_))
    {
        const auto values = lastChecksumValues();

        for (const auto& key : values.getAllKeys())
            settings->setValue (key, values[key]);
    }
}

//==============================================================================
void PlayModel::fetchPatches()
{
    // This return and the next come before any flag is set or alert shown, so a refused fetch
    // leaves nothing to undo.
    if (auto* firmware = context_ != nullptr ? context_->getFirmwareComm() : nullptr; firmware != nullptr && firmware->isBusy())
        return;

    auto* status = guitarStatus_.load();

    if (status == nullptr || validVersion (status->txVersionNumber) <= 0 || validVersion (status->rxVersionNumber) <= 0)
    {
        addToComLog ("Fetching patches..failed. No encoder.");
        return;
    }

    addToComLog ("Fetching patches..");
    // The end of the fetch has to lift this again, which resetFetchingState does.
    status->dawSuspendActiveSense (true);
    fetchingPatches_ = true;
    patchFetchIdle_ = false;
    // Cleared for each fetch, so a link lost during an earlier one does not count against this one
    // in fetchKeptItsLink.
    fetchLinkLost_ = false;
    transferLinkWatch_.watch (status);

    if (context_ != nullptr)
        context_->showAlertWithProgress ("Please wait..", "Getting patches from the Kelvarin Controller", "Cancel",
                                         "cancelPatchDownload", juce::Colours::green, kNumHardwarePatches);

    failedPatchRequests_ = 0;
    auto* channel = commandChannel_.load();
    // The queue may already hold other messages, so only growth beyond this size shows that the
    // fetch has added requests.
    const auto queuedBefore = channel != nullptr ? channel->getQueueSize() : 0;

    if (channel != nullptr)
        channel->holdSending (true);

    // Two patches are fetched, slot 0 and the working patch, each with a request by number and
    // then one by name. The working patch must stay last, because its name request carries
    // "doneReceivingPatches", which ends the fetch.
    for (const auto index : { 0, kWorkingPatchSlot })
    {
        auto* patch = library() != nullptr ? library()->getHardwarePatchAtIndex (index) : nullptr;

        if (patch == nullptr)
        {
            addToComLog ("Fetching patches. Null patch at " + juce::String (index));
            continue;
        }

        // Old values and records go before the request, so they cannot be taken for part of the
        // new download.
        patch->initPropertyValues();
        patch->clearReceivedRecords();

        const juce::String number (index);
        requestPatch (index, this, "downloadedPatch", number, "patchDownloadFailed", number);
        requestPatch (PatchSysExNumber::nameOf (index), this,
                      index == kWorkingPatchSlot ? "doneReceivingPatches" : "downloadedPatchName", number,
                      "patchDownloadFailed", number);
    }

    if (channel != nullptr)
        channel->holdSending (false);

    measurementStartMs_ = KvClock::nowMs();

    // No request means no acknowledgement and no failure: nothing else would ever end it.
    if (channel == nullptr || channel->getQueueSize() == queuedBefore)
    {
        if (context_ != nullptr)
            context_->closeAlert();

        resetFetchingState();
        return;
    }

    requestRefreshPass();
}

// The dongle's output and input, the encoder and the channel must all be up. A missing status or
// channel counts as no link.
bool PlayModel::controllerLinked() const
{
    auto* status = guitarStatus_.load();
    auto* channel = commandChannel_.load();
    return status != nullptr && channel != nullptr && status->isDongleOutputConnected() && status->isDongleInputConnected()
        && status->isEncoderConnected() && channel->connectionIsOk();
}

// A link that is up now is not enough: once a fetch has lost it, the answer stays false until the
// next fetch starts.
bool PlayModel::fetchKeptItsLink() const
{
    return ! fetchLinkLost_ && controllerLinked();
}

void PlayModel::checkTransferLink()
{
    // Read before the fetch is ended, because that path runs resetFetchingState, which clears the
    // flag. Read afterwards, a running upload would be missed.
    const auto uploading = uploadRunning();

    if (! fetchingPatches_ && ! uploading)
    {
        // With no transfer left there is nothing to watch for, so the listeners come off here.
        transferLinkWatch_.watch (nullptr);
        return;
    }

    if (controllerLinked())
        return;

    // Taken off before the transfers are ended, so a further change of the link does not call for
    // ending them twice.
    transferLinkWatch_.watch (nullptr);

    if (fetchingPatches_)
        endFetchWithoutLink();

    if (uploading)
        endUploadWithoutLink();
}

void PlayModel::endFetchWithoutLink()
{
    // What the controller answered before the link went cannot be told from uninitialised
    // patches: the fetch ends and nothing is reset.
    fetchLinkLost_ = true;
    // With this and the next mark cleared, endLostTransfer finds nothing to do on its next pass.
    failedPatchRequests_ = 0;
    needsFactoryInit_ = false;

    if (auto* channel = commandChannel_.load())
        channel->abandonQueue();

    addToComLog ("Fetching patches..lost the link to the controller.");

    if (context_ != nullptr)
        context_->closeAlert();

    resetFetchingState();
}

//==============================================================================
bool PlayModel::uploadRunning() const
{
    return uploadRunning_.load();
}

// The caller must hold transferLock_, as three members are read as one state. A failed upload with
// 2 sends pending still counts as running; with none pending and no bulk flag it does not.
void PlayModel::publishUploadRunning()
{
    uploadRunning_ = (transferState_ == eUploading || transferState_ == eUploadFailed) && (bulkUpload_ || sendsPending_ > 0);
}

// Counts off one send made outside a bulk upload. It returns false and changes nothing if a bulk
// upload is on or no send is pending. With 2 pending, the first call leaves the state alone and
// the second sets it to idle.
bool PlayModel::finishSingleSend()
{
    const juce::ScopedLock sl (transferLock_);

    if (bulkUpload_ || sendsPending_ <= 0)
        return false;

    // Only a bulk upload holds the state to its end: a send of one patch leaves nothing running,
    // or the download at the next readiness would wait for it for good.
    if (--sendsPending_ == 0 && (transferState_ == eUploading || transferState_ == eUploadFailed))
        transferState_ = eTransferIdle;

    publishUploadRunning();

    return true;
}

void PlayModel::endUploadWithoutLink()
{
    bool bulk = false;

    {
        const juce::ScopedLock sl (transferLock_);
        // The old value decides, once the lock is free, whether the queue, the alert and the
        // listeners are dealt with. Calling those outside the lock keeps them from blocking on it.
        bulk = std::exchange (bulkUpload_, false);
        sendsPending_ = 0;
        transferState_ = eTransferIdle;
        transferListType_ = eFavoritesList;
        publishUploadRunning();
    }

    addToComLog ("Sending patches..lost the link to the controller.");

    // A single patch's records fail by themselves; an upload's hundreds must not go out when the
    // link comes back.
    if (! bulk)
        return;

    if (auto* channel = commandChannel_.load())
        channel->abandonQueue();

    // Exchanged for null, so the progress is ended once even if this path is taken again.
    if (auto* controller = std::exchange (controller_, nullptr))
        controller->endPatchLoadProgress();

    if (context_ != nullptr)
        context_->closeAlert();

    uploadFinishedBroadcaster.sendChangeMessage();
}

// Listens to one status at a time, and null just ends the watch. A call with the status already
// watched changes nothing, so callers may repeat it.
void PlayModel::TransferLinkWatch::watch (GuitarStatus* status)
{
    if (watched.get() == status)
        return;

    if (auto* old = watched.get())
    {
        old->connectionBroadcaster.removeChangeListener (this);
        old->encoderLinkBroadcaster.removeChangeListener (this);
    }

    watched = status;

    if (status != nullptr)
    {
        status->connectionBroadcaster.addChangeListener (this);
        status->encoderLinkBroadcaster.addChangeListener (this);
    }
}
