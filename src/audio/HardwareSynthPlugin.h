#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"
#include "settings/Plugin.h"

class HardwareSynthChannel;
class Sound;

/** The built-in instrument that plays a sound on the external synthesizer: it makes no sound of its
    own and passes the MIDI it receives to the external-synth output, moved onto the guitar's own
    channels (from `first channel` upward), without the controllers the guitar system uses for
    itself. On a patch change the play model has it send the sound's bank, program, volume and
    reverb.

    Threads: processBlock on the block-processing thread, neither allocating nor locking; the
    channel range, sendParameters and the editor on the message thread. The channel range and the
    sample rate are atomic, as the block thread reads them. The channel (not owned) must outlive
    the plug-in.
*/
class HardwareSynthPlugin final : public InternalPluginInstance
{
public:
    /** The plug-in's parameter indexes. */
    enum HardwareSynthParameter
    {
        eUnusedParameter = 0,
        eFirstChannel = 1,      ///< zero-based MIDI channel of the first string (0 is channel 1)
        eLastChannel = 2,       ///< zero-based MIDI channel of the last string
        eNumHardwareSynthParameters
    };

    /** Sends to `channel`; null sends nothing. */
    explicit HardwareSynthPlugin (HardwareSynthChannel* channel);
    ~HardwareSynthPlugin() override;

    /** First and last channel take the value truncated to int; other indexes are ignored. Any thread. */
    void setParameter (int index, float value) override;

    /** First and last channel as floats; other indexes read 0. Any thread. */
    float getParameter (int index) override;

    /** Sends the sound's bank MSB and LSB, program, controller 11 = 0, volume (controller 43) and
        reverb (controller 91) on every channel of the range, due 50 ms from now. Message thread. */
    void sendParameters (const Sound& sound);

    /** Makes the editor; installed by the user interface, which owns the editor's look. */
    using EditorFactory = juce::AudioProcessorEditor* (*) (HardwareSynthPlugin&);
    static void setEditorFactory (EditorFactory factory) noexcept;

    /** The controllers never passed on: the guitar system's own parameter pairs and switches. */
    static bool isDroppedController (int controllerNumber) noexcept;

    static constexpr const char* kManufacturer = Plugin::kHardwareSynthManufacturer;
    static constexpr double kLiveDelayMs = 1.0;
    static constexpr double kParameterDelayMs = 50.0;
    static constexpr int kEditorWidth = 400, kEditorHeight = 300;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    bool producesMidi() const override                          { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override                             { return true; }
    const juce::String getProgramName (int) override;
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    void fillInPluginDescription (juce::PluginDescription& description) const override;

private:
    /** Hands the collected events to the channel and starts a new collection. */
    void sendForwarded();

    std::atomic<double> sampleRate_ { 0.0 };
    std::atomic<int> firstChannel_ { 0 };
    std::atomic<int> lastChannel_ { 0 };
    HardwareSynthChannel* channel_;

    // Reused by every block; its storage is reserved once, so collecting never allocates.
    juce::MidiBuffer forwarded_;

    static inline std::atomic<EditorFactory> editorFactory_ { nullptr };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HardwareSynthPlugin)
};
