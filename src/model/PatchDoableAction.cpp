/*
 * Applies a stored edit by calling back into the patch, with the new text to perform and the old
 * text to undo.
 */
#include "model/PatchDoableAction.h"

#include "model/Patch.h"

PatchDoableAction::PatchDoableAction (const juce::String& propertyName, const juce::String& newValue,
                                      const juce::String& oldValue, const juce::String& soundId, Patch* patch)
    : propertyName_ (propertyName), newValue_ (newValue), oldValue_ (oldValue), soundId_ (soundId), patch_ (patch)
{
}

PatchDoableAction::~PatchDoableAction() = default;

bool PatchDoableAction::perform()
{
    return patch_->updatePropertyFromUndoManager (propertyName_, newValue_, soundId_);
}

bool PatchDoableAction::undo()
{
    // If this returns false, juce::UndoManager clears its history.
    return patch_->updatePropertyFromUndoManager (propertyName_, oldValue_, soundId_);
}
