/*
 * Runs blocks through the main graph on a GraphRig and judges it by the level of the audio, the
 * bytes at the simulated synth and the state of the slots. The patch switcher holds the slots,
 * each with a mixer and with hosts for its sounds, the hold and the Vgr channel; a number written
 * to requestedSlot_ takes effect as blocks run. Levels move in ramps, so the audio checks go
 * through settled() first. The last test works on a PluginAudioProcessorGraph of its own and
 * covers how plug-ins are added.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/PatchMixer.h"
#include "audio/PatchSwitcher.h"
#include "audio/SynthGuitarMixer.h"
#include "audio/ViHosterGraph.h"
#include "base/KvException.h"
#include "settings/AppSettings.h"
#include "support/GraphRig.h"

namespace
{
    using kvtest::GraphRig;
    using juce::MidiMessage;

    // This is the square root of one half, the equal-power gain for the centre: an input of 0.5
    // gives about 0.354 on each side.
    constexpr float kCentre = 0.70710677f;   // the patch mixer's centred pan

    /** Blocks until every ramp has settled (a quarter of a second); returns the last output. */
    juce::AudioBuffer<float> settled (GraphRig& rig, float input)
    {
        juce::AudioBuffer<float> out;

        // The division rounds down, so a last part of a block is not run. Each pass replaces the
        // output, and only the final block, with the ramps at rest, is returned.
        for (int i = 0; i < static_cast<int> (GraphRig::kRate / 4) / GraphRig::kBlockSize; ++i)
            out = rig.process (input);

        return out;
    }

    // The pointer to member lets a test name the host by its field, as in &PatchSlot::sound1, for
    // whichever slot it asks.
    PluginSlotInterface* host (GraphRig& rig, int slot, PluginSlotInterface* PatchSlot::*entry)
    {
        return rig.mainGraph().patchSwitcher_->getPatchSlot (slot)->*entry;
    }
}

TEST (MainGraph, TheGuitarPassesTheEffectHostAndTheMixersAsTheSwitchSays)
{
    struct Case
    {
        const char* name;
        int switchState;
        float expected;
    };

    // The empty effect host passes the guitar; the patch mixer's Vgr channel pans it to the centre.
    const Case cases[] {
        { "both", GuitarStatus::eGuitarAndSynth, 0.5f * kCentre },
        { "guitar only", GuitarStatus::eGuitarOnly, 0.5f * kCentre },
        { "synth only", GuitarStatus::eSynthOnly, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphRig rig;
        rig.mainGraph();
        rig.status.setSwitchState (c.switchState);

        const auto out = settled (rig, 0.5f);
        EXPECT_NEAR (out.getSample (0, 10), c.expected, 1.0e-6f);
        EXPECT_NEAR (out.getSample (1, 10), c.expected, 1.0e-6f);
    }
}

TEST (MainGraph, ABlockFindingAGraphHeldByTheMessageThreadIsSilentInsteadOfWaiting)
{
    GraphRig rig;
    auto& main = rig.mainGraph();
    auto& switcher = *main.patchSwitcher_;
    rig.status.setSwitchState (GuitarStatus::eGuitarAndSynth);
    // Proves that the guitar is heard before any lock is taken, so the silence further down can
    // only come from the lock.
    ASSERT_NEAR (settled (rig, 0.5f).getSample (0, 10), 0.5f * kCentre, 1.0e-6f);

    const struct { const char* what; const juce::CriticalSection& lock; } cases[] {
        { "the main graph", main.getLock() },
        { "the patch switcher", switcher.getLock() },
        { "the slot's graph", switcher.getPatchGraph (0)->getLock() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::AudioBuffer<float> out;
        juce::WaitableEvent done;
        // The block needs a thread of its own. A juce::CriticalSection can be entered again by the
        // thread that holds it, so a block run on this thread would not find the graph taken.
        std::thread device;
        bool finished = false;

        {
            const juce::ScopedLock held (c.lock);
            device = std::thread ([&] { out = rig.process (0.5f); done.signal(); });
            // Waits while the lock is still held. A block that waits for the lock cannot signal in
            // these five seconds, and finished stays false.
            finished = done.wait (5000);
        }

        // Joins after the lock is released, so that even a block that did wait can end and the
        // test fails instead of hanging.
        device.join();
        EXPECT_TRUE (finished) << "the block waited for the message thread";
        EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f);
        EXPECT_NEAR (settled (rig, 0.5f).getSample (0, 10), 0.5f * kCentre, 1.0e-6f) << "and plays on once it is free";
    }
}

TEST (MainGraph, MidiReachesTheSlotsInstrumentOnItsRangeAndASwitchSilencesIt)
{
    GraphRig rig;
    auto synth = rig.hardwareSynth();
    auto* sound1 = host (rig, 0, &PatchSlot::sound1);
    ASSERT_TRUE (sound1->loadPlugin (&synth));

    // Channel 3 is inside sound1's range 1 to 6 and leaves on the guitar's own channel 3; channel 7
    // is the hold host's, which is empty.
    juce::MidiBuffer midi;
    midi.addEvent (MidiMessage::noteOn (3, 60, juce::uint8 (100)), 5);
    midi.addEvent (MidiMessage::noteOn (7, 61, juce::uint8 (100)), 6);
    rig.process (midi);

    ASSERT_TRUE (rig.synth().waitForCount (1, 2000));
    EXPECT_EQ (kvtest::bytesOf (rig.synth().arrivals()),
               kvtest::bytesOf (std::vector { MidiMessage::noteOn (3, 60, juce::uint8 (100)) }));

    // A switch (to a slot the cache does not hold) silences sound1's six channels: the sounding note
    // is released on its channel, then All Notes Off and All Sound Off go to each.
    rig.mainGraph().patchSwitcher_->requestedSlot_ = 1;
    // One block is enough for the switch to be noticed and the silencing messages to be sent.
    rig.process();

    // The first note, its release, and two messages for each of the six channels: 14 in all.
    ASSERT_TRUE (rig.synth().waitForCount (1 + 1 + 12, 2000));
    auto arrivals = rig.synth().arrivals();
    // The note-on was checked above; what is left is the switch's own output.
    arrivals.erase (arrivals.begin());

    // The silencing goes channel by channel, so the release of note 60 stands just before channel
    // 3's pair and not at the head of the list.
    std::vector<MidiMessage> expected { MidiMessage::allNotesOff (1), MidiMessage::allSoundOff (1),
                                        MidiMessage::allNotesOff (2), MidiMessage::allSoundOff (2),
                                        MidiMessage::noteOff (3, 60, juce::uint8 (0)),
                                        MidiMessage::allNotesOff (3), MidiMessage::allSoundOff (3) };

    for (int channel = 4; channel <= 6; ++channel)
        for (const auto& m : { MidiMessage::allNotesOff (channel), MidiMessage::allSoundOff (channel) })
            expected.push_back (m);

    EXPECT_EQ (kvtest::bytesOf (arrivals), kvtest::bytesOf (expected));
}

TEST (MainGraph, ASlotWithAFailedLoadLeavesTheRestOfTheGraphRunning)
{
    GraphRig rig;
    auto broken = rig.brokenVst3();
    // The failed load must reach the caller as an exception, and it also puts the file on the
    // plug-in list's blacklist, which is checked at the end.
    EXPECT_THROW (host (rig, 0, &PatchSlot::sound2)->loadPlugin (&broken), KvException);

    const auto out = settled (rig, 0.5f);
    EXPECT_NEAR (out.getSample (0, 10), 0.5f * kCentre, 1.0e-6f);
    EXPECT_TRUE (rig.settings().pluginList.getBlacklistedFiles().contains (broken.fileOrIdentifier));
}

TEST (MainGraph, ShrinkingTheCacheToNothingAndGrowingItBuildsFreshSlots)
{
    GraphRig rig;
    auto& switcher = *rig.mainGraph().patchSwitcher_;
    EXPECT_EQ (switcher.getNumberOfPatches(), 1);

    // Zero is a valid size and has to remove the slot that the graph started with, so the three
    // slots made next are all new ones.
    switcher.setNumberOfPatches (0);
    EXPECT_EQ (switcher.getNumberOfPatches(), 0);
    EXPECT_EQ (switcher.patchSlots_.size(), 0);

    switcher.setNumberOfPatches (3);
    ASSERT_EQ (switcher.patchSlots_.size(), 3);

    struct Range
    {
        PluginSlotInterface* PatchSlot::*entry;
        int first, last;
    };

    // MIDI channels count from 1, so the range 0, 0 covers none: sound2 and sound4 start out
    // without a channel.
    const Range initial[] { { &PatchSlot::sound1, 1, 6 }, { &PatchSlot::sound2, 0, 0 }, { &PatchSlot::sound3, 11, 16 },
                            { &PatchSlot::sound4, 0, 0 }, { &PatchSlot::hold, 7, 7 }, { &PatchSlot::vgr, 1, 16 } };

    for (int slot = 0; slot < 3; ++slot)
    {
        ASSERT_NE (switcher.getPatchSlot (slot)->mixer, nullptr);

        for (const auto& range : initial)
        {
            auto* slotHost = switcher.getPatchSlot (slot)->*range.entry;
            ASSERT_NE (slotHost, nullptr);
            // No expected range holds -1, so a call that leaves either value unwritten fails the
            // comparison.
            int first = -1, last = -1;
            slotHost->getMidiChannelRange (first, last);
            EXPECT_EQ (std::pair (first, last), std::pair (range.first, range.last));
        }
    }

    EXPECT_TRUE (dynamic_cast<ViHosterGraph*> (switcher.getPatchSlot (2)->vgr)->isEffect());

    // The new slots were prepared with the graph: they play at once.
    switcher.requestedSlot_ = 2;
    const auto out = settled (rig, 0.5f);
    EXPECT_EQ (switcher.getCurrentSlot(), 2);
    EXPECT_NEAR (out.getSample (0, 10), 0.5f * kCentre, 1.0e-6f);
}

TEST (PluginAudioProcessorGraph, AddFilterMakesKnownPluginsAndNamesTheOneItCannotMake)
{
    GraphRig rig;
    PluginAudioProcessorGraph graph (&rig.context());

    // A null description is accepted: it gives back the default node id and adds nothing.
    EXPECT_EQ (graph.addFilter (nullptr), PluginAudioProcessorGraph::NodeID());
    EXPECT_EQ (graph.getNumNodes(), 0);

    auto amp = rig.ladspaAmp();
    const auto node = graph.addFilter (&amp, PluginAudioProcessorGraph::NodeID { 42 });
    EXPECT_EQ (node, PluginAudioProcessorGraph::NodeID { 42 });
    EXPECT_EQ (graph.getNodeForId (node)->getProcessor()->getName(), "amp_stereo");

    juce::PluginDescription unknown;
    unknown.name = "Ghost";
    unknown.manufacturerName = "Nowhere Audio";
    unknown.pluginFormatName = "VST3";
    unknown.fileOrIdentifier = "/usr/lib/ladspa/amp.so";

    try
    {
        graph.addFilter (&unknown);
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL() << "an unknown plug-in was made";
    }
    catch (const KvException& e)
    {
        EXPECT_EQ (e.getCode(), 1);
        // Only the beginning is compared, which leaves the reason that follows free to vary.
        EXPECT_TRUE (e.getMessage().startsWith ("There was a problem loading the Ghost filter\nfrom Nowhere Audio. "));
    }

    // The amplifier is still the only node, so the failed add left nothing behind.
    EXPECT_EQ (graph.getNumNodes(), 1);
}
