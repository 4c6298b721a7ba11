#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

/** The owner of the current patch and of the exchange of patches with the controller. */
class PlayModel
{
public:
    PlayModel() = default;

    /** False from the start of a fetch of the controller's patches until that transfer ends.
        Read by the links from any thread. */
    std::atomic<bool> patchFetchIdle_ { true };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayModel)
};
