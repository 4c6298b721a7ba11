#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "library/PatchPersistence.h"
#include "patch/Patch.h"

namespace kvtest
{
    /** A client of the patch library that records what it is told, one line per call. */
    struct RecordingLibraryClient : IPatchPersistenceClient
    {
        void activeUpdate (bool isActive) override              { calls.add ("activeUpdate " + juce::String (isActive ? 1 : 0)); }
        void addUserSets (const juce::String& name) override    { calls.add ("addUserSets " + name); }
        void deleteUserSets (const juce::String& name) override { calls.add ("deleteUserSets " + name); }
        void updateUserSets() override                          { calls.add ("updateUserSets"); }
        void updateCurrentList() override                       { calls.add ("updateCurrentList"); }
        void updateMasterList() override                        { calls.add ("updateMasterList"); }
        void updateFavoriteList() override                      { calls.add ("updateFavoriteList"); }
        void updateStompelList() override                       { calls.add ("updateStompelList"); }
        void updatePatch (Patch*) override                      { calls.add ("updatePatch"); }
        void deletePatchNotification (const juce::String& name) override { calls.add ("deletePatchNotification " + name); }
        void updateGlobalOptions() override                     { calls.add ("updateGlobalOptions"); }
        bool holdsPatch (const Patch& patch) const override     { return held.contains (&patch); }

        void updateCurrentPatch (int index, PatchListType listType) override
        {
            calls.add ("updateCurrentPatch " + juce::String (index) + " " + juce::String (static_cast<int> (listType)));

            if (onUpdateCurrentPatch)
                onUpdateCurrentPatch();
        }

        void addPatchToQueue (int index, PatchListType listType, bool flag) override
        {
            calls.add ("addPatchToQueue " + juce::String (index) + " " + juce::String (static_cast<int> (listType))
                       + " " + juce::String (flag ? 1 : 0));
        }

        juce::StringArray calls;
        std::function<void()> onUpdateCurrentPatch;
        juce::Array<const Patch*> held;    // the patches the client holds on to
    };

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
