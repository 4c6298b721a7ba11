/*
 * Creates a resource folder inside the process's own temp folder, then checks that removal takes
 * both and that TMPDIR comes back as it was, set or unset. A second case calls the removal in a
 * forked child and checks from the parent that its folder survived. Both work on process-wide
 * state, so each removes the temp folder before it ends.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/KvProcessTempFolder.h"

namespace
{
    std::optional<std::string> tmpdir()
    {
        const auto* value = std::getenv ("TMPDIR");
        // Copied, since a later setenv or unsetenv may invalidate getenv's pointer; an empty
        // TMPDIR stays distinct from an unset one.
        return value != nullptr ? std::optional<std::string> (value) : std::nullopt;
    }

    /** As the framework's LV2 format keeps its resource bundles. */
    std::unique_ptr<juce::TemporaryFile> makeResourceFolder()
    {
        auto resources = std::make_unique<juce::TemporaryFile>();
        resources->getFile().getChildFile ("core.lv2").createDirectory();
        return resources;
    }
}

TEST (KvProcessTempFolderTest, WhatIsMadeWithinItGoesWhenItIsRemovedAndTheTempFolderIsSetBack)
{
    // As the system leaves it, and as a user may set it.
    for (const auto& before : { std::optional<std::string>(), tmpdir() })
    {
        const auto outer = tmpdir();

        if (before.has_value())
            setenv ("TMPDIR", before->c_str(), 1);
        else
            unsetenv ("TMPDIR");

        std::unique_ptr<juce::TemporaryFile> resources;
        KvProcessTempFolder::within ([&] { resources = makeResourceFolder(); });
        EXPECT_EQ (tmpdir(), before);

        // Put back ahead of the ASSERT below, which returns from the test when it fails.
        if (outer.has_value())
            setenv ("TMPDIR", outer->c_str(), 1);
        else
            unsetenv ("TMPDIR");

        const auto own = KvProcessTempFolder::get();
        ASSERT_TRUE (own.isDirectory());
        EXPECT_EQ (resources->getFile().getParentDirectory(), own);
        EXPECT_TRUE (resources->getFile().getChildFile ("core.lv2").isDirectory());

        // As an end that runs no destructor: the folder goes, its owner stays.
        KvProcessTempFolder::removeNow();
        EXPECT_FALSE (own.exists());
        EXPECT_EQ (KvProcessTempFolder::get(), juce::File());
        resources.reset();
    }
}

TEST (KvProcessTempFolderTest, AProcessMadeByForkNeverRemovesItsParents)
{
    std::unique_ptr<juce::TemporaryFile> resources;
    KvProcessTempFolder::within ([&] { resources = makeResourceFolder(); });
    const auto own = KvProcessTempFolder::get();

    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        // The child leaves by _exit, so its copy of `resources` is never destroyed and cannot
        // delete the parent's folder; code 3 means it still saw a folder.
        KvProcessTempFolder::removeNow();
        ::_exit (KvProcessTempFolder::get() == juce::File() ? 0 : 3);
    }

    int status = -1;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child sees no folder of its own";
    EXPECT_TRUE (resources->getFile().getChildFile ("core.lv2").isDirectory());

    // Only after the check above, as this destructor deletes the folder itself.
    resources.reset();
    KvProcessTempFolder::removeNow();
    EXPECT_FALSE (own.exists());
}
