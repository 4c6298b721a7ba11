#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include <juce_core/juce_core.h>

class Patch;

/** An owning list of patches: the master and the factory patches of the patch library. Names are
    kept unique (with regard to case), except that patches without a name are always taken.

    Patches are found by name through an index that each patch of the list keeps up to date when
    its name is set (Patch::setName), so that finding one costs the same in a list of any length.

    Stored as a "patchlist" element (PatchListXmlFormat.h). Message thread (or the one thread that
    owns the list).
*/
class PatchList
{
public:
    /** The most patches a list takes: far more than any library in use (a few thousand), and what
        the settings reader's limits are made for (KvSettingsFile::kLimits). */
    static constexpr int kMaxPatches = 65536;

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

    /** The same, sharing an element that must not change any more (one the settings keep, for
        instance): each patch's saved copy is its child. */
    void restoreFromXml (std::shared_ptr<const juce::XmlElement> element);

    int getNumPatches() const noexcept                  { return patches_.size(); }

    /** The patch at the index; null outside the list. */
    Patch* getPatch (int index) const noexcept          { return patches_[index]; }

    /** The first patch whose name equals `name` exactly; null for an empty name and when none has
        it. Found through the index, whatever the length of the list. */
    Patch* findPatch (const juce::String& name) const;

    /** The index of the first patch of exactly that name, or -1. */
    int indexOfPatch (const juce::String& name) const;

    /** Appends the patch and takes it (leaving `patch` null); returns its index. A null patch, a
        named one whose name another patch of the list has, and any patch once the list holds
        kMaxPatches, are refused with -1 and stay with the caller. */
    int addPatch (std::unique_ptr<Patch>& patch);

    /** Removes and deletes the patch at the index; nothing happens outside the list. */
    void removePatch (int index);

    /** Removes and deletes every patch for which `shouldRemove` is true, in one pass; the others
        keep their order. Returns how many went. */
    int removePatches (const std::function<bool (const Patch&)>& shouldRemove);

    /** Deletes every patch. */
    void clear();

    /** Changes whenever a patch is added to the list or taken out of it (a renamed patch stays
        where it is and changes nothing here). */
    juce::uint32 getModificationCount() const noexcept  { return modifications_; }

    /** A patch of this list tells it that its name was set. */
    void patchRenamed (const Patch& patch);

    Patch* const* begin() const noexcept                { return patches_.begin(); }
    Patch* const* end() const noexcept                  { return patches_.end(); }

private:
    /** Takes the patch into the list and its index. */
    void append (std::unique_ptr<Patch> patch);

    /** Lets go of the patches before they are deleted, so that they no longer tell the list. */
    void disown (int start, int count);

    void rebuildIndex() const;

    /** Names compared by their bytes: equal texts are equal bytes, and comparing bytes is far
        quicker than decoding each character. */
    struct NameHash
    {
        size_t operator() (const juce::String& name) const noexcept;
    };

    struct SameName
    {
        bool operator() (const juce::String& a, const juce::String& b) const noexcept;
    };

    juce::OwnedArray<Patch> patches_;

    // The first patch of each name in the list. A patch renamed to a name that is not its own entry
    // (rare: only lists read with repeated names, or a renamed patch, do that) leaves the index to
    // be built again at the next look-up.
    mutable std::unordered_map<juce::String, Patch*, NameHash, SameName> byName_;
    mutable bool indexStale_ = false;
    juce::uint32 modifications_ = 0;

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
