#pragma once

#include <juce_core/juce_core.h>

/** The part of a plug-in state file name that comes from a patch name.

    Patch names arrive in imported files, so the result is made safe and one-to-one:
    - bytes that are not well-formed UTF-8 (overlong forms, surrogates, stray or missing
      continuation bytes) first become U+FFFD, so that nothing downstream decodes them into a
      separator or an early end of the text;
    - "/" and "\" are written as "%2F" and "%5C", so the file made from the result is always one
      name inside the state folder;
    - a "%" that two hexadecimal digits follow is written as "%25", so that no other name's
      escape can produce the same result ("AC/DC" gives "AC%2FDC", the literal "AC%2FDC" gives
      "AC%252FDC").
    Every other character stays, a "%" without two hexadecimal digits after it included, so the
    state files of ordinary names ("Lead", "100% Mix") keep their names. The start-up clean-up
    compares file names with this form of the patch names. Pure.
*/
juce::String pluginStateFileStem (const juce::String& patchName);
