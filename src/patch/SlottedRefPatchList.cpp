/*
 * Keeps patch names in numbered slots that may have gaps, and derives from them the gapless list
 * that index-based callers see. Changes go to the slot array first, then updateBaseArray() repacks
 * the names, so a caller that defers the rebuild must run it before using an index or clear().
 * Operations given an index translate it back through slotOfIndex(). Restoring from XML defers the
 * rebuild for each entry and does it once at the end.
 */
#include "patch/SlottedRefPatchList.h"

#include "patch/PatchListXmlFormat.h"

namespace fmt = PatchListXmlFormat;

SlottedRefPatchList::SlottedRefPatchList (const juce::String& listName, IPatchReferenceClient* referenceClient,
                                          int maxSlots)
    : RefPatchList (listName, referenceClient), maxSlots_ (maxSlots)
{
}

bool SlottedRefPatchList::setPatchInSlot (const juce::String& name, int slot, bool deferUpdate)
{
    // The upper bound is tested before the growth loop, so an oversized slot number cannot enlarge
    // the array. A negative slot passes this test, skips the loop and ends in false.
    if (slot >= maxSlots_)
        return false;

    while (slots_.size() <= slot)
        slots_.add (juce::String());

    bool result = false;

    if (slot >= 0)
    {
        const auto previous = slots_[slot];

        // The previous occupant leaves the slot whether or not the new name is counted, so its
        // reference goes with it; otherwise it would be counted for ever.
        if (referenceClient_ != nullptr)
        {
            // Adding before removing matters when the slot already holds this name: the patch is
            // then never without this list's reference in between.
            referenceClient_->addRef (name, listName_);

            if (previous.isNotEmpty())
                referenceClient_->removeRef (previous, listName_);
        }

        slots_.set (slot, name);
        result = true;
    }

    if (! deferUpdate)
        updateBaseArray();

    return result;
}

int SlottedRefPatchList::addPatch (const juce::String& name)
{
    int slot = -1;

    // A single entry is never searched: a list of one empty slot grows to slot 1.
    if (slots_.size() >= 2)
        slot = slots_.indexOf (juce::String());

    if (slot < 0)
    {
        if (slots_.size() >= maxSlots_)
            return -1;

        slot = slots_.size();
    }

    if (slot >= maxSlots_)
        return -1;

    setPatchInSlot (name, slot, false);
    return slot;
}

int SlottedRefPatchList::addPatch (const juce::String& name, bool force)
{
    if (force || (referenceClient_ != nullptr && referenceClient_->patchExists (name)))
        addPatch (name);

    // This is the last index, which need not be the new patch's: with slots A, empty, C, adding X
    // fills slot 1 and the names become A, X, C, yet 2 is returned.
    return names_.size() - 1;
}

bool SlottedRefPatchList::removePatchFromSlot (int slot)
{
    bool removed = false;

    if (juce::isPositiveAndBelow (slot, slots_.size()) && slots_[slot].isNotEmpty())
    {
        if (referenceClient_ != nullptr)
            referenceClient_->removeRef (slots_[slot], listName_);

        // The slot is blanked, not deleted, so the slots above it keep their numbers.
        slots_.set (slot, juce::String());
        removed = true;
    }

    updateBaseArray();
    return removed;
}

void SlottedRefPatchList::updateBaseArray()
{
    names_.clearQuick();

    for (const auto& name : slots_)
        if (name.isNotEmpty())
            names_.add (name);
}

int SlottedRefPatchList::indexFromSlot (int slot) const
{
    if (! juce::isPositiveAndBelow (slot, slots_.size()) || slots_[slot].isEmpty())
        return -1;

    int occupied = 0;

    // With slots A, empty, B, slot 2 counts two occupied entries, so its index is 1.
    for (int i = 0; i <= slot; ++i)
        if (slots_[i].isNotEmpty())
            ++occupied;

    return occupied - 1;
}

int SlottedRefPatchList::findValidSlot (int slot, bool) const
{
    // jmin lets a slot beyond the end start at the last entry. A negative slot skips this loop,
    // and the upward search then starts at 0.
    for (int i = juce::jmin (slot, slots_.size()) - 1; i >= 0; --i)
        if (slots_[i].isNotEmpty())
            return i;

    for (int i = juce::jmax (slot + 1, 0); i < slots_.size(); ++i)
        if (slots_[i].isNotEmpty())
            return i;

    return -1;
}

std::unique_ptr<juce::XmlElement> SlottedRefPatchList::createXml() const
{
    auto element = std::make_unique<juce::XmlElement> (fmt::kRefPatchListTag);
    element->setAttribute (fmt::kListNameAttribute, listName_);

    for (int slot = 0; slot < slots_.size(); ++slot)
    {
        if (slots_[slot].isEmpty())
            continue;

        auto* ref = element->createNewChildElement (fmt::kPatchRefTag);
        ref->setAttribute (fmt::kNameAttribute, slots_[slot]);
        ref->setAttribute (fmt::kSlotAttribute, slot);
    }

    return element;
}

juce::Result SlottedRefPatchList::restoreFromXml (const juce::XmlElement& element)
{
    // Clearing comes before the new list name is read, because the old references belong to the
    // old name.
    clear();
    listName_ = element.getStringAttribute (fmt::kListNameAttribute);

    if (referenceClient_ == nullptr)
        return juce::Result::ok();

    LeftOut leftOut;
    juce::StringArray withoutSlot;

    for (const auto* ref : element.getChildIterator())
    {
        if (! ref->getTagName().equalsIgnoreCase (fmt::kPatchRefTag))
        {
            if (namesExistingPatch (*ref, *referenceClient_))
                ++leftOut.otherTag;

            continue;
        }

        const auto name = ref->getStringAttribute (fmt::kNameAttribute);

        if (! referenceClient_->patchExists (name))
            continue;

        // Read as slot 0, each would replace the one before.
        if (! ref->hasAttribute (fmt::kSlotAttribute))
        {
            withoutSlot.add (name);
            continue;
        }

        const auto slot = ref->getIntAttribute (fmt::kSlotAttribute);

        if (! juce::isPositiveAndBelow (slot, maxSlots_))
        {
            ++leftOut.slotOutside;
            continue;
        }

        if (slots_[slot].isNotEmpty())
            ++leftOut.slotTaken;

        setPatchInSlot (name, slot, true);
    }

    // Names without a slot wait until the numbered entries are placed, so they cannot occupy a
    // slot that a later entry asks for. With four slots, 0 and 2 taken, two such names go to 1 and
    // 3. Reading past the array's end yields an empty string, so unused capacity counts as free.
    int free = 0;

    for (const auto& name : withoutSlot)
    {
        while (free < maxSlots_ && slots_[free].isNotEmpty())
            ++free;

        if (free < maxSlots_)
            setPatchInSlot (name, free, true);
        else
            ++leftOut.noFreeSlot;
    }

    updateBaseArray();
    return leftOut.toResult (maxSlots_);
}

bool SlottedRefPatchList::renamePatch (const juce::String& newName, int index)
{
    const auto slot = slotOfIndex (index);

    if (slot < 0 || slot >= maxSlots_ || newName.isEmpty())
        return false;

    slots_.set (slot, newName);
    updateBaseArray();
    return true;
}

bool SlottedRefPatchList::removePatch (int index)
{
    return removePatchFromSlot (slotOfIndex (index));
}

bool SlottedRefPatchList::removePatchByName (const juce::String& name)
{
    return removePatch (getIndexForPatch (name));
}

void SlottedRefPatchList::clear()
{
    // The names are the occupied slots, so releasing them releases every slot's reference.
    RefPatchList::clear();
    slots_.clear();
}

int SlottedRefPatchList::slotOfIndex (int index) const
{
    if (index < 0)
        return -1;

    int occupied = 0;

    // The count advances only on occupied slots, because && skips the increment for empty ones.
    // With slots empty, A, empty, B, index 1 passes A and returns slot 3.
    for (int slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot].isNotEmpty() && occupied++ == index)
            return slot;

    return -1;
}
