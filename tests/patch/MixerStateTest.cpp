/*
 * Checks how mixer settings stored as text are read as numbers, and that a patch compares saved
 * and current state by those numbers. Ordinary texts must agree with JUCE's own reader; a text
 * with no finite number must give the caller's fallback.
 */
#include <gtest/gtest.h>

#include "patch/MixerState.h"
#include "patch/Patch.h"

namespace
{
    // A fuzzing find: the framework's reader overflows an int on this exponent.
    constexpr const char* kHugeExponent = "000e00000000140463835561558161388878888";

    // Builds a block with a single attribute, so the other settings are absent on both sides of a
    // comparison.
    juce::MemoryBlock mixerBlock (const juce::String& attribute, const juce::String& text)
    {
        juce::XmlElement settings (MixerState::kTag);
        settings.setAttribute (attribute, text);
        return MixerState::toBlock (settings);
    }
}

TEST (MixerState, OrdinaryNumbersReadAsTheFrameworkReadsThem)
{
    // Includes numbers followed by other characters, such as "12abc". The fallback of -99 equals
    // none of the values, so using it by mistake shows.
    for (const auto* text : { "0", "1", "0.5", "-0.25", "+3", " \t7.5", ".5", "5.", "1e3", "2.5E-2", "-0",
                              "0.70710677", "1.9952623", "00012", "12abc", "1e", "1e+", "0x10", "1.5.5" })
        EXPECT_EQ (MixerState::readNumber (text, -99.0), juce::String (text).getDoubleValue()) << text;
}

TEST (MixerState, ATextWithoutAFiniteNumberGivesTheFallback)
{
    for (const auto* text : { "", "   ", "abc", "-", "+-1", "--1", ".", "e5", "nan", "-inf", "Infinity", "1e999", "-1e400" })
        EXPECT_EQ (MixerState::readNumber (text, 0.75), 0.75) << text;

    EXPECT_EQ (MixerState::readNumber (kHugeExponent, 0.75), 0.0) << "zero, whatever its exponent";
    // With a non-zero mantissa the oversized exponent gives the fallback, even when it is negative
    // and the value would be close to zero.
    EXPECT_EQ (MixerState::readNumber ("1e00000000140463835561558161388878888", 0.75), 0.75);
    EXPECT_EQ (MixerState::readNumber ("1e-00000000140463835561558161388878888", 0.75), 0.75);
}

TEST (MixerState, APatchComparesStatesByTheirNumbersReadSafely)
{
    Patch patch;
    patch.setSavedMixerState (mixerBlock ("channelHoldMute", "0"));

    const auto huge = mixerBlock ("channelHoldMute", kHugeExponent);
    EXPECT_TRUE (patch.setMixerState (&huge));
    EXPECT_FALSE (patch.isMixerChanged()) << "the huge exponent reads as 0, as saved";

    // A number the reader cannot take is its default, on both sides: no change to report.
    patch.setSavedMixerState (mixerBlock ("channel2Pan", "nan"));
    const auto notANumber = mixerBlock ("channel2Pan", "nan");
    EXPECT_TRUE (patch.setMixerState (&notANumber));
    EXPECT_FALSE (patch.isMixerChanged());
}
