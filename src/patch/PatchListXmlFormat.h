#pragma once

#include <juce_core/juce_core.h>

/** The XML forms in which the patch collections are stored in the user settings:

    - "patchlist": one "patch" element per patch, in list order (the patch list of owned patches);
    - "RefPatchList" with "listname": one "patchRef" per name with "name" (a reference list), and
      also "slot" for a list with slots, which writes its occupied slots only, ascending;
    - "RefListArray" with "currentUserList" or "currentLibraryList": one "RefPatchList" per list.

    Child tags are recognised without regard to case, attribute names exactly; a missing "name" or
    "listname" reads as "", and a reference without "slot" takes a free slot (SlottedRefPatchList).
*/
namespace PatchListXmlFormat
{
    inline constexpr const char* kPatchListTag = "patchlist";
    inline constexpr const char* kPatchTag = "patch";
    inline constexpr const char* kRefPatchListTag = "RefPatchList";
    inline constexpr const char* kPatchRefTag = "patchRef";
    inline constexpr const char* kRefListArrayTag = "RefListArray";

    inline constexpr const char* kListNameAttribute = "listname";
    inline constexpr const char* kNameAttribute = "name";
    inline constexpr const char* kSlotAttribute = "slot";
    inline constexpr const char* kCurrentUserListAttribute = "currentUserList";
    inline constexpr const char* kCurrentLibraryListAttribute = "currentLibraryList";

    /** On a library's list: what is known of the file it was installed from. */
    inline constexpr const char* kFileStampAttribute = "fileStamp";

    /** The child elements of `parent` whose tag is `tag` in any case, in document order. */
    inline juce::Array<const juce::XmlElement*> childrenTagged (const juce::XmlElement& parent, juce::StringRef tag)
    {
        juce::Array<const juce::XmlElement*> children;

        for (const auto* child : parent.getChildIterator())
            if (child->getTagName().equalsIgnoreCase (tag))
                children.add (child);

        return children;
    }
}
