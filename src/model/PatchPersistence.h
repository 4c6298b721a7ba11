#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "model/KvPatchProperties.h"
#include "model/KvPropertyTypes.h"

/** The process-wide owner of the patch library. It holds the one set of property types and the
    one patch property table that every patch's text edits look their properties up in.

    Made on the first getInstance(), under the holder's lock. The types and the table do not change
    after construction, so once it exists they may be read from any thread.
*/
class PatchPersistence
{
public:
    /** The one instance, built on the first call. */
    static PatchPersistence* getInstance();
    static PatchPersistence* getInstanceWithoutCreating() noexcept;

    /** Deletes the instance; a later getInstance() builds a new one. Nobody may still hold a
        reference to its types or table. */
    static void deleteInstance();

    ~PatchPersistence();

    const KvPropertyTypes& getPropertyTypes() const noexcept      { return propertyTypes_; }
    const KvPatchProperties& getPatchProperties() const noexcept  { return *patchProperties_; }

private:
    PatchPersistence();

    KvPropertyTypes propertyTypes_;
    std::unique_ptr<KvPatchProperties> patchProperties_;

    static juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false> singletonHolder;   // KvLockOrder.h: singleton lock
    friend juce::SingletonHolder<PatchPersistence, juce::CriticalSection, false>;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchPersistence)
};
