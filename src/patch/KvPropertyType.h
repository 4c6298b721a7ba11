#pragma once

#include <juce_core/juce_core.h>

/** Converts the text of a patch or sound property between its words and its number.

    Numbers in property texts are hardware values (a parameter's value plus its hardware
    offset). The types turn words into numbers; taking the offset off again is the caller's
    business, except in getRenderedValueStringWithHardwareOffset().

    This base class serves the plain types ("int", "string", "transpose", ...): it has no words
    and leaves texts as they are.

    Immutable after construction; every operation is a pure function of its arguments and may be
    called from any thread.
*/
class KvPropertyType
{
public:
    explicit KvPropertyType (const juce::String& name, int hardwareOffset = 0);
    virtual ~KvPropertyType();

    const juce::String& getName() const noexcept { return name_; }
    int getHardwareOffset() const noexcept { return hardwareOffset_; }

    /** The decimal text of the number. */
    virtual juce::String getStringValue (int value) const;

    /** The canonical text of a property text: what the text path stores and applies. */
    virtual juce::String getStringValue (const juce::String& text) const;

    /** The number that a word or a decimal text stands for; 0 for a text that is neither. */
    virtual int getIntValue (const juce::String& text) const;

    /** Puts the display text of the number in value into out. Always returns true. */
    virtual bool getRenderedStringValue (const juce::String& value, juce::String& out) const;

    /** Like getRenderedStringValue(), but for a type with a hardware offset out receives the model
        value: the number of value minus the offset. Always returns true.
    */
    virtual bool getRenderedValueStringWithHardwareOffset (const juce::String& value, juce::String& out) const;

    /** The number of a text: leading white space, an optional sign, then decimal digits up to the
        first other character; 0 without digits. A number beyond the int range is clamped to it.
    */
    static int parseNumber (const juce::String& text) noexcept;

private:
    juce::String name_;
    int hardwareOffset_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPropertyType)
};

//==============================================================================
/** Hold mode: "COMMON" (any case) 0, "SUSTAIN" 1, "SEPARATE_PLUS" 2, "SEPARATE_MINUS" and "DOWN" 3,
    "ALTERNATE" 4, "LOOP" 6.
*/
class PatchHoldPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** A time in decimal; no words. */
class PatchTimePropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
};

/** The low split point: "OFF" (any case) is 223, the controller's value for no split. */
class PatchSplitLowPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** The high split point: "OFF" (any case) is 223, the controller's value for no split. */
class PatchSplitHighPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** Arpeggio mode: "SEQUENTIAL" 0, "UP" 1, "DOWN" 2, "UP_DOWN" 3, "RANDOM" and "Random" 4. */
class PatchArpModePropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** Arpeggio speed: no words, but texts are canonicalised to their decimal number. */
class PatchArpSpeedPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
};

/** "true" 1 and "false" 0 (any case); renders "1" as "True" and everything else as "False". */
class PatchBoolPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** Byte data such as the melody: no words, texts canonicalised to their decimal number. */
class PatchBytesPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
};

/** Pick sensitivity: "P1" to "P10" are the hardware values 0 to 9 (the model runs from 1 to 10). */
class PatchPickSensitivityPropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};

/** Quantize mode: "Auto" 0, "Off" 1, "On" 2, "Trigger" 3, "Unknown" 4 (any case). A number outside
    0..3 counts as 0.
*/
class PatchQuantizeModePropertyType : public KvPropertyType
{
public:
    using KvPropertyType::KvPropertyType;
    using KvPropertyType::getStringValue;

    juce::String getStringValue (const juce::String& text) const override;
    int getIntValue (const juce::String& text) const override;
    bool getRenderedStringValue (const juce::String& value, juce::String& out) const override;
};
