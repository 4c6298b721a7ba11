/*
 * Drives the processor core through the calls a plug-in host makes: names and description, editor
 * creation, saving and restoring state, and audio blocks. The fixture builds the core over
 * temporary settings and a fresh patch singleton, and the state tests read their results from the
 * core's own patch and from the singleton's master list. The last test processes blocks on a
 * second thread while the message thread asks for slot changes; the two meet in atomic counters
 * and in the switcher's requested slot.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "audio/MainGraph.h"
#include "audio/PatchSwitcher.h"
#include "core/KvAudioProcessor.h"
#include "core/KvAudioProcessorEditor.h"
#include "library/PatchPersistence.h"
#include "play/PlayModel.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimUsbDevices.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"

namespace
{
    /** The processor core as a plug-in host sees it, over temporary settings and the simulated
        rig without a receiver. */
    struct FacadeTest : ::testing::Test
    {
        // The patch singleton can outlive a fixture, so a leftover one is deleted before the core
        // is built. The settings are already started at this point, because appSettings is
        // initialised before the constructor body runs.
        FacadeTest()
        {
            PatchPersistence::deleteInstance();
            core = std::make_unique<KvAudioProcessor> (nullptr, word, stompelWord);
        }

        // The core goes before the singleton it works with. The lock names are unique to the run,
        // so their files would pile up if they were not deleted here.
        ~FacadeTest() override
        {
            core.reset();
            PatchPersistence::deleteInstance();

            for (const auto& w : { word, stompelWord })
                kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        // Wraps any text in the framework's binary state form. A real block is made first and cut
        // to its 8-byte header, then the text and its terminating zero are appended and the length
        // at offset 4 is overwritten. "<patch/>" is 8 bytes, so the stored length is 9 and the
        // block has 17 bytes.
        juce::MemoryBlock stateOf (const juce::String& text)
        {
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("x"), block);
            block.setSize (8);
            block.append (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
            const auto length = static_cast<juce::uint32> (text.getNumBytesAsUTF8() + 1);
            block.copyFrom (&length, 4, 4);
            return block;
        }

        kvtest::TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        kvtest::ManualClock clock;
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        const juce::String word = kvtest::uniqueApplicationWord() + "Facade";
        const juce::String stompelWord = kvtest::uniqueApplicationWord() + "FacadeStompel";
        std::unique_ptr<KvAudioProcessor> core;
    };
}

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")

TEST_F (FacadeTest, AnswersAsAnInternalInstrumentWithoutProgramsOrParameters)
{
    auto& p = *core;
    EXPECT_EQ (p.getName(), "Kelvarin Utility");
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_TRUE (p.silenceInProducesSilenceOut());
    EXPECT_EQ (p.getNumPrograms(), 0);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getNumParameters(), 0);
    EXPECT_EQ (p.getParameterName (0), "");
    EXPECT_EQ (p.getParameterText (0), "");
    EXPECT_EQ (p.getParameter (0), 0.0f);

    // Channel names count from one while indexes count from zero, so index 9 is named "10".
    for (auto [index, name] : { std::pair { 0, "1" }, { 1, "2" }, { 9, "10" } })
    {
        EXPECT_EQ (p.getInputChannelName (index), name);
        EXPECT_EQ (p.getOutputChannelName (index), name);
        EXPECT_TRUE (p.isInputChannelStereoPair (index));
        EXPECT_TRUE (p.isOutputChannelStereoPair (index));
    }

    juce::PluginDescription first, second;
    first.fileOrIdentifier = "kept";
    p.fillInPluginDescription (first);
    p.fillInPluginDescription (second);

    EXPECT_EQ (first.name, "Kelvarin Utility");
    EXPECT_EQ (first.uniqueId, 997530310) << "the name's 31-based hash";
    EXPECT_EQ (second.uniqueId, first.uniqueId);
    EXPECT_EQ (first.pluginFormatName, "Internal");
    EXPECT_EQ (first.category, "internal");
    EXPECT_EQ (first.manufacturerName, "Dorvane");
    EXPECT_EQ (first.version, "1.0");
    EXPECT_TRUE (first.isInstrument);
    EXPECT_EQ (first.numInputChannels, 2);
    EXPECT_EQ (first.numOutputChannels, 2);
    EXPECT_EQ (first.fileOrIdentifier, "kept") << "other fields keep their values";

    // A hash that overflows 32 bits wraps instead.
    EXPECT_EQ (KvAudioProcessor::nameHash ("ab"), 97u * 31u + 98u);
    // The character z is 122. The expected value is computed in unsigned 32-bit arithmetic, where
    // overflow wraps by definition; a signed int would make it undefined behaviour.
    EXPECT_EQ (KvAudioProcessor::nameHash (juce::String::repeatedString ("z", 40)),
               [] { juce::uint32 h = 0; for (int i = 0; i < 40; ++i) h = h * 31u + 122u; return h; }());
}

JUCE_END_IGNORE_WARNINGS_GCC_LIKE

TEST_F (FacadeTest, TheEditorIsEmptyAndStopsListeningWhenItGoes)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (core->createEditor());
    auto* ours = dynamic_cast<KvAudioProcessorEditor*> (editor.get());
    ASSERT_NE (ours, nullptr);
    EXPECT_EQ (ours->getWidth(), 0);
    EXPECT_EQ (ours->getHeight(), 0);

    // The editor is destroyed before the display update, so a listener it had left registered
    // would be called through a dangling pointer.
    editor.reset();
    core->updateHostDisplay();     // would reach a deleted listener
    kvtest::dispatchPending();
}

TEST_F (FacadeTest, TheCurrentPatchMakesARoundTripThroughTheStateBlock)
{
    juce::MemoryBlock empty;
    core->getStateInformation (empty);
    EXPECT_EQ (empty.getSize(), 0u) << "no current patch, nothing written";

    Patch patch;
    patch.setName ("Round Trip");
    patch.patchTempo.setLocal (97);
    auto* model = core->getPlayModel();
    auto* previous = model->currentPatch_.load();
    // The patch lives on this test's stack, so it is current only while the state is written. The
    // previous pointer is put back before anything else can use the core.
    model->currentPatch_ = &patch;

    juce::MemoryBlock state;
    core->getStateInformation (state);
    model->currentPatch_ = previous;
    ASSERT_GT (state.getSize(), 8u);

    const auto xml = KvXml::parseStateBlock (state.getData(), state.getSize());
    ASSERT_NE (xml.element, nullptr);
    EXPECT_TRUE (xml.element->getTagName().equalsIgnoreCase ("patch"));

    core->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    EXPECT_EQ (core->getDawPatch().getName(), "Round Trip");
    EXPECT_EQ (core->getDawPatch().patchTempo.getValue(), 97);
    EXPECT_NE (PatchPersistence::getInstance()->getMasterPatches().findPatch ("Round Trip"), nullptr)
        << "handed to the play model at once";
    EXPECT_FALSE (core->isTimerRunning (KvAudioProcessor::eDawPatchTimer));
}

TEST_F (FacadeTest, StateThatIsNoXmlElementIsIgnored)
{
    const juce::String name = core->getDawPatch().getName();
    const auto listed = PatchPersistence::getInstance()->getMasterPatches().getNumPatches();

    // The last case stores a length of 9 and then cuts the block to 10 bytes, which leaves only 2
    // bytes of text behind the 8-byte header. A reader that trusted the length would run past the
    // end.
    const struct { const char* what; juce::MemoryBlock block; } cases[] {
        { "empty", {} },
        { "bytes", juce::MemoryBlock ("garbage!garbage!", 16) },
        { "a wrapped text that is no XML", stateOf ("not xml at all") },
        { "a wrapped half element", stateOf ("<patch name=\"x\"") },
        { "a length past the end", [this] { auto b = stateOf ("<patch/>"); b.setSize (10); return b; }() },
    };

    for (const auto& c : cases)
    {
        core->setStateInformation (c.block.getData(), static_cast<int> (c.block.getSize()));
        EXPECT_EQ (core->getDawPatch().getName(), name) << c.what;
        EXPECT_EQ (PatchPersistence::getInstance()->getMasterPatches().getNumPatches(), listed) << c.what;
    }

    // There is nothing to compare here: the calls only have to return without reading through the
    // null pointer, for a negative size too.
    core->setStateInformation (nullptr, 0);
    core->setStateInformation (nullptr, -5);
}

TEST_F (FacadeTest, BlocksAllocateNothingWhileTheMessageThreadSwitchesSlots)
{
    // The start-up's first selection done: its patch's messages are not what is counted here.
    ASSERT_TRUE (kvtest::runUntil ([this] { return core->getPlayModel()->getCurrentPatch() != nullptr; }, 10000));

    auto& switcher = *core->getMainGraph()->patchSwitcher_;
    switcher.setNumberOfPatches (2);
    core->prepareToPlay (44100.0, 256);

    std::atomic<int> blocks { 0 }, counted { 0 }, allocations { 0 };
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    // The space is reserved up front so that adding the twelve-byte handful of events below does
    // not have to grow the buffer on the block thread.
    midi.ensureSize (4096);

    // Even blocks press notes 45 to 70 on channels 1 to 6 and odd blocks release them, so notes
    // are held across slot changes.
    kvtest::BlockThread device ([&]
    {
        const auto n = blocks.load();
        buffer.clear();
        midi.clear();

        for (int string = 1; string <= 6; ++string)
            midi.addEvent (n % 2 == 0 ? juce::MidiMessage::noteOn (string, 40 + 5 * string, juce::uint8 (100))
                                      : juce::MidiMessage::noteOff (string, 40 + 5 * string), 8 * string);

        // The first blocks may make what later ones only reuse.
        if (n < 3)
        {
            core->processBlock (buffer, midi);
        }
        else
        {
            const kvtest::ScopedAllocationCounter counter;
            core->processBlock (buffer, midi);
            allocations += counter.count();
            ++counted;
        }

        // Counted last, so a waiter that sees the new number knows the block and its allocation
        // count are complete.
        ++blocks;
    });

    const auto waitForBlocks = [&blocks] (int more)
    {
        const auto target = blocks.load() + more;
        return kvtest::runUntil ([&] { return blocks.load() >= target; }, 10000);
    };

    EXPECT_TRUE (waitForBlocks (10));
    switcher.requestedSlot_ = 1;
    EXPECT_TRUE (waitForBlocks (30));
    EXPECT_EQ (switcher.getCurrentSlot(), 1);
    switcher.requestedSlot_ = 0;
    EXPECT_TRUE (waitForBlocks (30));
    EXPECT_EQ (switcher.getCurrentSlot(), 0);

    device.stop();
    // The three waits add up to at least 70 blocks. The first 3 are not counted, which leaves 67.
    EXPECT_GT (counted.load(), 60);
    EXPECT_EQ (allocations.load(), 0);
    core->releaseResources();
}
