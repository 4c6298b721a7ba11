// The play model's part in the firmware update: it owns the updater and starts or restarts it.

#include "play/PlayModel.h"

#include "firmware/FirmwareComm.h"
#include "firmware/FirmwareUpdater.h"
#include "link/KvContext.h"
#include "play/StompelProcessor.h"

void PlayModel::FirmwareUpdaterDeleter::operator() (FirmwareUpdater* updater) const noexcept
{
    delete updater;
}

void PlayModel::startFirmwareUpdater()
{
    auto* engine = context_ != nullptr ? context_->getFirmwareComm() : nullptr;

    if (firmwareUpdater_ != nullptr)
    {
        // A run, a question or a result still on screen is not interrupted.
        if ((engine != nullptr && engine->isBusy()) || ! firmwareUpdater_->isCurrent (FirmwareUpdater::eEndState))
            return;

        firmwareUpdater_->startCheck ("Firmware update: restart");
        return;
    }

    gUpdateString = "Update";
    gUpdatingString = "Updating";

    auto* ui = firmwareUpdateUi_ != nullptr ? firmwareUpdateUi_ : IFirmwareUpdateUi::getInstalled();
    const auto& images = firmwareImages_ != nullptr ? *firmwareImages_
                                                    : static_cast<const IFirmwareImageSource&> (FirmwareImageSet::embedded());

    firmwareUpdater_.reset (new FirmwareUpdater (context_, ui, images));
    firmwareUpdater_->attach (context_ != nullptr ? context_->getStompelProcessor() : nullptr);
    firmwareUpdater_->startCheck ("Firmware update: start");
}
