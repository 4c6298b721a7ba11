#pragma once

#include <juce_core/juce_core.h>

#include "patch/KvPropertyType.h"

/** A patch's record of one row of the patch property table: the canonical text last applied to
    that property by text, and the row's type. A patch keeps them in table order. Message thread.
*/
struct PatchPropertyValue
{
    juce::String text;
    const KvPropertyType* type = nullptr;   // the table's, not owned
};
