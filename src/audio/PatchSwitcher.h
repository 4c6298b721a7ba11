#pragma once

#include <juce_core/juce_core.h>

class PatchMixer;
class PluginSlotInterface;

/** The seven pointers of one cache slot of the patch switcher: its six instrument hosts and its
    mixer. A new slot holds null pointers until its patch graph is built; the pointed-to objects
    belong to that graph. The play model and the foot-switch input reach a slot's hosts and mixer
    only through it.
*/
struct PatchSlot
{
    PluginSlotInterface* hold = nullptr;
    PluginSlotInterface* sound1 = nullptr;
    PluginSlotInterface* sound2 = nullptr;
    PluginSlotInterface* sound3 = nullptr;
    PluginSlotInterface* sound4 = nullptr;
    PluginSlotInterface* vgr = nullptr;
    PatchMixer* mixer = nullptr;
};

/** The patch cache of the main graph: one slot per cached patch, of which one is played at a time.

    So far it holds the slots alone; slot i mirrors entry i of the play model's patch cache.
    Ownership: owns its slots. Threads: the slots are read on the message thread.
*/
class PatchSwitcher
{
public:
    PatchSwitcher() = default;
    virtual ~PatchSwitcher() = default;

    /** One per cache slot, in slot order; `patchSlots_[i]` is null for an index out of range. */
    juce::OwnedArray<PatchSlot> patchSlots_;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchSwitcher)
};
