#pragma once

#include <juce_core/juce_core.h>

/** The part of a plug-in state file name that comes from a patch name.

    Patch names arrive in imported files, so the separators "/" and "\" are written as "%2F" and
    "%5C": the file name made from the result is always one name inside the state folder. Every
    other character, "%" included, stays as it is, so the state files of ordinary names keep their
    names. The start-up clean-up compares file names with this form of the patch names. Pure.
*/
juce::String pluginStateFileStem (const juce::String& patchName);

/** Whether `name` can only mean a file directly inside a folder: not empty, not "." or "..", and
    without "/" or "\". Pure. */
bool isPlainFileName (const juce::String& name);
