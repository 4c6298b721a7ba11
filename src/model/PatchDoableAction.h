#pragma once

#include <juce_data_structures/juce_data_structures.h>

class Patch;

/** One text edit of a patch property, kept in the patch's undo history: performing applies the
    new text, undoing applies the text the property had before. Message thread.
*/
class PatchDoableAction : public juce::UndoableAction
{
public:
    /** `soundId` is empty for patch-level properties; `patch` is not owned and outlives the action
        (it owns the history that holds it). */
    PatchDoableAction (const juce::String& propertyName, const juce::String& newValue, const juce::String& oldValue,
                       const juce::String& soundId, Patch* patch);
    ~PatchDoableAction() override;

    bool perform() override;
    bool undo() override;

private:
    juce::String propertyName_;
    juce::String newValue_;
    juce::String oldValue_;
    juce::String soundId_;
    Patch* patch_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchDoableAction)
};
