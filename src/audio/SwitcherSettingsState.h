#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "base/KvXml.h"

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
        // A host hands back whatever it stored: read it through the safe reader.
        if (data == nullptr || sizeInBytes <= 0)
            return false;

        const auto parsed = KvXml::parseStateBlock (data, static_cast<size_t> (sizeInBytes));
        return parsed.element != nullptr && parsed.element->getTagName().equalsIgnoreCase (kTag);
    }
}
