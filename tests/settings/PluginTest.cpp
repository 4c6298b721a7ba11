/*
 * Checks how a Plugin is built from a JUCE description, and when two descriptions count as the
 * same plug-in. The first two tests construct a Plugin from null and from a filled description,
 * then read its fields. The last runs a table of description pairs through descriptionsAreSimilar,
 * where the order of the two arguments can change the answer.
 */
#include <gtest/gtest.h>

#include "settings/Plugin.h"

namespace
{
    // The defaults give a matching format and category, so a case that names neither differs from
    // its partner only by name or uid.
    juce::PluginDescription describe (const juce::String& name, int uid, const juce::String& format = "VST3",
                                      const juce::String& category = "Synth")
    {
        juce::PluginDescription d;
        d.name = name;
        d.uniqueId = uid;
        d.pluginFormatName = format;
        d.category = category;
        d.fileOrIdentifier = "/plugins/" + name + ".vst3";
        return d;
    }
}

TEST (Plugin, FromNullIsTheEmptyReference)
{
    const Plugin empty (nullptr);
    EXPECT_TRUE (empty.name.isEmpty());
    EXPECT_TRUE (empty.fileOrIdentifier.isEmpty());
    EXPECT_EQ (empty.uniqueId, 0);
    EXPECT_FALSE (empty.isInstrument);
    EXPECT_EQ (empty.lastFileModTime.toMilliseconds(), 0);
    EXPECT_EQ (empty.numOutputChannels, 0);
}

TEST (Plugin, FromADescriptionDropsInfoTimeAndSharedContainer)
{
    auto d = describe ("Keys", 42);
    d.descriptiveName = "Keys by Maker";
    d.manufacturerName = "Maker";
    d.version = "2.1";
    d.isInstrument = true;
    d.numInputChannels = 1;
    d.numOutputChannels = 2;
    d.lastFileModTime = juce::Time (5000);
    // This and the shared container flag are set away from their defaults, so the checks for 0 and
    // false below prove that they are dropped, not merely unset.
    d.lastInfoUpdateTime = juce::Time (7000);
    d.hasSharedContainer = true;
    d.deprecatedUid = 41;

    const Plugin p (&d);
    EXPECT_EQ (p.name, "Keys");
    EXPECT_EQ (p.descriptiveName, "Keys by Maker");
    EXPECT_EQ (p.pluginFormatName, "VST3");
    EXPECT_EQ (p.category, "Synth");
    EXPECT_EQ (p.manufacturerName, "Maker");
    EXPECT_EQ (p.version, "2.1");
    EXPECT_EQ (p.fileOrIdentifier, "/plugins/Keys.vst3");
    EXPECT_EQ (p.uniqueId, 42);
    EXPECT_EQ (p.deprecatedUid, 41) << "hosts still match plug-ins saved with the older uid";
    EXPECT_TRUE (p.isInstrument);
    EXPECT_EQ (p.numInputChannels, 1);
    EXPECT_EQ (p.numOutputChannels, 2);
    EXPECT_EQ (p.lastFileModTime.toMilliseconds(), 5000);
    EXPECT_EQ (p.lastInfoUpdateTime.toMilliseconds(), 0);
    EXPECT_FALSE (p.hasSharedContainer);
}

TEST (Plugin, DescriptionsAreSimilarByNameAliasOrUidThenFormatAndCategory)
{
    struct Case
    {
        const char* what;
        juce::PluginDescription a, b;
        bool similar;
    };

    // A uid of 0 counts as none: Keys and Piano match with uid 7 on both, but not with 0. The
    // alias works in one direction, so play_VST_x64 matches Play as a but not as b, unless a
    // shared uid such as 3 decides it. Format and category must agree even where name or uid does.
    const Case cases[] = {
        { "same name", describe ("Keys", 0), describe ("Keys", 0), true },
        { "other format", describe ("Keys", 0), describe ("Keys", 0, "AU"), false },
        { "other category", describe ("Keys", 0), describe ("Keys", 0, "VST3", "Fx"), false },
        { "names differ, no uid", describe ("Keys", 0), describe ("Piano", 0), false },
        { "names differ, same uid", describe ("Keys", 7), describe ("Piano", 7), true },
        { "same uid, other category", describe ("Keys", 7), describe ("Piano", 7, "VST3", "Fx"), false },
        { "alias as a", describe ("play_VST_x64", 0), describe ("Play", 0), true },
        { "alias as b", describe ("Play", 0), describe ("play_VST_x64", 0), false },
        { "alias as b, same uid", describe ("Play", 3), describe ("play_VST_x64", 3), true },
        { "empty a", describe ("", 0), describe ("Keys", 0), true },
        { "empty a, b Play", describe ("", 0), describe ("Play", 0), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Plugin::descriptionsAreSimilar (&c.a, &c.b), c.similar) << c.what;

    const auto d = describe ("Keys", 0);
    EXPECT_TRUE (Plugin::descriptionsAreSimilar (&d, &d));
    // Two nulls are similar and one null is not, whichever side it is on.
    EXPECT_TRUE (Plugin::descriptionsAreSimilar (nullptr, nullptr));
    EXPECT_FALSE (Plugin::descriptionsAreSimilar (&d, nullptr));
    EXPECT_FALSE (Plugin::descriptionsAreSimilar (nullptr, &d));
}
