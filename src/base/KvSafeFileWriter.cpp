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

#include <sys/stat.h>
#include <unistd.h>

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

    /** The temporary file's stream as the content sees it, which remembers a write that did not
        reach the file whole. The framework's stream takes a short write (the disk full, the
        file-size limit) for no error, drops what did not fit and writes on after it, so that
        a file with a piece missing would pass for whole once space came back. */
    class WholeWrites : public juce::OutputStream
    {
    public:
        WholeWrites (juce::FileOutputStream& file, KvSafeFileWriter::Progress* progress) : file_ (file), progress_ (progress) {}

        void flush() override                                               { file_.flush(); }
        bool setPosition (juce::int64 position) override                    { return file_.setPosition (position); }
        juce::int64 getPosition() override                                  { return file_.getPosition(); }
        bool write (const void* data, size_t numBytes) override             { return kept (file_.write (data, numBytes), numBytes); }
        bool writeRepeatedByte (juce::uint8 byte, size_t numBytes) override { return kept (file_.writeRepeatedByte (byte, numBytes), numBytes); }

        /** Whether every write reached the file whole: the last of its buffer, written by the
            flush, which tells nothing, is judged by the size of the file. */
        bool reachedTheFileWhole (const juce::File& file) const   { return whole_ && file.getSize() >= file_.getPosition(); }

    private:
        /** How much a large content writes between two syncs: the flush at the end then has no
            more to wait for, so that a slow disk shows its progress to whoever watches it. */
        static constexpr size_t kSyncEvery = 8 * 1024 * 1024;

        bool kept (bool whole, size_t numBytes)
        {
            whole_ = whole_ && whole;

            if (progress_ != nullptr)
            {
                progress_->step();

                // A short write the sync finds leaves the file smaller than its count: judged
                // at the end like any other.
                if ((unsynced_ += numBytes) >= kSyncEvery)
                {
                    unsynced_ = 0;
                    file_.flush();
                    progress_->step();
                }
            }

            return whole;
        }

        juce::FileOutputStream& file_;
        KvSafeFileWriter::Progress* const progress_;
        size_t unsynced_ = 0;
        bool whole_ = true;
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

    /** Whether a file of that name is one of the temporary files write() makes for `target`:
        "<name>_temp<hexadecimal number><extension>", where the framework may add a number
        (after an underscore) when such a file existed already. */
    bool isTemporaryFileOf (const juce::File& target, const juce::String& fileName)
    {
        const auto prefix = target.getFileNameWithoutExtension() + "_temp";
        const auto extension = target.getFileExtension();

        if (fileName.length() <= prefix.length() + extension.length() || ! fileName.startsWith (prefix)
            || ! fileName.endsWith (extension))
            return false;

        return fileName.substring (prefix.length(), fileName.length() - extension.length()).containsOnly ("0123456789abcdef_");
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

juce::Result KvSafeFileWriter::write (const juce::File& target, const std::function<bool (juce::OutputStream&)>& writeContent,
                                      Progress* progress)
{
    const auto stepDone = [progress] { if (progress != nullptr) progress->step(); };

    if (target == juce::File() || target.isDirectory())
        return failure (target, "it is no file");

    const auto destination = destinationOf (target);

    if (destination.problem.isNotEmpty())
        return failure (target, destination.problem);

    if (const auto made = makeFolder (target.getParentDirectory()); made.failed())
        return failure (target, "its folder cannot be made (" + made.getErrorMessage() + ")");

    // Beside the file it replaces, so that the rename stays within one file system. Deleted
    // when it goes out of scope unless it has become that file.
    const juce::TemporaryFile temporary (destination.file);
    const InFlightEntry writing (temporary.getFile());

    {
        juce::FileOutputStream out (temporary.getFile());

        if (out.failedToOpen())
            return failure (target, "the temporary file cannot be made (" + out.getStatus().getErrorMessage() + ")");

        stepDone();
        WholeWrites content (out, progress);
        const bool produced = writeContent (content);

        // On this platform flush() also syncs the file to the disk.
        out.flush();
        stepDone();

        if (! produced)
            return failure (target, "its content could not be written");

        if (out.getStatus().failed())
            return failure (target, out.getStatus().getErrorMessage());

        if (! content.reachedTheFileWhole (temporary.getFile()))
            return failure (target, "the temporary file could not be written whole (the disk full, or the file too large)");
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

juce::Result KvSafeFileWriter::writeText (const juce::File& target, const juce::String& text)
{
    return write (target, [&text] (juce::OutputStream& out) { return out.writeText (text, false, false, nullptr); });
}

juce::Result KvSafeFileWriter::copy (const juce::File& source, const juce::File& target)
{
    juce::FileInputStream in (source);

    if (in.failedToOpen())
        return failure (target, "its source " + source.getFullPathName() + " cannot be read (" + in.getStatus().getErrorMessage() + ")");

    // A short read would pass for a complete copy.
    const auto length = in.getTotalLength();
    return write (target, [&in, length] (juce::OutputStream& out) { return out.writeFromInputStream (in, -1) == length; });
}

int KvSafeFileWriter::removeLeftovers (const juce::File& target)
{
    int removed = 0;

    // Those of writes through a link are beside the file it names, named after that file; those
    // beside the link itself, of writes from before it was one.
    if (const auto destination = destinationOf (target); destination.file != target)
        removed = removeLeftovers (destination.file);

    for (const auto& file : target.getParentDirectory().findChildFiles (juce::File::findFiles, false))
    {
        if (! isTemporaryFileOf (target, file.getFileName()))
            continue;

        // Decided and deleted under the lock: a write of this process does not make its
        // temporary file in between.
        const std::lock_guard<std::mutex> l (inFlight().lock);

        if (inFlight().paths.count (file.getFullPathName()) == 0 && file.deleteFile())
            ++removed;
    }

    return removed;
}
