#include "model/PatchList.h"

#include "model/KvText.h"
#include "model/Patch.h"
#include "model/PatchListXmlFormat.h"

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
    patches_.clear();

    for (const auto* child : fmt::childrenTagged (element, fmt::kPatchTag))
    {
        auto patch = std::make_unique<Patch>();

        // Stored as they were written: names are not made unique here.
        if (patch->loadFromXml (*child, true))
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

    // Looked up by name for every patch of a reset and an upload.
    for (int i = 0; i < patches_.size(); ++i)
        if (KvText::equals (patches_.getUnchecked (i)->getName(), name))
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
