/*
 * Converts property values between three forms: the text that is read, the number as text, and the
 * word shown to the user. Reading goes through getIntValue(), which tries a type's word table
 * before it parses a number, and getStringValue() turns that result back into number text.
 * Rendering goes the other way, from number text to a word, and passes on most values that have no
 * word. The base class treats text as a plain number, and the derived types replace just the steps
 * where their words or ranges differ. The tables are constant, so the conversions share no
 * changing state.
 */
#include "patch/KvPropertyType.h"

#include <optional>

#include "base/PatchXmlText.h"

namespace
{
    // One accepted spelling of a value. Several rows may give the same number, so that more
    // spellings can be read than are ever rendered.
    struct Word
    {
        const char* text;
        int number;
        bool ignoresCase;
    };

    // The word shown for one number. The number is kept as text because render() compares it
    // without parsing.
    struct Rendering
    {
        const char* number;
        const char* word;
    };

    // The first word that matches the whole text wins; the order of a table matters where two
    // words differ only in case.
    template <size_t N>
    std::optional<int> findWord (const Word (&words)[N], const juce::String& text)
    {
        for (const auto& word : words)
            if (word.ignoresCase ? text.equalsIgnoreCase (word.text) : text == word.text)
                return word.number;

        return std::nullopt;
    }

    // The number is parsed even when a word matches, and is then dropped; so a word's own number
    // wins whatever the parser makes of its text.
    template <size_t N>
    int wordOrNumber (const Word (&words)[N], const juce::String& text)
    {
        return findWord (words, text).value_or (KvPropertyType::parseNumber (text));
    }

    // The number is matched as text: "3" is rendered, "03" and " 3" are not.
    template <size_t N>
    juce::String render (const Rendering (&renderings)[N], const juce::String& value)
    {
        for (const auto& rendering : renderings)
            if (value == rendering.number)
                return rendering.word;

        // A number without a word is shown as it came: hold mode "5" has no row and stays "5".
        return value;
    }

    // "DOWN" is a second spelling of 3 and is rendered as "SEPARATE_MINUS", so reading and
    // rendering does not always give back the same word. Apart from "COMMON", the case must match.
    constexpr Word kHoldWords[] {
        { "COMMON", 0, true },
        { "SUSTAIN", 1, false },
        { "SEPARATE_PLUS", 2, false },
        { "SEPARATE_MINUS", 3, false },
        { "DOWN", 3, false },
        { "ALTERNATE", 4, false },
        { "LOOP", 6, false },
    };

    constexpr Rendering kHoldRenderings[] {
        { "0", "COMMON" }, { "1", "SUSTAIN" }, { "2", "SEPARATE_PLUS" },
        { "3", "SEPARATE_MINUS" }, { "4", "ALTERNATE" }, { "6", "LOOP" },
    };

    // The split value that stands for "OFF". Reading and rendering both use this constant, so they
    // stay in step.
    constexpr int kSplitOff = 223;
    constexpr Word kSplitWords[] { { "OFF", kSplitOff, true } };

    // "DOWN" is 2 here but 3 in the hold table, so the tables cannot be merged. Both spellings of
    // 4 are read, while "Random" is the one rendered.
    constexpr Word kArpModeWords[] {
        { "SEQUENTIAL", 0, false },
        { "UP", 1, false },
        { "DOWN", 2, false },
        { "UP_DOWN", 3, false },
        { "RANDOM", 4, false },
        { "Random", 4, false },
    };

    constexpr Rendering kArpModeRenderings[] {
        { "0", "SEQUENTIAL" }, { "1", "UP" }, { "2", "DOWN" }, { "3", "UP_DOWN" }, { "4", "Random" },
    };

    constexpr Word kBoolWords[] { { "true", 1, true }, { "false", 0, true } };

    constexpr Word kPickSensitivityWords[] {
        { "P1", 0, false }, { "P2", 1, false }, { "P3", 2, false }, { "P4", 3, false }, { "P5", 4, false },
        { "P6", 5, false }, { "P7", 6, false }, { "P8", 7, false }, { "P9", 8, false }, { "P10", 9, false },
    };

    constexpr Word kQuantizeModeWords[] {
        { "Auto", 0, true }, { "Off", 1, true }, { "On", 2, true }, { "Trigger", 3, true }, { "Unknown", 4, true },
    };

    constexpr Rendering kQuantizeModeRenderings[] {
        { "0", "Auto" }, { "1", "Off" }, { "2", "On" }, { "3", "Trigger" }, { "4", "Unknown" },
    };

    // Compares the parsed number, unlike render(), which compares the text. Any other value keeps
    // its original text.
    juce::String splitRendering (const juce::String& value)
    {
        return KvPropertyType::parseNumber (value) == kSplitOff ? juce::String ("OFF") : value;
    }
}

//==============================================================================
KvPropertyType::KvPropertyType (const juce::String& name, int hardwareOffset)
    : name_ (name), hardwareOffset_ (hardwareOffset)
{
}

KvPropertyType::~KvPropertyType() = default;

juce::String KvPropertyType::getStringValue (int value) const
{
    return juce::String (value);
}

// The base keeps the text untouched, without checking that it is a number. The derived types below
// turn it into a number first, so "SUSTAIN" as a hold mode becomes "1".
juce::String KvPropertyType::getStringValue (const juce::String& text) const
{
    return text;
}

int KvPropertyType::getIntValue (const juce::String& text) const
{
    return parseNumber (text);
}

bool KvPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    out = value;
    return true;
}

// With an offset, the result is always a plain number and the type's words are not used: for an
// offset of 64, "70" gives "6". With none, the type's own rendering decides.
bool KvPropertyType::getRenderedValueStringWithHardwareOffset (const juce::String& value, juce::String& out) const
{
    if (hardwareOffset_ == 0)
        return getRenderedStringValue (value, out);

    // In 64 bits, so that a clamped number minus the offset cannot overflow.
    out = juce::String (static_cast<juce::int64> (parseNumber (value)) - hardwareOffset_);
    return true;
}

int KvPropertyType::parseNumber (const juce::String& text) noexcept
{
    return PatchXmlText::parseNumber (text);
}

//==============================================================================
juce::String PatchHoldPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

// "ALTERNATE" gives 4 from the table; "4" matches no word and is parsed to the same number.
int PatchHoldPropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kHoldWords, text);
}

bool PatchHoldPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    out = render (kHoldRenderings, value);
    return true;
}

//==============================================================================
juce::String PatchSplitLowPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

// "off" in any case gives 223; other text is parsed, with no range check here.
int PatchSplitLowPropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kSplitWords, text);
}

bool PatchSplitLowPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    out = splitRendering (value);
    return true;
}

//==============================================================================
juce::String PatchSplitHighPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

int PatchSplitHighPropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kSplitWords, text);
}

bool PatchSplitHighPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    out = splitRendering (value);
    return true;
}

//==============================================================================
juce::String PatchArpModePropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

int PatchArpModePropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kArpModeWords, text);
}

bool PatchArpModePropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    out = render (kArpModeRenderings, value);
    return true;
}

//==============================================================================
juce::String PatchArpSpeedPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

//==============================================================================
juce::String PatchBoolPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

// Numbers are not reduced to 0 or 1: "true" gives 1, but "5" stays 5.
int PatchBoolPropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kBoolWords, text);
}

bool PatchBoolPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    // Expects number text: exactly "1" is "True", and everything else, "2" included, is "False".
    out = value == "1" ? "True" : "False";
    return true;
}

//==============================================================================
juce::String PatchBytesPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

//==============================================================================
juce::String PatchPickSensitivityPropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

// The words count from 1 and the values from 0, so "P3" gives 2 while a bare "3" gives 3.
int PatchPickSensitivityPropertyType::getIntValue (const juce::String& text) const
{
    return wordOrNumber (kPickSensitivityWords, text);
}

bool PatchPickSensitivityPropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    // Undoes the shift of the word table by arithmetic instead of a lookup: "9" gives "P10". There
    // is no upper limit, so "10" gives "P11", which the table cannot read back. The sum is made in
    // 64 bits so that the largest int plus 1 cannot overflow.
    out = "P" + juce::String (static_cast<juce::int64> (parseNumber (value)) + 1);
    return true;
}

//==============================================================================
juce::String PatchQuantizeModePropertyType::getStringValue (const juce::String& text) const
{
    return getStringValue (getIntValue (text));
}

int PatchQuantizeModePropertyType::getIntValue (const juce::String& text) const
{
    // Words are tried separately from numbers because the range check below applies to numbers
    // alone: "Unknown" gives 4, but "4" gives 0.
    if (const auto word = findWord (kQuantizeModeWords, text))
        return *word;

    const auto number = parseNumber (text);
    // A number outside 0 to 3 falls back to 0, which is "Auto", rather than to the nearest limit:
    // "7" gives 0, not 3.
    return number >= 0 && number <= 3 ? number : 0;
}

bool PatchQuantizeModePropertyType::getRenderedStringValue (const juce::String& value, juce::String& out) const
{
    // "4" is still rendered as "Unknown", since that value can be reached through its word.
    out = render (kQuantizeModeRenderings, value);
    return true;
}
