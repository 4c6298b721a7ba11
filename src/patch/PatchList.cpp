#include "patch/PatchList.h"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/KvSettingsFile.h"

namespace fmt = PatchListXmlFormat;

static_assert (std::is_same_v<juce::String::CharPointerType, juce::CharPointer_UTF8>);

// A list the program writes must be one the settings reader takes back.
static_assert (PatchList::kMaxPatches <= KvSettingsFile::kMaxLibraryPatches);

size_t PatchList::NameHash::operator() (const juce::String& name) const noexcept
{
    const auto* bytes = name.getCharPointer().getAddress();
    return std::hash<std::string_view>() (std::string_view (bytes, std::strlen (bytes)));
}

bool PatchList::SameName::operator() (const juce::String& a, const juce::String& b) const noexcept
{
    return std::strcmp (a.getCharPointer().getAddress(), b.getCharPointer().getAddress()) == 0;
}

PatchList::PatchList() = default;

PatchList::~PatchList()
{
    clear();
}

std::unique_ptr<juce::XmlElement> PatchList::createXml()
{
    auto element = std::make_unique<juce::XmlElement> (fmt::kPatchListTag);

    // Built from the back: appending would walk the whole list for every patch.
    for (int i = patches_.size(); --i >= 0;)
        element->prependChildElement (patches_.getUnchecked (i)->createXml (true, false).release());

    return element;
}

void PatchList::restoreFromXml (const juce::XmlElement& element, bool)
{
    restoreFromXml (std::make_unique<juce::XmlElement> (element));
}

void PatchList::restoreFromXml (std::unique_ptr<juce::XmlElement> element)
{
    restoreFromXml (std::shared_ptr<const juce::XmlElement> (std::move (element)));
}

void PatchList::restoreFromXml (std::shared_ptr<const juce::XmlElement> document)
{
    clear();

    if (document == nullptr)
        return;

    const PatchAuditionNotes notes (true);

    for (const auto* child : fmt::childrenTagged (*document, fmt::kPatchTag))
    {
        auto patch = std::make_unique<Patch>();

        // Stored as they were written: names are not made unique here.
        if (patch->loadStored ({ document, child }, notes))
            append (std::move (patch));
    }
}

Patch* PatchList::findPatch (const juce::String& name) const
{
    if (name.isEmpty())
        return nullptr;

    if (indexStale_)
        rebuildIndex();

    const auto found = byName_.find (name);
    return found != byName_.end() ? found->second : nullptr;
}

int PatchList::indexOfPatch (const juce::String& name) const
{
    const auto* patch = findPatch (name);
    return patch != nullptr ? patches_.indexOf (patch) : -1;
}

int PatchList::addPatch (std::unique_ptr<Patch>& patch)
{
    if (patch == nullptr || patches_.size() >= kMaxPatches || findPatch (patch->getName()) != nullptr)
        return -1;

    append (std::move (patch));
    return patches_.size() - 1;
}

void PatchList::removePatch (int index)
{
    if (! juce::isPositiveAndBelow (index, patches_.size()))
        return;

    const auto* patch = patches_.getUnchecked (index);

    // A later patch of the same name, if any, becomes the one found.
    if (const auto entry = byName_.find (patch->getName()); entry != byName_.end() && entry->second == patch)
        indexStale_ = true;

    disown (index, 1);
    patches_.remove (index);
    ++modifications_;
}

int PatchList::removePatches (const std::function<bool (const Patch&)>& shouldRemove)
{
    juce::Array<Patch*> kept;
    std::vector<std::unique_ptr<Patch>> removed;

    for (auto* patch : patches_)
    {
        if (shouldRemove (*patch))
        {
            patch->ownerList_ = nullptr;
            removed.emplace_back (patch);
        }
        else
        {
            kept.add (patch);
        }
    }

    if (removed.empty())
        return 0;

    // The array lets go of every patch; it takes the kept ones back, and the others are deleted.
    patches_.clearQuick (false);
    patches_.addArray (kept);
    indexStale_ = true;
    ++modifications_;
    return static_cast<int> (removed.size());
}

void PatchList::clear()
{
    disown (0, patches_.size());
    patches_.clear();
    byName_.clear();
    indexStale_ = false;
    ++modifications_;
}

void PatchList::patchRenamed (const Patch& patch)
{
    // The usual case: the name set is the one the patch is found by already.
    if (patch.getName().isNotEmpty())
        if (const auto entry = byName_.find (patch.getName()); entry != byName_.end() && entry->second == &patch)
            return;

    indexStale_ = true;
}

void PatchList::append (std::unique_ptr<Patch> patch)
{
    patch->ownerList_ = this;
    ++modifications_;

    if (! indexStale_ && patch->getName().isNotEmpty())
        byName_.try_emplace (patch->getName(), patch.get());

    patches_.add (patch.release());
}

void PatchList::disown (int start, int count)
{
    for (int i = start; i < start + count; ++i)
        patches_.getUnchecked (i)->ownerList_ = nullptr;
}

void PatchList::rebuildIndex() const
{
    byName_.clear();
    byName_.reserve (static_cast<size_t> (patches_.size()));

    for (auto* patch : patches_)
        if (patch->getName().isNotEmpty())
            byName_.try_emplace (patch->getName(), patch);

    indexStale_ = false;
}
