/*
 * Keeps an ordered list of patch names and reports entries to a reference client as they are
 * added, copied and removed. The client decides which names belong to existing patches, and the
 * list stores names only. Every entry holds its own reference, counted under the list's name, so a
 * name that stands twice is released twice. References are given back while the names and the list
 * name they were counted under are still there. Without a client the list still works, but accepts
 * only forced names.
 */
#include "patch/RefPatchList.h"

#include "patch/PatchListXmlFormat.h"

namespace fmt = PatchListXmlFormat;

RefPatchList::RefPatchList (const juce::String& listName, IPatchReferenceClient* referenceClient)
    : listName_ (listName), referenceClient_ (referenceClient)
{
}

RefPatchList::RefPatchList (const RefPatchList& other)
    : listName_ (other.listName_), names_ (other.names_), referenceClient_ (other.referenceClient_)
{
    // The copy starts with the same list name and releases its own references later, so each name
    // needs a count of its own here.
    if (referenceClient_ != nullptr)
        for (const auto& name : names_)
            referenceClient_->addRef (name, listName_);
}

RefPatchList::~RefPatchList()
{
    releaseAllReferences();
}

int RefPatchList::getNumPatches() const
{
    return names_.size();
}

const juce::StringArray& RefPatchList::getPatchList() const
{
    return names_;
}

juce::String RefPatchList::getPatchName (int index) const
{
    return names_[index];
}

int RefPatchList::getIndexForPatch (const juce::String& name) const
{
    // The search ignores case, so "lead" finds "Lead", while removePatchByName needs the exact
    // spelling.
    return names_.indexOf (name, true);
}

std::unique_ptr<juce::XmlElement> RefPatchList::createXml() const
{
    auto element = std::make_unique<juce::XmlElement> (fmt::kRefPatchListTag);
    element->setAttribute (fmt::kListNameAttribute, listName_);

    // From the back: appending walks every child before it, which a list of thousands feels.
    for (int i = names_.size(); --i >= 0;)
    {
        auto ref = std::make_unique<juce::XmlElement> (fmt::kPatchRefTag);
        ref->setAttribute (fmt::kNameAttribute, names_[i]);
        element->prependChildElement (ref.release());
    }

    return element;
}

juce::Result RefPatchList::restoreFromXml (const juce::XmlElement& element)
{
    // The references are released under the old name before the list takes its stored one.
    clear();
    listName_ = element.getStringAttribute (fmt::kListNameAttribute);
    LeftOut leftOut;

    for (const auto* child : element.getChildIterator())
    {
        // Passing false drops names whose patch no longer exists; they are not counted as left
        // out, since they name nothing.
        if (child->getTagName().equalsIgnoreCase (fmt::kPatchRefTag))
            addPatch (child->getStringAttribute (fmt::kNameAttribute), false);
        else if (referenceClient_ != nullptr && namesExistingPatch (*child, *referenceClient_))
            ++leftOut.otherTag;
    }

    // Only otherTag is counted here, so the slot limit does not appear in the message and 0 will
    // do.
    return leftOut.toResult (0);
}

bool RefPatchList::namesExistingPatch (const juce::XmlElement& element, IPatchReferenceClient& client)
{
    // One match anywhere in the tree ends the search, so an element counts once however many
    // patches it names inside.
    if (client.patchExists (element.getStringAttribute (fmt::kNameAttribute)))
        return true;

    for (const auto* child : element.getChildIterator())
        if (namesExistingPatch (*child, client))
            return true;

    return false;
}

juce::Result RefPatchList::LeftOut::toResult (int maxSlots) const
{
    const auto total = otherTag + noFreeSlot + slotOutside + slotTaken;

    if (total == 0)
        return juce::Result::ok();

    juce::StringArray why;

    if (otherTag > 0)
        why.add (juce::String (otherTag) + " of another tag than <" + fmt::kPatchRefTag + ">");

    if (noFreeSlot > 0)
        why.add (juce::String (noFreeSlot) + " without a slot, with no free slot left");

    // The limit is a count, so 16 slots are reported as 0 to 15.
    if (slotOutside > 0)
        why.add (juce::String (slotOutside) + " in a slot outside 0 to " + juce::String (maxSlots - 1));

    if (slotTaken > 0)
        why.add (juce::String (slotTaken) + " in a slot a later entry took");

    // Two such entries give "2 entries naming patches were left out: 2 of another tag than
    // <patchRef>".
    return juce::Result::fail (juce::String (total) + (total == 1 ? " entry" : " entries") + " naming patches"
                               + (total == 1 ? " was" : " were") + " left out: " + why.joinIntoString (", "));
}

bool RefPatchList::renamePatch (const juce::String& newName, int index)
{
    if (! juce::isPositiveAndBelow (index, names_.size())
        || referenceClient_ == nullptr || ! referenceClient_->patchExists (newName))
        return false;

    names_.set (index, newName);
    return true;
}

int RefPatchList::addPatch (const juce::String& name, bool force)
{
    const bool exists = referenceClient_ != nullptr && referenceClient_->patchExists (name);

    if (exists || force)
    {
        names_.add (name);

        if (referenceClient_ != nullptr)
            referenceClient_->addRef (name, listName_);
    }

    // The result does not tell whether the name was added: a list of three that refuses one
    // returns 2, the index of its old last entry.
    return names_.size() - 1;
}

bool RefPatchList::removePatch (int index)
{
    if (! juce::isPositiveAndBelow (index, names_.size()))
        return false;

    // The name must be read for the release before the entry is removed, or the index would give
    // the next name.
    if (referenceClient_ != nullptr)
        referenceClient_->removeRef (names_[index], listName_);

    names_.remove (index);
    return true;
}

bool RefPatchList::removePatchByName (const juce::String& name)
{
    // removePatch stands left of the || below so that it runs for each match; the other way round,
    // only the first match would be removed.
    bool removed = false;

    // From the back, so that removing an entry does not move an unvisited one past the scan.
    for (int i = names_.size(); --i >= 0;)
        if (names_[i] == name)
            removed = removePatch (i) || removed;

    return removed;
}

void RefPatchList::clear()
{
    // The release walks names_, so it has to come before the array is emptied.
    releaseAllReferences();
    names_.clear();
}

void RefPatchList::releaseAllReferences()
{
    if (referenceClient_ != nullptr)
        for (const auto& name : names_)
            referenceClient_->removeRef (name, listName_);
}
