/*
 * Checks two library rules: how a unique patch name is built from an existing one, and how a check
 * of the plug-ins marks each patch's sounds as usable. The second test needs temporary settings in
 * place before the library is created, then fills the library with one patch per case and runs the
 * check once over all of them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "model/AppSettings.h"
#include "support/ModelTestHelpers.h"
#include "support/TemporarySettings.h"
#include "PatchLibraryRig.h"

// The number is random or counted as far as this test cares; only its form and its difference from
// the last one matter.
TEST (PatchPersistenceLibraryFilesTest, AUniqueNameKeepsTheBaseAndAddsANewHexadecimalNumber)
{
    const struct { const char* name; const char* base; } cases[] = {
        { "Lead copy 3f",    "Lead" },
        { "Lead",            "Lead" },
        { " copy 12",        " copy 12" },      // " copy " at the start is part of the base
        { "A copy B copy C", "A" },
        { "",                "" },
    };

    for (const auto& c : cases)
    {
        const auto name = PatchPersistence::uniquePatchName (c.name);
        const auto prefix = juce::String (c.base) + " copy ";
        // Whatever follows the expected prefix must be the number. For "A copy B copy C" the
        // prefix is "A copy ", so the name is cut at the first " copy ", not the last.
        const auto number = name.substring (prefix.length());

        EXPECT_TRUE (name.startsWith (prefix)) << c.name << " -> " << name;
        // One to eight lower-case digits, with no leading zero unless the number is zero itself.
        EXPECT_TRUE (number.isNotEmpty() && number.length() <= 8 && number.containsOnly ("0123456789abcdef")
                     && (number == "0" || ! number.startsWith ("0"))) << c.name << " -> " << name;
    }

    EXPECT_NE (PatchPersistence::uniquePatchName ("Lead"), PatchPersistence::uniquePatchName ("Lead"));
}

TEST (PatchPersistenceLibraryFilesTest, PluginsAreUsableWhenTheyCanBeFoundAndAreNotBlacklisted)
{
    kvtest::TemporarySettings temporary;
    auto& settings = temporary.start();
    // Held back in an optional so that the library is created after the settings have started; it
    // is also destroyed before them.
    std::optional<kvtest::PatchLibraryRig> rig;
    rig.emplace();

    ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, "crashed"));

    const struct
    {
        const char* what;
        Plugin plugin;
        bool changed;
        // The two flags part only in the last case: with unsaved edits, the check updates the
        // current usability and leaves the saved one alone.
        bool usable, initialUsable;
    } cases[] = {
        { "no plug-in",               {},                                                             false, true,  true },
        { "built in",                 kvtest::makePlugin ("Hold", "hold", 1, "Internal"),            false, true,  true },
        { "gone",                     kvtest::makePlugin ("Gone", "/nowhere/gone.vst3", 2, "VST3"),  false, false, false },
        { "blacklisted",              kvtest::makePlugin ("Crashed", "crashed", 3, "Internal"),      false, false, false },
        { "gone, with edits unsaved", kvtest::makePlugin ("Gone", "/nowhere/gone.vst3", 2, "VST3"),  true,  false, true },
    };

    for (const auto& c : cases)
    {
        auto& patch = rig->addMasterPatch (c.what);
        patch.setPlugin (eSound2, &c.plugin);
        patch.sound2.setChanged (c.changed);
    }

    // Runs after all the patches are set up, as it judges plug-ins and changed flags as they stand
    // at that moment.
    rig->library->testPatchPlugins (settings);

    for (const auto& c : cases)
    {
        const auto& sound = rig->library->getMasterPatches().findPatch (c.what)->sound2;
        EXPECT_EQ (sound.isPluginUsable(), c.usable) << c.what;
        EXPECT_EQ (sound.isInitialPluginUsable(), c.initialUsable) << c.what;
    }
}
