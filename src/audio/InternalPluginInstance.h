#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** What the program's own processors share as graph nodes: no tail, MIDI in and out, no editor,
    no programs, nothing to reset. Each overrides only what differs. */
class InternalPluginInstance : public juce::AudioPluginInstance
{
public:
    double getTailLengthSeconds() const override                { return 0.0; }
    bool acceptsMidi() const override                           { return true; }
    bool producesMidi() const override                          { return true; }
    void reset() override {}
    juce::AudioProcessorEditor* createEditor() override         { return nullptr; }
    bool hasEditor() const override                             { return false; }
    int getNumPrograms() override                               { return 0; }
    int getCurrentProgram() override                            { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override            { return {}; }
    void changeProgramName (int, const juce::String&) override {}

protected:
    using juce::AudioPluginInstance::AudioPluginInstance;
};
