#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/KvClock.h"
#include "base/KvFileName.h"
#include "base/KvSafeFileWriter.h"
#include "support/AwkwardFileNames.h"
#include "support/FileModes.h"
#include "support/GoneWorkingFolder.h"
#include "support/PermissionsApply.h"
#include "support/ScopedFileSizeLimit.h"
#include "support/SlowDisk.h"

namespace
{
    struct KvSafeFileWriterTest : ::testing::Test
    {
        ~KvSafeFileWriterTest() override   { folder.deleteRecursively(); }

        juce::Array<juce::File> filesInFolder() const
        {
            return target.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false);
        }

        const juce::File folder { juce::File::createTempFile ("kvsafewrite") };
        const juce::File target { folder.getChildFile ("sub/target.txt") };
    };

    /** Makes `link`, under `root`, a symbolic link whose text is `text`, "@" standing for `root`. */
    void makeLink (const juce::File& root, const std::string& link, std::string text)
    {
        if (const auto at = text.find ('@'); at != std::string::npos)
            text.replace (at, 1, root.getFullPathName().toStdString());

        const auto path = root.getChildFile (link);
        ASSERT_TRUE (path.getParentDirectory().createDirectory());
        ASSERT_EQ (::symlink (text.c_str(), path.getFullPathName().toRawUTF8()), 0) << link;
    }

    /** Everything under `root`, not following links: a link as its text, a file as its content. */
    std::map<std::string, std::string> contentsOf (const juce::File& root)
    {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> contents;
        const fs::path base (root.getFullPathName().toStdString());

        for (const auto& entry : fs::recursive_directory_iterator (base))
        {
            const auto name = entry.path().lexically_relative (base).string();

            if (entry.is_symlink())
                contents[name] = "link to " + fs::read_symlink (entry.path()).string();
            else if (entry.is_directory())
                contents[name] = "folder";
            else
                contents[name] = juce::File (entry.path().string()).loadFileAsString().toStdString();
        }

        return contents;
    }

    /** While it exists, time passes only in the program's waits (the slow disk's), at once, and
        it notes the longest stretch in which `progress` counted no step: as no time passes
        between two waits, a step seen as a wait begins came at that moment. One at a time. */
    class StepWatch
    {
    public:
        explicit StepWatch (const KvSafeFileWriter::Progress& progress)
        {
            watched = &progress;
            now = 1'700'000'000'000;
            lastSteps = progress.steps();
            lastStepAt = now.load();
            longest = 0;
            KvClock::setSource ([]() noexcept { return now.load(); });
            KvClock::setSleeper ([] (int ms) noexcept
            {
                if (const auto steps = watched->steps(); steps != lastSteps)
                {
                    lastSteps = steps;
                    lastStepAt = now.load();
                }

                now += ms;
                longest = std::max (longest.load(), now - lastStepAt);
            });
        }

        ~StepWatch()
        {
            KvClock::setSleeper (nullptr);
            KvClock::setSource (nullptr);
        }

        /** The longest stretch without a step so far, in ms. */
        juce::int64 longestWithoutAStep() const     { return longest; }

        StepWatch (const StepWatch&) = delete;
        StepWatch& operator= (const StepWatch&) = delete;

    private:
        static inline const KvSafeFileWriter::Progress* watched = nullptr;
        static inline std::atomic<juce::int64> now { 0 }, lastSteps { 0 }, lastStepAt { 0 }, longest { 0 };
    };
}

TEST_F (KvSafeFileWriterTest, WritesANewFileAndReplacesAnOldOneWhole)
{
    ASSERT_TRUE (KvSafeFileWriter::writeText (target, "a longer first content", KvSafeFileWriter::unwatched).wasOk());
    EXPECT_EQ (target.loadFileAsString(), "a longer first content");

    ASSERT_TRUE (KvSafeFileWriter::writeText (target, juce::String::fromUTF8 ("short \xC3\xA9"), KvSafeFileWriter::unwatched).wasOk());
    EXPECT_EQ (target.loadFileAsString(), juce::String::fromUTF8 ("short \xC3\xA9"));
    EXPECT_EQ (filesInFolder(), juce::Array<juce::File> { target });
}

TEST_F (KvSafeFileWriterTest, AnyFailureLeavesTheTargetAsItWas)
{
    ASSERT_TRUE (KvSafeFileWriter::writeText (target, "previous", KvSafeFileWriter::unwatched).wasOk());

    const auto contentFails = [] (juce::OutputStream& out) { out << "half of it"; return false; };

    {
        const auto result = KvSafeFileWriter::write (target, contentFails, KvSafeFileWriter::unwatched);
        EXPECT_TRUE (result.failed());
        EXPECT_TRUE (result.getErrorMessage().contains (target.getFullPathName())) << result.getErrorMessage();
    }
    {
        const KvSafeFileWriter::ScopedStopBeforeReplace crashBeforeReplace;
        EXPECT_TRUE (KvSafeFileWriter::writeText (target, "next", KvSafeFileWriter::unwatched).failed());
    }

    EXPECT_EQ (target.loadFileAsString(), "previous");
    EXPECT_EQ (filesInFolder(), juce::Array<juce::File> { target });

    // A folder in the target's place stays a folder.
    const auto inTheWay = folder.getChildFile ("sub/folder");
    ASSERT_TRUE (inTheWay.getChildFile ("inside").create());
    EXPECT_TRUE (KvSafeFileWriter::writeText (inTheWay, "x", KvSafeFileWriter::unwatched).failed());
    EXPECT_TRUE (inTheWay.getChildFile ("inside").existsAsFile());
}

TEST_F (KvSafeFileWriterTest, AWriteThatDidNotReachTheFileWholeFailsThoughTheRestWentThrough)
{
    // A write the disk takes only in part (full, or beyond the file-size limit) returns a short
    // count, which the framework's stream does not count as an error; space may come back
    // before the next write. The content ignores what its writes return, as a document's does.
    const juce::String line ("<VALUE name=\"key\" val=\"a line of a settings document\"/>\r\n");
    const juce::MemoryBlock largePiece (64 * 1024, true);

    const auto lines = [&line] (juce::OutputStream& out, int bytes)
    {
        for (int written = 0; written < bytes; written += line.length())
            out << line;
    };

    struct Case
    {
        const char* what;
        std::function<void (juce::OutputStream&)> content;
    };

    const Case cases[] {
        { "smaller than the stream's buffer, cut short at its flush", [&] (juce::OutputStream& out)
        {
            const kvtest::ScopedFileSizeLimit full (2048);
            lines (out, 6000);
            out.flush();
        } },
        { "cut short as the stream's buffer filled, the rest written once space came back", [&] (juce::OutputStream& out)
        {
            {
                const kvtest::ScopedFileSizeLimit full (2048);
                lines (out, 20'000);
            }

            lines (out, 20'000);
        } },
        { "a piece larger than the buffer cut short, the rest written once space came back", [&] (juce::OutputStream& out)
        {
            lines (out, 500);

            {
                const kvtest::ScopedFileSizeLimit full (2048);
                out.write (largePiece.getData(), largePiece.getSize());
            }

            lines (out, 500);
        } },
    };

    ASSERT_TRUE (KvSafeFileWriter::writeText (target, "previous", KvSafeFileWriter::unwatched).wasOk());

    for (const auto& c : cases)
    {
        const auto result = KvSafeFileWriter::write (target, [&c] (juce::OutputStream& out) { c.content (out); return true; }, KvSafeFileWriter::unwatched);
        EXPECT_TRUE (result.failed()) << c.what;
        EXPECT_TRUE (result.getErrorMessage().contains (target.getFullPathName())) << c.what << ": " << result.getErrorMessage();
        EXPECT_TRUE (result.getErrorMessage().endsWith ("(File too large)")) << c.what << ": " << result.getErrorMessage();
        EXPECT_EQ (target.loadFileAsString(), "previous") << c.what;
        EXPECT_EQ (filesInFolder(), juce::Array<juce::File> { target }) << c.what;
    }

    // A content that stops at the write that failed tells why as well.
    {
        const kvtest::ScopedFileSizeLimit full (2048);
        const auto result = KvSafeFileWriter::writeText (target, juce::String::repeatedString (line, 1000), KvSafeFileWriter::unwatched);
        EXPECT_EQ (result.getErrorMessage(), "could not save " + target.getFullPathName() + ": the temporary file could not be written whole (File too large)");
    }

    // Within the limit, the same writes go through.
    {
        const kvtest::ScopedFileSizeLimit roomy (1024 * 1024);
        ASSERT_TRUE (KvSafeFileWriter::write (target, [&] (juce::OutputStream& out) { lines (out, 40'000); return true; }, KvSafeFileWriter::unwatched).wasOk());
    }

    EXPECT_EQ (target.getSize(), (40'000 + line.length() - 1) / line.length() * line.length());
}

TEST_F (KvSafeFileWriterTest, FoldersMadeByTwoThreadsAtOnceAreMadeForBoth)
{
    // The settings' writer and the message thread may both make the settings folder of a first
    // start; the framework gives up at a parent the other made a moment before.
    for (int round = 0; round < 20; ++round)
    {
        const auto deep = folder.getChildFile ("round" + juce::String (round) + "/a/b/c/d");
        std::atomic<bool> go { false };
        juce::Result other = juce::Result::ok();
        std::thread second ([&] { while (! go) std::this_thread::yield(); other = KvSafeFileWriter::makeFolder (deep); });
        go = true;
        const auto mine = KvSafeFileWriter::makeFolder (deep);
        second.join();

        ASSERT_TRUE (mine.wasOk()) << mine.getErrorMessage();
        ASSERT_TRUE (other.wasOk()) << other.getErrorMessage();
        ASSERT_TRUE (deep.isDirectory());
    }
}

TEST_F (KvSafeFileWriterTest, LeftoversOfWritesCutShortAreRemovedButNotAWriteUnderWayNorAnotherFilesOnes)
{
    const auto settings = folder.getChildFile ("Kelvarin Utility.settings");
    ASSERT_TRUE (KvSafeFileWriter::writeText (settings, "whole", KvSafeFileWriter::unwatched).wasOk());

    // What writes cut short leave: the framework names them after the target, with a number the
    // folder did not have yet.
    juce::StringArray left { "Kelvarin Utility_temp1f2e3d4c.settings", "Kelvarin Utility_tempffffff01.settings",
                             "Kelvarin Utility_temp7a_2.settings" };
    // Files of another name, or of a target elsewhere.
    juce::StringArray kept { "Kelvarin Utility.settings.damaged", "Other_temp1f2e3d4c.settings", "Kelvarin Utility_temp.settings",
                             "Kelvarin Utility_tempXYZ.settings", "Kelvarin Utility_temp12.txt", "notes.txt" };

    for (const auto& name : left)
        ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("a whole earlier document"));

    for (const auto& name : kept)
        ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("kept"));

    ASSERT_TRUE (folder.getChildFile ("sub/Kelvarin Utility_temp1234.settings").create());

    // A write of this process under way, its temporary file whole.
    KvSafeFileWriter::ScopedPauseBeforeReplace pause;
    std::thread writing ([&] { KvSafeFileWriter::writeText (settings, "newer", KvSafeFileWriter::unwatched); });
    ASSERT_TRUE (pause.waitForWrite (5000));

    EXPECT_EQ (KvSafeFileWriter::removeLeftovers (settings), left.size());

    for (const auto& name : left)
        EXPECT_FALSE (folder.getChildFile (name).exists()) << name;

    for (const auto& name : kept)
        EXPECT_TRUE (folder.getChildFile (name).exists()) << name;

    EXPECT_TRUE (folder.getChildFile ("sub/Kelvarin Utility_temp1234.settings").exists()) << "only the target's folder";

    pause.release();
    writing.join();
    EXPECT_EQ (settings.loadFileAsString(), "newer") << "the write under way kept its temporary file";
    EXPECT_EQ (KvSafeFileWriter::removeLeftovers (settings), 0);
}

TEST_F (KvSafeFileWriterTest, ALeftoverIsCountedOnlyWhenItWasDeleted)
{
    const auto settings = folder.getChildFile ("Kelvarin Utility.settings");
    const auto leftover = folder.getChildFile ("Kelvarin Utility_temp1f2e3d4c.settings");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (leftover.replaceWithText ("a whole earlier document"));

    // A folder its names can be listed from, but not looked into: the leftover is there, and
    // cannot be deleted.
    {
        const kvtest::PermissionsApply permissions;

        if (permissions.applies())
        {
            ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0444), 0);
            const auto removed = KvSafeFileWriter::removeLeftovers (settings);
            ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
            EXPECT_EQ (removed, 0) << "counted, not deleted";
        }
    }

    EXPECT_TRUE (leftover.existsAsFile());

    // Leftover names that are links go as links, what they name stays; a folder of such a name is
    // no leftover.
    const auto kept = folder.getChildFile ("kept.txt");
    ASSERT_TRUE (kept.replaceWithText ("the user's"));
    makeLink (folder, "Kelvarin Utility_temp00000001.settings", "kept.txt");
    makeLink (folder, "Kelvarin Utility_temp00000002.settings", "gone.txt");
    const auto named = folder.getChildFile ("Kelvarin Utility_temp00000003.settings");
    ASSERT_TRUE (named.createDirectory());

    EXPECT_EQ (KvSafeFileWriter::removeLeftovers (settings), 3);
    EXPECT_FALSE (leftover.exists());
    EXPECT_FALSE (folder.getChildFile ("Kelvarin Utility_temp00000001.settings").isSymbolicLink());
    EXPECT_FALSE (folder.getChildFile ("Kelvarin Utility_temp00000002.settings").isSymbolicLink());
    EXPECT_EQ (kept.loadFileAsString(), "the user's");
    EXPECT_TRUE (named.isDirectory());
}

TEST_F (KvSafeFileWriterTest, ATargetThatIsALinkIsWrittenThroughAndStaysALink)
{
    // A settings file kept in a dotfiles folder, linked into the settings folder.
    const std::string settings ("config/Kelvarin Utility.settings");

    struct Shape
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;    // under the case's folder, "@" for it
        const char* written;                                        // where the new content goes; null: the write fails
        bool readOnlyDotfiles = false;
    };

    const Shape shapes[] {
        { "an absolute link", { { settings, "@/dotfiles/kelvarin.settings" } }, "dotfiles/kelvarin.settings" },
        { "a relative link", { { settings, "../dotfiles/kelvarin.settings" } }, "dotfiles/kelvarin.settings" },
        { "a chain of links, relative and absolute",
          { { settings, "middle" }, { "config/middle", "@/dotfiles/last" }, { "dotfiles/last", "kelvarin.settings" } },
          "dotfiles/kelvarin.settings" },
        // The system takes ".." after the linked folder, not out of the words of the path.
        { "a link through a linked folder and out of it", { { settings, "../linked/../kelvarin.settings" }, { "linked", "deep/dotfiles" } },
          "deep/kelvarin.settings" },
        { "a dangling link into a folder that exists", { { settings, "../dotfiles/new.settings" } }, "dotfiles/new.settings" },
        { "a dangling link into a folder that is missing", { { settings, "../gone/kelvarin.settings" } }, nullptr },
        { "a loop of links", { { settings, "loop" }, { "config/loop", "Kelvarin Utility.settings" } }, nullptr },
        { "a link to a folder", { { settings, "../dotfiles" } }, nullptr },
        { "a link into a read-only folder", { { settings, "../dotfiles/kelvarin.settings" } }, nullptr, true },
    };

    const kvtest::PermissionsApply permissions;
    int number = 0;

    for (const auto& shape : shapes)
    {
        SCOPED_TRACE (shape.what);

        if (shape.readOnlyDotfiles && ! permissions.applies())
            continue;

        const auto root = folder.getChildFile ("case" + juce::String (++number));
        const auto dotfiles = root.getChildFile ("dotfiles");
        ASSERT_TRUE (root.getChildFile ("config").createDirectory() && dotfiles.createDirectory()
                     && root.getChildFile ("deep/dotfiles").createDirectory());
        ASSERT_TRUE (dotfiles.getChildFile ("kelvarin.settings").replaceWithText ("previous"));
        ASSERT_TRUE (dotfiles.getChildFile ("notes.txt").replaceWithText ("the user's"));

        for (const auto& [link, text] : shape.links)
            makeLink (root, link, text);

        if (shape.readOnlyDotfiles)
        {
            ASSERT_EQ (::chmod (dotfiles.getFullPathName().toRawUTF8(), 0555), 0);
        }

        auto expected = contentsOf (root);
        const auto result = KvSafeFileWriter::writeText (root.getChildFile (settings), "new", KvSafeFileWriter::unwatched);

        if (shape.readOnlyDotfiles)
            ::chmod (dotfiles.getFullPathName().toRawUTF8(), 0755);

        if (shape.written != nullptr)
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            expected[shape.written] = "new";
        }
        else
        {
            EXPECT_TRUE (result.failed());
            EXPECT_TRUE (result.getErrorMessage().contains (root.getChildFile (settings).getFullPathName())) << result.getErrorMessage();
        }

        // Every link as it was, nothing left beside any file, nothing else touched.
        EXPECT_EQ (contentsOf (root), expected);
    }
}

TEST_F (KvSafeFileWriterTest, LeftoversOfWritesThroughALinkAreRemovedBesideTheFileItNamesAndNothingElseThere)
{
    const auto config = folder.getChildFile ("config");
    const auto dotfiles = folder.getChildFile ("dotfiles");
    const auto settings = config.getChildFile ("Kelvarin Utility.settings");
    ASSERT_TRUE (config.createDirectory() && dotfiles.createDirectory());
    ASSERT_TRUE (dotfiles.getChildFile ("kelvarin.settings").replaceWithText ("whole"));
    makeLink (folder, "config/Kelvarin Utility.settings", "../dotfiles/kelvarin.settings");

    // Left by writes through the link, and by writes from before the file was a link.
    const juce::Array<juce::File> left { dotfiles.getChildFile ("kelvarin_temp1f2e3d4c.settings"), dotfiles.getChildFile ("kelvarin_temp7a_2.settings"),
                                         config.getChildFile ("Kelvarin Utility_temp99.settings") };
    // The user's own files, some named after the link, one of a name alike.
    const juce::Array<juce::File> kept { dotfiles.getChildFile ("Kelvarin Utility_temp1f2e3d4c.settings"), dotfiles.getChildFile ("notes.txt"),
                                         dotfiles.getChildFile ("kelvarin_tempXYZ.settings"), dotfiles.getChildFile ("kelvarin.settings.damaged") };

    for (const auto& file : left)
        ASSERT_TRUE (file.replaceWithText ("a whole earlier document"));

    for (const auto& file : kept)
        ASSERT_TRUE (file.replaceWithText ("kept"));

    KvSafeFileWriter::ScopedPauseBeforeReplace pause;
    std::thread writing ([&] { KvSafeFileWriter::writeText (settings, "newer", KvSafeFileWriter::unwatched); });
    ASSERT_TRUE (pause.waitForWrite (5000));

    EXPECT_EQ (KvSafeFileWriter::removeLeftovers (settings), left.size());

    for (const auto& file : left)
        EXPECT_FALSE (file.exists()) << file.getFullPathName();

    for (const auto& file : kept)
        EXPECT_TRUE (file.exists()) << file.getFullPathName();

    // The write under way has its temporary file beside the file it replaces, whose file system
    // the rename must stay within, not beside the link.
    EXPECT_TRUE (config.findChildFiles (juce::File::findFiles, false, "*_temp*").isEmpty());

    pause.release();
    writing.join();
    EXPECT_EQ (dotfiles.getChildFile ("kelvarin.settings").loadFileAsString(), "newer") << "the write under way kept its temporary file";
    EXPECT_TRUE (settings.isSymbolicLink());
    EXPECT_EQ (KvSafeFileWriter::removeLeftovers (settings), 0);
}

TEST_F (KvSafeFileWriterTest, AFileReplacedKeepsItsModeAndGroupThroughALinkTooAndANewOneGetsWhatTheUmaskLeaves)
{
    const auto dotfiles = folder.getChildFile ("dotfiles");
    const auto linked = dotfiles.getChildFile ("kelvarin.settings");
    ASSERT_TRUE (dotfiles.createDirectory() && target.getParentDirectory().createDirectory());
    makeLink (folder, "sub/linked.settings", "../dotfiles/kelvarin.settings");

    // A user who keeps the settings private, under the usual umask; and others.
    struct Case
    {
        const char* what;
        mode_t umask;
        juce::File written, replaced;
        std::optional<mode_t> before;   // none: no file there yet
        mode_t after;
    };

    const Case cases[] {
        { "a private file", 022, target, target, 0600, 0600 },
        { "a file the group may read", 077, target, target, 0640, 0640 },
        { "a file no one may write", 022, target, target, 0444, 0444 },
        { "a set-user-ID, set-group-ID and sticky file, only its permissions", 022, target, target, 07755, 0755 },
        { "a private file through a link", 022, folder.getChildFile ("sub/linked.settings"), linked, 0600, 0600 },
        { "a new file", 022, folder.getChildFile ("sub/new1.settings"), folder.getChildFile ("sub/new1.settings"), std::nullopt, 0644 },
        { "a new file under a umask that lets the group write", 002, folder.getChildFile ("sub/new2.settings"),
          folder.getChildFile ("sub/new2.settings"), std::nullopt, 0664 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const kvtest::ScopedUmask mask (c.umask);

        if (c.before)
        {
            ASSERT_TRUE (c.replaced.replaceWithText ("previous"));
            ASSERT_EQ (::chmod (c.replaced.getFullPathName().toRawUTF8(), *c.before), 0);
        }

        ASSERT_TRUE (KvSafeFileWriter::writeText (c.written, "new", KvSafeFileWriter::unwatched).wasOk());
        EXPECT_EQ (c.replaced.loadFileAsString(), "new");
        EXPECT_EQ (kvtest::modeOf (c.replaced), c.after);
    }

    EXPECT_TRUE (folder.getChildFile ("sub/linked.settings").isSymbolicLink());

    // The group too, where this process may give it.
    if (const auto group = kvtest::otherGroup())
    {
        ASSERT_EQ (::chown (linked.getFullPathName().toRawUTF8(), static_cast<uid_t> (-1), *group), 0);
        ASSERT_TRUE (KvSafeFileWriter::writeText (folder.getChildFile ("sub/linked.settings"), "newer", KvSafeFileWriter::unwatched).wasOk());
        struct stat status {};
        ASSERT_EQ (::stat (linked.getFullPathName().toRawUTF8(), &status), 0);
        EXPECT_EQ (status.st_gid, *group);
        EXPECT_EQ (status.st_mode & 07777, 0600u);
    }
}

TEST_F (KvSafeFileWriterTest, AFileWhoseGroupCannotBeKeptGivesNoOneMoreThanBefore)
{
    // A file of a group this user is no member of (given it by the super-user, or from when the
    // user was one): the file written is in the user's own group, whose members must not get what
    // the other group's had, nor anyone what the other group's were denied. What the group and
    // everyone else both had stays.
    struct Case
    {
        mode_t before, after;
    };

    const Case cases[] { { 0640, 0600 }, { 0660, 0600 }, { 0604, 0600 }, { 0664, 0644 }, { 0755, 0755 } };
    const auto foreign = kvtest::GroupsApply::foreignGroup();
    ASSERT_TRUE (target.getParentDirectory().createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "mode " << std::oct << c.before);
        ASSERT_TRUE (KvSafeFileWriter::writeText (target, "previous", KvSafeFileWriter::unwatched).wasOk());

        if (::chown (target.getFullPathName().toRawUTF8(), static_cast<uid_t> (-1), foreign) != 0)
            GTEST_SKIP() << "only the super-user gives a file a group it is no member of";

        ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), c.before), 0);
        const kvtest::GroupsApply groups;
        ASSERT_TRUE (groups.applies());
        ASSERT_TRUE (KvSafeFileWriter::writeText (target, "new", KvSafeFileWriter::unwatched).wasOk());
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_NE (kvtest::groupOf (target), foreign);
        EXPECT_EQ (kvtest::modeOf (target), c.after);
    }
}

TEST_F (KvSafeFileWriterTest, TheContentReachesTheDiskAPieceAtATimeWhereTheSystemSyncsARangeOrNot)
{
    // Each piece on the disk counts as progress. Where range syncs are missing the file is synced
    // whole each time; a sync that fails for want of the disk fails the write.
    struct Case
    {
        const char* what;
        int rangeSyncError;
        const char* failure;    // nullptr: written
    };

    const Case cases[] {
        { "range syncs work", 0, nullptr },
        { "no such call (ENOSYS)", ENOSYS, nullptr },
        { "not on this file system (EINVAL)", EINVAL, nullptr },
        { "not on this kind of file (ESPIPE)", ESPIPE, nullptr },
        { "the disk fails (EIO)", EIO, "the temporary file cannot be brought to the disk (Input/output error)" },
    };

    constexpr int kPieces = 3;
    const juce::MemoryBlock large (kPieces * 1024 * 1024 + 10, true);
    const auto writeLarge = [&large] (juce::OutputStream& out) { return out.write (large.getData(), large.getSize()); };
    ASSERT_TRUE (target.getParentDirectory().createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (KvSafeFileWriter::writeText (target, "previous", KvSafeFileWriter::unwatched).wasOk());
        kvtest::SlowDisk disk (folder, INT_MAX);
        KvSafeFileWriter::Progress small, whole;
        ASSERT_TRUE (KvSafeFileWriter::write (folder.getChildFile ("small.txt"), [] (juce::OutputStream& out) { return out.writeText ("small", false, false, nullptr); },
                                              small).wasOk());
        disk.failRangeSyncsWith (c.rangeSyncError);
        const auto result = KvSafeFileWriter::write (target, writeLarge, whole);

        if (c.failure == nullptr)
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (target.getSize(), static_cast<juce::int64> (large.getSize()));
            EXPECT_GE (whole.steps() - small.steps(), kPieces) << "a step for each piece on the disk";
            EXPECT_GE (disk.bytesTaken(), static_cast<juce::int64> (large.getSize()));
        }
        else
        {
            EXPECT_EQ (result.getErrorMessage(), "could not save " + target.getFullPathName() + ": " + c.failure);
            EXPECT_EQ (target.loadFileAsString(), "previous");
        }

        EXPECT_EQ (filesInFolder(), juce::Array<juce::File> { target });
    }
}

TEST_F (KvSafeFileWriterTest, ADiskThatSlowsDownDuringAWriteShowsProgressEveryFewSecondsAsLongAsItBrings10KBASecond)
{
    // Pieces sized while the disk was fast (a USB stick before its cache fills, a share before it
    // is congested) are in its hands when it slows down: each of their ranges that gets there
    // counts, so that whoever waits for the write sees it get on, where a whole piece of up to a
    // megabyte would take over a minute without a step.
    struct Case
    {
        const char* what;
        juce::int64 bytes, fastBytes;
        int slowBytesPerSecond;
    };

    const Case cases[] {
        { "1.2 MB, 15 KB a second after 300 KB", 1200 * 1024, 300 * 1024, 15 * 1024 },
        { "3.6 MB, 15 KB a second after 2 MB", 3600 * 1024, 2048 * 1024, 15 * 1024 },
        { "2 MB, 10 KB a second after 1 MB", 2048 * 1024, 1024 * 1024, 10 * 1024 },
        { "1 MB, 10 KB a second after the first range", 1024 * 1024, 64 * 1024, 10 * 1024 },
    };

    ASSERT_TRUE (target.getParentDirectory().createDirectory());

    // Where the system has no range syncs, the whole file is synced at each piece, so that the
    // pieces themselves must stay small enough for a disk that slows down.
    for (const auto rangeSyncError : { 0, ENOSYS })
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.what) + (rangeSyncError == 0 ? "" : ", no range syncs"));
        ASSERT_TRUE (KvSafeFileWriter::writeText (target, "previous", KvSafeFileWriter::unwatched).wasOk());
        juce::MemoryBlock content (static_cast<size_t> (c.bytes));
        std::fill_n (static_cast<char*> (content.getData()), content.getSize(), 'k');

        KvSafeFileWriter::Progress progress;
        const StepWatch watch (progress);
        kvtest::SlowDisk disk (folder, 1000 * 1024);
        disk.dropRateAfter (c.fastBytes, c.slowBytesPerSecond);
        disk.failRangeSyncsWith (rangeSyncError);
        const auto began = KvClock::nowMs();

        const auto result = KvSafeFileWriter::write (target, [&content] (juce::OutputStream& out) { return out.write (content.getData(), content.getSize()); },
                                                     progress);

        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (target.getSize(), c.bytes);
        EXPECT_GE (KvClock::nowMs() - began, (c.bytes - c.fastBytes) * 1000 / c.slowBytesPerSecond) << "the disk took its time";
        EXPECT_LE (watch.longestWithoutAStep(), 10'000) << "a step at least every 10 s, half the wait for a disk that stopped";
    }
}

TEST_F (KvSafeFileWriterTest, AFileOfAnyNameIsWrittenThroughATemporaryFileBesideItEitherWayItIsNamed)
{
    // A temporary file named relative to the working folder can be made neither there nor moved.
    const kvtest::GoneWorkingFolder gone;

    for (const auto naming : { KvSafeFileWriter::TemporaryName::beforeExtension, KvSafeFileWriter::TemporaryName::afterExtension })
    {
        for (const auto& name : kvtest::awkwardFileNames (".kvi"))
        {
            const auto file = fileInFolder (folder, name + ".kvi");
            SCOPED_TRACE (name);

            if (file == juce::File())
                continue;

            // Caught before the replace step, its temporary file is the folder's only file.
            KvSafeFileWriter::ScopedPauseBeforeReplace pause;
            auto written = juce::Result::fail ("not yet");
            std::atomic<bool> ended { false };
            std::thread writing ([&]
            {
                written = KvSafeFileWriter::write (file, [&name] (juce::OutputStream& out) { return out.writeText (name, false, false, nullptr); },
                                                   KvSafeFileWriter::unwatched, naming);
                ended = true;
            });

            // A write that failed before its replace step never comes to the pause.
            auto caught = false;

            for (int waited = 0; ! caught && ! ended && waited < 5000; waited += 20)
                caught = pause.waitForWrite (20);

            const auto temporaries = folder.findChildFiles (juce::File::findFiles, false);
            pause.release();
            writing.join();

            EXPECT_TRUE (caught) << written.getErrorMessage();
            ASSERT_EQ (temporaries.size(), 1);
            EXPECT_TRUE (isWellFormedUtf8 (temporaries[0].getFileName())) << "cut between characters";
            EXPECT_EQ (temporaries[0].getFileName().endsWith (".kvi"), naming == KvSafeFileWriter::TemporaryName::beforeExtension);

            ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
            EXPECT_EQ (file.loadFileAsString(), name);

            // What a write cut short there would have left is known for one.
            juce::FileOutputStream (temporaries[0]).writeText ("cut short", false, false, nullptr);
            const auto removed = naming == KvSafeFileWriter::TemporaryName::beforeExtension
                                   ? KvSafeFileWriter::removeLeftovers (file)
                                   : KvSafeFileWriter::removeLeftoversOfAny (folder, ".kvi", naming);
            EXPECT_EQ (removed, 1);
            EXPECT_TRUE (file.deleteFile());
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 0);
        }
    }
}
