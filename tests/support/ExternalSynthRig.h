#pragma once

#include <atomic>

#include "audio/HardwareSynthChannel.h"
#include "sim/SimExternalSynth.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** What the external-synth output needs around it: settings in a temporary folder, the
        simulated MIDI devices and a context that reaches the settings. The synth and the channel
        are the test's (build the synth first, so that the channel stops sending to it first). */
    struct ExternalSynthRig
    {
        ExternalSynthRig()  { context.appSettings = &settings.start(); }

        KvSettingsFile& userSettings()    { return *context.appSettings->appProperties->getUserSettings(); }

        void configure (const juce::String& outputName)
        {
            userSettings().setValue (HardwareSynthChannel::kSettingKey, outputName);
        }

        TemporarySettings settings;
        kvsim::SimMidiDevices devices;
        RigContext context;
    };

    /** A clock for the external-synth output that stands where the test puts it, so that what is
        due when is decided on it, whatever the machine's load does to the sending thread. */
    struct StandingCounter
    {
        static inline std::atomic<double> ms { 0.0 };
        static double now() noexcept        { return ms.load(); }
    };

    /** How long a wait for something that must not arrive lasts: only a check that nothing is sent
        early, so a slow machine can only make it miss a fault, never fail. */
    constexpr int kNothingYetMs = 100;

    /** A channel open on a plugged-in simulated synth whose output is named "Synth"; on `clock`
        when one is given. */
    struct OpenSynthOutput
    {
        explicit OpenSynthOutput (HardwareSynthChannel::Clock clock = nullptr)
            : channel (&rig.context, clock)
        {
            rig.configure ("Synth");
            channel.openMidiDevice();
        }

        ExternalSynthRig rig;
        kvsim::SimExternalSynth synth { rig.devices, "Synth" };
        HardwareSynthChannel channel;
    };

    /** The raw bytes of the messages, in order, for comparing what arrived with what was meant. */
    inline std::vector<kvsim::Bytes> bytesOf (const std::vector<juce::MidiMessage>& messages)
    {
        std::vector<kvsim::Bytes> out;

        for (const auto& m : messages)
            out.push_back (kvsim::bytesOf (m));

        return out;
    }

    inline std::vector<kvsim::Bytes> bytesOf (const std::vector<kvsim::SimExternalSynth::Arrival>& arrivals)
    {
        std::vector<kvsim::Bytes> out;

        for (const auto& a : arrivals)
            out.push_back (kvsim::bytesOf (a.message));

        return out;
    }
}
