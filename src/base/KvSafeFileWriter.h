#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <juce_core/juce_core.h>

/** Whole-file writes that leave either the previous file or the new one, never a part of either:
    the content goes to a temporary file beside the target, is brought to the disk a piece at a
    time (from 64 KB to a megabyte, sized from the rate the disk showed, each 64 KB of it counted
    as it gets there), and only then replaces the target in one rename. A crash or a failure at
    any step leaves the previous file as it was. Used for the settings file and everything else
    the program saves whole.

    A target that is a symbolic link (a settings file kept in a dotfiles folder) is written
    through: the temporary file is made beside the file at the end of its chain of links, which
    it replaces; the link stays. A dangling link gets its file made in the folder it names; when
    that folder is missing, or the file cannot be replaced there, the write fails and the link
    stays. The file written keeps the permissions of the file it replaces (not its set-ID and
    sticky bits), and its group where this user may give it, whether through a link or not; a new
    file gets the permissions the umask leaves, or those of a file given as its model (a file made
    beside the settings file takes the settings file's). A group this user may not give leaves
    the file in the user's own, and no one gets more than before: the group and every other user
    get what both had.

    Any thread; two writes of the same target at once are the caller's to prevent.
*/
class KvSafeFileWriter
{
public:
    /** What writes tell whoever waits for them, and what that one tells them back. The writes
        count each range of their content that reached the disk and each of their steps done, so
        that a wait can tell a write that goes slowly from one that stopped in a call to the
        system that never returns; and once the wait gives them up, none replaces its target any
        more. Any thread. */
    class Progress
    {
    public:
        /** Counts up as the writes get on. */
        juce::int64 steps() const noexcept      { return steps_.load (std::memory_order_relaxed); }

        /** One more piece on the disk or step done. */
        void step() noexcept                    { steps_.fetch_add (1, std::memory_order_relaxed); }

        /** From now on no write that reports here replaces its target: it fails when it comes
            to that step. A replace already begun still ends, leaving the target whole. */
        void giveUp() noexcept                  { givenUp_ = true; }

        /** Whether the wait gave the writes up. */
        bool isGivenUp() const noexcept         { return givenUp_; }

        /** What the writes are at: the file the latest write that reports here began, or what
            whoever runs them names (a folder whose files they move); none before. For a window
            that says what is being written. Any thread. */
        juce::File writing() const;
        void nowWriting (const juce::File& file);

    private:
        friend class KvSafeFileWriter;

        std::atomic<juce::int64> steps_ { 0 };
        std::atomic<bool> givenUp_ { false };
        mutable std::mutex writingLock_;        // KvLockOrder.h: a leaf
        juce::File writing_;
    };

    /** How a write names its temporary file, after the file it replaces. */
    enum class TemporaryName
    {
        beforeExtension,    // "<name>_temp<hexadecimal number><extension>", as the framework names it
        afterExtension      // "<name><extension>_temp<hexadecimal number>": for a folder where a file of
                            // the target's kind may have any name, and is taken by its extension
    };

    /** Whose permissions a write gives the file it makes; {}: the umask's, or those of the file
        it replaces. */
    struct Permissions
    {
        /** A file made for the first time takes this file's permissions and group (at the end of
            its links), when it is one; none, or missing: what the umask leaves. */
        juce::File like;

        /** This file's even over the file the write replaces: for a file that takes the place of
            the one `like` names (the settings that replace a damaged file kept aside). */
        bool evenOverReplaced;
    };

    /** Passed in place of a progress: no one waits for this write. Only for a file outside the
        settings folders (a library exported where the user chose); every write into those runs
        on the settings' writer, whose wait tells a slow disk from a dead one by the progress its
        job hands on to write(), and which may make one unwatched only once that wait has given
        it up. */
    struct Unwatched
    {
        explicit constexpr Unwatched() = default;
    };

    static constexpr Unwatched unwatched {};

    /** Writes `writeContent`'s output to `target`, each range on the disk and each step done a
        step of `progress`. `writeContent` returns false when it could not produce the content;
        the target then stays as it was. Fails, with a reason that names the file, when anything
        did not work, or when `progress` was given up before the replace step (at once, writing
        nothing, when it was given up before the write began); the target is then unchanged. */
    static juce::Result write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                               Progress& progress, TemporaryName naming = TemporaryName::beforeExtension,
                               const Permissions& permissions = {});

    /** The same for a write no one waits for. */
    static juce::Result write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                               Unwatched, TemporaryName naming = TemporaryName::beforeExtension, const Permissions& permissions = {});

    /** Writes the text as UTF-8, without a byte order mark; no one waits for it. */
    static juce::Result writeText (const juce::File& target, const juce::String& text, Unwatched);

    /** Creates the folder with its parents. One made by another thread meanwhile counts as made:
        the framework gives up at the first folder that appeared while it was making it. */
    static juce::Result makeFolder (const juce::File& folder);

    /** Writes a copy of the file `source`, whole, to `target`; a new one takes the source's
        permissions. No one waits for it. */
    static juce::Result copy (const juce::File& source, const juce::File& target, Unwatched);

    /** Deletes the temporary files that writes of `target` left beside it when their process
        ended in the middle of one (a crash, a kill): named after the target, as write() names
        them, and not being written by this process now; when `target` is a link, also those
        beside the file it names, named after that file. Call it only while no other process
        may be writing the target. Returns how many were deleted. */
    static int removeLeftovers (const juce::File& target);

    /** Whether a file of that name is one a write (named as `naming` says) makes while it writes
        a file of the extension, as removeLeftoversOfAny takes it: a file being written, or one a
        write cut short left, and never a file of its own. */
    static bool isTemporaryName (const juce::String& fileName, const juce::String& extension,
                                 TemporaryName naming = TemporaryName::beforeExtension);

    /** The same for the writes of any file in `folder` whose name ends in `extension` (".damaged",
        ".kvi"), for a folder where the program writes files of many names: deletes those named
        "<name>_temp<hexadecimal number><extension>" ("<name><extension>_temp<hexadecimal number>"
        for writes named `afterExtension`) that this process is not writing now. A number the
        framework adds when a temporary file of that name existed already (once in billions) is
        not taken: "Lead_1_temp3f_2.kvi" is also the name a file the program keeps may have.
        Returns how many were deleted. */
    static int removeLeftoversOfAny (const juce::File& folder, const juce::String& extension,
                                     TemporaryName naming = TemporaryName::beforeExtension);

    /** While an object of this class exists, every write (or only the next `writes` of them)
        stops once its temporary file is complete, before the replace step, as a crash at that
        moment would, and fails. For tests of what an interrupted save leaves behind. One object
        with a count at a time. */
    class ScopedStopBeforeReplace
    {
    public:
        ScopedStopBeforeReplace() noexcept;
        explicit ScopedStopBeforeReplace (int writes) noexcept;
        ~ScopedStopBeforeReplace();

        ScopedStopBeforeReplace (const ScopedStopBeforeReplace&) = delete;
        ScopedStopBeforeReplace& operator= (const ScopedStopBeforeReplace&) = delete;

    private:
        const bool counted_;
    };

    /** While an object of this class exists, every write, once its temporary file is complete,
        waits before the replace step until release() or the object's end: a write caught in the
        middle, for tests of what happens meanwhile. Writes after release() go through. */
    class ScopedPauseBeforeReplace
    {
    public:
        ScopedPauseBeforeReplace() noexcept;
        ~ScopedPauseBeforeReplace();

        /** Waits until a write waits at the pause; false after `timeoutMs`. */
        bool waitForWrite (int timeoutMs);

        /** Lets the waiting write, and every later one, go on. Any thread. */
        void release();

        /** How many writes came to the pause, whether they waited or not. */
        int writesCome() const;

        ScopedPauseBeforeReplace (const ScopedPauseBeforeReplace&) = delete;
        ScopedPauseBeforeReplace& operator= (const ScopedPauseBeforeReplace&) = delete;
    };

private:
    KvSafeFileWriter() = delete;

    /** Behind both: `progress` is null where no one waits. A pointer passed from outside meets
        this one, and does not compile. */
    static juce::Result write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                               Progress* progress, TemporaryName naming, const Permissions& permissions);
};
