#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** A patch slot's reference to a plug-in: a plug-in description that a patch stores and compares
    with the plug-ins the host knows. An empty `name` means "no plug-in".

    `uniqueId` is the reference's uid. A value type; no thread of its own.
*/
class Plugin : public juce::PluginDescription
{
public:
    /** The empty reference: empty texts, times 0, uid 0, no channels, not an instrument. */
    Plugin() = default;

    /** The empty reference, then, when `description` is not null, its identity, texts, instrument
        flag, file time and channel counts. `lastInfoUpdateTime` stays 0 and `hasSharedContainer`
        false whatever the description holds. */
    explicit Plugin (const juce::PluginDescription* description);

    /** Whether `b` describes the same plug-in as `a`: the names match (or `a`'s name is the
        alias of a `b` named "Play", or both have the same non-zero uid), and format and category
        are equal. Not symmetric. Two nulls are only similar when they are the same pointer. */
    static bool descriptionsAreSimilar (const juce::PluginDescription* a, const juce::PluginDescription* b);

    /** The "pluginRef" element: name, format, category ("type"), maker ("vendor"), version, and the
        uid when it is not 0. */
    std::unique_ptr<juce::XmlElement> createXml() const;

    /** Reads a "pluginRef" element (tag in any case): its six fields only, missing texts as empty
        and a missing uid as 0. Any other element goes to the framework's own description reader.
        False when neither could read it. */
    bool loadFromXml (const juce::XmlElement& xml);

    /** The name of the audio graph's built-in plug-in that plays the external hardware synth. */
    static constexpr const char* kHardwareSynthName = "Hardware Synth Plugin";

    /** The maker the hardware-synth plug-in names. */
    static constexpr const char* kHardwareSynthManufacturer = "Dorvane";

    /** The plug-in format of the processors built into the program. */
    static constexpr const char* kBuiltInFormatName = "Internal";

    /** How every built-in processor describes itself: its name, the hash of its name as unique id,
        the built-in format, category "internal", the given maker, version "1.0", an instrument, and
        its channel totals. Other fields stay as they are. */
    static void describeBuiltIn (juce::PluginDescription& description, const juce::String& name,
                                 const juce::String& manufacturer, int numInputs, int numOutputs);

    /** The hardware-synth plug-in's description by that rule; the plug-in has no audio channels. */
    static const juce::PluginDescription& hardwareSynthDescription();
};
