#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class KvAudioProcessor;

/** The editor the core offers a plug-in host: empty, no size of its own. It repaints when a
    parameter changes. Message thread; the processor must outlive it.
*/
class KvAudioProcessorEditor : public juce::AudioProcessorEditor,
                               public juce::AudioProcessorListener
{
public:
    explicit KvAudioProcessorEditor (KvAudioProcessor& owner);
    ~KvAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;

private:
    KvAudioProcessor& owner_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvAudioProcessorEditor)
};
