#pragma once

#include <memory>

#include "patch/PatchListXmlFormat.h"
#include "settings/KvSettingsFile.h"
#include "support/PopulatedPatch.h"

namespace kvtest
{
    /** Stores a library of `count` user patches "User 0".. in the settings, as the program stores
        it: the master list ("masterPatchList") and one user set that names every patch
        ("userLists"), so that all of them outlive the start-up's removal of patches no list names.
        The patches' stored elements are copies of the model's (a fully populated patch unless
        given), renamed: far quicker than building every patch, and it stores the same amount. */
    inline void storeLargeLibrary (KvSettingsFile& settings, int count, Patch& model = *populatedPatch (0))
    {
        namespace fmt = PatchListXmlFormat;

        const auto stored = model.createXml (false, false);
        auto master = std::make_shared<juce::XmlElement> (fmt::kPatchListTag);
        auto sets = std::make_shared<juce::XmlElement> (fmt::kRefListArrayTag);
        sets->setAttribute (fmt::kCurrentUserListAttribute, 0);
        auto* set = sets->createNewChildElement (fmt::kRefPatchListTag);
        set->setAttribute (fmt::kListNameAttribute, "Everything");

        // Built from the back: appending walks the whole list of children.
        for (int i = count; --i >= 0;)
        {
            const auto name = "User " + juce::String (i);
            auto* patch = new juce::XmlElement (*stored);
            patch->setAttribute (fmt::kNameAttribute, name);
            patch->setAttribute ("displayedName", "Shown " + juce::String (i));
            master->prependChildElement (patch);

            auto* ref = new juce::XmlElement (fmt::kPatchRefTag);
            ref->setAttribute (fmt::kNameAttribute, name);
            set->prependChildElement (ref);
        }

        settings.setValue ("masterPatchList", std::move (master));
        settings.setValue ("userLists", std::move (sets));
    }
}
