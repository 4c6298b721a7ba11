#include "model/PlayModel.h"

#include "link/KvContext.h"

void PlayModel::Controller::endPatchLoadProgress()
{
    if (auto* context = playModel_ != nullptr ? playModel_->getContext() : nullptr)
        context->closeAlert();
}

//==============================================================================
PlayModel::PlayModel (KvContext* context)
    : context_ (context)
{
    patchNum_.setRange (0, 127);
}

ZIntWithValid* PlayModel::getParameter (const juce::String& name)
{
    return name.equalsIgnoreCase ("patchNum") ? &patchNum_ : nullptr;
}

ZIntWithValid* PlayModel::getArrayParameter (const juce::String&, int)
{
    return nullptr;
}

void PlayModel::addPatchChange (const PatchChangeQueueItem& item)
{
    const juce::ScopedLock sl (patchChangeQueueLock_);
    patchChangeQueue_.add (item);
}

juce::Array<PatchChangeQueueItem> PlayModel::takePatchChanges()
{
    juce::Array<PatchChangeQueueItem> taken;

    const juce::ScopedLock sl (patchChangeQueueLock_);
    taken.swapWith (patchChangeQueue_);
    return taken;
}
