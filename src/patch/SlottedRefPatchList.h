#pragma once

#include "patch/RefPatchList.h"

/** A patch reference list with numbered slots, some of which may be empty: the favourites and the
    two hardware lists. The slots hold the references; the inherited names are the occupied slots
    packed together in ascending slot order, rebuilt after every change (so an "index" counts
    occupied slots, a "slot" counts all of them).

    The capacity is fixed at construction; the slot array is only as long as the highest slot ever
    filled plus one. Message thread.
*/
class SlottedRefPatchList : public RefPatchList
{
public:
    SlottedRefPatchList (const juce::String& listName, IPatchReferenceClient* referenceClient, int maxSlots);

    SlottedRefPatchList (const SlottedRefPatchList&) = default;
    SlottedRefPatchList& operator= (const SlottedRefPatchList&) = delete;

    ~SlottedRefPatchList() override = default;

    int getMaxSlots() const noexcept                    { return maxSlots_; }

    /** The number of slot entries, occupied or not. */
    int getNumSlots() const noexcept                    { return slots_.size(); }

    /** The name in the slot; "" for an empty slot and outside the slots. */
    juce::String getSlotName (int slot) const           { return slots_[slot]; }

    /** Puts the name into the slot, growing the slots up to it. The name gets a reference (when
        its patch exists) and a previous occupant always loses its own. False for a slot outside
        0 .. capacity - 1. Unless `deferUpdate`, the names are rebuilt. */
    bool setPatchInSlot (const juce::String& name, int slot, bool deferUpdate);

    /** Puts the name into the first empty slot, or a new slot at the end; the slot used, or -1
        when the list is full. The name is not tested against the existing patches. */
    int addPatch (const juce::String& name);

    /** Empties an occupied slot, releasing its reference; false when it was empty or outside. */
    bool removePatchFromSlot (int slot);

    /** Rebuilds the names from the occupied slots. */
    void updateBaseArray();

    /** The index among the names of an occupied slot; -1 for an empty slot and outside. */
    int indexFromSlot (int slot) const;

    /** The nearest occupied slot below `slot`, else the nearest above; the slot itself is never
        taken. -1 when there is none. The flag has no effect. */
    int findValidSlot (int slot, bool unused = false) const;

    /** A "RefPatchList" element with one "patchRef" per occupied slot, with its slot number. */
    std::unique_ptr<juce::XmlElement> createXml() const override;

    /** Empties the list, then fills the stored slots whose patches exist; entries without a slot
        then take the free slots in order. Entries outside the capacity, of another tag, or
        without a slot when none is free are left out, and a later entry for a slot replaces an
        earlier one: fails, saying so, when an entry left out names an existing patch. */
    juce::Result restoreFromXml (const juce::XmlElement& element) override;

    /** Renames the occupied entry at the index; no reference changes, no existence test. False
        when there is no such entry or the new name is empty (which would lose the entry). */
    bool renamePatch (const juce::String& newName, int index) override;

    /** As the one-argument addPatch, when the patch exists or `force` is set: a name no slot holds
        would be lost at the next rebuild while keeping its reference. Returns the number of names
        minus one, as the plain list does. */
    int addPatch (const juce::String& name, bool force) override;

    /** Empties the slot of the occupied entry at the index. */
    bool removePatch (int index) override;

    /** Empties the slot of the first entry whose name equals `name` without regard to case. */
    bool removePatchByName (const juce::String& name) override;

    /** Releases every reference and empties all slots. */
    void clear() override;

private:
    /** The slot of the occupied entry at the index, or -1. */
    int slotOfIndex (int index) const;

    juce::StringArray slots_;
    int maxSlots_;

    JUCE_LEAK_DETECTOR (SlottedRefPatchList)
};
