#include <gtest/gtest.h>

#include "library/SettingsAtExit.h"
#include "settings/AppSettings.h"
#include "support/StoreSequence.h"
#include "support/TemporarySettings.h"

TEST (SettingsAtExit, TheQuitClosesSettingsTheTeardownLeftOpenWithAWriteUnderWayAndNoWriterIsLeft)
{
    const auto writersBefore = kvtest::StoreSequence::writerThreads();

    // Still held after the engine's teardown, as by a harness that keeps the store to the end,
    // with a large write under way and a change after it.
    kvtest::TemporarySettings settings;
    auto& store = settings.start();
    auto& user = *store.appProperties->getUserSettings();
    auto large = std::make_shared<juce::XmlElement> ("patchlist");

    for (int i = 0; i < 20'000; ++i)
        large->createNewChildElement ("patch")->setAttribute ("name", "User " + juce::String (i));

    user.setValue ("masterPatchList", large);
    ASSERT_TRUE (user.saveIfNeeded());
    user.setValue ("footSwitch", "Changed meanwhile");
    const auto file = user.getFile();

    const auto closed = SettingsAtExit::close();
    EXPECT_TRUE (closed.written) << closed.reason;
    EXPECT_EQ (closed.file, file);
    EXPECT_EQ (store.appProperties->getUserSettings(), nullptr);
    EXPECT_EQ (kvtest::StoreSequence::writerThreads(), writersBefore) << "no writer's thread outlives the quit";

    juce::StringPairArray stored;
    ASSERT_TRUE (KvSettingsFile::readFile (file, stored).wasOk());
    EXPECT_EQ (stored["footSwitch"], "Changed meanwhile");

    // Asked again, or by the display lost after it: the same final save.
    EXPECT_TRUE (SettingsAtExit::close().written);
    EXPECT_TRUE (SettingsAtExit::writeWhatIsPending().written);
}
