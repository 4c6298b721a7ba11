#include "base/VersionCompare.h"

#include <algorithm>
#include <limits>

namespace
{
    /** Reads one field up to the next "." or the end, leaving `p` on the "." (or the end). */
    int readField (juce::String::CharPointerType& p) noexcept
    {
        constexpr auto lowest = static_cast<juce::int64> (std::numeric_limits<int>::min());
        constexpr auto highest = static_cast<juce::int64> (std::numeric_limits<int>::max());

        juce::int64 value = 0;

        // Clamping each step keeps an over-long field ordered above (or below) every shorter
        // one instead of letting it wrap round.
        while (! p.isEmpty() && *p != '.')
            value = std::clamp (value * 10 + (static_cast<juce::int64> (p.getAndAdvance()) - '0'), lowest, highest);

        return static_cast<int> (value);
    }
}

int versionCompareStrings (const juce::String& first, const juce::String& second)
{
    auto a = first.getCharPointer();
    auto b = second.getCharPointer();

    for (;;)
    {
        if (a.isEmpty() && b.isEmpty())
            return 0;

        const auto fieldA = readField (a);
        const auto fieldB = readField (b);

        if (fieldA > fieldB)
            return 1;

        if (fieldA < fieldB)
            return -1;

        if (! a.isEmpty())
            ++a;

        if (! b.isEmpty())
            ++b;
    }
}
