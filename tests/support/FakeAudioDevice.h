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

        explicit FakeAudioDeviceType (const juce::StringArray& outputs = { "Fake Output" },
                                      const juce::StringArray& inputs = {});
        ~FakeAudioDeviceType() override;

        /** Takes the device out of the lists: an open one stops delivering blocks at once, and
            the manager hears that the list changed. */
        void vanish (const juce::String& name);

        /** Puts it back, and tells the manager. */
        void comeBack (const juce::String& name);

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
        std::shared_ptr<State> state_;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FakeAudioDeviceType)
    };
}
