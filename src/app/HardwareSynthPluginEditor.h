#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class HardwareSynthPlugin;

/** The hardware-synth plug-in's page: the plug-in makes no sound, so the page only names it and
    points to where its sounds are chosen, the hardware parameters. 400 × 300, in the embedded
    typefaces. Message thread.
*/
class HardwareSynthPluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit HardwareSynthPluginEditor (HardwareSynthPlugin& plugin);
    ~HardwareSynthPluginEditor() override;

    void paint (juce::Graphics& g) override;

    /** From now on the plug-in opens this page as its editor. Called once by the application. */
    static void install();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HardwareSynthPluginEditor)
};
