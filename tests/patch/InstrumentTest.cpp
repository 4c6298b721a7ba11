/*
 * Tests the plug-in slot of a sound through VgrSound: its state file's name, where its state comes
 * from, and how setting, restoring, copying and comparing treat its members. A slot has a current
 * and an initial plug-in reference, each with a usability flag, and a state held in memory or read
 * from a file named after its owner. The fixture starts temporary settings for each test, so state
 * files land in a folder of its own. Many checks read the state between steps, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "support/ModelTestHelpers.h"

#include "patch/VgrSound.h"
#include "settings/AppSettings.h"
#include "support/TemporarySettings.h"

namespace
{
    // Leaves out the terminating zero, so the block equals what replaceWithText() writes for the
    // same text.
    juce::MemoryBlock bytes (const char* text)
    {
        return juce::MemoryBlock (text, std::strlen (text));
    }

    // Keeps each notification it receives, so a test can show that none arrived.
    struct RecordingCallback : IInstrumentChangeCallback
    {
        void unsavedChangesUpdate (bool hasUnsavedChanges) override { calls.add (hasUnsavedChanges); }
        juce::Array<bool> calls;
    };
}

// Each test gets a new fixture and so its own settings, with no state files left from another
// test.
class InstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override { settings_.start(); }

    kvtest::TemporarySettings settings_;
};

TEST_F (InstrumentTest, StateFileNameFollowsOwnerSlotAndKind)
{
    VgrSound vgr;
    EXPECT_EQ (vgr.getSlot(), eVgrSound);
    // Without an owner the name is just the suffix with the slot's number.
    EXPECT_EQ (vgr.getViStateName(), "_5.kvv");

    vgr.setOwnerName ("Lead");
    EXPECT_EQ (vgr.getViStateName(), "Lead_5.kvv");
}

TEST_F (InstrumentTest, AHostileOwnerNameKeepsTheStateFileInsideTheStateFolder)
{
    for (const auto* owner : { "../../../escaped", "/tmp/absolute", "sub/dir", "back\\slash", "~root", ".." })
    {
        SCOPED_TRACE (owner);
        VgrSound vgr;
        vgr.setOwnerName (owner);

        // Asking for the file also creates it, which is why it can be expected to exist two lines
        // below.
        const auto file = AppSettings::getPluginStateFile (vgr.getViStateName());
        EXPECT_EQ (file.getParentDirectory(), settings_.userStateFolder());
        EXPECT_TRUE (file.existsAsFile());
    }

    EXPECT_EQ (settings_.root().getChildFile ("escaped_5.kvv").exists(), false);
    // Six owners give six files, so no two of these names end up as the same one.
    EXPECT_EQ (settings_.userStateFolder().findChildFiles (juce::File::findFiles, false).size(), 6);
}

TEST_F (InstrumentTest, StateComesFromMemoryOrFromAListedFileOnly)
{
    VgrSound vgr;
    vgr.setOwnerName ("Lead");

    // Reading must neither fail nor create the file.
    EXPECT_EQ (vgr.getViState().getSize(), 0u);
    EXPECT_FALSE (settings_.userStateFolder().getChildFile ("Lead_5.kvv").exists()) << "an unlisted name reads nothing";

    // Asking the settings for the name lists it, and from then on the slot reads the file.
    ASSERT_TRUE (AppSettings::getPluginStateFile ("Lead_5.kvv").replaceWithText ("from file"));
    EXPECT_EQ (vgr.getViState(), bytes ("from file"));

    const auto inMemory = bytes ("in memory");
    EXPECT_TRUE (vgr.setViState (&inMemory));
    // The result tells whether the state changed, so the same bytes a second time give false.
    EXPECT_FALSE (vgr.setViState (&inMemory));
    EXPECT_EQ (vgr.getViState(), inMemory);

    // Drops the state in memory; the file still holds the earlier text.
    vgr.restoreViState();
    EXPECT_EQ (vgr.getViState(), bytes ("from file")) << "after a restore the file is read again";

    EXPECT_TRUE (vgr.setViState (nullptr));
    // Setting a state doesn't mark the slot as changed; that is a separate call.
    EXPECT_FALSE (vgr.isChanged());
}

TEST_F (InstrumentTest, SetPluginComparesFileAndUidOnly)
{
    VgrSound vgr;
    const auto state = bytes ("state");

    const auto fx = kvtest::makePlugin ("Fx", "/p/fx.vst3", 1, "VST3", "Fx");
    EXPECT_TRUE (vgr.setPlugin (&fx));
    EXPECT_EQ (vgr.getPlugin().name, "Fx");

    vgr.setViState (&state);
    vgr.setPluginUsable (false);
    const auto renamed = kvtest::makePlugin ("Other Name", "/p/fx.vst3", 1, "VST3", "Fx");
    // Same file and uid, so it isn't a new plug-in and the old description stays. The state is
    // cleared and the slot made usable again even so.
    EXPECT_FALSE (vgr.setPlugin (&renamed));
    EXPECT_EQ (vgr.getPlugin().name, "Fx");
    EXPECT_EQ (vgr.getViState().getSize(), 0u);
    EXPECT_TRUE (vgr.isPluginUsable());

    // The same file with another uid counts as a different plug-in, as one file can contain
    // several.
    auto newUid = kvtest::makePlugin ("Fx 2", "/p/fx.vst3", 2, "VST3", "Fx");
    newUid.manufacturerName = "Maker";
    EXPECT_TRUE (vgr.setPlugin (&newUid));
    EXPECT_EQ (vgr.getPlugin().name, "Fx 2");
    EXPECT_EQ (vgr.getPlugin().manufacturerName, "Maker");
    // Only the current reference is replaced; the initial one stays empty until it is set or
    // copied.
    EXPECT_TRUE (vgr.getInitialPlugin().name.isEmpty());
    EXPECT_FALSE (vgr.isChanged());

    EXPECT_TRUE (vgr.setPlugin (nullptr));
    EXPECT_TRUE (vgr.getPlugin().name.isEmpty());
    // The slot is already empty, so nothing changes the second time.
    EXPECT_FALSE (vgr.setPlugin (nullptr));
}

TEST_F (InstrumentTest, RestoreGoesBackToTheSavedReferenceAndUsability)
{
    VgrSound vgr;
    const auto fx = kvtest::makePlugin ("Fx", "/p/fx.vst3", 1, "VST3", "Fx");
    vgr.setPlugin (&fx);
    vgr.setInitialPlugin (fx);
    // With no unsaved changes the result goes into both flags.
    vgr.updatePluginUsable (false);
    EXPECT_FALSE (vgr.isInitialPluginUsable()) << "unchanged slots take the check as saved state";

    const auto other = kvtest::makePlugin ("Other", "/p/other.vst3", 2, "VST3", "Fx");
    vgr.setPlugin (&other);
    // From here on the slot differs from what was saved, so the next check may only touch the
    // current flag.
    vgr.setChanged (true);
    vgr.updatePluginUsable (true);
    EXPECT_FALSE (vgr.isInitialPluginUsable());

    vgr.restoreViState();
    EXPECT_EQ (vgr.getPlugin().name, "Fx");
    // The plug-in and its usability both come from the initial values, which replaces the true set
    // just before.
    EXPECT_FALSE (vgr.isPluginUsable());
    // Restoring leaves the changed flag set; clearing it is up to the caller.
    EXPECT_TRUE (vgr.isChanged());
}

TEST_F (InstrumentTest, CopiesTakeTheRightMembers)
{
    RecordingCallback callback;
    const auto fx = kvtest::makePlugin ("Fx", "/p/fx.vst3", 1, "VST3", "Fx");
    const auto saved = kvtest::makePlugin ("Saved", "/p/saved.vst3", 3, "VST3", "Fx");
    const auto state = bytes ("state");

    VgrSound source;
    source.setOwnerName ("Source");
    source.setPlugin (&fx);
    source.setViState (&state);
    source.setPluginUsable (false);
    source.setChanged (true);

    // A copy starts out as saved: the source's current plug-in and usability also become its
    // initial ones, and neither the changed flag nor the callback is taken over.
    const VgrSound copy (source);
    EXPECT_EQ (copy.getOwnerName(), "Source");
    EXPECT_EQ (copy.getPlugin().name, "Fx");
    EXPECT_EQ (copy.getInitialPlugin().name, "Fx");
    EXPECT_FALSE (copy.isPluginUsable());
    EXPECT_FALSE (copy.isInitialPluginUsable());
    EXPECT_FALSE (copy.isChanged());
    EXPECT_EQ (copy.getChangeCallback(), nullptr);

    VgrSound assigned;
    assigned.setOwnerName ("Target");
    assigned.setChangeCallback (&callback);
    assigned.setChanged (true);
    // Unlike the copy constructor, assignment keeps the target's own owner name and callback.
    assigned = source;
    EXPECT_EQ (assigned.getOwnerName(), "Target");
    EXPECT_EQ (assigned.getInitialPlugin().name, "Fx");
    EXPECT_EQ (assigned.getViState(), state);
    EXPECT_FALSE (assigned.isChanged());
    EXPECT_EQ (assigned.getChangeCallback(), &callback);

    VgrSound imported;
    imported.setInitialPlugin (saved);
    // Takes the plug-in and state but keeps the target's initial reference, so a later restore
    // still goes back to "Saved".
    imported.copyDataWithoutInitialState (source);
    EXPECT_EQ (imported.getPlugin().name, "Fx");
    EXPECT_EQ (imported.getInitialPlugin().name, "Saved");
    EXPECT_TRUE (imported.isInitialPluginUsable());
    EXPECT_EQ (imported.getViState(), state);

    assigned = assigned;
    EXPECT_EQ (assigned.getViState(), state) << "self-assignment keeps the state";
    // The callback was set before setChanged() and both assignments, so none of them notifies it.
    EXPECT_TRUE (callback.calls.isEmpty());
}

TEST_F (InstrumentTest, EqualityNeedsSameSlotSimilarPluginSameStateAndStateFileName)
{
    const auto fx = kvtest::makePlugin ("Fx", "/p/fx.vst3", 1, "VST3", "Fx");
    VgrSound a, b;
    a.setPlugin (&fx);
    b.setPlugin (&fx);
    a.setOwnerName ("My Patch");
    // File names are compared without regard to case, so these two owners count as equal.
    b.setOwnerName ("MY PATCH");
    EXPECT_TRUE (a == b);

    b.setOwnerName ("Another");
    EXPECT_FALSE (a == b);

    b.setOwnerName ("My Patch");
    const auto state = bytes ("state");
    b.setViState (&state);
    // One slot has a state in memory, the other has none there and no listed file to read.
    EXPECT_FALSE (a == b);

    ASSERT_TRUE (AppSettings::getPluginStateFile ("My Patch_5.kvv").replaceWithText ("state"));
    EXPECT_TRUE (a == b) << "a reads its state from the file";
}

TEST_F (InstrumentTest, CopiesAndComparisonsReadTheStateFileWithoutWritingTheirSource)
{
    VgrSound source;
    source.setOwnerName ("Lead");
    const auto file = AppSettings::getPluginStateFile ("Lead_5.kvv");
    ASSERT_TRUE (file.replaceWithText ("first"));

    const VgrSound copy (source);
    VgrSound assigned, imported, other;
    assigned = source;
    imported.copyDataWithoutInitialState (source);
    other.setOwnerName ("Lead");
    // Comparing reads the file for both sides, another chance to leave its contents behind in the
    // source.
    EXPECT_TRUE (other == source);

    // The cast lets the const copy join the others in one list of pointers. All three are read
    // before the file is rewritten.
    for (auto* taken : { &const_cast<VgrSound&> (copy), &assigned, &imported })
        EXPECT_EQ (taken->getViState(), bytes ("first"));

    // Had any of them kept what it read in the source, the source would not see the new file.
    ASSERT_TRUE (file.replaceWithText ("second"));
    EXPECT_EQ (source.getViState(), bytes ("second"));
}
