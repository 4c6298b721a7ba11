#pragma once

#include <algorithm>
#include <limits>

#include <juce_core/juce_core.h>

/** A value and an offset combined in 64 bits and held to the int range. Numbers parsed from
    outside texts already sit at the ends of that range, so even a small offset must not be
    added to them in int. Pure. */
constexpr int clampedToInt (juce::int64 value) noexcept
{
    return static_cast<int> (std::clamp (value, static_cast<juce::int64> (std::numeric_limits<int>::min()),
                                         static_cast<juce::int64> (std::numeric_limits<int>::max())));
}

constexpr int addSaturated (int a, int b) noexcept       { return clampedToInt (static_cast<juce::int64> (a) + b); }
constexpr int subtractSaturated (int a, int b) noexcept  { return clampedToInt (static_cast<juce::int64> (a) - b); }
