#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

/** The owner of the current patch and of the exchange of patches with the controller. */
class PlayModel
{
public:
    PlayModel() = default;

    /** One line of the milliseconds since 1970, ": " and the text, while the log is on. Any thread. */
    void addToComLog (const juce::String& text);

    juce::StringArray getComLog() const;

    /** False from the start of a fetch of the controller's patches until that transfer ends.
        Read by the links from any thread. */
    std::atomic<bool> patchFetchIdle_ { true };

    /** The communication log is recorded. */
    std::atomic<bool> comLogEnabled_ { false };

private:
    mutable juce::CriticalSection comLogLock_;
    juce::StringArray comLog_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayModel)
};
