#include "link/KvMidiDeviceSystem.h"

#include <atomic>

#include <juce_audio_devices/juce_audio_devices.h>

namespace
{
    class JuceOutputDevice final : public KvMidiOutputDevice
    {
    public:
        explicit JuceOutputDevice (std::unique_ptr<juce::MidiOutput> output) : output_ (std::move (output)) {}

        void sendMessageNow (const juce::MidiMessage& message) override { output_->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> output_;
    };

    // Forwards JUCE's callback with this wrapper as the source, so that a port can tell its own
    // device's messages from others'.
    class JuceInputDevice final : public KvMidiInputDevice,
                                  private juce::MidiInputCallback
    {
    public:
        explicit JuceInputDevice (KvMidiInputCallback& callback) : callback_ (callback) {}

        bool open (const juce::String& identifier)
        {
            input_ = juce::MidiInput::openDevice (identifier, this);
            return input_ != nullptr;
        }

        void start() override   { input_->start(); }
        void stop() override    { input_->stop(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            callback_.handleIncomingMidiMessage (this, message);
        }

        KvMidiInputCallback& callback_;
        std::unique_ptr<juce::MidiInput> input_;
    };

    class JuceDeviceSystem final : public KvMidiDeviceSystem
    {
    public:
        juce::StringArray getOutputNames() override   { return namesOf (juce::MidiOutput::getAvailableDevices()); }
        juce::StringArray getInputNames() override    { return namesOf (juce::MidiInput::getAvailableDevices()); }

        std::unique_ptr<KvMidiOutputDevice> openOutput (int index) override
        {
            const auto devices = juce::MidiOutput::getAvailableDevices();

            if (! juce::isPositiveAndBelow (index, devices.size()))
                return {};

            if (auto output = juce::MidiOutput::openDevice (devices.getReference (index).identifier))
                return std::make_unique<JuceOutputDevice> (std::move (output));

            return {};
        }

        std::unique_ptr<KvMidiInputDevice> openInput (int index, KvMidiInputCallback& callback) override
        {
            const auto devices = juce::MidiInput::getAvailableDevices();

            if (! juce::isPositiveAndBelow (index, devices.size()))
                return {};

            auto input = std::make_unique<JuceInputDevice> (callback);

            if (! input->open (devices.getReference (index).identifier))
                return {};

            return input;
        }

    private:
        static juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
        {
            juce::StringArray names;

            for (const auto& device : devices)
                names.add (device.name);

            return names;
        }
    };

    std::atomic<KvMidiDeviceSystem*> installedSystem { nullptr };
}

KvMidiDeviceSystem& KvMidiDeviceSystem::current()
{
    if (auto* system = installedSystem.load (std::memory_order_acquire))
        return *system;

    static JuceDeviceSystem machineDevices;
    return machineDevices;
}

void KvMidiDeviceSystem::install (KvMidiDeviceSystem* system)
{
    installedSystem.store (system, std::memory_order_release);
}
