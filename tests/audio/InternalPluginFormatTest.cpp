/*
 * Holds the built-in processors to one way of describing themselves and checks that
 * InternalPluginFormat builds the right processor from each description. The hardware synth gets
 * its output through the static hardwareCommChannel, so the test that creates instances sets it
 * first and clears it at the end.
 */
#include <gtest/gtest.h>

#include "audio/HardwareSynthPlugin.h"
#include "audio/InternalPluginFormat.h"
#include "audio/PatchMixer.h"
#include "support/ExternalSynthRig.h"

namespace
{
    /** The unique id rule written out: 31 × hash + character code over the name, in 32-bit arithmetic. */
    int nameHash (const char* name)
    {
        // Unsigned, so that overflow wraps modulo 2^32; in a signed int it would be undefined. For
        // example, "AB" gives 31 × 65 + 66 = 2081.
        std::uint32_t hash = 0;

        for (auto* c = name; *c != 0; ++c)
            hash = 31u * hash + static_cast<std::uint32_t> (*c);

        // A hash of 2^31 or more comes out as a negative id.
        return static_cast<int> (hash);
    }

    /** An instance made the way the graphs make one: through a format manager that knows the format. */
    std::unique_ptr<juce::AudioPluginInstance> create (const juce::PluginDescription& d, juce::String& error)
    {
        // The manager takes ownership of the format and both are gone on return, so the instance
        // must be able to live without them.
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new InternalPluginFormat());
        return formats.createPluginInstance (d, 44100.0, 512, error);
    }
}

TEST (InternalPluginFormat, BuiltInProcessorsDescribeThemselvesByOneRule)
{
    // Describing itself needs no output, so a null channel is enough.
    HardwareSynthPlugin synth (nullptr);
    PatchMixer mixer;

    struct Case { const juce::AudioPluginInstance& processor; const char* name; const char* maker; int ins, outs; };

    const Case cases[] {
        { synth, "Hardware Synth Plugin", "Dorvane", 0, 0 },
        { mixer, "PatchMixer", "Lumbrant", 12, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto d = c.processor.getPluginDescription();
        EXPECT_EQ (d.name, c.name);
        EXPECT_EQ (d.uniqueId, nameHash (c.name));
        EXPECT_EQ (d.pluginFormatName, "Internal");
        EXPECT_EQ (d.category, "internal");
        EXPECT_EQ (d.manufacturerName, c.maker);
        EXPECT_EQ (d.version, "1.0");
        EXPECT_TRUE (d.isInstrument);
        EXPECT_EQ (d.numInputChannels, c.ins);
        EXPECT_EQ (d.numOutputChannels, c.outs);
    }

    const InternalPluginFormat format;
    EXPECT_EQ (format.getHardwareSynthDescription().name, "Hardware Synth Plugin");
    EXPECT_EQ (format.getHardwareSynthDescription().manufacturerName, "Dorvane");
}

TEST (InternalPluginFormat, PatchesNameTheHardwareSynthExactlyAsItsProcessorDescribesItself)
{
    // The patch model describes it without making one, below the audio graph.
    const auto own = HardwareSynthPlugin (nullptr).getPluginDescription();
    // Comparing the XML text covers each field that createXml writes, without listing them here.
    EXPECT_EQ (Plugin::hardwareSynthDescription().createXml()->toString(), own.createXml()->toString());
}

TEST (InternalPluginFormat, CreatesTheFourProcessorsByNameAndRefusesOthers)
{
    kvtest::OpenSynthOutput output;
    // Must be set before the hardware synth is created, or the instance would not be connected and
    // its program name would not be "Synth".
    InternalPluginFormat::hardwareCommChannel = &output.channel;

    InternalPluginFormat format;
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;

    // An ioType of -1 marks the one processor that is not a graph input or output.
    struct Case { const juce::PluginDescription& description; int ioType; };

    const Case cases[] {
        { format.getAudioInputDescription(), IO::audioInputNode },
        { format.getAudioOutputDescription(), IO::audioOutputNode },
        { format.getMidiInputDescription(), IO::midiInputNode },
        { format.getHardwareSynthDescription(), -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description.name);
        juce::String error;
        const auto instance = create (c.description, error);
        ASSERT_NE (instance, nullptr) << error;
        EXPECT_EQ (instance->getName(), c.description.name);

        if (c.ioType >= 0)
        {
            auto* io = dynamic_cast<IO*> (instance.get());
            ASSERT_NE (io, nullptr);
            EXPECT_EQ (io->getType(), c.ioType);
        }
        else
        {
            auto* plugin = dynamic_cast<HardwareSynthPlugin*> (instance.get());
            ASSERT_NE (plugin, nullptr);
            EXPECT_EQ (plugin->getProgramName (0), "Synth") << "connected to the external-synth output";
            EXPECT_EQ (plugin->getTotalNumInputChannels() + plugin->getTotalNumOutputChannels(), 0);
        }
    }

    // A copy with only the name changed: id, format and maker still match a known processor, so
    // the refusal rests on the name alone.
    juce::PluginDescription unknown (format.getHardwareSynthDescription());
    unknown.name = "Software Synth";
    juce::String error;
    EXPECT_EQ (create (unknown, error), nullptr);
    EXPECT_EQ (error, "Invalid internal filter name");

    // The channel belongs to the local output, so the static pointer must not outlast this test.
    InternalPluginFormat::hardwareCommChannel = nullptr;
}
