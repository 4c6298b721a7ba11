#include <gtest/gtest.h>

#include <thread>

#include "audio/ViHosterGraph.h"
#include "audio/ViMidiProcessor.h"
#include "base/KvException.h"
#include "settings/AppSettings.h"
#include "support/GraphRig.h"
#include "support/MessageLoop.h"

namespace
{
    using kvtest::GraphRig;

    /** A host of the rig's context, prepared at the rig's rate. */
    struct HostRig : GraphRig
    {
        explicit HostRig (bool isEffect = false) : host (&context(), isEffect)
        {
            host.prepareToPlay (kRate, kBlockSize);
            host.setMidiChannelRange (1, 6);
        }

        ViHosterGraph host;
    };

    constexpr float kAudible = 0.01f;
}

TEST (ViHosterGraph, RealInstrumentsPlayTheirRangeRenumberedFromChannelOne)
{
    // Both instruments play MIDI channel 1 only: with the range 11 to 16, channel 11 becomes their
    // channel 1 and sounds, channel 12 becomes 2 and does not, and channel 1 is outside the range.
    struct Case
    {
        const char* name;
        Plugin (GraphRig::*plugin)();
        bool isLv2;
    };

    for (const auto& c : { Case { "LV2", &GraphRig::lv2Synth, true }, Case { "VST3", &GraphRig::vst3Instrument, false } })
    {
        SCOPED_TRACE (c.name);
        HostRig rig;
        auto plugin = (rig.*c.plugin)();
        rig.host.setMidiChannelRange (11, 16);

        // A fresh instance for every note, so that no note is left sounding.
        const auto loudness = [&] (int channel)
        {
            EXPECT_TRUE (rig.host.loadPlugin (&plugin));

            if (c.isLv2)
                GraphRig::listenToChannelOne (*rig.host.getAudioProcessor());

            return kvtest::loudnessAfterNote (rig.host, channel);
        };

        // The audible one last: a reloaded plug-in must be prepared as the first was.
        EXPECT_LT (loudness (12), 1.0e-6f);
        EXPECT_LT (loudness (1), 1.0e-6f);
        EXPECT_GT (loudness (11), kAudible);

        int first = -1, last = -1;
        rig.host.getMidiChannelRange (first, last);
        EXPECT_EQ (std::pair (first, last), std::pair (11, 16));
        EXPECT_TRUE (rig.host.isReady());
        EXPECT_TRUE (rig.settings().pluginList.getBlacklistedFiles().isEmpty());
    }
}

TEST (ViHosterGraph, TheLadspaAmplifierProcessesTheGuitarInTheEffectHost)
{
    HostRig rig (true);
    auto plugin = rig.ladspaAmp();

    const auto guitarThrough = [&rig]
    {
        juce::AudioBuffer<float> buffer (2, GraphRig::kBlockSize);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.5f, GraphRig::kBlockSize);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), -0.25f, GraphRig::kBlockSize);
        juce::MidiBuffer midi;
        rig.host.processBlock (buffer, midi);
        return std::pair (buffer.getSample (0, 100), buffer.getSample (1, 100));
    };

    // Empty, the effect host passes the guitar as it came.
    EXPECT_EQ (guitarThrough(), std::pair (0.5f, -0.25f));

    ASSERT_TRUE (rig.host.loadPlugin (&plugin));
    rig.host.setMidiChannelRange (1, 16);
    EXPECT_EQ (guitarThrough(), std::pair (0.5f, -0.25f));     // its gain starts at 1

    auto* amp = rig.host.getAudioProcessor();
    ASSERT_NE (amp, nullptr);
    amp->getParameters()[0]->setValue (0.0f);
    EXPECT_EQ (guitarThrough(), std::pair (0.0f, 0.0f));

    // Emptied again, it passes the guitar once more; an empty instrument host is silent.
    rig.host.loadPlugin (nullptr);
    EXPECT_EQ (guitarThrough(), std::pair (0.5f, -0.25f));
    EXPECT_EQ (rig.host.getAudioProcessor(), nullptr);
}

TEST (ViHosterGraph, AStateThePlugInCannotHaveWrittenIsNotHandedToIt)
{
    // A patch without a stored state, and a state file cut short: the framework's LADSPA host
    // reads one value per parameter from whatever it is given.
    HostRig rig (true);
    auto plugin = rig.ladspaAmp();
    ASSERT_TRUE (rig.host.loadPlugin (&plugin));
    auto* amp = rig.host.getAudioProcessor();
    amp->getParameters()[0]->setValue (0.25f);

    const float cut = 0.75f;
    rig.host.setStateInformation (nullptr, 0);
    rig.host.setStateInformation (&cut, 2);
    EXPECT_EQ (amp->getParameters()[0]->getValue(), 0.25f) << "left as it was";
    EXPECT_TRUE (rig.host.isReady());

    // Its own state comes back whole.
    juce::MemoryBlock own;
    rig.host.getStateInformation (own);
    amp->getParameters()[0]->setValue (0.5f);
    rig.host.setStateInformation (own.getData(), static_cast<int> (own.getSize()));
    EXPECT_EQ (amp->getParameters()[0]->getValue(), 0.25f);
    EXPECT_TRUE (rig.settings().pluginVGRList.getBlacklistedFiles().isEmpty());
}

TEST (ViHosterGraph, MultiSynthModePlaysEachChannelOnACopyThatFollowsTheMaster)
{
    HostRig rig;
    auto plugin = rig.vst3Instrument();
    ASSERT_TRUE (rig.host.loadPlugin (&plugin));
    rig.host.setMultiSynthMode (true);
    rig.host.setMidiChannelRange (1, 6);

    const auto& copies = rig.host.getDuplicator();
    ASSERT_EQ (copies.getNumDuplicates(), 5);

    for (int i = 0; i < 5; ++i)
    {
        ASSERT_NE (copies.getDuplicate (i), nullptr);
        EXPECT_EQ (copies.getDuplicateMidiProcessor (i)->getParameter (ViMidiProcessor::eFirstChannel), 2.0f + static_cast<float> (i));
        EXPECT_EQ (copies.getDuplicateMidiProcessor (i)->getParameter (ViMidiProcessor::eLastChannel), 2.0f + static_cast<float> (i));
    }

    // Channel 4 reaches the third copy as its channel 1.
    EXPECT_GT (kvtest::loudnessAfterNote (rig.host, 4), kAudible);

    // The master's state reaches the copies: its level changed without telling anyone, then its
    // state set again through the host.
    auto* master = rig.host.getAudioProcessor();
    master->getParameters()[0]->setValue (0.5f);
    juce::MemoryBlock state;
    rig.host.getStateInformation (state);
    rig.host.setStateInformation (state.getData(), static_cast<int> (state.getSize()));

    for (int i = 0; i < 5; ++i)
    {
        juce::MemoryBlock copyState;
        copies.getDuplicate (i)->getStateInformation (copyState);
        EXPECT_EQ (copyState, state);
        EXPECT_FLOAT_EQ (copies.getDuplicate (i)->getParameters()[0]->getValue(), 0.5f);
    }

    // A parameter change of the master on the message thread reaches them at once.
    master->getParameters()[0]->setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (copies.getDuplicate (4)->getParameters()[0]->getValue(), 0.25f);

    // One from the audio thread is only marked there, and the message thread's poll applies it.
    std::thread ([master] { master->getParameters()[0]->setValueNotifyingHost (0.75f); }).join();
    EXPECT_FLOAT_EQ (copies.getDuplicate (4)->getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ (copies.getPendingPollInterval(), ViDuplicator::kPendingPollMs);
    EXPECT_TRUE (kvtest::runUntil ([&] { return copies.getDuplicate (4)->getParameters()[0]->getValue() == 0.75f; }, 5000));

    rig.host.setMidiChannelRange (1, 1);
    EXPECT_EQ (copies.getNumDuplicates(), 0);
    EXPECT_EQ (copies.getDuplicate (0), nullptr);
    EXPECT_EQ (copies.getPendingPollInterval(), 0) << "no copies, nothing to poll for";
}

TEST (ViHosterGraph, MultiSynthRangesAreClampedToTheCopiesThereAre)
{
    HostRig rig;
    auto plugin = rig.vst3Instrument();
    rig.host.setMultiSynthMode (true);
    rig.host.setMidiChannelRange (3, 40);   // remembered before there is a plug-in
    ASSERT_TRUE (rig.host.loadPlugin (&plugin));

    const auto& copies = rig.host.getDuplicator();
    EXPECT_EQ (copies.getNumDuplicates(), ViDuplicator::kMaxDuplicates);
    EXPECT_EQ (copies.getDuplicateMidiProcessor (4)->getParameter (ViMidiProcessor::eFirstChannel), 8.0f);

    // A moved range with as many copies moves the copies too.
    rig.host.setMidiChannelRange (5, 16);
    EXPECT_EQ (copies.getDuplicateMidiProcessor (0)->getParameter (ViMidiProcessor::eFirstChannel), 6.0f);

    rig.host.setMidiChannelRange (-1, 6);
    EXPECT_EQ (copies.getNumDuplicates(), 0);
}

TEST (ViHosterGraph, CopiesThatCannotBeMadeAreLeftOutWhileTheMasterPlaysOn)
{
    // The solo source lets one instance exist at a time: its master loads, no copy of it can.
    const auto expectMasterAlone = [] (HostRig& rig)
    {
        EXPECT_TRUE (rig.host.isReady());
        EXPECT_NE (rig.host.getAudioProcessor(), nullptr);

        for (int i = 0; i < ViDuplicator::kMaxDuplicates; ++i)
            EXPECT_EQ (rig.host.getDuplicator().getDuplicate (i), nullptr) << i;

        EXPECT_GT (kvtest::loudnessAfterNote (rig.host, 1), kAudible);
    };

    {
        SCOPED_TRACE ("multi-synth mode switched on over the loaded master");
        HostRig rig;
        auto solo = rig.soloLadspa();
        ASSERT_TRUE (rig.host.loadPlugin (&solo));
        rig.host.setMultiSynthMode (true);
        expectMasterAlone (rig);

        rig.host.setMidiChannelRange (1, 3);
        expectMasterAlone (rig);
    }

    {
        SCOPED_TRACE ("loaded in multi-synth mode");
        HostRig rig;
        auto solo = rig.soloLadspa();
        rig.host.setMultiSynthMode (true);
        EXPECT_TRUE (rig.host.loadPlugin (&solo));
        expectMasterAlone (rig);
        EXPECT_TRUE (rig.settings().pluginVGRList.getBlacklistedFiles().isEmpty()) << "it loaded, so it is not blacklisted";
        EXPECT_TRUE (rig.settings().pluginList.getBlacklistedFiles().isEmpty());

        // The next plug-in gets the copies its range wants.
        auto instrument = rig.vst3Instrument();
        ASSERT_TRUE (rig.host.loadPlugin (&instrument));

        for (int i = 0; i < ViDuplicator::kMaxDuplicates; ++i)
            EXPECT_NE (rig.host.getDuplicator().getDuplicate (i), nullptr) << i;

        EXPECT_GT (kvtest::loudnessAfterNote (rig.host, 4), kAudible);
    }
}

TEST (ViHosterGraph, APluginThatFailsToLoadStaysBlacklistedAndTheHostSilent)
{
    HostRig rig;
    auto working = rig.vst3Instrument();
    auto broken = rig.brokenVst3();

    ASSERT_TRUE (rig.host.loadPlugin (&working));

    try
    {
        rig.host.loadPlugin (&broken);
        FAIL() << "the broken plug-in loaded";
    }
    catch (const KvException& e)
    {
        EXPECT_EQ (e.getCode(), 1);
        EXPECT_EQ (e.getMessage(), "There was a problem loading the Broken filter\nfrom Nobody. \n\n"
                                   "Please ensure its plugin is properly configured.");
    }

    EXPECT_TRUE (rig.settings().pluginList.getBlacklistedFiles().contains (broken.fileOrIdentifier));
    EXPECT_FALSE (rig.host.isReady());
    EXPECT_EQ (rig.host.getAudioProcessor(), nullptr);
    EXPECT_LT (kvtest::loudnessAfterNote (rig.host, 1), 1.0e-6f);

    // A later load that succeeds brings the host back.
    ASSERT_TRUE (rig.host.loadPlugin (&working));
    EXPECT_GT (kvtest::loudnessAfterNote (rig.host, 1), kAudible);
}

TEST (ViHosterGraph, OnlyPluginsTheListsKnowAreLoaded)
{
    HostRig rig;
    auto known = rig.vst3Instrument();

    // A patch that names a file of its own gets the plug-in the lists know by that name...
    auto elsewhere = known;
    elsewhere.fileOrIdentifier = "/tmp/elsewhere/KvTestInstrument.vst3";
    ASSERT_TRUE (rig.host.loadPlugin (&elsewhere));
    EXPECT_EQ (rig.host.getLoadedFileOrIdentifier(), known.fileOrIdentifier);

    // ...and one the lists do not know is not loaded at all, nor blacklisted.
    auto unknown = known;
    unknown.name = "Unknown";
    unknown.uniqueId = 77;
    EXPECT_THROW (rig.host.loadPlugin (&unknown), KvException);
    EXPECT_TRUE (rig.settings().pluginList.getBlacklistedFiles().isEmpty());
}

