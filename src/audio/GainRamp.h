#pragma once

#include <cmath>

/** A linear gain ramp: the gain moves towards its target by a fixed step per sample, so that a
    full swing between 0 and 1 takes `rampSeconds`, a smaller swing proportionally less.

    Per block: startBlock() once (a target set during a block is seen from the next block on),
    then for every sample scale by `gain` and call advance(). Not thread-safe: the processing
    thread owns it; a target from another thread must reach it through an atomic of the owner.
*/
struct GainRamp
{
    explicit GainRamp (double seconds) noexcept : rampSeconds (seconds) {}

    /** Sets the rate and the per-sample step. A rate that is not positive keeps the one before. */
    void prepare (double newSampleRate) noexcept
    {
        if (newSampleRate > 0.0 && std::isfinite (newSampleRate))
            sampleRate = newSampleRate;

        step = 1.0 / (sampleRate * rampSeconds);
    }

    void startBlock() noexcept
    {
        increment = gain == target ? 0.0 : (target > gain ? step : -step);
    }

    void advance() noexcept
    {
        gain += increment;

        if (increment != 0.0 && std::abs (gain - target) < step)
        {
            gain = target;
            increment = 0.0;
        }
    }

    /** Advances by a number of samples at once, exactly as that many advance() calls would. */
    void advance (int numSamples) noexcept
    {
        for (int i = 0; i < numSamples && increment != 0.0; ++i)
            advance();
    }

    bool isSteady() const noexcept      { return increment == 0.0; }

    double rampSeconds;
    double gain = 1.0;
    double target = 1.0;
    double sampleRate = 44100.0;
    double step = 0.0;
    double increment = 0.0;
};
