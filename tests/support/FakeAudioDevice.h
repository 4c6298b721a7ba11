#pragma once

#include <atomic>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>

namespace kvtest
{
    /** An audio device type for the device manager, standing in for a sound card: its devices
        open at the rate and block size asked for (or a rate the test forces), deliver silent
        blocks from a thread of their own about once a millisecond while started, stop, and
        vanish from the list and come back when the test says so. The manager owns the type
        once added (addAudioDeviceType); the test keeps a plain pointer.

        Control calls on the message thread; the counters may be read from any thread.
    */
    class FakeAudioDeviceType final : public juce::AudioIODeviceType
    {
    public:
        static constexpr const char* kTypeName = "Fake";

        /** How a type lists its devices: as they are now and telling the manager when they go and
            come (JACK, the platforms with hot-plug messages), or as its one scan found them,
            telling nobody (the framework's ALSA type). */
        enum class Listing { live, scannedOnce };

        explicit FakeAudioDeviceType (const juce::StringArray& outputs = { "Fake Output" },
                                      const juce::StringArray& inputs = {}, Listing listing = Listing::live);
        ~FakeAudioDeviceType() override;

        /** A new type object over the same devices, listing them as they are now (after its scan),
            as a new object of the ALSA type does. */
        std::unique_ptr<FakeAudioDeviceType> freshInstance() const;

        /** Takes the device away: an open one stops delivering blocks at once and cannot be
            opened again. A live listing drops it and the manager hears that the list changed. */
        void vanish (const juce::String& name);

        /** Puts it back; a live listing tells the manager. */
        void comeBack (const juce::String& name);

        /** Another program holds the device (true) or lets it go: it stays listed, and opening it
            fails meanwhile. An open one is not taken away. */
        void setBusy (const juce::String& name, bool busy);

        /** The open device, and those opened from now on, run at this rate whatever they are
            asked (0: as asked), as a device whose rate is changed outside the program. */
        void forceSampleRate (double rate);

        int getOpenCount() const noexcept;
        int getBlockCount() const noexcept;

        /** The open device's name, rate and block size; empty and 0 when none is open. */
        juce::String getOpenDeviceName() const;
        double getOpenSampleRate() const;
        int getOpenBlockSize() const;

        void scanForDevices() override;
        juce::StringArray getDeviceNames (bool wantInputNames) const override;
        int getDefaultDeviceIndex (bool forInput) const override;
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
        bool hasSeparateInputsAndOutputs() const override    { return true; }
        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                           const juce::String& inputDeviceName) override;

        struct State;

    private:
        FakeAudioDeviceType (std::shared_ptr<State> state, Listing listing);

        juce::StringArray listed (bool wantInputNames) const;

        std::shared_ptr<State> state_;
        const Listing listing_;
        bool scanned_ = false;
        juce::StringArray scannedOutputs_, scannedInputs_;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FakeAudioDeviceType)
    };
}
