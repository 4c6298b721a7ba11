#include <benchmark/benchmark.h>

#include <juce_core/juce_core.h>

#include "patch/Patch.h"

// A patch written to XML text and read back into a new patch, beside the floor of the framework's
// bare parse and write of the same text. The patch carries five sounds with 64 KB plug-in states
// each, embedded as the library export writes them, a melody and a mixer state.

namespace
{
    constexpr int kStateSize = 64 * 1024;

    juce::MemoryBlock randomBlock (int size, juce::int64 seed)
    {
        juce::Random random (seed);
        juce::MemoryBlock block (static_cast<size_t> (size));
        random.fillBitsRandomly (block.getData(), block.getSize());
        return block;
    }

    std::unique_ptr<Patch> populatedPatch()
    {
        auto patch = std::make_unique<Patch>();
        patch->setName ("Benchmark Lead");
        patch->setDisplayedName ("Benchmark Lead (live)");

        juce::PluginDescription description;
        description.name = "Pad Synth";
        description.pluginFormatName = "VST3";
        description.category = "Instrument|Synth";
        description.manufacturerName = "Maker";
        description.version = "1.2.3";

        for (int slot = 0; slot < 5; ++slot)
        {
            description.fileOrIdentifier = "/plugins/pad" + juce::String (slot) + ".vst3";
            description.uniqueId = 1000 + slot;
            const Plugin plugin (&description);
            patch->setPlugin (static_cast<SoundSlot> (slot), &plugin);

            auto& sound = *patch->getSound (slot);
            sound.programNumber.set (slot * 10);
            sound.transpose.set (slot - 2);
            sound.volumeUI.set (90 + slot);
            sound.volumeSendUI.set (1);
            sound.updateFromUIVars();

            const auto state = randomBlock (kStateSize, slot + 1);
            sound.setViState (&state);
        }

        patch->holdMode.set (4);
        patch->arpeggioSpeed.set (140);

        juce::Array<juce::uint8> melody;
        for (int i = 0; i < 64; ++i)
            melody.add (static_cast<juce::uint8> (40 + i % 24));
        patch->setMelody (melody);

        const auto mixer = randomBlock (700, 99);
        patch->setMixerState (&mixer);
        return patch;
    }

    const juce::String& patchText()
    {
        static const auto text = populatedPatch()->createXml (false, true)->toString();
        return text;
    }
}

static void BM_PatchXml_WriteAndRead (benchmark::State& state)
{
    const auto source = populatedPatch();

    for (auto _ : state)
    {
        const auto text = source->createXml (false, true)->toString();
        const auto parsed = juce::XmlDocument::parse (text);

        Patch copy;
        benchmark::DoNotOptimize (copy.loadFromXml (*parsed, false));
    }

    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (patchText().getNumBytesAsUTF8()));
}
BENCHMARK (BM_PatchXml_WriteAndRead)->Unit (benchmark::kMillisecond);

// The floor: the framework parses the same text and writes it again, and nothing else.
static void BM_PatchXml_BareXmlFloor (benchmark::State& state)
{
    const auto& text = patchText();

    for (auto _ : state)
    {
        const auto parsed = juce::XmlDocument::parse (text);
        benchmark::DoNotOptimize (parsed->toString().length());
    }

    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.getNumBytesAsUTF8()));
}
BENCHMARK (BM_PatchXml_BareXmlFloor)->Unit (benchmark::kMillisecond);
