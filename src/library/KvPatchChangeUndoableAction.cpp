/*
 * Replays a patch selection for undo and redo through the play model. It stores positions in
 * lists, not patches, so a replay selects whatever stands at that index by then.
 */
#include "library/KvPatchChangeUndoableAction.h"

#include "library/PatchPersistence.h"

KvPatchChangeUndoableAction::KvPatchChangeUndoableAction (int newIndex, PatchListType newListType,
                                                          int oldIndex, PatchListType oldListType,
                                                          IPatchPersistenceClient& playModel)
    : newIndex_ (newIndex), newListType_ (newListType),
      oldIndex_ (oldIndex), oldListType_ (oldListType),
      playModel_ (playModel)
{
}

// juce::UndoManager calls this when the action is handed over and again on every redo;
// recordingPatchChange_ tells the two apart.
bool KvPatchChangeUndoableAction::perform()
{
    const auto* library = PatchPersistence::getInstanceWithoutCreating();

    // While it is being recorded the play model has made the change itself.
    if (library == nullptr || ! library->recordingPatchChange_)
        select (newIndex_, newListType_);

    return true;
}

bool KvPatchChangeUndoableAction::undo()
{
    select (oldIndex_, oldListType_);
    return true;
}

// Without a library the selection is queued, as it is when loadPatchDirectly_ is off.
void KvPatchChangeUndoableAction::select (int index, PatchListType listType)
{
    const auto* library = PatchPersistence::getInstanceWithoutCreating();

    if (library != nullptr && library->loadPatchDirectly_)
        playModel_.updateCurrentPatch (index, listType);
    else
        playModel_.addPatchToQueue (index, listType, false);
}
