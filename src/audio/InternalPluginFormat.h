#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "settings/Plugin.h"

class HardwareSynthChannel;

/** The plug-in format "Internal" of the processors built into the program: the graphs' audio
    input, audio output and MIDI input nodes, and the hardware-synth plug-in, the built-in
    instrument that passes a sound's MIDI to the external synthesizer. The graphs create every node
    from a description, these four included; patches name the hardware-synth plug-in for the sounds
    it plays.

    Immutable after construction; createInstanceFromDescription on the message thread.
*/
class InternalPluginFormat : public juce::AudioPluginFormat
{
public:
    /** Fills the four descriptions, making one processor of each kind for the moment it takes. */
    InternalPluginFormat();
    ~InternalPluginFormat() override;

    /** Makes this format the settings store's built-in one (AppSettings::setBuiltInFormatMaker).
        Called once by the program, before the engine is built. */
    static void install();

    const juce::PluginDescription& getAudioInputDescription() const noexcept     { return audioInDesc_; }
    const juce::PluginDescription& getAudioOutputDescription() const noexcept    { return audioOutDesc_; }
    const juce::PluginDescription& getMidiInputDescription() const noexcept      { return midiInDesc_; }
    const juce::PluginDescription& getHardwareSynthDescription() const noexcept  { return hardwareSynthDesc_; }

    /** How every built-in processor describes itself (Plugin::describeBuiltIn), with its current
        channel totals. */
    static void describeProcessor (juce::PluginDescription& description, const juce::AudioProcessor& processor,
                                   const juce::String& manufacturer);

    /** The external-synth output every new hardware-synth plug-in sends to. Set by the processor
        core on the message thread before any graph is built; not owned. */
    static inline HardwareSynthChannel* hardwareCommChannel = nullptr;

    static constexpr const char* kFormatName = Plugin::kBuiltInFormatName;
    /** The maker every built-in processor but the hardware-synth plug-in names. */
    static constexpr const char* kProcessorManufacturer = "Lumbrant";
    static constexpr const char* kInvalidNameError = "Invalid internal filter name";

    juce::String getName() const override                                          { return kFormatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override             { return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& identifier) override { return identifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override           { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override            { return true; }
    bool canScanForPlugins() const override                                        { return true; }
    bool isTrivialToScan() const override                                          { return false; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                    { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    /** By name: the three graph nodes and the hardware-synth plug-in (connected to
        `hardwareCommChannel`); any other name gives no instance and kInvalidNameError. The callback
        runs before this returns. */
    void createPluginInstance (const juce::PluginDescription& description, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback callback) override;

private:
    juce::PluginDescription audioInDesc_;
    juce::PluginDescription audioOutDesc_;
    juce::PluginDescription midiInDesc_;
    juce::PluginDescription hardwareSynthDesc_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InternalPluginFormat)
};
