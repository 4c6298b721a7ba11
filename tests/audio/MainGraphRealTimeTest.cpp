#include <gtest/gtest.h>

#include <atomic>

#include "audio/PatchSwitcher.h"
#include "audio/ViHosterGraph.h"
#include "support/AllocationCounter.h"
#include "support/BlockThread.h"
#include "support/GraphRig.h"
#include "support/MessageLoop.h"

TEST (MainGraphRealTime, CallbacksAllocateNothingWhileTheMessageThreadSwitchesSlotsAndLoadsPlugins)
{
    kvtest::GraphRig rig;
    auto vst3 = rig.vst3Instrument();
    auto lv2 = rig.lv2Synth();
    auto hardwareSynth = rig.hardwareSynth();

    auto& graph = rig.mainGraph();
    auto& switcher = *graph.patchSwitcher_;
    switcher.setNumberOfPatches (2);
    ASSERT_TRUE (switcher.getPatchSlot (0)->sound1->loadPlugin (&vst3));
    ASSERT_TRUE (switcher.getPatchSlot (0)->sound2->loadPlugin (&hardwareSynth));
    ASSERT_TRUE (switcher.getPatchSlot (1)->sound1->loadPlugin (&hardwareSynth));

    // The audio device's thread: blocks of guitar and notes on every string, one allocation window
    // per callback.
    std::atomic<int> callbacks { 0 };
    std::atomic<int> allocations { 0 };

    // Only the device's thread touches these until it stops.
    juce::AudioBuffer<float> buffer (2, kvtest::GraphRig::kBlockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    int n = 0;

    kvtest::BlockThread device ([&]
    {
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.25f, buffer.getNumSamples());
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 0.25f, buffer.getNumSamples());
        midi.clear();

        for (int string = 0; string < 6; ++string)
        {
            const juce::uint8 note[] { juce::uint8 ((n % 2 == 0 ? 0x90 : 0x80) | string), juce::uint8 (40 + 5 * string), 100 };
            midi.addEvent (note, 3, 10 * string);
        }

        {
            const kvtest::ScopedAllocationCounter counter;
            graph.processBlock (buffer, midi, nullptr);
            allocations += counter.count();
        }

        ++n;
        ++callbacks;
    });

    const auto waitForCallbacks = [&callbacks] (int more)
    {
        const auto target = callbacks.load() + more;
        return kvtest::runUntil ([&] { return callbacks.load() >= target; }, 10000);
    };

    EXPECT_TRUE (waitForCallbacks (10));

    // A slot switch, loads into the slot that fades out and into the one that fades in, a
    // multi-synth range that makes copies, and the way back.
    switcher.requestedSlot_ = 1;
    switcher.getPatchSlot (0)->sound3->loadPlugin (&lv2);
    switcher.getPatchSlot (1)->sound2->loadPlugin (&vst3);
    EXPECT_TRUE (waitForCallbacks (30));
    EXPECT_EQ (switcher.getCurrentSlot(), 1);

    switcher.getPatchSlot (0)->sound1->setMultiSynthMode (true);
    switcher.requestedSlot_ = 0;
    switcher.getPatchSlot (1)->sound1->loadPlugin (&lv2);
    EXPECT_TRUE (waitForCallbacks (30));
    EXPECT_EQ (switcher.getCurrentSlot(), 0);

    device.stop();

    EXPECT_GT (callbacks.load(), 70);
    EXPECT_EQ (allocations.load(), 0);
}
