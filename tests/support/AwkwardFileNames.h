#pragma once

#include <juce_core/juce_core.h>

#include "base/KvFileName.h"

namespace kvtest
{
    /** Names a file may be given from outside (a library file's, a patch's): those the framework's
        getChildFile would read as something else (a home folder, another user's, a path step),
        those that cannot be a file's at all, and plain but awkward ones. The last is as long as a
        name may be once `tail` is added, its characters two bytes each, so that a cut falls
        inside one unless made between characters. */
    inline juce::StringArray awkwardFileNames (const juce::String& tail = {})
    {
        juce::String longest ("x");

        while (utf8Bytes (longest) + utf8Bytes (tail) + 2 <= kMaxFileNameBytes)
            longest << juce::String::fromUTF8 ("\xc3\xa9");

        if (utf8Bytes (longest) + utf8Bytes (tail) < kMaxFileNameBytes)
            longest << "y";

        return { "~Junk", "~", "~root", ".", "..", "a/b", "Trailing.", "Trailing ", "Rock 'n' Roll",
                 juce::String::fromUTF8 ("Gr\xc3\xb6\xc3\x9f" "e \xe9\x9f\xb3\xe8\x89\xb2"), longest };
    }
}
