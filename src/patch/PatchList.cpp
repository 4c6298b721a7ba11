#include "patch/PatchList.h"

#include <cstring>
#include <type_traits>

#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"

namespace fmt = PatchListXmlFormat;

PatchList::PatchList() = default;

PatchList::~PatchList() = default;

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
    patches_.clear();

    if (element == nullptr)
        return;

    const std::shared_ptr<const juce::XmlElement> document (std::move (element));
    const PatchAuditionNotes notes (true);

    for (const auto* child : fmt::childrenTagged (*document, fmt::kPatchTag))
    {
        auto patch = std::make_unique<Patch>();

        // Stored as they were written: names are not made unique here.
        if (patch->loadStored ({ document, child }, notes))
            patches_.add (patch.release());
    }
}

Patch* PatchList::findPatch (const juce::String& name) const
{
    return patches_[indexOfPatch (name)];
}

int PatchList::indexOfPatch (const juce::String& name) const
{
    if (name.isEmpty())
        return -1;

    // Equal texts are equal bytes, and comparing bytes is far quicker than decoding each character:
    // importing a library looks up every new name in a list of thousands.
    static_assert (std::is_same_v<juce::String::CharPointerType, juce::CharPointer_UTF8>);
    const auto* wanted = name.getCharPointer().getAddress();

    for (int i = 0; i < patches_.size(); ++i)
        if (std::strcmp (patches_.getUnchecked (i)->getName().getCharPointer().getAddress(), wanted) == 0)
            return i;

    return -1;
}

int PatchList::addPatch (std::unique_ptr<Patch>& patch)
{
    if (patch == nullptr || indexOfPatch (patch->getName()) >= 0)
        return -1;

    patches_.add (patch.release());
    return patches_.size() - 1;
}

void PatchList::removePatch (int index)
{
    if (juce::isPositiveAndBelow (index, patches_.size()))
        patches_.remove (index);
}

void PatchList::clear()
{
    patches_.clear();
}
