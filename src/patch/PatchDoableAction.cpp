#include "patch/PatchDoableAction.h"

#include "patch/Patch.h"

PatchDoableAction::PatchDoableAction (const juce::String& propertyName, const juce::String& newValue,
                                      PatchPropertyState before, const juce::String& soundId, Patch* patch)
    : propertyName_ (propertyName), newValue_ (newValue), soundId_ (soundId), patch_ (patch),
      before_ (std::move (before))
{
}

PatchDoableAction::~PatchDoableAction() = default;

bool PatchDoableAction::perform()
{
    return patch_->updatePropertyFromUndoManager (propertyName_, newValue_, soundId_);
}

bool PatchDoableAction::undo()
{
    // The old text first, so that a bound patch asks the controller for the old value again.
    if (! patch_->updatePropertyFromUndoManager (propertyName_, before_.getText(), soundId_))
        return false;

    patch_->restorePropertyState (before_);
    return true;
}
