#pragma once

#include <juce_core/juce_core.h>

/** What one column of the factory hardware patch table holds: the patch or sound property it
    sets, the sound it belongs to (empty for patch-level columns) and its label in the header.
*/
struct KvPatchCSVRowProperty
{
    juce::String propertyName;
    juce::String soundId;
    juce::String columnLabel;
};

/** The number of cells of every line of the factory hardware patch table. */
inline constexpr int kNumPatchCSVColumns = 61;

/** Appends the records of all kNumPatchCSVColumns columns, column 0 first, to what the array
    already holds.
*/
void appendKvPatchCSVRowProperties (juce::Array<KvPatchCSVRowProperty>& columns);
