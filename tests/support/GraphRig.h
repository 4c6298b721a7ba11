#pragma once

#include <memory>

#include "audio/MainGraph.h"
#include "device/GuitarStatus.h"
#include "settings/Plugin.h"
#include "support/ExternalSynthRig.h"

namespace kvtest
{
    /** What the audio graphs need around them: settings with the plug-in formats and lists in a
        temporary folder, a context with a guitar status, and the external-synth output open on a
        simulated synth named "Synth" (every new hardware-synth plug-in sends to it while the rig
        lives). Drives the graphs as the audio device would: prepared, then block by block. */
    struct GraphRig
    {
        GraphRig();
        ~GraphRig();

        AppSettings& settings()             { return *synthOutput.rig.context.appSettings; }
        KvContext& context()                { return synthOutput.rig.context; }
        kvsim::SimExternalSynth& synth()    { return synthOutput.synth; }

        /** Puts the plug-in into the known list of its kind, so that the hosts may load it. */
        void know (const juce::PluginDescription& description);

        /** The plug-in of that format in the file (or with that identifier), by name; fails the test
            when the format does not find it. */
        juce::PluginDescription find (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                      const juce::String& name);

        /** A plug-in of this machine, found and made known: the stereo amplifier of the LADSPA
            examples, a polyphonic synthesizer of Debian's LV2 plug-ins (on all channels until
            listenToChannelOne), the test tree's VST3 instrument (channel 1 only) and the built-in
            hardware-synth plug-in. */
        Plugin ladspaAmp();
        Plugin lv2Synth();
        Plugin vst3Instrument();
        Plugin hardwareSynth();

        /** Makes the LV2 synthesizer (both its voices) play MIDI channel 1 only. */
        static void listenToChannelOne (juce::AudioProcessor& lv2Synth);

        /** A known VST3 plug-in whose file does not load. */
        Plugin brokenVst3();

        /** A known LADSPA source of the test tree (a constant level on both outputs) that lets only
            one instance of itself exist at a time. */
        Plugin soloLadspa();

        /** The main graph, built on first use and prepared at the rig's rate and block size. */
        MainGraph& mainGraph();

        /** One block through the main graph with both inputs at `input`; returns the output. */
        juce::AudioBuffer<float> process (juce::MidiBuffer& midi, float input = 0.0f);
        juce::AudioBuffer<float> process (float input = 0.0f);

        static constexpr double kRate = 48000.0;
        static constexpr int kBlockSize = 256;

        OpenSynthOutput synthOutput;
        GuitarStatus status { nullptr };
        juce::File scratch;
        std::unique_ptr<MainGraph> graph;
    };

    /** The root mean square of one channel of the buffer. */
    float rms (const juce::AudioBuffer<float>& buffer, int channel);

    /** The loudness of a host on its own after a note-on on `channel`: it is prepared at the rig's
        rate, and the RMS of its left output over a tenth of a second after the note is returned. */
    float loudnessAfterNote (juce::AudioProcessor& host, int channel);
}
