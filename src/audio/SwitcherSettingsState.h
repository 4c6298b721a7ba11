#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The state of the patch switcher and of the synth and guitar mixer: an empty element, written and
    read in the framework's binary form. Reading it back changes nothing. */
namespace SwitcherSettingsState
{
    inline constexpr const char* kTag = "PATCHSWITCHERSETTINGS";

    inline void write (juce::MemoryBlock& destData)
    {
        juce::AudioProcessor::copyXmlToBinary (juce::XmlElement (kTag), destData);
    }

    /** Whether the block holds that element (tag compared without regard to case). */
    inline bool read (const void* data, int sizeInBytes)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
        return xml != nullptr && xml->getTagName().equalsIgnoreCase (kTag);
    }
}
