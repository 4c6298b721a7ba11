#pragma once

#include <memory>
#include <vector>

#include "library/PatchPersistence.h"
#include "patch/Patch.h"

namespace kvtest
{
    /** Bytes as ints, so that failures print numbers rather than characters. */
    using Bytes = std::vector<int>;

    /** The patch's hardware record as the controller would store it. */
    inline Bytes dataOf (const Patch& patch)
    {
        juce::Array<juce::uint8> data;
        patch.getData (data);
        return { data.begin(), data.end() };
    }

    template <typename Body>
    Bytes bytesOf (const Body& body)        { return { body.begin(), body.end() }; }

    /** Puts 240 new patches "Hw 0" to "Hw 239" into the hardware list of the patch library. */
    inline void fillHardwareList()
    {
        auto* library = PatchPersistence::getInstance();

        for (int n = 0; n < kNumHardwarePatches; ++n)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName ("Hw " + juce::String (n));
            library->getStompelList().setPatchInSlot (patch->getName(), n, true);
            library->getMasterPatches().addPatch (patch);
        }

        library->getStompelList().updateBaseArray();
    }
}
