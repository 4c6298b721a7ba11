#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

class Patch;

/** An owning list of patches: the master and the factory patches of the patch library. Names are
    kept unique (with regard to case), except that patches without a name are always taken.

    A patch read from a stored list stays its stored element, with its name, factory flag and
    references beside it, until something asks for the patch itself (getPatch, findPatch, walking
    the list): only then is it made, and from then on it lives as any other. A large library
    holds only the patches in use as objects; what the stored element cannot stand for (an
    older format, no displayed name, plug-in states of its own) is made at once.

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

    /** A new "patchlist" element of the patches in order: each patch made is marked as saved
        (plug-in states go to their state files, not into the element), one only stored is copied. */
    virtual std::unique_ptr<juce::XmlElement> createXml();

    /** Replaces every patch by those of the element's "patch" children (tag in any case) that
        load, in document order. The flag has no effect. */
    virtual void restoreFromXml (const juce::XmlElement& element, bool unused = false);

    /** The same, taking the element: each patch keeps its own child as its saved copy instead of
        a copy of it. A null element empties the list. */
    void restoreFromXml (std::unique_ptr<juce::XmlElement> element);

    /** The same, sharing an element that must not change any more (one the settings keep, for
        instance): each patch's saved copy is its child. Fails, saying how many, when it left out
        children of another tag, which may be patches; the list keeps what it took. */
    juce::Result restoreFromXml (std::shared_ptr<const juce::XmlElement> element);

    int getNumPatches() const noexcept                  { return static_cast<int> (entries_.size()); }

    /** The patch at the index, made now if it was only stored; null outside the list. */
    Patch* getPatch (int index) const;

    /** The patch at the index if it has been made; null while it is only stored, or outside the list. */
    Patch* getLivePatch (int index) const noexcept;

    /** The first patch whose name equals `name` exactly, made now if it was only stored; null for
        an empty name and when none has it. Found through the index, whatever the length of the list. */
    Patch* findPatch (const juce::String& name) const;

    /** Whether findPatch would find one, without making it. */
    bool contains (const juce::String& name) const      { return findEntry (name) != nullptr; }

    /** The index of the first patch of exactly that name, or -1. */
    int indexOfPatch (const juce::String& name) const;

    /** Of the patch at the index, made or not: its name, and whether it is a factory patch. */
    juce::String getPatchName (int index) const;
    bool isFactoryPatch (int index) const;

    /** The patch's element for a stored list: a patch that was made writes itself
        (Patch::createXml (false, false)); one only stored gives a copy of its stored element,
        which is what it would write. Null outside the list. */
    std::unique_ptr<juce::XmlElement> createPatchXml (int index) const;

    /** The patch's element as a stored list is to hold it, shared: a patch that was made writes
        itself (Patch::createXml (false, false)) and takes that as its saved copy; one only stored
        gives its stored element itself, which costs no allocation. Null outside the list. The
        element must not change any more. */
    std::shared_ptr<const juce::XmlElement> elementToStore (int index);

    /** An element now part of a list that must not change any more becomes the patch's saved copy
        (or its stored element while it is not made). With `inPlaceOf`, only while the patch's
        saved copy is that element: a copy of it takes its place, and a patch whose saved copy
        changed meanwhile keeps the newer one. Allocates nothing. */
    void markSavedAs (int index, std::shared_ptr<const juce::XmlElement> element, const juce::XmlElement* inPlaceOf = nullptr);

    /** A patch made that holds nothing beyond its saved copy (Patch::holdsNothingBeyondItsSavedCopy)
        becomes that copy again, as a patch only stored is, and is deleted: the next look-up makes
        it again. False, and nothing changes, for any other and outside the list. Meant for the
        moment its saved copy has been written (elementToStore): a change made since that no flag
        tells of would be lost. Whoever may still hold the patch must not let it go. */
    bool letGoOf (int index);

    /** The references kept for the patch of that name (Patch::getReferences): one more, or one
        fewer, from the named list. False when no patch has the name. */
    bool addReference (const juce::String& name, const juce::String& listName);
    bool removeReference (const juce::String& name, const juce::String& listName);

    /** How many lists refer to the patch at the index. */
    int getNumReferringLists (int index) const;

    /** How many times the lists of that name refer to the patch at the index. */
    int getNumReferences (int index, const juce::String& listName) const;

    /** Gives every patch without a displayed name its name as one, without making any: a patch
        only stored has one already. */
    void fillDisplayedNames();

    /** Appends the patch and takes it (leaving `patch` null); returns its index. A null patch, a
        named one whose name another patch of the list has, and any patch once the list holds
        kMaxPatches, are refused with -1 and stay with the caller. */
    int addPatch (std::unique_ptr<Patch>& patch);

    /** Removes and deletes the patch at the index; nothing happens outside the list. */
    void removePatch (int index);

    /** Removes and deletes every patch for whose index `shouldRemove` is true, in one pass (the
        indexes are those before the pass); the others keep their order. Returns how many went. */
    int removePatches (const std::function<bool (int index)>& shouldRemove);

    /** Deletes every patch. */
    void clear();

    /** Changes whenever a patch is added to the list or taken out of it (a renamed patch stays
        where it is and changes nothing here). */
    juce::uint32 getModificationCount() const noexcept  { return modifications_; }

    /** A patch of this list tells it that its name was set. */
    void patchRenamed (const Patch& patch);

    /** Called with each patch made from its stored element, once it is made. */
    std::function<void (Patch&)> onPatchMade;

    /** Walks the patches in order, making each. */
    class Iterator
    {
    public:
        Iterator (const PatchList& list, int index) noexcept : list_ (&list), index_ (index) {}

        Patch* operator*() const                          { return list_->getPatch (index_); }
        Iterator& operator++() noexcept                   { ++index_; return *this; }
        bool operator!= (const Iterator& other) const noexcept { return index_ != other.index_; }

    private:
        const PatchList* list_;
        int index_;
    };

    Iterator begin() const noexcept                     { return { *this, 0 }; }
    Iterator end() const noexcept                       { return { *this, getNumPatches() }; }

private:
    /** A patch of the list: made, or its stored element with what the list needs of it. */
    struct Entry
    {
        std::unique_ptr<Patch> patch;
        std::shared_ptr<const juce::XmlElement> stored;   // null once the patch is made
        juce::String name;
        std::vector<std::pair<juce::String, int>> references;
        bool factory = false;

        const juce::String& getName() const noexcept;
    };

    Entry* entryAt (int index) const noexcept;
    bool changeReference (const juce::String& name, const juce::String& listName, int change);
    Entry* findEntry (const juce::String& name) const;
    Patch* make (Entry& entry) const;

    /** Takes the entry into the list and its index. */
    void append (std::unique_ptr<Entry> entry);

    /** Lets go of the patches before they are deleted, so that they no longer tell the list. */
    void disown (int start, int count);

    /** Leaves the index empty, to be built again at the next look-up. */
    void dropIndex() const;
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

    std::vector<std::unique_ptr<Entry>> entries_;

    // The first patch of each name in the list, exactly, or empty and stale. A patch renamed to a
    // name that is not its own entry, or the removal of one the index holds, leaves it to be built
    // again at the next look-up.
    mutable std::unordered_map<juce::String, Entry*, NameHash, SameName> byName_;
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
