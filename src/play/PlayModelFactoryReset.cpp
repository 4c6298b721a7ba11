/*
 * Rewrites the hardware patches from the built-in factory table, saves the master list and
 * prepares their upload. Rows are matched to patches by slot number and then by the name held in
 * that slot. Nothing is sent from here: the transfer state is set first, then the upload timer is
 * started.
 */
#include "play/PlayModel.h"

#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "patch/FactoryHardwarePatchTable.h"
#include "patch/Patch.h"
#include "patch/SlottedRefPatchList.h"

void PlayModel::resetHardwarePatchesToFactoryDefaults()
{
    addToComLog ("about to call resetHardwarePatchesToFactoryDefaults()");
    addToComLog ("at start of resetHardwarePatchesToFactoryDefaults()");

    if (context_ != nullptr)
        context_->showAlert ("Please stand by..", "Resetting Patches to factory defaults", "", "", juce::Colours::green);

    juce::StringArray lines;
    lines.addTokens (FactoryHardwarePatchTable::getText().substring (0, kFactoryTableMaxLength), "\n", "\"");

    if (lines.isEmpty())
    {
        addToComLog ("some kind of problem so we did not call sendHardwarePatches()");

        if (context_ != nullptr)
            context_->showAlert ("Error! No data in CSV import", "Resetting Patches to factory defaults", "Ok",
                                 "closeAlert", juce::Colours::green);
        return;
    }

    auto* patches = library();

    // Row n belongs to hardware slot n - 1 by its own number: counting occupied slots instead
    // would shift every row after an empty slot onto the wrong patch.
    for (int k = 1; k < lines.size() && patches != nullptr; ++k)
    {
        juce::StringArray fields;
        fields.addTokens (lines[k], ",", "\"");

        // A row numbered 12 goes to slot 11. Text without a number reads as 0 and gives -1, which
        // the range check skips.
        const auto slot = fields[0].getIntValue() - 1;

        if (! juce::isPositiveAndBelow (slot, kNumHardwarePatches))
            continue;

        const auto name = patches->getStompelList().getSlotName (slot);

        // Empty slots and names the master list does not know are passed over.
        if (auto* patch = name.isNotEmpty() ? patches->getMasterPatches().findPatch (name) : nullptr)
            patch->importStompelPatchFromCSV (fields);
    }

    if (patches != nullptr)
        patches->saveMasterList (false);

    addToComLog ("about to call sendHardwarePatches()");
    controller_ = nullptr;

    {
        const juce::ScopedLock sl (transferLock_);
        transferState_ = eFactoryResetPending;
        transferListType_ = eStompelList;
        publishUploadRunning();
    }

    // Reset to the first patch before the timer starts.
    patchBeingSent_ = 0;
    startTimer (eUploadTimer, kFactoryUploadDelayMs);
}
