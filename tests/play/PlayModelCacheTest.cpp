/*
 * Checks how PlayModel decides which patches to keep loaded around the current one, and how it
 * drives the mixers, plug-in hosts and synths behind them. The first fixture builds a user set,
 * moves the model's index through it and compares the names left in patchCache_ after updateCache.
 * The second puts a real PatchSwitcher with two slots behind the model, so patches load actual
 * plug-in instances. In both, the position of an entry in patchCache_ is also the number of its
 * mixer slot. Tests reach into the model's fields directly, so much of the set-up is plain
 * assignment, and pointers set that way are cleared again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/HardwareSynthPlugin.h"
#include "audio/PatchMixer.h"
#include "audio/PluginSlotInterface.h"
#include "base/KvHandOver.h"
#include "play/PlayModelRig.h"
#include "support/GraphRig.h"
#include "support/ModelTestHelpers.h"
#include "support/Timers.h"

namespace
{
    struct PlayModelCacheTest : ::testing::Test, kvtest::PlayModelRig
    {
        /** A user set of `size` master patches "P0", "P1", ..., current for the model at `position`. */
        void useSet (int size, int position)
        {
            auto* set = new RefPatchList ("Set", &library());

            for (int i = 0; i < size; ++i)
            {
                addPatch ("P" + juce::String (i));
                set->addPatch ("P" + juce::String (i), true);
            }

            library().getUserSets().add (set);
            auto& data = *library().getClientData (&model());
            // Both fields are written before the list type switches to sets, so the model's set
            // and position are already in place when the switch takes effect.
            data.setOrLibrary_ = 0;
            data.setIndex_ = position;
            library().setListType (eSetList, &model());
        }

        juce::StringArray cachedNames()
        {
            juce::StringArray names;

            // An empty entry becomes "-" rather than being skipped, so an index in the result is
            // still the cache slot and tests can check where a patch landed.
            for (auto* patch : model().patchCache_)
                names.add (patch != nullptr ? patch->getName() : "-");

            return names;
        }

        // Neither the slot nor its mixer is tested for null, so the slot number must be one the
        // switcher really has.
        PatchMixer& mixer (int slot)        { return *switcher.getPatchSlot (slot)->mixer; }
    };

    juce::StringArray names (std::initializer_list<int> positions)
    {
        juce::StringArray out;

        for (auto p : positions)
            out.add ("P" + juce::String (p));

        return out;
    }
}

//==============================================================================
TEST_F (PlayModelCacheTest, WeightsFavourTheCurrentPatchThenTheNextThenThePrevious)
{
    // Cache of 10 at position 5.
    const int expected[] { 15, 16, 17, 18, 400, 20000, 600, 58, 57, 56, 55, 54, 53, 52, 21, 20, 19, 18, 17, 16 };

    // The table follows the distance d from position 5. Behind the current patch the weight is 20
    // - d, so position 3 gives 18. Ahead it is 60 - d up to d = 8, so position 13 gives 52, and 30
    // - d beyond that, so position 14 gives 21. The current patch and its two neighbours have
    // fixed weights far above the rest.
    for (int m = 0; m < 20; ++m)
        EXPECT_EQ (PlayModel::cacheWeight (m, 5, 10), expected[m]) << "position " << m;

    // Position 70 is 65 ahead, where 30 - 65 would be negative. The next check does the same
    // behind the current patch, where 20 - 40 would be.
    EXPECT_EQ (PlayModel::cacheWeight (70, 5, 10), 0) << "never below 0";
    EXPECT_EQ (PlayModel::cacheWeight (0, 40, 10), 0);
}

TEST_F (PlayModelCacheTest, AFullRefillKeepsThePatchesAroundTheCurrentOne)
{
    setCacheSize (10);
    useSet (30, 5);

    model().updateCache (10);

    // Both lists are sorted before comparing, because the test is about which patches are cached
    // and not about the slot each one took.
    auto cached = cachedNames();
    cached.sort (false);
    auto expected = names ({ 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 });
    expected.sort (false);
    EXPECT_EQ (cached, expected);

    // Moving on by one keeps nine and loads one.
    library().getClientData (&model())->setIndex_ = 6;
    // A copy of the pointers, taken before the refill. At position 6 the best ten are P5 to P14,
    // so only the slot that held P4 may change.
    const auto before = model().patchCache_;
    model().updateCache (10);
    int kept = 0;

    for (int i = 0; i < 10; ++i)
        kept += model().patchCache_[i] == before[i] ? 1 : 0;

    EXPECT_EQ (kept, 9);
    EXPECT_TRUE (cachedNames().contains ("P14"));
}

TEST_F (PlayModelCacheTest, ASingleLoadTakesTheFirstEmptyEntryElseTheFirstOutsideTheBest)
{
    // Four slots with three filled by hand: P21 and P19 are neighbours of position 20, P2 is far
    // away, and the last slot stays empty.
    setCacheSize (4);
    useSet (30, 20);
    auto& master = library().getMasterPatches();
    model().patchCache_.set (0, master.findPatch ("P21"));
    model().patchCache_.set (1, master.findPatch ("P2"));
    model().patchCache_.set (2, master.findPatch ("P19"));

    // An argument of 1 limits the call to one load. The best patch, P20, goes to the empty slot 3,
    // although P2 in slot 1 is a poor entry.
    model().updateCache (1);
    EXPECT_EQ (cachedNames(), juce::StringArray ({ "P21", "P2", "P19", "P20" }));

    // At position 22 the best four are P22, P23, P21 and P24. Slot 0 holds P21 and is kept, so
    // slot 1 with P2 is the first that may be replaced. P19 and P20 are outside the best four too,
    // but the single load is used up by then.
    library().getClientData (&model())->setIndex_ = 22;
    model().updateCache (1);
    EXPECT_EQ (cachedNames(), juce::StringArray ({ "P21", "P22", "P19", "P20" })) << "P21 is among the best four, P2 is not";
}

TEST_F (PlayModelCacheTest, ARefillDuringARefillIsPutOff)
{
    useSet (5, 0);
    // The flag is set by hand to imitate a call that arrives while a refill is running. It belongs
    // to the class and not to one model, so it has to be reset here or later refills would be put
    // off as well.
    PlayModel::inCacheUpdate = true;
    model().updateCache (3);
    PlayModel::inCacheUpdate = false;

    EXPECT_EQ (cachedNames(), juce::StringArray ({ "-", "-", "-" }));
    // The refused call is not lost: it leaves the fill timer running at 3000 ms to try again.
    EXPECT_TRUE (kvtest::fireTimer (model(), PlayModel::eCacheFillTimer, 3000));
}

TEST_F (PlayModelCacheTest, ACandidateMissingFromTheMasterListLeavesItsSlotEmpty)
{
    useSet (3, 0);
    // The name goes into the set but not into the master patches. Index 3 then makes it the
    // current position, which has the highest weight.
    library().getUserSets()[0]->addPatch ("Ghost", true);
    library().getClientData (&model())->setIndex_ = 3;

    model().updateCache (3);

    EXPECT_EQ (cachedNames(), juce::StringArray ({ "-", "-", "-" })) << "the best candidate stops every slot's walk";
}

TEST_F (PlayModelCacheTest, TheVolumeCurve)
{
    // From 127 down to 22 the level falls evenly by about 0.227 dB a step: 63 steps give 14.29 dB
    // and 105 give 23.81. Below 22 it drops faster, with 0.76 dB for the step to 21 and some 68 dB
    // more down to 1.
    const struct { int volume; float decibels; } points[] {
        { 127, 0.0f }, { 64, -14.29f }, { 22, -23.81f }, { 21, -24.57f }, { 1, -92.60f },
    };

    for (const auto& p : points)
        EXPECT_NEAR (20.0f * std::log10 (PlayModel::volumeToGain (p.volume)), p.decibels, 0.01f) << p.volume;

    EXPECT_NEAR (PlayModel::volumeToGain (64), 0.193f, 0.001f);
    // Checked as a gain because zero has no finite decibel value.
    EXPECT_EQ (PlayModel::volumeToGain (0), 0.0f);
}

TEST_F (PlayModelCacheTest, TheOptionsReachEveryMixerAndTheTunerAndPedalFollowFromAnyThread)
{
    rig.status.showTuner.addListener (&model());
    model().showTuner_ = &rig.status.showTuner;
    auto& pedal = footSwitch.ccModel_.values_[80];
    useSet (1, 0);
    model().setCurrentPatch (0);
    ASSERT_EQ (model().finalVolumeCc_.load(), &pedal);

    // The pedal is ignored until the option says otherwise.
    pedal.setLocal (64);
    EXPECT_EQ (mixer (1).getParameter (eOutputGain), 1.0f);

    userSettings().setValue ("finalVolumeControlledByCc", "True");
    userSettings().setValue ("muteOutputWhenTunerActive", "True");
    userSettings().setValue ("guitarBypassesMasterSection", "True");
    model().updateGlobalOptions();

    // The pedal was moved to 64 before the option was on, so a gain of 0.193 shows that
    // updateGlobalOptions applies the value already held and does not wait for the next movement.
    for (int slot = 0; slot < kCacheSlots; ++slot)
    {
        EXPECT_NEAR (mixer (slot).getParameter (eOutputGain), 0.193f, 0.001f);
        EXPECT_EQ (mixer (slot).getParameter (eVgrBypassesMaster), 1.0f);
        EXPECT_EQ (mixer (slot).getParameter (eOutputMute), 0.0f);
    }

    // Reports from a device thread reach the mixers only through the message thread.
    std::thread device ([&]
    {
        rig.status.showTuner.setLocal (1);
        pedal.setLocal (127);
    });
    // Joining first makes sure both values have been written. The unchanged mute below then proves
    // that the change is waiting for the message thread, not that the device thread was late.
    device.join();
    EXPECT_EQ (mixer (2).getParameter (eOutputMute), 0.0f);
    KvHandOver::deliverPending();     // as the engine's queue pump does
    ASSERT_TRUE (kvtest::runUntil ([&] { return mixer (2).getParameter (eOutputMute) == 1.0f; }));
    EXPECT_EQ (mixer (0).getParameter (eOutputGain), 1.0f);

    // Set from the test's own thread, so the mixer follows at once without delivering anything.
    rig.status.showTuner.setLocal (0);
    EXPECT_EQ (mixer (1).getParameter (eOutputMute), 0.0f);

    rig.status.showTuner.removeListener (&model());
    model().showTuner_ = nullptr;
}

TEST_F (PlayModelCacheTest, ATapSetsTheTempoOfACurrentPatchThatFollowsTheTap)
{
    footSwitch.tapTempo_.addListener (&model());
    model().tapTempo_ = &footSwitch.tapTempo_;
    useSet (1, 0);
    model().setCurrentPatch (0);
    auto& patch = *model().currentPatch_.load();
    kvtest::ChangeCounter tempo { model().patchTempoBroadcaster };
    // Delivers what selecting the patch may have queued, then the count is reset, so only the taps
    // are counted.
    kvtest::dispatchPending();
    tempo.count = 0;

    footSwitch.tapTempo_.setLocal (90);
    EXPECT_NE (patch.patchTempo.getValue(), 90) << "tempo not enabled";
    EXPECT_FALSE (patch.hasUnsavedChanges());

    // With the patch's own switch on, the same kind of tap is written into the patch and leaves it
    // with unsaved changes.
    patch.patchTempoEnabled.setLocal (1);
    footSwitch.tapTempo_.setLocal (100);
    EXPECT_EQ (patch.patchTempo.getValue(), 100);
    EXPECT_TRUE (patch.hasUnsavedChanges());
    kvtest::dispatchPending();
    EXPECT_GE (tempo.count, 1);

    footSwitch.tapTempo_.removeListener (&model());
    model().tapTempo_ = nullptr;
}

//==============================================================================
namespace
{
    /** The cache over a patch switcher whose hosts can load the built-in hardware-synth plug-in. */
    struct PlayModelGraphTest : ::testing::Test
    {
        PlayModelGraphTest()
        {
            switcher.setNumberOfPatches (2);
            model().patchSwitcher_ = &switcher;
            model().cacheSize_ = 2;
            model().patchCache_ = { nullptr, nullptr };
        }

        // The switcher is declared after the graph that holds the model, so it is destroyed first.
        // Clearing the pointer keeps the model from reaching a dead switcher during its own
        // teardown.
        ~PlayModelGraphTest() override      { model().patchSwitcher_ = nullptr; }

        PlayModel& model()                  { return graph.synthOutput.rig.context.playModel; }
        PatchPersistence& library()         { return *PatchPersistence::getInstance(); }

        Patch& addPatch (const juce::String& name)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName (name);
            // The reference is taken before the unique_ptr is passed on, so the return value does
            // not depend on what addPatch leaves in it.
            auto& stored = *patch;
            library().getMasterPatches().addPatch (patch);
            return stored;
        }

        Patch& synthPatch (const juce::String& name)
        {
            auto& patch = addPatch (name);
            const auto plugin = graph.hardwareSynth();

            for (auto slot : { eHoldSound, eSound1, eSound2, eSound3, eSound4 })
                patch.setPlugin (slot, &plugin);

            return patch;
        }

        PluginSlotInterface& host (int slot, SoundSlot sound)
        {
            auto* s = switcher.getPatchSlot (slot);
            return *(sound == eHoldSound ? s->hold : sound == eSound1 ? s->sound1 : sound == eSound2 ? s->sound2 : sound == eSound3 ? s->sound3 : s->sound4);
        }

        HardwareSynthPlugin* synth (int slot, SoundSlot sound)
        {
            // Gives null for an empty host as well as for one holding another kind of processor,
            // so callers have to check it before use.
            return dynamic_cast<HardwareSynthPlugin*> (host (slot, sound).getAudioProcessor());
        }

        // Members are built in the order of declaration, so the old library instance is deleted
        // before the graph is constructed and no patches carry over from an earlier test.
        struct Fresh { Fresh() { PatchPersistence::deleteInstance(); } } fresh;
        kvtest::GraphRig graph;
        PatchSwitcher switcher { &graph.context() };
    };
}

TEST_F (PlayModelGraphTest, SplitPointsMoveTheChannelRangesOfHostsAndSynths)
{
    auto& patch = synthPatch ("Split");
    auto& model = this->model();
    model.patchCache_.set (1, &patch);

    // Hosts and synths count channels differently: for sounds 1 to 4 a synth value is one lower
    // than its host's, so 11 to 16 becomes 10 to 15 and a first channel of 0 becomes -1. The hold
    // sound has the same number in both.
    struct Case { const char* what; int poly, low, high; int hosts[5][2]; int synths[5][2]; };
    const Case cases[] {
        //                                   hold      sound1    sound2    sound3     sound4        hold      sound1    sound2     sound3     sound4
        { "poly",            1, 223, 223, { { 2, 2 }, { 1, 1 }, { 1, 1 }, { 1, 1 },  { 1, 1 } },   { { 2, 2 }, { 0, 0 }, { 0, 0 },  { 0, 0 },  { 0, 0 } } },
        { "split 64 / 223",  0, 64, 223,  { { 7, 7 }, { 1, 2 }, { 3, 6 }, { 11, 16 }, { 0, 16 } },  { { 7, 7 }, { 0, 1 }, { 2, 5 },  { 10, 15 }, { -1, 15 } } },
        { "no low split",    0, 223, 96,  { { 7, 7 }, { 1, 6 }, { 0, 6 }, { 11, 13 }, { 14, 16 } }, { { 7, 7 }, { 0, 5 }, { -1, 5 }, { 10, 12 }, { 13, 15 } } },
    };

    // Loaded once for all rows. The two split calls in the loop only move the ranges of instances
    // that are already there.
    ASSERT_TRUE (model.loadPatchIntoMixer (&patch, 1));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        patch.polyForPatch.setLocal (c.poly);
        patch.splitLow.setLocal (c.low);
        patch.splitHigh.setLocal (c.high);
        model.loadSplitsIntoMixer (&patch, 1);
        model.loadSplitsIntoSynths (&patch, 1);

        const SoundSlot sounds[] { eHoldSound, eSound1, eSound2, eSound3, eSound4 };

        for (size_t i = 0; i < 5; ++i)
        {
            // -9 occurs in no row, so a call that leaves its outputs untouched fails the
            // comparison.
            int first = -9, last = -9;
            host (1, sounds[i]).getMidiChannelRange (first, last);
            EXPECT_EQ (first, c.hosts[i][0]) << "host " << i;
            EXPECT_EQ (last, c.hosts[i][1]) << "host " << i;

            auto* s = synth (1, sounds[i]);
            ASSERT_NE (s, nullptr);
            EXPECT_EQ (s->getParameter (HardwareSynthPlugin::eFirstChannel), static_cast<float> (c.synths[i][0])) << "synth " << i;
            EXPECT_EQ (s->getParameter (HardwareSynthPlugin::eLastChannel), static_cast<float> (c.synths[i][1])) << "synth " << i;
        }
    }

    model.unloadPlugins (1);
    EXPECT_EQ (host (1, eSound1).getAudioProcessor(), nullptr);
    EXPECT_EQ (model.patchCache_[1], &patch) << "the caller removes the entry";
}

TEST_F (PlayModelGraphTest, AMissingPluginEmptiesItsHostAndMarksTheCachedPatch)
{
    auto& patch = synthPatch ("Broken");
    const auto missing = kvtest::makePlugin ("Gone", "/nowhere/Gone.vst3", 77);
    patch.setPlugin (eSound2, &missing);
    patch.clearUnsavedChanges();
    model().patchCache_.set (0, &patch);

    // The load still counts as a success when one plug-in cannot be found, unlike the load of a
    // broken one in the next test.
    ASSERT_TRUE (model().loadPatchIntoMixer (&patch, 0));

    EXPECT_EQ (host (0, eSound2).getAudioProcessor(), nullptr);
    EXPECT_NE (synth (0, eSound1), nullptr) << "the rest of the patch loads";
    EXPECT_FALSE (patch.sound2.isPluginUsable());
    EXPECT_FALSE (patch.sound2.isInitialPluginUsable());
}

TEST_F (PlayModelGraphTest, AFailedLoadDropsTheEntryUnlessItIsTheCurrentPatch)
{
    auto& model = this->model();
    const auto broken = graph.brokenVst3();

    for (const bool current : { false, true })
    {
        SCOPED_TRACE (current);
        // False takes the plug-in off the list, so the second pass attempts a real load just as
        // the first did.
        graph.settings().addToOrRemoveFromBlacklist (false, broken.fileOrIdentifier);   // a failed load leaves it there
        auto& patch = addPatch (current ? "Current" : "Other");
        patch.setPlugin (eSound1, &broken);
        model.patchCache_.set (0, &patch);
        model.currentPatch_ = current ? &patch : nullptr;

        EXPECT_FALSE (model.loadPatchIntoMixer (&patch, 0));
        // A failed load clears the cache slot, except when that would take away the patch being
        // played.
        EXPECT_EQ (model.patchCache_[0], current ? &patch : nullptr);
    }

    model.currentPatch_ = nullptr;
}

TEST_F (PlayModelGraphTest, ASelectionSendsTheSoundsToTheHardwareSynths)
{
    auto& patch = synthPatch ("Synth");
    patch.sound1.programNumber.setLocal (42);
    library().getStompelList().setPatchInSlot ("Synth", kWorkingPatchSlot, false);

    model().updateCurrentPatch (0, eFactoryList);

    ASSERT_EQ (model().patchCache_[0], &patch);
    ASSERT_TRUE (kvtest::runUntil ([this]
    {
        // The message type is tested first because a program number has meaning only for a program
        // change. The wait is needed since the messages reach the synth some time after the
        // selection returns.
        for (const auto& arrival : graph.synth().arrivals())
            if (arrival.message.isProgramChange() && arrival.message.getProgramChangeNumber() == 42)
                return true;

        return false;
    }, 3000));
}
