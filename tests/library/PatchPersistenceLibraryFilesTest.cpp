/*
 * Checks that a made-unique name is the old one cut before its first " copy " past the start, plus
 * " copy " and a hexadecimal number of one to eight digits.
 */
#include <gtest/gtest.h>

#include "library/PatchPersistence.h"

TEST (PatchPersistenceLibraryFilesTest, AUniqueNameKeepsTheBaseAndAddsANewHexadecimalNumber)
{
    const struct { const char* name; const char* base; } cases[] = {
        { "Lead copy 3f",    "Lead" },
        { "Lead",            "Lead" },
        { " copy 12",        " copy 12" },      // " copy " at the start is part of the base
        { "A copy B copy C", "A" },
        { "",                "" },
    };

    for (const auto& c : cases)
    {
        const auto name = PatchPersistence::uniquePatchName (c.name);
        const auto prefix = juce::String (c.base) + " copy ";
        const auto number = name.substring (prefix.length());

        EXPECT_TRUE (name.startsWith (prefix)) << c.name << " -> " << name;
        // A lone "0" passes, while "03f" fails for its leading zero and "3F" for its capital
        // letter.
        EXPECT_TRUE (number.isNotEmpty() && number.length() <= 8 && number.containsOnly ("0123456789abcdef")
                     && (number == "0" || ! number.startsWith ("0"))) << c.name << " -> " << name;
    }

    EXPECT_NE (PatchPersistence::uniquePatchName ("Lead"), PatchPersistence::uniquePatchName ("Lead"));
}
