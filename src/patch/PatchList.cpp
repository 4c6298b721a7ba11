/*
 * Keeps patches in order and finds them by name, putting off the making of a patch from its stored
 * XML where the XML allows it. An entry holds either a live patch or the stored element with the
 * facts asked of it (name, factory flag, references); make() turns the second form into the first,
 * and letGoOf() turns it back. The name index leads to entries, not positions; it is emptied when
 * a change could make it wrong and rebuilt at the next look-up. A patch's link to the list is
 * cleared before the list destroys it.
 */
#include "patch/PatchList.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/KvSettingsFile.h"

namespace fmt = PatchListXmlFormat;

// NameHash and SameName read a name's bytes as a plain char string. In a wider encoding they would
// stop at the first zero byte inside a character.
static_assert (std::is_same_v<juce::String::CharPointerType, juce::CharPointer_UTF8>);

// A list the program writes must be one the settings reader takes back.
static_assert (PatchList::kMaxPatches <= KvSettingsFile::kMaxLibraryPatches);

// Hashes the bytes up to the terminator without making a copy. It must stay in step with SameName:
// names that compare equal have to give the same hash.
size_t PatchList::NameHash::operator() (const juce::String& name) const noexcept
{
    const auto* bytes = name.getCharPointer().getAddress();
    return std::hash<std::string_view>() (std::string_view (bytes, std::strlen (bytes)));
}

// Compares byte for byte, so "Lead" and "lead" are two different names.
bool PatchList::SameName::operator() (const juce::String& a, const juce::String& b) const noexcept
{
    return std::strcmp (a.getCharPointer().getAddress(), b.getCharPointer().getAddress()) == 0;
}

PatchList::PatchList() = default;

PatchList::~PatchList()
{
    clear();
}

// A live patch answers for itself, so a rename shows at once; the entry's own name counts only
// while there is no patch.
const juce::String& PatchList::Entry::getName() const noexcept
{
    return patch != nullptr ? patch->getName() : name;
}

std::unique_ptr<juce::XmlElement> PatchList::createXml()
{
    auto element = std::make_unique<juce::XmlElement> (fmt::kPatchListTag);

    // Built from the back: appending would walk the whole list for every patch.
    for (int i = getNumPatches(); --i >= 0;)
    {
        auto& entry = *entries_[static_cast<size_t> (i)];

        if (entry.patch != nullptr)
        {
            element->prependChildElement (entry.patch->createXml (true, false).release());
        }
        else
        {
            // Copied because a parent element owns its children, while the stored element is
            // shared and belongs to the document it was read from.
            auto* copy = new juce::XmlElement (*entry.stored);
            element->prependChildElement (copy);
        }
    }

    return element;
}

// Copies the element, since the entries made from it may go on pointing into it after the caller's
// element is gone.
void PatchList::restoreFromXml (const juce::XmlElement& element, bool)
{
    restoreFromXml (std::make_unique<juce::XmlElement> (element));
}

void PatchList::restoreFromXml (std::unique_ptr<juce::XmlElement> element)
{
    restoreFromXml (std::shared_ptr<const juce::XmlElement> (std::move (element)));
}

// Replaces the whole list, also when the document is null, which leaves it empty. A failed result
// does not mean that nothing was read: the patches are in the list, and the message tells how many
// foreign elements were left out.
juce::Result PatchList::restoreFromXml (std::shared_ptr<const juce::XmlElement> document)
{
    clear();

    if (document == nullptr)
        return juce::Result::ok();

    // Listed once, and only when some patch is made now.
    std::optional<PatchAuditionNotes> notes;
    int otherTag = 0;

    for (const auto* child : document->getChildIterator())
    {
        if (! child->getTagName().equalsIgnoreCase (fmt::kPatchTag))
        {
            // Text between the elements is no entry and is not counted.
            otherTag += child->isTextElement() ? 0 : 1;
            continue;
        }

        auto entry = std::make_unique<Entry>();
        // Points at the child but shares ownership of the whole document, so the document lives as
        // long as some entry still uses a part of it.
        std::shared_ptr<const juce::XmlElement> element (document, child);

        if (Patch::canStandForItsPatch (*child))
        {
            // A string of its own: the element's would keep a page of the list read in use for
            // as long as the entry lives, after saves have let go of that list.
            entry->name = juce::String (child->getStringAttribute ("name").getCharPointer());
            entry->factory = Patch::isStoredFactoryPatch (*child);
            entry->stored = std::move (element);
        }
        else
        {
            if (! notes.has_value())
                notes.emplace (true);

            // Stored as they were written: names are not made unique here.
            auto patch = std::make_unique<Patch>();

            // An element that does not load leaves no entry, and it is not counted in the result
            // either.
            if (! patch->loadStored (std::move (element), *notes))
                continue;

            entry->patch = std::move (patch);
        }

        append (std::move (entry));
    }

    if (otherTag == 0)
        return juce::Result::ok();

    return juce::Result::fail (juce::String (otherTag) + (otherTag == 1 ? " entry" : " entries") + " of another tag than <"
                               + fmt::kPatchTag + (otherTag == 1 ? "> was" : "> were") + " left out");
}

// Gives null for a negative index or one past the end; the methods that take an index rely on this
// for their range check.
PatchList::Entry* PatchList::entryAt (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, getNumPatches()) ? entries_[static_cast<size_t> (index)].get() : nullptr;
}

// Makes the entry's patch on first use and returns the same one afterwards. It is const for the
// callers because the list's contents stay the same, only their form changes. The entry keeps its
// address and its name, so the name index stays valid.
Patch* PatchList::make (Entry& entry) const
{
    if (entry.patch == nullptr)
    {
        auto patch = std::make_unique<Patch>();

        // The stored element loaded when the list was read; it loads the same now.
        patch->loadStored (std::move (entry.stored), PatchAuditionNotes (false));

        // Counts gathered while there was no patch move over to it before the entry's own are
        // cleared below.
        for (const auto& [listName, count] : entry.references)
            patch->getReferences().set (listName, count);

        patch->ownerList_ = const_cast<PatchList*> (this);
        entry.patch = std::move (patch);
        entry.name = {};
        entry.references = {};

        // Called once the entry is complete, so that a callback that looks the patch up gets this
        // one and does not start making it again.
        if (onPatchMade)
            onPatchMade (*entry.patch);
    }

    return entry.patch.get();
}

Patch* PatchList::getPatch (int index) const
{
    auto* entry = entryAt (index);
    return entry != nullptr ? make (*entry) : nullptr;
}

// Never makes a patch: null means either a bad index or an entry that is still in its stored form.
Patch* PatchList::getLivePatch (int index) const noexcept
{
    auto* entry = entryAt (index);
    return entry != nullptr ? entry->patch.get() : nullptr;
}

// Unnamed patches are not in the index, so an empty name finds nothing. Of several patches with
// the same name, the first in the list is found.
PatchList::Entry* PatchList::findEntry (const juce::String& name) const
{
    if (name.isEmpty())
        return nullptr;

    if (indexStale_)
        rebuildIndex();

    const auto found = byName_.find (name);
    return found != byName_.end() ? found->second : nullptr;
}

Patch* PatchList::findPatch (const juce::String& name) const
{
    auto* entry = findEntry (name);
    return entry != nullptr ? make (*entry) : nullptr;
}

int PatchList::indexOfPatch (const juce::String& name) const
{
    const auto* entry = findEntry (name);

    if (entry == nullptr)
        return -1;

    // The index knows entries, not positions, because removals shift the positions. The search
    // succeeds, since an entry in the index is also in the list.
    const auto found = std::find_if (entries_.begin(), entries_.end(), [entry] (const auto& e) { return e.get() == entry; });
    return static_cast<int> (found - entries_.begin());
}

juce::String PatchList::getPatchName (int index) const
{
    const auto* entry = entryAt (index);
    return entry != nullptr ? entry->getName() : juce::String();
}

bool PatchList::isFactoryPatch (int index) const
{
    const auto* entry = entryAt (index);

    if (entry == nullptr)
        return false;

    return entry->patch != nullptr ? entry->patch->isFactoryPatch() : entry->factory;
}

// The caller gets a tree of its own, and a patch that is not live is not made for it.
std::unique_ptr<juce::XmlElement> PatchList::createPatchXml (int index) const
{
    const auto* entry = entryAt (index);

    if (entry == nullptr)
        return {};

    if (entry->patch != nullptr)
        return entry->patch->createXml (false, false);

    return std::make_unique<juce::XmlElement> (*entry->stored);
}

// An entry without a live patch hands out its stored element itself, without a copy. A live patch
// is written anew and marked as saved with that same element, so the caller and the patch share
// one tree.
std::shared_ptr<const juce::XmlElement> PatchList::elementToStore (int index)
{
    auto* entry = entryAt (index);

    if (entry == nullptr)
        return {};

    if (entry->patch == nullptr)
        return entry->stored;

    std::shared_ptr<const juce::XmlElement> written = entry->patch->createXml (false, false);
    entry->patch->markSavedAs (written);
    return written;
}

// With a null `inPlaceOf` the element is taken in any case. Otherwise it is taken only if the
// saved copy is still that very object, compared by address, so a late replacement cannot push out
// a newer save.
void PatchList::markSavedAs (int index, std::shared_ptr<const juce::XmlElement> element, const juce::XmlElement* inPlaceOf)
{
    auto* entry = entryAt (index);

    if (entry == nullptr)
        return;

    if (entry->patch != nullptr)
    {
        // A copy in place of the saved copy leaves the saved mixer state as it is: the mixer may
        // have changed since that was written.
        if (inPlaceOf == nullptr)
            entry->patch->markSavedAs (std::move (element));
        else if (entry->patch->getSavedState() == inPlaceOf)
            entry->patch->takeSavedCopy (std::move (element));
    }
    else if (inPlaceOf == nullptr || entry->stored.get() == inPlaceOf)
    {
        entry->stored = std::move (element);
    }
}

// Turns a live patch back into its stored form, the reverse of make(). Pointers to the patch are
// invalid once this returns true; the next access makes a new object and calls onPatchMade again.
bool PatchList::letGoOf (int index)
{
    auto* entry = entryAt (index);

    if (entry == nullptr || entry->patch == nullptr || ! entry->patch->holdsNothingBeyondItsSavedCopy())
        return false;

    auto& patch = *entry->patch;

    // The entry's own list is empty here, since a live patch keeps the counts itself, so appending
    // cannot give a list two counts.
    for (juce::HashMap<juce::String, int>::Iterator reference (patch.getReferences()); reference.next();)
        entry->references.emplace_back (reference.getKey(), reference.getValue());

    // A string of its own, as a patch read from a list has.
    entry->name = juce::String (patch.getName().getCharPointer());
    entry->factory = patch.isFactoryPatch();
    entry->stored = patch.savedState_;
    patch.ownerList_ = nullptr;
    entry->patch.reset();
    return true;
}

bool PatchList::addReference (const juce::String& name, const juce::String& listName)
{
    return changeReference (name, listName, 1);
}

bool PatchList::removeReference (const juce::String& name, const juce::String& listName)
{
    return changeReference (name, listName, -1);
}

// Works on either form without making the patch, and returns false only if the name is not found.
// A count of 1 changed by -1 removes the list; taking one from a list that has none gives -1 and
// stores nothing.
bool PatchList::changeReference (const juce::String& name, const juce::String& listName, int change)
{
    auto* entry = findEntry (name);

    if (entry == nullptr)
        return false;

    // A list whose count reaches 0 is left out.
    if (entry->patch != nullptr)
    {
        auto& references = entry->patch->getReferences();

        if (const auto count = references[listName] + change; count > 0)
            references.set (listName, count);
        else
            references.remove (listName);

        return true;
    }

    auto& references = entry->references;
    const auto found = std::find_if (references.begin(), references.end(), [&listName] (const auto& r) { return r.first == listName; });
    const auto count = (found != references.end() ? found->second : 0) + change;

    if (found == references.end())
    {
        if (count > 0)
            references.emplace_back (listName, count);
    }
    else if (count > 0)
    {
        found->second = count;
    }
    else
    {
        references.erase (found);
    }

    return true;
}

// Counts lists, not references: a list that refers to the patch three times counts once.
int PatchList::getNumReferringLists (int index) const
{
    const auto* entry = entryAt (index);

    if (entry == nullptr)
        return 0;

    return entry->patch != nullptr ? entry->patch->getReferences().size() : static_cast<int> (entry->references.size());
}

int PatchList::getNumReferences (int index, const juce::String& listName) const
{
    const auto* entry = entryAt (index);

    if (entry == nullptr)
        return 0;

    if (entry->patch != nullptr)
        return entry->patch->getReferences()[listName];

    const auto found = std::find_if (entry->references.begin(), entry->references.end(), [&listName] (const auto& r) { return r.first == listName; });
    return found != entry->references.end() ? found->second : 0;
}

// Entries without a live patch are passed over, not made.
void PatchList::fillDisplayedNames()
{
    for (const auto& entry : entries_)
        if (entry->patch != nullptr && entry->patch->getDisplayedName().isEmpty())
            entry->patch->setDisplayedName (entry->patch->getName());
}

// Takes the patch over only on success; after -1 the caller's pointer still owns it. On success
// the index returned is the last one.
int PatchList::addPatch (std::unique_ptr<Patch>& patch)
{
    if (patch == nullptr || getNumPatches() >= kMaxPatches || contains (patch->getName()))
        return -1;

    auto entry = std::make_unique<Entry>();
    entry->patch = std::move (patch);
    append (std::move (entry));
    return getNumPatches() - 1;
}

void PatchList::removePatch (int index)
{
    const auto* entry = entryAt (index);

    if (entry == nullptr)
        return;

    // A later patch of the same name, if any, becomes the one found.
    if (const auto found = byName_.find (entry->getName()); found != byName_.end() && found->second == entry)
        dropIndex();

    // The index check above needs the entry's name and this step needs its patch, so both come
    // before the erase.
    disown (index, 1);
    entries_.erase (entries_.begin() + index);
    ++modifications_;
}

int PatchList::removePatches (const std::function<bool (int index)>& shouldRemove)
{
    std::vector<std::unique_ptr<Entry>> kept, removed;
    kept.reserve (entries_.size());

    for (size_t i = 0; i < entries_.size(); ++i)
    {
        // Entries already judged have been moved out and left null places behind, so the predicate
        // has to go by the index it is given, which is the position before any removal, and not
        // search the list by name.
        if (shouldRemove (static_cast<int> (i)))
        {
            if (entries_[i]->patch != nullptr)
                entries_[i]->patch->ownerList_ = nullptr;

            removed.push_back (std::move (entries_[i]));
        }
        else
        {
            kept.push_back (std::move (entries_[i]));
        }
    }

    // The removed entries live until the function returns, so their patches are destroyed when the
    // list is whole again.
    entries_ = std::move (kept);

    if (removed.empty())
        return 0;

    dropIndex();
    ++modifications_;
    return static_cast<int> (removed.size());
}

void PatchList::clear()
{
    disown (0, getNumPatches());
    entries_.clear();
    byName_.clear();
    // An empty index describes an empty list exactly, so append() can keep it up to date from here
    // without a rebuild.
    indexStale_ = false;
    ++modifications_;
}

void PatchList::patchRenamed (const Patch& patch)
{
    // The usual case: the name set is the one the patch is found by already.
    if (patch.getName().isNotEmpty())
        if (const auto found = byName_.find (patch.getName()); found != byName_.end() && found->second->patch.get() == &patch)
            return;

    // Also reached by a patch whose name an earlier one holds; that costs a rebuild at the next
    // look-up and nothing else.
    dropIndex();
}

// While the index is stale it is empty. The places that search byName_ directly rely on this: they
// find nothing rather than an outdated entry.
void PatchList::dropIndex() const
{
    // Emptied, not only marked: a patch may be renamed or removed before the next look-up, and
    // the entry an old name still led to may be gone by then.
    if (! indexStale_)
    {
        byName_.clear();
        indexStale_ = true;
    }
}

void PatchList::append (std::unique_ptr<Entry> entry)
{
    if (entry->patch != nullptr)
        entry->patch->ownerList_ = this;

    ++modifications_;

    // Done before the entry is moved into the list, while the pointer is still at hand.
    // try_emplace leaves an earlier patch of the same name in place; a stale index is skipped, as
    // its rebuild will pick this entry up.
    if (! indexStale_ && entry->getName().isNotEmpty())
        byName_.try_emplace (entry->getName(), entry.get());

    entries_.push_back (std::move (entry));
}

// The range must lie within the list; it is not checked here.
void PatchList::disown (int start, int count)
{
    for (int i = start; i < start + count; ++i)
        if (auto* patch = entries_[static_cast<size_t> (i)]->patch.get())
            patch->ownerList_ = nullptr;
}

void PatchList::rebuildIndex() const
{
    byName_.clear();
    byName_.reserve (entries_.size());

    // Goes in list order, so that the first of several equal names wins, just as when patches are
    // appended one by one.
    for (const auto& entry : entries_)
        if (entry->getName().isNotEmpty())
            byName_.try_emplace (entry->getName(), entry.get());

    indexStale_ = false;
}
