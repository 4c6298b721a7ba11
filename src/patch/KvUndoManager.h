#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** A patch's history of text edits: 30000 units, at least 30 transactions. Message thread. */
class KvUndoManager : public juce::UndoManager
{
public:
    KvUndoManager() : juce::UndoManager (30000, 30) {}
    ~KvUndoManager() override = default;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvUndoManager)
};
