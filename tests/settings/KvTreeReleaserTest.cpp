#include <gtest/gtest.h>

#include <memory>

#include "settings/KvTreeReleaser.h"
#include "support/MessageLoop.h"

namespace
{
    /** A tree whose elements hang under one child of the root, as a list of lists stores them. */
    std::shared_ptr<juce::XmlElement> deepTree (int leaves)
    {
        auto root = std::make_shared<juce::XmlElement> ("RefListArray");
        auto* list = root->createNewChildElement ("RefPatchList");

        for (int i = 0; i < leaves; ++i)
            list->createNewChildElement ("patchRef")->setAttribute ("name", "User " + juce::String (i));

        return root;
    }
}

TEST (KvTreeReleaser, ATreeOfAnyShapeIsFreedALittleAtATimeOnceHeldThereAlone)
{
    KvTreeReleaser releaser;
    auto tree = deepTree (2000);
    const std::weak_ptr<juce::XmlElement> watched = tree;
    std::shared_ptr<const juce::XmlElement> elsewhere = tree;
    releaser.add (std::move (tree));
    EXPECT_TRUE (releaser.isReleasing());

    // Held elsewhere too: it waits, whole.
    releaser.step (0.0);
    ASSERT_FALSE (watched.expired());
    EXPECT_EQ (elsewhere->getFirstChildElement()->getNumChildElements(), 2000);

    // Held here alone: the smallest step frees a few elements, never the one child whole.
    elsewhere.reset();
    int steps = 0;

    while (! watched.expired() && steps < 10000)
    {
        releaser.step (0.0);
        ++steps;
    }

    EXPECT_TRUE (watched.expired());
    EXPECT_GT (steps, 2000 / 16 / 2) << "freed in a few large pieces";
    EXPECT_FALSE (releaser.isReleasing());
}

TEST (KvTreeReleaser, FreesOnTheMessageLoopAndWaitsWhileTheOwnerSaysNot)
{
    bool mayFree = false;
    KvTreeReleaser releaser ([&mayFree] { return mayFree; });
    auto tree = deepTree (100);
    const std::weak_ptr<juce::XmlElement> watched = tree;
    releaser.add (std::move (tree));

    kvtest::runFor (2 * KvTreeReleaser::kIntervalMs + 5);
    EXPECT_FALSE (watched.expired()) << "the owner's writer is at work";

    mayFree = true;
    EXPECT_TRUE (kvtest::runUntil ([&] { return watched.expired(); }));
    EXPECT_FALSE (releaser.isReleasing());
}
