/*
 * Gives the audio graphs real, built-in and deliberately broken plug-ins to host, and runs them
 * block by block without an audio device. Most plug-ins are looked up through the settings' format
 * manager, entered into a known list and handed out as a Plugin. The main graph is built on first
 * use from the rig's context and then fed blocks of fixed size. The hardware-synth channel is a
 * static pointer, so only one rig may live at a time.
 */
#include "support/GraphRig.h"

#include <gtest/gtest.h>

#include "audio/InternalPluginFormat.h"
#include "audio/PatchSwitcher.h"

namespace kvtest
{
    GraphRig::GraphRig()
        : scratch (juce::File::createTempFile ("kv-graph"))
    {
        synthOutput.rig.context.guitarStatus = &status;
        InternalPluginFormat::hardwareCommChannel = &synthOutput.channel;
        scratch.createDirectory();
    }

    GraphRig::~GraphRig()
    {
        // Goes first, while the channel, the guitar status and the scratch folder its plug-ins may
        // use still exist. Left to the member destructors, it would outlive the two steps below.
        graph.reset();
        InternalPluginFormat::hardwareCommChannel = nullptr;
        scratch.deleteRecursively();
    }

    // The description's isInstrument picks the list: instruments go to pluginList, everything else
    // to pluginVGRList. It must therefore be set before the call.
    void GraphRig::know (const juce::PluginDescription& description)
    {
        (description.isInstrument ? settings().pluginList : settings().pluginVGRList).addType (description);
    }

    juce::PluginDescription GraphRig::find (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                            const juce::String& name)
    {
        for (auto* format : settings().formatManager.getFormats())
        {
            if (format->getName() != formatName)
                continue;

            // One file can hold several plug-ins, so the name decides. The array owns the
            // descriptions and deletes them on leaving the loop body, hence the return by value.
            juce::OwnedArray<juce::PluginDescription> found;
            format->findAllTypesForFile (found, fileOrIdentifier);

            for (const auto* description : found)
                if (description->name == name)
                    return *description;
        }

        // Marks the test as failed without stopping it; the caller goes on with an empty
        // description.
        ADD_FAILURE() << "no " << formatName << " plug-in " << name << " in " << fileOrIdentifier;
        return {};
    }

    Plugin GraphRig::ladspaAmp()
    {
        const auto description = find ("LADSPA", "/usr/lib/ladspa/amp.so", "Stereo Amplifier");
        know (description);
        return Plugin (&description);
    }

    Plugin GraphRig::lv2Synth()
    {
        const auto description = find ("LV2", "http://synthv1.sourceforge.net/lv2", "synthv1");
        know (description);
        return Plugin (&description);
    }

    void GraphRig::listenToChannelOne (juce::AudioProcessor& lv2Synth)
    {
        // setValue() takes a normalised value from 0 to 1, where a plain 1 would mean the top of
        // the range; getValueForText() turns channel "1" into the right fraction.
        for (auto* parameter : lv2Synth.getParameters())
            if (parameter->getName (64) == "DEF1 Channel" || parameter->getName (64) == "DEF2 Channel")
                parameter->setValue (parameter->getValueForText ("1"));
    }

    Plugin GraphRig::vst3Instrument()
    {
        const auto description = find ("VST3", KV_TEST_VST3_BUNDLE, "KvTestInstrument");
        know (description);
        return Plugin (&description);
    }

    Plugin GraphRig::hardwareSynth()
    {
        // Comes straight from the built-in format, with neither find() nor know(). The format
        // object has to live until the Plugin is built from its description.
        const InternalPluginFormat internal;
        return Plugin (&internal.getHardwareSynthDescription());
    }

    Plugin GraphRig::brokenVst3()
    {
        const auto bundle = scratch.getChildFile ("Broken.vst3");
        // Follows the bundle layout of VST3 on Linux, so the library file is present and it is the
        // loading that fails, as its content is text.
        const auto library = bundle.getChildFile ("Contents/x86_64-linux/Broken.so");
        library.getParentDirectory().createDirectory();
        library.replaceWithText ("not a library");

        // Written by hand, because find() could get no description out of a library that does not
        // load.
        juce::PluginDescription description;
        description.name = "Broken";
        description.manufacturerName = "Nobody";
        description.pluginFormatName = "VST3";
        description.category = "Instrument";
        description.fileOrIdentifier = bundle.getFullPathName();
        description.uniqueId = 1234;
        description.isInstrument = true;
        know (description);
        return Plugin (&description);
    }

    Plugin GraphRig::soloLadspa()
    {
        const auto description = find ("LADSPA", KV_TEST_SOLO_LADSPA, "Kv Solo Source");
        know (description);
        return Plugin (&description);
    }

    MainGraph& GraphRig::mainGraph()
    {
        // Later calls return the same graph without preparing it again, so state such as sounding
        // notes carries over from block to block.
        if (graph == nullptr)
        {
            graph = std::make_unique<MainGraph> (&context());
            graph->prepareToPlay (kRate, kBlockSize);
        }

        return *graph;
    }

    juce::AudioBuffer<float> GraphRig::process (juce::MidiBuffer& midi, float input)
    {
        // A new buffer holds undefined samples, so both channels are filled even for silence. The
        // graph works in place, and the same buffer comes back as the output.
        juce::AudioBuffer<float> buffer (2, kBlockSize);

        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), input, kBlockSize);

        mainGraph().processBlock (buffer, midi, nullptr);
        return buffer;
    }

    juce::AudioBuffer<float> GraphRig::process (float input)
    {
        juce::MidiBuffer midi;
        return process (midi, input);
    }

    float rms (const juce::AudioBuffer<float>& buffer, int channel)
    {
        return buffer.getRMSLevel (channel, 0, buffer.getNumSamples());
    }

    // Does not prepare the host; the caller must have done so at kRate with blocks of kBlockSize.
    float loudnessAfterNote (juce::AudioProcessor& host, int channel)
    {
        constexpr int blockSize = GraphRig::kBlockSize;
        // Whole blocks only: 48000 / 10 = 4800 samples, and 4800 / 256 gives 18 blocks, or 4608
        // samples (96 ms).
        const auto numBlocks = static_cast<int> (GraphRig::kRate / 10.0) / blockSize;

        double sumOfSquares = 0.0;

        for (int i = 0; i < numBlocks; ++i)
        {
            // At least two channels, so that an instrument without inputs still has a stereo
            // buffer to write to.
            juce::AudioBuffer<float> buffer (juce::jmax (2, host.getTotalNumInputChannels()), blockSize);
            buffer.clear();
            juce::MidiBuffer midi;

            // The note starts on the first sample and gets no note-off, so it is held through the
            // whole measurement.
            if (i == 0)
                midi.addEvent (juce::MidiMessage::noteOn (channel, 45, juce::uint8 (110)), 0);

            host.processBlock (buffer, midi);
            const auto level = rms (buffer, 0);
            // Squares are summed because RMS levels do not average directly: blocks at 0.3 and 0.4
            // give sqrt (0.25 / 2), about 0.354, not 0.35. This holds as all blocks are equally
            // long.
            sumOfSquares += static_cast<double> (level * level);
        }

        return static_cast<float> (std::sqrt (sumOfSquares / numBlocks));
    }
}
