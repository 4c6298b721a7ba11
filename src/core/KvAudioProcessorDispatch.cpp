#include "core/KvAudioProcessor.h"

#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/SysControlParameterMap.h"

namespace
{
    using Map = SysControlParameterMap;

    /** A reported version, applied only when it differs from the known one. */
    bool applyVersion (RemoteInt16ReadOnly& version, int reported)
    {
        if (version.isValid() && version.getValue() == reported)
            return false;

        version.setLocal (juce::jlimit (version.getMinValue(), version.getMaxValue(), reported));
        return true;
    }
}

void KvAudioProcessor::processSysControlMessageLSB (int number, int value, bool acknowledged)
{
    const auto* parameter = Map::find (number);

    if (parameter == nullptr || parameter->taken == Map::eNotTaken)
        return;

    if (parameter->taken == Map::eTakenWhenAcked && ! acknowledged)
        return;

    auto* status = guitarStatus_.get();

    switch (parameter->target)
    {
        case Map::eGlobalSettings:
            if (globalSettings_ != nullptr)
                globalSettings_->handleGlobalReport (number, value, acknowledged);

            if (number == Map::EDG_BRNG)
                bendRangeJustReported_ = true;
            return;

        case Map::ePlayModel:
            if (playModel_ == nullptr)
                return;

            if (number == Map::COMM_DEVSTATUS)
            {
                const auto deviceStatus = Map::deviceStatus (value);
                playModel_->deviceStatus_ = deviceStatus;

                if (deviceStatus == Map::kDeviceStatusNotesInvalid && status != nullptr)
                    for (auto* note : status->stringNotes)
                        note->invalidate();
            }
            else
            {
                playModel_->storePatchesChecksumReport (number, value);
            }
            return;

        default:
            break;
    }

    if (status == nullptr)
        return;

    switch (number)
    {
        case Map::GTR_STATE:
            status->setSwitchState (value);
            break;

        case Map::BATTERY_VOLTAGE:
            status->battery.setLocal (juce::jlimit (status->battery.getMinValue(), status->battery.getMaxValue(),
                                                    Map::batteryPercent (value)));
            status->batteryBroadcaster.sendChangeMessage();
            break;

        case Map::VRSNUMH:
            controllerVersionHigh_ = value;
            break;

        case Map::PDRVH:
            receiverVersionHigh_ = value;
            break;

        case Map::VRSNUML:
        case Map::PDRVL:
        {
            auto& version = number == Map::VRSNUML ? status->txVersionNumber : status->rxVersionNumber;
            const auto high = number == Map::VRSNUML ? controllerVersionHigh_ : receiverVersionHigh_;

            if (applyVersion (version, Map::fourteenBitValue (high, value)))
            {
                status->connectionBroadcaster.sendChangeMessage();
                status->updateConnectionStatus();
            }
            break;
        }

        default:
            break;
    }
}
