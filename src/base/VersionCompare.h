#pragma once

#include <juce_core/juce_core.h>

/** Compares two version texts of decimal fields separated by ".", field by field from the left;
    a field missing on one side counts as 0, so "1.1" equals "1.1.0".

    Returns 1 when `first` is the newer version, -1 when it is the older, 0 when both are equal.
    Characters are not checked: any character other than "." adds its code minus 48 to its field
    ("29b" counts as 29 x 10 + 50 = 340). A field too long for a 32-bit int stops at its limit.

    The settings store and the software-update check both use it. Pure; callable from any thread.
*/
int versionCompareStrings (const juce::String& first, const juce::String& second);
