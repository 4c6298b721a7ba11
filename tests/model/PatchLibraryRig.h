#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "model/Patch.h"
#include "model/PatchPersistence.h"

namespace kvtest
{
    /** A fresh patch library for one test, deleted with the rig. Lists made in the test refer to
        it and must go first, so declare them after the rig. Uses the settings store that exists
        (none: nothing is read or stored). */
    class PatchLibraryRig
    {
    public:
        PatchLibraryRig()
        {
            PatchPersistence::deleteInstance();
            library = PatchPersistence::getInstance();
        }

        ~PatchLibraryRig()
        {
            PatchPersistence::deleteInstance();
        }

        /** A new master patch of that name. */
        Patch& addMasterPatch (const juce::String& name, bool factory = false)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName (name);
            patch->setFactoryPatch (factory);
            auto* raw = patch.get();
            EXPECT_GE (library->getMasterPatches().addPatch (patch), 0) << name;
            return *raw;
        }

        /** The patch's reference count for the list; 0 when it has none, -1 when no such patch. */
        int refs (const juce::String& patchName, const juce::String& listName) const
        {
            const auto* patch = library->getMasterPatches().findPatch (patchName);
            return patch == nullptr ? -1 : patch->getReferences()[listName];
        }

        PatchPersistence* library = nullptr;

        PatchLibraryRig (const PatchLibraryRig&) = delete;
        PatchLibraryRig& operator= (const PatchLibraryRig&) = delete;
    };
}
