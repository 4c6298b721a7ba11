#pragma once

#include <cmath>
#include <limits>

#include <juce_audio_processors/juce_audio_processors.h>

#include "patch/MixerState.h"

/** One value of a built-in processor, offered through the framework's parameter objects. The value
    is the processor's own number of that index, unscaled (so `getValue` may leave 0..1, as the mixer's
    volumes do); it has no name and no text, and its ID is the index as decimal text.

    `Processor` provides `getParameter (int)` and `setParameter (int, float)`, which hold the value.
    Threads as the processor's own accessors.
*/
template <typename Processor>
class InternalParameter final : public juce::HostedAudioProcessorParameter
{
public:
    InternalParameter (Processor& owner, int index, float defaultValue)
        : processor_ (owner), index_ (index), default_ (defaultValue) {}

    float getValue() const override                         { return processor_.getParameter (index_); }
    void setValue (float newValue) override                 { processor_.setParameter (index_, newValue); }
    float getDefaultValue() const override                  { return default_; }
    juce::String getName (int) const override               { return {}; }
    juce::String getLabel() const override                  { return {}; }
    juce::String getText (float, int) const override        { return {}; }
    float getValueForText (const juce::String& text) const override { return numberOfText (text); }
    juce::String getParameterID() const override            { return juce::String (index_); }

private:
    /** The number a typed text starts with; 0 for no number, or one a float cannot hold. */
    static float numberOfText (const juce::String& text) noexcept
    {
        // The framework's reader overflows on a long exponent.
        const auto value = MixerState::readNumber (text, 0.0);
        return std::abs (value) <= static_cast<double> (std::numeric_limits<float>::max()) ? static_cast<float> (value) : 0.0f;
    }

    Processor& processor_;
    const int index_;
    const float default_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InternalParameter)
};
