/*
 * Takes a rig and its main component from a closed link to pages that have settled: connect, fire
 * the timers still pending, deliver the change messages, then read the settings back. The order
 * matters, and the first step that fails ends the run with false.
 */
#include "MainWindowUp.h"

#include "app/MainComponent.h"
#include "app/PanelInput.h"
#include "app/PanelOutput.h"
#include "play/PlayModel.h"
#include "support/Timers.h"

namespace kvtest
{
    bool bringMainWindowUp (PageRig& rig, MainComponent& main, bool readSettings)
    {
        if (! rig.connect())
            return false;

        // A timer that isn't running counts as nothing to do, not as a failure.
        if (rig.playModel().isTimerRunning (PlayModel::eSelectCurrentPatchTimer)
            && ! fireTimer (rig.playModel(), PlayModel::eSelectCurrentPatchTimer, PlayModel::kSelectCurrentPatchMs))
            return false;

        dispatchPending();
        // The change message is posted, not delivered at once, so the queue is drained again
        // before the page timers are looked at.
        rig.playModel().hardwarePatchesSyncedBroadcaster.sendChangeMessage();
        dispatchPending();

        // The pages show the fetched settings a second after the patches are in step.
        for (auto* page : { static_cast<juce::MultiTimer*> (&main.getOutputPage()), static_cast<juce::MultiTimer*> (&main.getInputPage()) })
            if (page->isTimerRunning (PanelOutput::eFetchingOverlayTimer)
                && ! fireTimer (*page, PanelOutput::eFetchingOverlayTimer, 1000))
                return false;

        return ! readSettings || rig.readBack();
    }
}
