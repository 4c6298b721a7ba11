#pragma once

#include <memory>

#include <juce_core/juce_core.h>

class Patch;

/** An owning list of patches: the master and the factory patches of the patch library. Names are
    kept unique (with regard to case), except that patches without a name are always taken.

    Stored as a "patchlist" element (PatchListXmlFormat.h). Message thread.
*/
class PatchList
{
public:
    PatchList();
    virtual ~PatchList();

    /** A new "patchlist" element of the patches in order, each marked as saved (plug-in states go
        to their state files, not into the element). */
    virtual std::unique_ptr<juce::XmlElement> createXml();

    /** Replaces every patch by those of the element's "patch" children (tag in any case) that
        load, in document order. The flag has no effect. */
    virtual void restoreFromXml (const juce::XmlElement& element, bool unused = false);

    /** The same, taking the element: each patch keeps its own child as its saved copy instead of
        a copy of it. A null element empties the list. */
    void restoreFromXml (std::unique_ptr<juce::XmlElement> element);

    int getNumPatches() const noexcept                  { return patches_.size(); }

    /** The patch at the index; null outside the list. */
    Patch* getPatch (int index) const noexcept          { return patches_[index]; }

    /** The first patch whose name equals `name` exactly; null for an empty name and when none has
        it. Linear in the number of patches. */
    Patch* findPatch (const juce::String& name) const;

    /** The index of the first patch of exactly that name, or -1. */
    int indexOfPatch (const juce::String& name) const;

    /** Appends the patch and takes it (leaving `patch` null); returns its index. A null patch, or
        a named one whose name another patch of the list has, is refused with -1 and stays with
        the caller. */
    int addPatch (std::unique_ptr<Patch>& patch);

    /** Removes and deletes the patch at the index; nothing happens outside the list. */
    void removePatch (int index);

    /** Deletes every patch. */
    void clear();

    Patch* const* begin() const noexcept                { return patches_.begin(); }
    Patch* const* end() const noexcept                  { return patches_.end(); }

private:
    juce::OwnedArray<Patch> patches_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchList)
};

/** The patch list that the patch library stores in the user settings. */
class PersistentPatchList : public PatchList
{
public:
    PersistentPatchList() = default;
    ~PersistentPatchList() override = default;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PersistentPatchList)
};
