#include "base/KvSafeFileWriter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/KvClock.h"
#include "base/KvFileName.h"

namespace
{
    std::atomic<int> stopsBeforeReplace { 0 };      // objects that stop every write
    std::atomic<int> countedStopsLeft { 0 };        // writes the counted object still stops

    /** Whether this write is one to stop. */
    bool stopsThisWrite()
    {
        if (stopsBeforeReplace.load() > 0)
            return true;

        for (auto left = countedStopsLeft.load(); left > 0;)
            if (countedStopsLeft.compare_exchange_weak (left, left - 1))
                return true;

        return false;
    }

    /** The state of a ScopedPauseBeforeReplace: tests only. */
    struct Pause
    {
        std::mutex lock;
        std::condition_variable changed;
        bool active = false, released = false;
        int waiting = 0, come = 0;

        /** A write at its replace step. */
        void reached()
        {
            std::unique_lock<std::mutex> l (lock);

            if (! active)
                return;

            ++come;
            ++waiting;
            changed.notify_all();
            changed.wait (l, [this] { return released || ! active; });
            --waiting;
        }
    };

    Pause& writePause()
    {
        static Pause p;
        return p;
    }

    /** The temporary file's stream as the content sees it. It brings the content to the disk a
        piece at a time, and counts each range of a piece that got there: a slow disk then shows
        its progress to whoever watches it every few seconds, and the final sync has little left
        to wait for. A sync of many megabytes at once could take longer than that watcher waits
        for a disk that stopped. A piece is handed to the disk once written, and waited for only
        once the next one is, so that the disk takes one while the content makes the next. It
        also remembers a write that did not reach the file whole (the disk full, the file-size
        limit): a file with a piece missing must not pass for whole once space came back. */
    class WholeWrites : public juce::OutputStream
    {
    public:
        WholeWrites (int fd, KvSafeFileWriter::Progress* progress) : fd_ (fd), progress_ (progress) {}

        /** Hands what it holds to the file; the disk gets it with its piece. */
        void flush() override                                       { writeHeld(); }

        // The content is written in order: a stream that goes back would leave pieces unsynced.
        bool setPosition (juce::int64 position) override            { return position == position_; }
        juce::int64 getPosition() override                          { return position_; }

        bool write (const void* data, size_t numBytes) override
        {
            position_ += static_cast<juce::int64> (numBytes);

            if (failure_.isNotEmpty())
                return false;

            if (numBytes > sizeof (held_) - heldBytes_ && ! writeHeld())
                return false;

            if (numBytes >= sizeof (held_))
                return writeOut (static_cast<const char*> (data), numBytes);

            std::memcpy (held_ + heldBytes_, data, numBytes);
            heldBytes_ += numBytes;
            return true;
        }

        /** Brings all of it to the disk; why it could not, or nothing. */
        juce::String finish()
        {
            if (writeHeld() && handPiece() && waitForDisk (handed_, lastHandedAt_) && ::fsync (fd_) != 0)
                failed ("the temporary file cannot be brought to the disk", errno);

            return failure_;
        }

        /** Why a write did not reach the file, or nothing. */
        const juce::String& failure() const noexcept    { return failure_; }

    private:
        /** The least a piece holds, and the first piece: at 10 KB a second, a few seconds, well
            within the wait for a disk that stopped. */
        static constexpr juce::int64 kLeastPieceBytes = 64 * 1024;

        /** The most: on a fast disk, few syncs. */
        static constexpr juce::int64 kMostPieceBytes = 1024 * 1024;

        /** How long a piece should take at the rate the disk showed with the last one. */
        static constexpr juce::int64 kPieceAimMs = 2000;

        /** What a piece is handed over and waited for in, each range counted as it gets there: a
            disk that slows down after a piece was sized, to 10 KB a second, still shows progress
            every few seconds. The system takes the bytes of one call as one request, of which
            none is there before all of it is. Ranges lie on multiples of it in the file, so that a
            wait meets the ranges as they were handed over. */
        static constexpr juce::int64 kRangeBytes = kLeastPieceBytes;

        /** Where the range that holds the byte at `position` ends. */
        static juce::int64 rangeEndAfter (juce::int64 position)
        {
            return (position / kRangeBytes + 1) * kRangeBytes;
        }

        bool writeHeld()
        {
            return writeOut (held_, std::exchange (heldBytes_, size_t {}));
        }

        bool writeOut (const char* data, size_t numBytes)
        {
            while (numBytes > 0 && failure_.isEmpty())
            {
                const auto room = static_cast<size_t> (pieceBytes_ - (written_ - handed_));
                const auto count = ::write (fd_, data, std::min (numBytes, room));

                if (count < 0 && errno == EINTR)
                    continue;

                // A short count is followed by the write that says why.
                if (count <= 0)
                    return failed ("the temporary file could not be written whole", count < 0 ? errno : EIO);

                data += count;
                numBytes -= static_cast<size_t> (count);
                written_ += count;

                if (written_ - handed_ >= pieceBytes_)
                    handPiece();
            }

            return failure_.isEmpty();
        }

        /** Hands what was written since the last piece to the disk, then waits for the pieces
            before it. */
        bool handPiece()
        {
            if (written_ == handed_ || failure_.isNotEmpty())
                return failure_.isEmpty();

            const auto from = std::exchange (handed_, written_);
            const auto previousHandedAt = std::exchange (lastHandedAt_, KvClock::nowMs());

            for (auto start = from; rangeSyncs_ && start < handed_;)
            {
                const auto end = juce::jmin (handed_, rangeEndAfter (start));
                const auto error = retried ([this, start, end] { return ::sync_file_range (fd_, start, end - start, SYNC_FILE_RANGE_WRITE); });

                // A system or file system without range syncs (a sandbox's filter, some network
                // and user-space file systems) syncs the whole file instead, a range at a time:
                // dearer, as good.
                if (error == ENOSYS || error == EINVAL || error == ESPIPE)
                    rangeSyncs_ = false;
                else if (error != 0)
                    return failed ("the temporary file cannot be brought to the disk", error);

                start = end;
            }

            // A whole-file sync waits for this piece too.
            return rangeSyncs_ ? waitForDisk (from, previousHandedAt) : waitForDisk (handed_, lastHandedAt_);
        }

        /** Waits until the disk has the content up to `end`, handed to it at `handedAt`, a range
            at a time, each counted as it gets there, and sizes the next piece from the rate the
            disk showed since, so that the disk takes few requests. Timed from the hand-over, a
            disk idle while the content was slow passes for a slower one, never a faster one; a
            piece grows no more than twice, lest a piece the system's own writeback had already
            brought there pass for the disk's rate. Where the whole file is synced, a piece is the
            least a disk can show progress by, and one sized while the disk was fast would take
            over a minute once it slows down: the pieces stay at a range. */
        bool waitForDisk (juce::int64 end, juce::int64 handedAt)
        {
            if (end <= onDisk_ || failure_.isNotEmpty())
                return failure_.isEmpty();

            const auto from = onDisk_;

            while (onDisk_ < end)
            {
                const auto upTo = rangeSyncs_ ? juce::jmin (end, rangeEndAfter (onDisk_)) : end;

                if (const auto error = syncUpTo (upTo); error != 0)
                    return failed ("the temporary file cannot be brought to the disk", error);

                // A whole-file sync, also one that took over from range syncs, brought it all.
                onDisk_ = rangeSyncs_ ? upTo : end;

                if (progress_ != nullptr)
                    progress_->step();
            }

            const auto took = juce::jmax<juce::int64> (1, KvClock::nowMs() - handedAt);
            const auto fits = juce::jmin ((end - from) * kPieceAimMs / took, 2 * pieceBytes_);
            pieceBytes_ = rangeSyncs_ ? juce::jlimit (kLeastPieceBytes, kMostPieceBytes, fits / kLeastPieceBytes * kLeastPieceBytes)
                                      : kRangeBytes;
            return true;
        }

        /** 0, or the error of a sync of the content from what is on the disk up to `end`. Only a
            range sync that waits tells that its bytes got there. */
        int syncUpTo (juce::int64 end)
        {
            if (rangeSyncs_)
            {
                constexpr unsigned int how = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
                const auto error = retried ([this, end] { return ::sync_file_range (fd_, onDisk_, end - onDisk_, how); });

                if (error != ENOSYS && error != EINVAL && error != ESPIPE)
                    return error;

                rangeSyncs_ = false;
            }

            return retried ([this] { return ::fdatasync (fd_); });
        }

        /** 0, or the error of a call to the system, made again when a signal cut it short. */
        template <typename Call>
        static int retried (Call call)
        {
            while (call() != 0)
                if (errno != EINTR)
                    return errno;

            return 0;
        }

        bool failed (const char* what, int error)
        {
            if (failure_.isEmpty())
                failure_ = juce::String (what) + " (" + juce::String (std::strerror (error)) + ")";

            return false;
        }

        const int fd_;
        KvSafeFileWriter::Progress* const progress_;
        char held_[16 * 1024];
        size_t heldBytes_ = 0;
        juce::int64 position_ = 0, written_ = 0, handed_ = 0, onDisk_ = 0, lastHandedAt_ = 0;

        juce::int64 pieceBytes_ = kLeastPieceBytes;
        bool rangeSyncs_ = true;
        juce::String failure_;
    };

    /** A file descriptor, closed once it goes out of scope. */
    struct OpenFile
    {
        explicit OpenFile (int f) : fd (f) {}
        ~OpenFile()         { close(); }

        /** 0, or the error of a close that failed: a file on a network may tell only then that
            it was not written. */
        int close()
        {
            if (fd < 0 || ::close (std::exchange (fd, -1)) == 0 || errno == EINTR)
                return 0;

            return errno;
        }

        OpenFile (const OpenFile&) = delete;
        OpenFile& operator= (const OpenFile&) = delete;

        int fd;
    };

    /** The file a write of `target` replaces: `target` itself, or, when it is a symbolic link,
        the file at the end of its chain of links, in its folder's real path. Replacing the link
        would leave the file it names, in a folder of the user's choice, no longer written. */
    struct Destination
    {
        juce::File file;
        juce::String problem;   // why nothing can be written there; empty when it can
    };

    Destination destinationOf (const juce::File& target)
    {
        std::string path (target.getFullPathName().toStdString());
        bool linked = false;

        for (int links = 0;; ++links)
        {
            struct stat status {};

            if (::lstat (path.c_str(), &status) != 0 || ! S_ISLNK (status.st_mode))
                break;

            // The system's own limit on a chain, which a loop reaches too.
            if (links == 40)
                return { target, "its chain of symbolic links does not end" };

            char text[PATH_MAX];
            const auto length = ::readlink (path.c_str(), text, sizeof (text));

            if (length <= 0 || static_cast<size_t> (length) >= sizeof (text))
                return { target, "the symbolic link " + juce::String (path) + " cannot be read" };

            // Relative to the folder the link is in, as the system reads it.
            const std::string linkText (text, static_cast<size_t> (length));
            path = linkText.front() == '/' ? linkText : path.substr (0, path.rfind ('/') + 1) + linkText;
            linked = true;
        }

        if (! linked)
            return { target, {} };

        const auto slash = path.rfind ('/');
        const auto name = path.substr (slash + 1);

        if (name.empty() || name == "." || name == "..")
            return { target, "it is a symbolic link to " + juce::String (path) + ", which is no file" };

        // A dangling link is made whole in a folder that exists; a folder missing at the link's
        // end is the user's to hear of, not one to make.
        char folder[PATH_MAX];

        if (::realpath (slash == 0 ? "/" : path.substr (0, slash).c_str(), folder) == nullptr)
        {
            const auto error = errno;
            return { target, "it is a symbolic link to " + juce::String (path) + ", whose folder cannot be found ("
                             + juce::String (std::strerror (error)) + ")" };
        }

        const std::string real (folder);
        return { juce::File (juce::String (real == "/" ? real + name : real + "/" + name)), {} };
    }

    juce::Result failure (const juce::File& target, const juce::String& what)
    {
        // A write through a link names the file it failed to replace as well.
        const auto through = destinationOf (target).file;
        return juce::Result::fail ("could not save " + target.getFullPathName()
                                   + (through == target ? juce::String() : ", a link to " + through.getFullPathName()) + ": " + what);
    }

    /** The temporary files this process is writing now, which no removal of leftovers takes. */
    struct InFlight
    {
        std::mutex lock;    // KvLockOrder.h: KvSafeFileWriter's in-flight lock, a leaf
        std::set<juce::String> paths;
    };

    InFlight& inFlight()
    {
        static InFlight writes;
        return writes;
    }

    struct InFlightEntry
    {
        explicit InFlightEntry (const juce::File& f) : path (f.getFullPathName())
        {
            const std::lock_guard<std::mutex> l (inFlight().lock);
            inFlight().paths.insert (path);
        }

        ~InFlightEntry()
        {
            const std::lock_guard<std::mutex> l (inFlight().lock);
            inFlight().paths.erase (path);
        }

        const juce::String path;
    };

    /** What a temporary file's name has before and after its "_temp<hexadecimal number>": the
        target's name, or its name without the extension and the extension, as `naming` says. A
        name too long to take the number loses the end of its part before the extension (all of
        it, when the extension alone is too long), so that the extension still says what is being
        written. */
    std::pair<juce::String, juce::String> temporaryNameParts (const juce::File& target, KvSafeFileWriter::TemporaryName naming)
    {
        // "_temp" and as many as eight hexadecimal digits.
        constexpr size_t marker = 13;
        auto stem = target.getFileNameWithoutExtension();
        auto extension = target.getFileExtension();

        if (utf8Bytes (extension) + marker > kMaxFileNameBytes)
        {
            stem = target.getFileName();
            extension = {};
        }

        stem = cutToUtf8Bytes (stem, kMaxFileNameBytes - marker - utf8Bytes (extension));

        if (naming == KvSafeFileWriter::TemporaryName::afterExtension)
            return { stem + extension, {} };

        return { stem, extension };
    }

    /** Whether a file of that name is one of the temporary files write() makes for `target`:
        "<name>_temp<hexadecimal number><extension>", where an earlier release may have added a
        number (after an underscore) when such a file existed already. */
    bool isTemporaryFileOf (const juce::File& target, const juce::String& fileName)
    {
        const auto [stem, extension] = temporaryNameParts (target, KvSafeFileWriter::TemporaryName::beforeExtension);
        const auto prefix = stem + "_temp";

        if (fileName.length() <= prefix.length() + extension.length() || ! fileName.startsWith (prefix)
            || ! fileName.endsWith (extension))
            return false;

        return fileName.substring (prefix.length(), fileName.length() - extension.length()).containsOnly ("0123456789abcdef_");
    }

    /** Whether a file of that name is a temporary file write() made for some file of the extension:
        "<name>_temp<hexadecimal number><extension>" (or "<name><extension>_temp<hexadecimal
        number>"), the number as the framework writes it. */
    bool isTemporaryFileOfAny (const juce::String& fileName, const juce::String& extension, KvSafeFileWriter::TemporaryName naming)
    {
        juce::String name, number;

        if (naming == KvSafeFileWriter::TemporaryName::afterExtension)
        {
            const auto marker = fileName.lastIndexOf (extension + "_temp");
            name = fileName.substring (0, juce::jmax (0, marker));
            number = fileName.substring (marker + extension.length() + 5);
        }
        else if (fileName.endsWith (extension))
        {
            const auto base = fileName.dropLastCharacters (extension.length());
            const auto marker = base.lastIndexOf ("_temp");
            name = base.substring (0, juce::jmax (0, marker));
            number = base.substring (marker + 5);
        }

        return name.isNotEmpty() && number.isNotEmpty() && number.length() <= 8 && number.containsOnly ("0123456789abcdef");
    }

    /** The temporary file a write of `file` makes beside it, named in its folder as written: the
        framework's own temporary file reads a name with a leading "~" as a home folder. A name
        that exists is another's: the number is drawn again, and a name taken meanwhile fails the
        write's exclusive open. */
    juce::TemporaryFile temporaryFileFor (const juce::File& file, KvSafeFileWriter::TemporaryName naming)
    {
        const auto [before, after] = temporaryNameParts (file, naming);
        const auto folder = file.getParentDirectory();

        // Its own: the framework's Random is not to be shared between threads.
        juce::Random random;
        juce::File temporary;

        for (int attempt = 0; attempt < 16 && (attempt == 0 || temporary.exists()); ++attempt)
            temporary = fileInFolder (folder, before + "_temp" + juce::String::toHexString (random.nextInt()) + after);

        return juce::TemporaryFile (file, temporary);
    }

    /** Deletes the file unless this process is writing it now; decided and deleted under the
        lock, so that a write of this process does not make its temporary file in between. A file
        that a write renamed since it was listed is not counted: the framework's delete answers
        true for a file that is not there. */
    bool removeUnlessInFlight (const juce::File& file)
    {
        const std::lock_guard<std::mutex> l (inFlight().lock);
        return inFlight().paths.count (file.getFullPathName()) == 0 && ::unlink (file.getFullPathName().toRawUTF8()) == 0;
    }
}

KvSafeFileWriter::ScopedStopBeforeReplace::ScopedStopBeforeReplace() noexcept : counted_ (false)  { ++stopsBeforeReplace; }

KvSafeFileWriter::ScopedStopBeforeReplace::ScopedStopBeforeReplace (int writes) noexcept : counted_ (true)
{
    countedStopsLeft = juce::jmax (0, writes);
}

KvSafeFileWriter::ScopedStopBeforeReplace::~ScopedStopBeforeReplace()
{
    if (counted_)
        countedStopsLeft = 0;
    else
        --stopsBeforeReplace;
}

KvSafeFileWriter::ScopedPauseBeforeReplace::ScopedPauseBeforeReplace() noexcept
{
    const std::lock_guard<std::mutex> l (writePause().lock);
    writePause().active = true;
    writePause().released = false;
    writePause().come = 0;
}

KvSafeFileWriter::ScopedPauseBeforeReplace::~ScopedPauseBeforeReplace()
{
    const std::lock_guard<std::mutex> l (writePause().lock);
    writePause().active = false;
    writePause().changed.notify_all();
}

bool KvSafeFileWriter::ScopedPauseBeforeReplace::waitForWrite (int timeoutMs)
{
    std::unique_lock<std::mutex> l (writePause().lock);
    return writePause().changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [] { return writePause().waiting > 0; });
}

void KvSafeFileWriter::ScopedPauseBeforeReplace::release()
{
    const std::lock_guard<std::mutex> l (writePause().lock);
    writePause().released = true;
    writePause().changed.notify_all();
}

int KvSafeFileWriter::ScopedPauseBeforeReplace::writesCome() const
{
    const std::lock_guard<std::mutex> l (writePause().lock);
    return writePause().come;
}

juce::File KvSafeFileWriter::Progress::writing() const
{
    const std::lock_guard<std::mutex> locked (writingLock_);
    return writing_;
}

void KvSafeFileWriter::Progress::nowWriting (const juce::File& file)
{
    const std::lock_guard<std::mutex> locked (writingLock_);
    writing_ = file;
}

juce::Result KvSafeFileWriter::write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                                      Progress& progress, TemporaryName naming, const Permissions& permissions)
{
    return write (target, writeContent, &progress, naming, permissions);
}

juce::Result KvSafeFileWriter::write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                                      Unwatched, TemporaryName naming, const Permissions& permissions)
{
    return write (target, writeContent, nullptr, naming, permissions);
}

juce::Result KvSafeFileWriter::write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                                      Progress* progress, TemporaryName naming, const Permissions& permissions)
{
    const auto stepDone = [progress] { if (progress != nullptr) progress->step(); };

    // It could replace nothing: a whole write onto a disk that was given up on would only keep
    // whoever waits for the writes waiting longer.
    if (progress != nullptr && progress->givenUp_)
        return failure (target, "given up, as it made no progress");

    if (target == juce::File() || target.isDirectory())
        return failure (target, "it is no file");

    if (progress != nullptr)
        progress->nowWriting (target);

    const auto destination = destinationOf (target);

    if (destination.problem.isNotEmpty())
        return failure (target, destination.problem);

    if (const auto made = makeFolder (target.getParentDirectory()); made.failed())
        return failure (target, "its folder cannot be made (" + made.getErrorMessage() + ")");

    // Beside the file it replaces, so that the rename stays within one file system. Deleted
    // when it goes out of scope unless it has become that file.
    const auto temporary = temporaryFileFor (destination.file, naming);
    const InFlightEntry writing (temporary.getFile());

    {
        // The file it replaces keeps its mode, and its group where this user may give it: a
        // settings file kept private stays private. So does a file made beside it, from its
        // model. Any other new file gets what the umask leaves.
        struct stat replaced {}, model {};
        const bool replaces = ::stat (destination.file.getFullPathName().toRawUTF8(), &replaced) == 0 && S_ISREG (replaced.st_mode);
        const bool modelled = permissions.like != juce::File() && (permissions.evenOverReplaced || ! replaces)
                           && ::stat (permissions.like.getFullPathName().toRawUTF8(), &model) == 0 && S_ISREG (model.st_mode);
        const auto* taken = modelled ? &model : replaces ? &replaced : nullptr;
        OpenFile temporaryFile (::open (temporary.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        taken != nullptr ? S_IRUSR | S_IWUSR : 0666));

        if (temporaryFile.fd < 0)
        {
            const auto error = errno;
            return failure (target, "the temporary file cannot be made (" + juce::String (std::strerror (error)) + ")");
        }

        if (taken != nullptr)
        {
            // Its permissions only: a write of the file would have cleared its set-user-ID and
            // set-group-ID bits, and new content must not run with the rights the old had.
            auto mode = taken->st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);

            // A group this user may not give leaves the file in another (the user's own, or the
            // folder's): its group and every other user then get only what both had, so that no
            // one gets more than before, neither the members of that group nor those of the one
            // the file could not keep.
            struct stat made {};

            if (::fchown (temporaryFile.fd, static_cast<uid_t> (-1), taken->st_gid) != 0
                || ::fstat (temporaryFile.fd, &made) != 0 || made.st_gid != taken->st_gid)
            {
                const auto both = (mode >> 3) & mode & S_IRWXO;
                mode = (mode & S_IRWXU) | (both << 3) | both;
            }

            if (::fchmod (temporaryFile.fd, mode) != 0)
            {
                const auto error = errno;
                return failure (target, "the temporary file cannot take its mode (" + juce::String (std::strerror (error)) + ")");
            }
        }

        stepDone();
        WholeWrites content (temporaryFile.fd, progress);

        // A content stopped by a write that did not reach the file tells why.
        if (! writeContent (content))
            return failure (target, content.failure().isNotEmpty() ? content.failure() : "its content could not be written");

        const auto notOnDisk = content.finish();
        stepDone();

        if (notOnDisk.isNotEmpty())
            return failure (target, notOnDisk);

        if (const auto closed = temporaryFile.close(); closed != 0)
            return failure (target, "the temporary file cannot be closed (" + juce::String (std::strerror (closed)) + ")");
    }

    if (stopsThisWrite())
        return failure (target, "stopped before the replace step");

    writePause().reached();

    // Whoever waited was told that it failed: it must not replace the target after all.
    if (progress != nullptr && progress->givenUp_)
        return failure (target, "given up, as it made no progress");

    // One rename: atomic on this platform. The framework's own replace falls back to a copy over
    // the target, which a crash could leave half-written.
    const auto renamed = std::rename (temporary.getFile().getFullPathName().toRawUTF8(), destination.file.getFullPathName().toRawUTF8());
    const auto error = errno;

    stepDone();

    if (renamed != 0)
        return failure (target, "the temporary file cannot replace it (" + juce::String (std::strerror (error)) + ")");

    return juce::Result::ok();
}

juce::Result KvSafeFileWriter::makeFolder (const juce::File& folder)
{
    // Each try gets at least one level further than a folder another thread made meanwhile.
    auto made = juce::Result::ok();

    for (int attempt = 0; attempt < 16; ++attempt)
    {
        made = folder.createDirectory();

        if (made.wasOk() || folder.isDirectory())
            return juce::Result::ok();
    }

    return made;
}

juce::Result KvSafeFileWriter::writeText (const juce::File& target, const juce::String& text, Unwatched)
{
    return write (target, [&text] (juce::OutputStream& out) { return out.writeText (text, false, false, nullptr); }, unwatched);
}

juce::Result KvSafeFileWriter::copy (const juce::File& source, const juce::File& target, Unwatched)
{
    juce::FileInputStream in (source);

    if (in.failedToOpen())
        return failure (target, "its source " + source.getFullPathName() + " cannot be read (" + in.getStatus().getErrorMessage() + ")");

    // A short read would pass for a complete copy.
    const auto length = in.getTotalLength();
    return write (target, [&in, length] (juce::OutputStream& out) { return out.writeFromInputStream (in, -1) == length; },
                  unwatched, TemporaryName::beforeExtension, { source, false });
}

int KvSafeFileWriter::removeLeftovers (const juce::File& target)
{
    int removed = 0;

    // Those of writes through a link are beside the file it names, named after that file; those
    // beside the link itself, of writes from before it was one.
    if (const auto destination = destinationOf (target); destination.file != target)
        removed = removeLeftovers (destination.file);

    for (const auto& file : target.getParentDirectory().findChildFiles (juce::File::findFiles, false))
        if (isTemporaryFileOf (target, file.getFileName()) && removeUnlessInFlight (file))
            ++removed;

    return removed;
}

bool KvSafeFileWriter::isTemporaryName (const juce::String& fileName, const juce::String& extension, TemporaryName naming)
{
    return isTemporaryFileOfAny (fileName, extension, naming);
}

int KvSafeFileWriter::removeLeftoversOfAny (const juce::File& folder, const juce::String& extension, TemporaryName naming)
{
    int removed = 0;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
        if (isTemporaryFileOfAny (file.getFileName(), extension, naming) && removeUnlessInFlight (file))
            ++removed;

    return removed;
}
