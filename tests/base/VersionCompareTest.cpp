/*
 * Runs versionCompareStrings over a table of version pairs and expects exactly 1, -1 or 0 for a
 * first version that is higher, lower or equal.
 */
#include <gtest/gtest.h>

#include "base/VersionCompare.h"

TEST (VersionCompare, ComparesFieldByFieldFromTheLeft)
{
    struct Case { const char* first; const char* second; int expected; };

    // Fields compare as numbers, so 1.10 beats 1.9, and a missing or empty field counts as 0.
    const Case cases[] = {
        { "1.1.30",  "1.1.29", 1 },
        { "1.1.29",  "1.1.30", -1 },
        { "1.1.29",  "1.1.29", 0 },
        { "1.1",     "1.1.0",  0 },
        { "1.1.0",   "1.1",    0 },
        { "1.10",    "1.9",    1 },
        { "1.2",     "1.10",   -1 },
        { "2",       "10",     -1 },
        { "",        "",       0 },
        { "",        "0.0",    0 },
        { "1.1.29b", "1.1.29", 1 },   // "29b" counts as 29 x 10 + 50
        { "1.5.0",   "1.1.1",  1 },
        { "1.5.0",   "1.5",    0 },
        { "1.",      "1",      0 },
        // Over-long fields stop at the int limit instead of wrapping round to something smaller.
        { "1.99999999999", "1.2147483647", 0 },
        { "1.99999999999", "1.3", 1 },
    };

    // EXPECT_EQ lets the remaining rows run after a mismatch; the streamed pair identifies the
    // failing row.
    for (const auto& c : cases)
        EXPECT_EQ (versionCompareStrings (c.first, c.second), c.expected) << c.first << " vs " << c.second;
}
