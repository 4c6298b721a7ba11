/*
 * Keeps a running count of the samples the audio device has asked for and hands it out as a play
 * head position. A callback first lets the base player run the block and counts it afterwards, so
 * a position asked for during the block is that of the block's start. Seconds are worked out in
 * the callback and stored, not in getPosition.
 */
#include "audio/TempoAudioProcessorPlayer.h"

TempoAudioProcessorPlayer::TempoAudioProcessorPlayer() = default;
TempoAudioProcessorPlayer::~TempoAudioProcessorPlayer() = default;

void TempoAudioProcessorPlayer::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                                  float* const* outputChannelData, int numOutputChannels,
                                                                  int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    juce::AudioProcessorPlayer::audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData,
                                                                  numOutputChannels, numSamples, context);

    // A separate load and store are enough here, because this callback is the counter's one
    // writer.
    const auto samples = timeInSamples_.load() + numSamples;
    timeInSamples_ = samples;

    // Without a processor or a rate the seconds stay 0 while the samples keep counting.
    const auto* timeProcessor = timeProcessor_.load();
    // The whole count is divided by the current rate: 96000 samples at 48000 Hz give 2.0 s. A rate
    // change therefore rescales the time already played as well.
    const auto rate = timeProcessor != nullptr ? timeProcessor->getSampleRate() : 0.0;
    timeInSeconds_ = rate > 0.0 ? static_cast<double> (samples) / rate : 0.0;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> TempoAudioProcessorPlayer::getPosition() const
{
    PositionInfo position;
    position.setBpm (bpm_.load());
    position.setTimeSignature (TimeSignature { 4, 4 });
    position.setIsPlaying (true);
    position.setIsRecording (false);
    position.setIsLooping (false);
    position.setLoopPoints (LoopPoints { 0.0, 0.0 });
    position.setTimeInSamples (timeInSamples_.load());
    position.setTimeInSeconds (timeInSeconds_.load());
    position.setEditOriginTime (0.0);
    position.setPpqPosition (0.0);
    position.setPpqPositionOfLastBarStart (0.0);
    return position;
}
