#pragma once

#include <juce_core/juce_core.h>

#include "patch/PatchListType.h"

class Patch;

/** A user of the patch library (the play model): told when lists, the selection or the right to
    send patches to the hardware change. Called on the message thread, outside any lock; a client
    that has been removed is not called again.
*/
class IPatchPersistenceClient
{
public:
    virtual ~IPatchPersistenceClient() = default;

    /** Whether this client is now the one whose patches reach the hardware. */
    virtual void activeUpdate (bool isActive) = 0;

    virtual void addUserSets (const juce::String& name) = 0;
    virtual void deleteUserSets (const juce::String& name) = 0;
    virtual void updateUserSets() = 0;
    virtual void updateCurrentList() = 0;
    virtual void updateMasterList() = 0;
    virtual void updateFavoriteList() = 0;
    virtual void updateStompelList() = 0;

    /** Select the patch at `index` of the list now. */
    virtual void updateCurrentPatch (int index, PatchListType listType) = 0;

    /** Queue a selection of the patch at `index` of the list. */
    virtual void addPatchToQueue (int index, PatchListType listType, bool flag) = 0;

    virtual void updatePatch (Patch* patch) = 0;

    /** Whether the client holds on to the patch (its current patch, one whose plug-ins it keeps
        loaded): a patch no client holds may be let go of once it is saved, and made again when
        next looked up. */
    virtual bool holdsPatch (const Patch& patch) const = 0;
    virtual void deletePatchNotification (const juce::String& name) = 0;
    virtual void updateGlobalOptions() = 0;
};
