/*
 * Checks the position an audio player reports as a play head: samples and seconds played, tempo,
 * time signature and transport flags. No audio hardware runs: play() calls the device callback in
 * a loop, so time advances by exactly the samples asked for. Each test announces the device before
 * it sets the processor, then makes the player the probe's play head. The probe keeps what it saw
 * during its latest block, while getPosition() after play() gives the total.
 */
#include <gtest/gtest.h>

#include "audio/TempoAudioProcessorPlayer.h"
#include "support/QuietProcessor.h"

namespace
{
    /** An audio device that only states its rate and block size; the test calls the callback. */
    class FixedDevice final : public juce::AudioIODevice
    {
    public:
        explicit FixedDevice (double rate) : juce::AudioIODevice ("fixed", "test"), rate_ (rate) {}

        juce::StringArray getOutputChannelNames() override              { return { "L", "R" }; }
        juce::StringArray getInputChannelNames() override               { return {}; }
        juce::Array<double> getAvailableSampleRates() override          { return { rate_ }; }
        juce::Array<int> getAvailableBufferSizes() override             { return { kBlock }; }
        int getDefaultBufferSize() override                             { return kBlock; }
        // In juce an empty string from open() means success.
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override                                          { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override                                       { return true; }
        juce::String getLastError() override                           { return {}; }
        int getCurrentBufferSizeSamples() override                      { return kBlock; }
        double getCurrentSampleRate() override                          { return rate_; }
        int getCurrentBitDepth() override                               { return 32; }
        // A bit mask: 3 sets bits 0 and 1, so both outputs are active.
        juce::BigInteger getActiveOutputChannels() const override       { return 3; }
        juce::BigInteger getActiveInputChannels() const override        { return 0; }
        int getOutputLatencyInSamples() override                        { return 0; }
        int getInputLatencyInSamples() override                         { return 0; }

        static constexpr int kBlock = 480;

    private:
        double rate_;
    };

    /** A stereo processor that notes what its play head says during each block. */
    class PositionProbe final : public kvtest::QuietProcessor
    {
    public:
        PositionProbe() : QuietProcessor (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo()), "probe", false) {}

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            // Without a play head, last stays empty, which the test's hasValue() check would
            // catch.
            if (auto* head = getPlayHead())
                last = head->getPosition();
        }

        juce::Optional<juce::AudioPlayHead::PositionInfo> last;
    };

    /** Runs `seconds` of audio through the player from a device of that rate. */
    void play (TempoAudioProcessorPlayer& player, FixedDevice& device, double seconds)
    {
        juce::AudioBuffer<float> out (2, FixedDevice::kBlock);

        // Counts the samples left, so that the last block can be short: 44100 are 91 blocks of 480
        // and one of 420. Without the jmin the total would overshoot to 44160.
        for (auto left = static_cast<int> (seconds * device.getCurrentSampleRate()); left > 0; left -= FixedDevice::kBlock)
            player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2,
                                                     juce::jmin (left, FixedDevice::kBlock), {});
    }
}

TEST (TempoAudioProcessorPlayer, AfterOneSecondThePlayHeadReportsTheRateInSamplesAndOneSecond)
{
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        PositionProbe probe;
        FixedDevice device (rate);
        TempoAudioProcessorPlayer player;

        player.audioDeviceAboutToStart (&device);
        player.setProcessor (&probe);
        // The seconds depend on this call; the second test leaves it out and gets 0.
        player.setTimeProcessor (&probe);
        probe.setPlayHead (&player);

        play (player, device, 1.0);

        const auto position = player.getPosition();
        ASSERT_TRUE (position.hasValue());
        EXPECT_EQ (*position->getTimeInSamples(), static_cast<juce::int64> (rate));
        EXPECT_DOUBLE_EQ (*position->getTimeInSeconds(), 1.0);
        EXPECT_DOUBLE_EQ (*position->getBpm(), 120.0);
        EXPECT_EQ (*position->getTimeSignature(), (juce::AudioPlayHead::TimeSignature { 4, 4 }));
        EXPECT_TRUE (position->getIsPlaying());
        EXPECT_FALSE (position->getIsRecording());
        // One second at 120 beats per minute is two beats, but the player's beat position stays at
        // 0.
        EXPECT_DOUBLE_EQ (*position->getPpqPosition(), 0.0);

        // The graph saw the player as its play head, counted up to the block it was processing.
        ASSERT_TRUE (probe.last.hasValue());
        // At 44100 Hz the last block begins at sample 43680, inside the allowed 43620 to 44099. If
        // a block's samples were counted before it was processed, the probe would see the full
        // rate and this would fail.
        EXPECT_LT (*probe.last->getTimeInSamples(), static_cast<juce::int64> (rate));
        EXPECT_GE (*probe.last->getTimeInSamples(), static_cast<juce::int64> (rate) - FixedDevice::kBlock);

        // The probe is detached before the device stops. The player is declared last and so
        // destroyed first, while the probe and the device still exist.
        player.setProcessor (nullptr);
        player.audioDeviceStopped();
    }
}

TEST (TempoAudioProcessorPlayer, TheTempoIsTheAudioModelsAndSecondsNeedARate)
{
    PositionProbe probe;
    FixedDevice device (48000.0);
    TempoAudioProcessorPlayer player;
    player.audioDeviceAboutToStart (&device);
    player.setProcessor (&probe);
    probe.setPlayHead (&player);

    // Differs from the 120 a new player reports, so the value read back must come from this call.
    player.setTempo (96.5);
    play (player, device, 0.5);

    const auto position = player.getPosition();
    EXPECT_DOUBLE_EQ (*position->getBpm(), 96.5);
    // Half a second at 48000 Hz, 50 full blocks. The samples are counted even though no time
    // processor was set.
    EXPECT_EQ (*position->getTimeInSamples(), 24000);
    EXPECT_DOUBLE_EQ (*position->getTimeInSeconds(), 0.0) << "no processor for the seconds";

    player.setProcessor (nullptr);
    player.audioDeviceStopped();
}
