#pragma once

#include <juce_core/juce_core.h>

/** A list the user settings store under `key`, as what the program tells names it: one of the
    fixed lists by the program's own name of it (patch list "Stompel Patches"), the user lists and
    the library lists as such, any other key as it is. Pure. */
juce::String shownStoredList (const juce::String& key);
