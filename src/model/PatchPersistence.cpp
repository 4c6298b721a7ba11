#include "model/PatchPersistence.h"

juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false> PatchPersistence::singletonHolder;

PatchPersistence::PatchPersistence()
{
    // The table finds each row's type by name, so the types come first.
    propertyTypes_.addStandardTypes();
    patchProperties_ = std::make_unique<KvPatchProperties> (propertyTypes_);
}

PatchPersistence::~PatchPersistence()
{
    // The table refers to the types: it goes first.
    patchProperties_.reset();
    singletonHolder.clear (this);
}

PatchPersistence* PatchPersistence::getInstance()
{
    return singletonHolder.get();
}

PatchPersistence* PatchPersistence::getInstanceWithoutCreating() noexcept
{
    return singletonHolder.instance;
}

void PatchPersistence::deleteInstance()
{
    singletonHolder.deleteInstance();
}
