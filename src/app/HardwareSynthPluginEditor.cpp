/*
 * Draws a fixed page of two texts on black and gives the plug-in class a factory that makes it.
 * The plug-in reaches this editor through that factory alone, so install() has to run before an
 * editor is wanted.
 */
#include "app/HardwareSynthPluginEditor.h"

#include "audio/HardwareSynthPlugin.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"

HardwareSynthPluginEditor::HardwareSynthPluginEditor (HardwareSynthPlugin& plugin)
    : juce::AudioProcessorEditor (plugin)
{
    setSize (HardwareSynthPlugin::kEditorWidth, HardwareSynthPlugin::kEditorHeight);
}

HardwareSynthPluginEditor::~HardwareSynthPluginEditor() = default;

void HardwareSynthPluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colours::lightgrey);

    g.setFont (KvGlowyLookAndFeel::getHeavyFont (40.0f, 0));
    g.drawFittedText ("Hardware Synth", 0, 0, getWidth(), 100, juce::Justification::centred, 1);

    g.setFont (KvGlowyLookAndFeel::getRegularFont (25.0f, 0));
    // The box is the bottom 250 pixels, 20 short of the right edge; the text may break into two
    // lines there.
    g.drawFittedText ("<----     Select Program change number, etc., in hardware parameters.",
                      0, getHeight() - 250, getWidth() - 20, 250, juce::Justification::right, 2);
}

void HardwareSynthPluginEditor::install()
{
    HardwareSynthPlugin::setEditorFactory ([] (HardwareSynthPlugin& plugin) -> juce::AudioProcessorEditor*
    {
        return new HardwareSynthPluginEditor (plugin);
    });
}
