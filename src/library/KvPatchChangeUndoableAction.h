#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "library/IPatchPersistenceClient.h"

/** One patch change of the play model in the patch library's undo history: doing it selects the
    new index of the new list, undoing it the old one. Never merged with another; 10 units.

    The play model creates it and hands it to the history while the library's
    recordingPatchChange_ is set (it has made the change itself then); with loadPatchDirectly_
    set the selection is made at once, otherwise it is queued. The play model is not owned and
    must outlive the history. Message thread.
*/
class KvPatchChangeUndoableAction : public juce::UndoableAction
{
public:
    KvPatchChangeUndoableAction (int newIndex, PatchListType newListType,
                                 int oldIndex, PatchListType oldListType,
                                 IPatchPersistenceClient& playModel);

    bool perform() override;
    bool undo() override;
    int getSizeInUnits() override       { return 10; }

private:
    void select (int index, PatchListType listType);

    int newIndex_;
    PatchListType newListType_;
    int oldIndex_;
    PatchListType oldListType_;
    IPatchPersistenceClient& playModel_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPatchChangeUndoableAction)
};
