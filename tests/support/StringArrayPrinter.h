#pragma once

#include <ostream>

#include <juce_core/juce_core.h>

namespace juce
{
    /** Lets failed comparisons show string arrays as text (found by argument-dependent lookup). */
    inline void PrintTo (const StringArray& strings, std::ostream* os)
    {
        *os << "{ \"" << strings.joinIntoString ("\", \"") << "\" }";
    }
}
