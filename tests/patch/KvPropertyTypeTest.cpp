/*
 * Pins how property types convert between stored text, numbers and the words shown to a user. The
 * number parser comes first, then the standard list of types, then each conversion as a table of
 * type name, input and expected result. The conversions differ on purpose in what they accept: the
 * canonical path turns words into numbers, rendering turns numbers into words, and the offset path
 * also subtracts a type's hardware offset. The tests reach a type by name through the fixture,
 * whose list owns the types they use.
 */
#include <gtest/gtest.h>

#include "patch/KvPropertyTypes.h"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace
{
    // Chosen for a type without a getLowerLimit() callable on a const object.
    template <typename T, typename = void>
    struct HasRangeLimits : std::false_type {};

    // Takes part only when the call inside decltype compiles; otherwise substitution fails quietly
    // and the primary template is used. This lets a test assert that a method is absent and still
    // build.
    template <typename T>
    struct HasRangeLimits<T, std::void_t<decltype (std::declval<const T&>().getLowerLimit())>> : std::true_type {};

    class KvPropertyTypeTest : public ::testing::Test
    {
    protected:
        KvPropertyTypeTest() { types_.addStandardTypes(); }

        // Throws on an unknown name because a reference cannot be null; the test framework reports
        // the exception as a failure of the running test. The result refers into types_ and lasts
        // as long as the fixture.
        const KvPropertyType& type (const char* name) const
        {
            const auto* found = types_.findType (name);
            if (found == nullptr)
                throw std::runtime_error (std::string ("no type ") + name);
            return *found;
        }

        KvPropertyTypes types_;
    };

    struct TextCase
    {
        const char* type;
        const char* text;
        const char* expected;
    };

    // Labels a failed table row, for example: holdMode "down".
    std::string describe (const TextCase& c)
    {
        return std::string (c.type) + " \"" + c.text + "\"";
    }
}

TEST (KvPropertyTypeParse, ReadsSignedDecimalPrefixAndClampsToIntRange)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();

    // Leading white space is skipped, then one sign is allowed directly before the digits, and
    // reading stops at the first character that is not a digit. So "1.9" gives 1, and "- 5" gives
    // 0 because the space follows the sign. No digits at all also gives 0. A value beyond the int
    // range stops at the nearest limit, however many digits follow.
    const struct
    {
        const char* text;
        int expected;
    } cases[] {
        { "", 0 },          { "abc12", 0 },      { "-", 0 },         { "- 5", 0 },
        { "  42", 42 },     { "\t\n-7", -7 },    { "+5", 5 },        { "12abc", 12 },
        { "0042", 42 },     { "1.9", 1 },        { "-0", 0 },
        { "2147483647", kMax },  { "2147483648", kMax },   { "99999999999999999999999", kMax },
        { "-2147483648", kMin }, { "-2147483649", kMin },  { "-99999999999999999999999", kMin },
    };

    for (const auto& c : cases)
        EXPECT_EQ (KvPropertyType::parseNumber (c.text), c.expected) << "\"" << c.text << "\"";
}

TEST_F (KvPropertyTypeTest, StandardListHasFifteenTypesInOrderWithClassAndOffset)
{
    const struct
    {
        const char* name;
        // A reference is enough, because type_info objects live until the program ends.
        const std::type_info& cls;
        int offset;
    } expected[] {
        { "int", typeid (KvPropertyType), 0 },
        { "string", typeid (KvPropertyType), 0 },
        { "holdMode", typeid (PatchHoldPropertyType), 0 },
        { "time", typeid (PatchTimePropertyType), 0 },
        { "splitLow", typeid (PatchSplitLowPropertyType), 0 },
        { "splitHigh", typeid (PatchSplitHighPropertyType), 0 },
        { "arpMode", typeid (PatchArpModePropertyType), 0 },
        { "arpSpeed", typeid (PatchArpSpeedPropertyType), 0 },
        { "bool", typeid (PatchBoolPropertyType), 0 },
        { "bytes", typeid (PatchBytesPropertyType), 0 },
        { "pickSensitivity", typeid (PatchPickSensitivityPropertyType), 0 },
        { "quantizeMode", typeid (PatchQuantizeModePropertyType), 0 },
        { "transpose", typeid (KvPropertyType), 24 },
        { "dynamicOffset", typeid (KvPropertyType), 10 },
        { "dynamicSensitivity", typeid (KvPropertyType), 10 },
    };

    // Must stop the test on a mismatch: the loop below uses the list's index on expected[], and a
    // longer list would read past its end.
    ASSERT_EQ (types_.size(), 15);
    EXPECT_EQ (types_.getType (15), nullptr);

    for (int i = 0; i < types_.size(); ++i)
    {
        const auto& t = *types_.getType (i);
        const auto& e = expected[i];
        EXPECT_EQ (t.getName(), e.name) << i;
        // On a reference to a polymorphic object typeid gives the dynamic class, so a plain
        // KvPropertyType under a special type's name would fail here.
        EXPECT_TRUE (typeid (t) == e.cls) << e.name;
        EXPECT_EQ (t.getHardwareOffset(), e.offset) << e.name;
    }

    // Lookup needs the whole name in the same case; neither another case nor the start of
    // "holdMode" is enough.
    EXPECT_EQ (types_.findType ("Int"), nullptr);
    EXPECT_EQ (types_.findType ("hold"), nullptr);

    // The values keep their own ranges (a split's runs to 255, with 223 as off); a type has none.
    EXPECT_FALSE (HasRangeLimits<KvPropertyType>::value);
}

// What the text path applies: words become decimal numbers, plain types keep the text as it is.
TEST_F (KvPropertyTypeTest, CanonicalTextOfWordsAndNumbers)
{
    // A text that is no known word is read as a number, so an unknown word becomes "0". Case
    // matters for holdMode and arpMode, where "sustain" and "up" give 0, but not for the split
    // types' OFF, for bool or for quantizeMode. Words are not trimmed: "OFF " with a space gives
    // 0. pickSensitivity takes P1 to P10 and subtracts one, so "P5" gives 4. For quantizeMode the
    // word "unknown" gives 4, while the digit "4" lies outside 0 to 3 and gives 0.
    const TextCase cases[] {
        { "int", "007", "007" },            { "int", "abc", "abc" },        { "int", "", "" },
        { "string", "Poly Program 1", "Poly Program 1" },
        { "time", "007", "007" },           { "transpose", "030", "030" },  { "dynamicOffset", "x", "x" },

        { "holdMode", "COMMON", "0" },      { "holdMode", "common", "0" },  { "holdMode", "Common", "0" },
        { "holdMode", "SUSTAIN", "1" },     { "holdMode", "sustain", "0" },
        { "holdMode", "SEPARATE_PLUS", "2" }, { "holdMode", "SEPARATE_MINUS", "3" },
        { "holdMode", "DOWN", "3" },        { "holdMode", "down", "0" },    { "holdMode", "ALTERNATE", "4" },
        { "holdMode", "LOOP", "6" },        { "holdMode", "5", "5" },       { "holdMode", "7", "7" },
        { "holdMode", "-1", "-1" },         { "holdMode", " 3x", "3" },     { "holdMode", " SUSTAIN", "0" },

        { "splitLow", "OFF", "223" },       { "splitLow", "off", "223" },   { "splitLow", "Off", "223" },
        { "splitLow", "12", "12" },         { "splitLow", "0216", "216" },  { "splitLow", "OFF ", "0" },
        { "splitHigh", "oFf", "223" },      { "splitHigh", "127", "127" },  { "splitHigh", "none", "0" },

        { "arpMode", "SEQUENTIAL", "0" },   { "arpMode", "UP", "1" },       { "arpMode", "DOWN", "2" },
        { "arpMode", "UP_DOWN", "3" },      { "arpMode", "RANDOM", "4" },   { "arpMode", "Random", "4" },
        { "arpMode", "random", "0" },       { "arpMode", "up", "0" },       { "arpMode", "5", "5" },

        { "arpSpeed", "007", "7" },         { "arpSpeed", "120", "120" },   { "arpSpeed", "fast", "0" },
        { "bytes", "0042", "42" },          { "bytes", "", "0" },

        { "bool", "true", "1" },            { "bool", "True", "1" },        { "bool", "TRUE", "1" },
        { "bool", "False", "0" },           { "bool", "yes", "0" },         { "bool", "2", "2" },

        { "pickSensitivity", "P1", "0" },   { "pickSensitivity", "P5", "4" }, { "pickSensitivity", "P10", "9" },
        { "pickSensitivity", "p5", "0" },   { "pickSensitivity", "P11", "0" }, { "pickSensitivity", "P0", "0" },
        { "pickSensitivity", "7", "7" },

        { "quantizeMode", "Auto", "0" },    { "quantizeMode", "off", "1" }, { "quantizeMode", "ON", "2" },
        { "quantizeMode", "trigger", "3" }, { "quantizeMode", "unknown", "4" },
        { "quantizeMode", "3", "3" },       { "quantizeMode", "4", "0" },   { "quantizeMode", "-1", "0" },
        { "quantizeMode", "Sometimes", "0" },
    };

    // arpSpeed and bytes always go through the parser, so "007" becomes "7". The plain types
    // return their text untouched, even when it is no number.
    for (const auto& c : cases)
        EXPECT_EQ (type (c.type).getStringValue (juce::String (c.text)), c.expected) << describe (c);
}

TEST_F (KvPropertyTypeTest, IntValueIsTheWordsNumberOrTheTextsNumber)
{
    // None of these types has words, so "OFF" is just a text without digits. The transpose offset
    // of 24 is not applied here either: the result is the stored number.
    for (const auto* name : { "int", "string", "time", "arpSpeed", "bytes", "transpose" })
    {
        EXPECT_EQ (type (name).getIntValue ("  -12abc"), -12) << name;
        EXPECT_EQ (type (name).getIntValue ("OFF"), 0) << name;
    }

    // The same text gives 0 for the types above; only a type that knows the word returns its
    // number.
    EXPECT_EQ (type ("splitHigh").getIntValue ("off"), 223);
    EXPECT_EQ (type ("quantizeMode").getIntValue ("Unknown"), 4);
}

TEST_F (KvPropertyTypeTest, NumberToTextIsDecimalForEveryType)
{
    for (int i = 0; i < types_.size(); ++i)
    {
        const auto& t = *types_.getType (i);
        // The overload for numbers never looks for words: 223 is not shown as OFF by the split
        // types, nor 1 as True by bool, and -5 is not clamped.
        EXPECT_EQ (t.getStringValue (223), "223") << t.getName();
        EXPECT_EQ (t.getStringValue (-5), "-5") << t.getName();
        EXPECT_EQ (t.getStringValue (1), "1") << t.getName();
    }
}

TEST_F (KvPropertyTypeTest, RenderingOfNumbersAsWords)
{
    // holdMode compares the text itself, so "03" and " 3" pass through, while the split types
    // parse first and show "0223" as OFF. bool shows True for exactly "1"; even "true" comes out
    // as False. pickSensitivity parses and adds one, so "x" gives 0 + 1 = P1, and the largest int
    // gives P2147483648, a sum that no longer fits an int. Numbers without a word, such as
    // holdMode 5, keep their text.
    const TextCase cases[] {
        { "int", "abc", "abc" },            { "time", "12", "12" },         { "arpSpeed", "120", "120" },
        { "bytes", "007", "007" },          { "transpose", "30", "30" },

        { "holdMode", "0", "COMMON" },      { "holdMode", "1", "SUSTAIN" }, { "holdMode", "2", "SEPARATE_PLUS" },
        { "holdMode", "3", "SEPARATE_MINUS" }, { "holdMode", "4", "ALTERNATE" }, { "holdMode", "6", "LOOP" },
        { "holdMode", "5", "5" },           { "holdMode", "03", "03" },     { "holdMode", " 3", " 3" },

        { "splitLow", "223", "OFF" },       { "splitLow", "0223", "OFF" },  { "splitLow", "12", "12" },
        { "splitHigh", "223", "OFF" },      { "splitHigh", "OFF", "OFF" },  { "splitHigh", "off", "off" },

        { "arpMode", "0", "SEQUENTIAL" },   { "arpMode", "1", "UP" },       { "arpMode", "2", "DOWN" },
        { "arpMode", "3", "UP_DOWN" },      { "arpMode", "4", "Random" },   { "arpMode", "5", "5" },

        { "bool", "1", "True" },            { "bool", "0", "False" },       { "bool", "true", "False" },
        { "bool", "01", "False" },          { "bool", "", "False" },

        { "pickSensitivity", "4", "P5" },   { "pickSensitivity", "0", "P1" }, { "pickSensitivity", "9", "P10" },
        { "pickSensitivity", "x", "P1" },   { "pickSensitivity", "2147483647", "P2147483648" },

        { "quantizeMode", "0", "Auto" },    { "quantizeMode", "1", "Off" }, { "quantizeMode", "2", "On" },
        { "quantizeMode", "3", "Trigger" }, { "quantizeMode", "4", "Unknown" }, { "quantizeMode", "5", "5" },
    };

    for (const auto& c : cases)
    {
        // Starts with a wrong text, so a conversion that returns true without writing its result
        // is caught.
        juce::String out = "stale";
        EXPECT_TRUE (type (c.type).getRenderedStringValue (c.text, out)) << describe (c);
        EXPECT_EQ (out, c.expected) << describe (c);
    }
}

// The three offset types render the model value; all others fall back to their own rendering.
TEST_F (KvPropertyTypeTest, RenderingWithHardwareOffset)
{
    // The text is parsed, then the offset is subtracted: transpose "048" gives 48 - 24 = 24, and
    // "up" counts as 0 and gives -24. The smallest int gives -2147483672, below the int range, so
    // the subtraction has to be done in a wider type. An offset of 0 leaves "int" with its text,
    // and word types still show their words.
    const TextCase cases[] {
        { "transpose", "30", "6" },         { "transpose", "24", "0" },     { "transpose", "0", "-24" },
        { "transpose", "048", "24" },       { "transpose", "up", "-24" },
        { "transpose", "-2147483648", "-2147483672" },
        { "dynamicOffset", "10", "0" },     { "dynamicOffset", "20", "10" },
        { "dynamicSensitivity", "10", "0" }, { "dynamicSensitivity", "0", "-10" },

        { "holdMode", "3", "SEPARATE_MINUS" }, { "splitLow", "223", "OFF" }, { "pickSensitivity", "4", "P5" },
        { "int", "30", "30" },              { "quantizeMode", "5", "5" },
    };

    for (const auto& c : cases)
    {
        juce::String out;
        EXPECT_TRUE (type (c.type).getRenderedValueStringWithHardwareOffset (c.text, out)) << describe (c);
        EXPECT_EQ (out, c.expected) << describe (c);
    }
}
