#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "patch/IPatchReferenceClient.h"

/** An ordered list of patch names (a named list, a user set, a library): it owns no patch, it
    refers to the patches of the patch persistence by name, and tells its reference client of every
    entry that starts or stops naming a patch. The same name may stand in it more than once.

    Stored as a "RefPatchList" element (PatchListXmlFormat.h). The client is not owned and must
    outlive the list, whose destructor releases its references. Message thread.
*/
class RefPatchList
{
public:
    RefPatchList (const juce::String& listName, IPatchReferenceClient* referenceClient);

    /** The same name, names and client; each copied name is one more reference. */
    RefPatchList (const RefPatchList& other);
    RefPatchList& operator= (const RefPatchList&) = delete;

    /** Releases every reference. */
    virtual ~RefPatchList();

    const juce::String& getListName() const noexcept        { return listName_; }
    IPatchReferenceClient* getReferenceClient() const noexcept { return referenceClient_; }

    virtual int getNumPatches() const;
    virtual const juce::StringArray& getPatchList() const;

    /** The name at the index; "" outside the list. */
    virtual juce::String getPatchName (int index) const;

    /** The first index whose name equals `name` without regard to case, or -1. */
    virtual int getIndexForPatch (const juce::String& name) const;

    /** A new "RefPatchList" element of the names, in order. */
    virtual std::unique_ptr<juce::XmlElement> createXml() const;

    /** Empties the list, takes the list name from the element and adds the names of its
        "patchRef" children that name existing patches. Fails, saying why, when it had to leave
        out entries that name existing patches (another tag); the list keeps what it took. */
    virtual juce::Result restoreFromXml (const juce::XmlElement& element);

    /** Whether the element, or one inside it, has a "name" of an existing patch: a stored entry
        that names a patch, whatever its tag. */
    static bool namesExistingPatch (const juce::XmlElement& element, IPatchReferenceClient& client);

    /** Puts `newName` at the index, when a patch of that name exists; no reference changes (the
        counts live in the renamed patch). False, and nothing changed, otherwise. */
    virtual bool renamePatch (const juce::String& newName, int index);

    /** Appends the name when its patch exists or `force` is set, counting a reference; returns the
        number of names minus one in every case (-1 for an empty list that refused it). */
    virtual int addPatch (const juce::String& name, bool force);

    /** Removes the entry at the index and its reference; false outside the list. */
    virtual bool removePatch (int index);

    /** Removes every entry of exactly that name; true when there was one. */
    virtual bool removePatchByName (const juce::String& name);

    /** Releases every reference and empties the list. */
    virtual void clear();

protected:
    /** Releases the reference of every name without changing the list. */
    void releaseAllReferences();

    /** The entries naming existing patches that a restore left out, by why. */
    struct LeftOut
    {
        int otherTag = 0, noFreeSlot = 0, slotOutside = 0, slotTaken = 0;

        /** Fails with the counts when any was left out; `maxSlots` bounds the slots there are. */
        juce::Result toResult (int maxSlots) const;
    };

    juce::String listName_;
    juce::StringArray names_;
    IPatchReferenceClient* referenceClient_ = nullptr;

private:
    JUCE_LEAK_DETECTOR (RefPatchList)
};
