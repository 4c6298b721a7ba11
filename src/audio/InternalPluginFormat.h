#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The plug-in format "Internal" of the processors built into the program. It holds the
    description of the hardware-synth plug-in, the built-in instrument that passes a sound's MIDI
    to the external synthesizer; patches name that plug-in for the sounds it plays.

    Immutable after construction; no thread of its own.
*/
class InternalPluginFormat
{
public:
    InternalPluginFormat();
    ~InternalPluginFormat();

    const juce::PluginDescription& getHardwareSynthDescription() const noexcept { return hardwareSynthDesc_; }

    static constexpr const char* kFormatName = "Internal";

private:
    juce::PluginDescription hardwareSynthDesc_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InternalPluginFormat)
};
