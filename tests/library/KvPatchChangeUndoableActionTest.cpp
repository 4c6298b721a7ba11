#include <gtest/gtest.h>

#include "PatchLibraryRig.h"
#include "library/KvPatchChangeUndoableAction.h"
#include "support/StringArrayPrinter.h"

// The play model records each patch change in the library's history as it makes it; undo and
// redo then select the old or the new patch, at once or through the queue.
TEST (KvPatchChangeUndoableActionTest, RecordedChangesAreNotRepeatedAndUndoRedoSelectAtOnceOrQueued)
{
    struct Case
    {
        bool loadDirectly;
        juce::StringArray afterUndo, afterRedo;
    };

    const Case cases[] = {
        { false, { "addPatchToQueue 3 1 0" }, { "addPatchToQueue 3 1 0", "addPatchToQueue 239 6 0" } },
        { true,  { "updateCurrentPatch 3 1" }, { "updateCurrentPatch 3 1", "updateCurrentPatch 239 6" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.loadDirectly ? "at once" : "queued");
        kvtest::PatchLibraryRig rig;
        auto& library = *rig.library;
        auto& history = library.getUndoManager();
        kvtest::RecordingLibraryClient playModel;

        library.recordingPatchChange_ = true;
        history.beginNewTransaction();
        ASSERT_TRUE (history.perform (new KvPatchChangeUndoableAction (kWorkingPatchSlot, eStompelList, 3, eMasterList, playModel)));
        library.recordingPatchChange_ = false;
        EXPECT_TRUE (playModel.calls.isEmpty());

        library.loadPatchDirectly_ = c.loadDirectly;
        ASSERT_TRUE (history.undo());
        EXPECT_EQ (playModel.calls, c.afterUndo);
        ASSERT_TRUE (history.redo());
        EXPECT_EQ (playModel.calls, c.afterRedo);
    }
}
