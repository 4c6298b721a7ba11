#pragma once

#include <atomic>

#include <juce_audio_utils/juce_audio_utils.h>

/** The audio model's processor player: it runs the processor core from the audio device and is
    the play head of the whole graph, reporting a fixed tempo and time signature, always playing,
    and the time played so far (in samples, and in seconds at the rate of the processor set with
    setTimeProcessor). Time counts from 0 and never resets.

    Threads: the device callback and getPosition on the audio device thread; setTempo and
    setTimeProcessor on the message thread. The values they share are atomic.
*/
class TempoAudioProcessorPlayer : public juce::AudioProcessorPlayer,
                                  public juce::AudioPlayHead
{
public:
    TempoAudioProcessorPlayer();
    ~TempoAudioProcessorPlayer() override;

    /** The processor whose current sample rate turns samples into seconds (not owned; null: 0 s). */
    void setTimeProcessor (juce::AudioProcessor* newProcessor) noexcept { timeProcessor_ = newProcessor; }

    void setTempo (double beatsPerMinute) noexcept                      { bpm_ = beatsPerMinute; }
    double getTempo() const noexcept                                    { return bpm_.load(); }

    /** Runs the player, then counts the block's samples. */
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;

    /** Tempo, 4/4, playing, the time played; positions, edit origin and loop all 0, not recording. */
    juce::Optional<PositionInfo> getPosition() const override;

    static constexpr double kDefaultTempo = 120.0;

private:
    std::atomic<juce::AudioProcessor*> timeProcessor_ { nullptr };
    std::atomic<double> bpm_ { kDefaultTempo };
    std::atomic<juce::int64> timeInSamples_ { 0 };
    std::atomic<double> timeInSeconds_ { 0.0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempoAudioProcessorPlayer)
};
