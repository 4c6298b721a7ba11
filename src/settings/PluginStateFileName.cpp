#include "settings/PluginStateFileName.h"

#include "base/KvFileName.h"

#include <cstring>
#include <string>

namespace
{
    bool isHexDigit (juce::uint8 c)
    {
        return juce::CharacterFunctions::getHexDigitValue (c) >= 0;
    }
}

juce::String pluginStateFileStem (const juce::String& patchName)
{
    const auto name = withMalformedUtf8Replaced (patchName);

    if (! name.containsAnyOf ("/\\%"))
        return name;

    // Well-formed now, so these ASCII bytes cannot be part of a longer sequence, and no
    // malformed one can end the bytes early.
    const auto* bytes = reinterpret_cast<const juce::uint8*> (name.toRawUTF8());
    const auto size = std::strlen (name.toRawUTF8());
    std::string out;
    out.reserve (size + 16);

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = bytes[i];

        if (c == '/')
            out.append ("%2F");
        else if (c == '\\')
            out.append ("%5C");
        else if (c == '%' && i + 2 < size && isHexDigit (bytes[i + 1]) && isHexDigit (bytes[i + 2]))
            out.append ("%25");
        else
            out.push_back (static_cast<char> (c));
    }

    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}
