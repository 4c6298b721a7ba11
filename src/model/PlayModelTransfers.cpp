/*
 * Finds out whether the controller's patches have changed, using a checksum remembered in the user
 * settings. One method requests the checksum, storePatchesChecksumReport() keeps the answer, and
 * patchesChecksumHasChanged() compares it with the remembered pair. saveLastChecksum() makes the
 * current pair the new reference, so it must come after the comparison or the change goes
 * unnoticed.
 */
#include "model/PlayModel.h"

#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/SysControlParameterMap.h"
#include "model/AppSettings.h"
#include "model/GuitarStatus.h"
#include "model/KvSettingsFile.h"

namespace
{
    constexpr int kChecksumRequestValue = 106;
    // With a first-generation receiver, controller version 225 sends no request and 226 does; with
    // other receivers version 1 is enough.
    constexpr int kFirstChecksummingOriginalVersion = 226;

    const char* const kChecksumLowKey = "PatchChecksumLow";
    const char* const kChecksumHighKey = "PatchChecksumHigh";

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

    // Only the low byte of the value is kept, so 0x1a5 becomes 0xa5. The second element holds the
    // report number, not the value's upper bits.
    patchesChecksum_[0] = value & 0xff;
    patchesChecksum_[1] = kPatchesChecksumReport;
}

void PlayModel::sendRefreshRequestForPatchChecksumToEncoder()
{
    // Each pointer is loaded once, so the null test and the later use see the same object.
    auto* status = guitarStatus_.load();
    auto* channel = commandChannel_.load();

    if (status == nullptr || channel == nullptr)
        return;

    const auto controllerVersion = validVersion (status->txVersionNumber);

    // A version not yet known reads as 0 and stops the request here.
    if (controllerVersion < 1)
        return;

    // First-generation receivers pass the checksum on only from this controller firmware on.
    if (channel->getReceiverGeneration() == eGenerationOriginal && controllerVersion < kFirstChecksummingOriginalVersion)
        return;

    channel->sendHiLoMessage (SysControlParameterMap::PTCCHKS_LSB, kChecksumRequestValue, nullptr,
                              "refreshPatchesChecksum", {}, 0);
}

bool PlayModel::patchesChecksumHasChanged()
{
    auto* settings = AppSettings::userSettingsOf (context_);

    // A missing key reads as 0, so a fresh installation matches the state before any report.
    const auto stored = [settings] (const char* key)
    {
        return settings != nullptr ? settings->getValue (key).getIntValue() & 0xff : 0;
    };

    // A difference in either half counts as a change. The comparison stores nothing, so the answer
    // stays true until the pair is saved or another report arrives.
    if (stored (kChecksumLowKey) == patchesChecksum_[0].load() && stored (kChecksumHighKey) == patchesChecksum_[1].load())
        return false;

    addToComLog ("Patch checksum has changed");
    return true;
}

void PlayModel::saveLastChecksum()
{
    if (auto* settings = AppSettings::userSettingsOf (context_))
    {
        settings->setValue (kChecksumLowKey, juce::String (patchesChecksum_[0].load()));
        settings->setValue (kChecksumHighKey, juce::String (patchesChecksum_[1].load()));
    }
}
