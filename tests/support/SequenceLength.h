#pragma once

#include <algorithm>
#include <cstdlib>

namespace kvtest
{
    /** How long a seeded sequence test runs: what the environment variable `name` asks for (at
        least 1), or the suite's own `otherwise`. Longer runs ask through it. */
    inline int sequenceLength (const char* name, int otherwise)
    {
        const auto* asked = std::getenv (name);
        return asked != nullptr ? std::max (1, std::atoi (asked)) : otherwise;
    }
}
