#pragma once

class PatchMixer;
class PluginSlotInterface;

/** The way into one cache slot of the patch switcher: its six hosts and its mixer. All null until
    the slot's graph is built; the graph owns what they point to. The play model and the foot-switch
    input reach a slot's hosts and mixer only through this. */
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
