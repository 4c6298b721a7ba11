#include <gtest/gtest.h>

#include <thread>

#include "library/PatchPersistence.h"

TEST (PatchLibraryConfinement, UsingThePatchLibraryOffTheMessageThreadFailsTheRun)
{
    // The statement runs in a freshly started copy of this program, not in a fork of this one
    // with its many threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    auto* library = PatchPersistence::getInstance();
    EXPECT_FALSE (library->patchExists ("Nobody")) << "on the message thread it answers";

    EXPECT_DEATH (std::thread ([library] { library->patchExists ("Nobody"); }).join(),
                  "message-thread confinement broken at .*PatchPersistence\\.cpp:[0-9]+");
}
