#include "support/SlowDisk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/KvClock.h"

namespace
{
    /** The bytes one call handed to the disk: the system writes them as one request, and none
        of them is on the disk before the last is. */
    struct Handed
    {
        juce::int64 end = 0;            // how far in the file they reach
        double doneAt = 0;              // when the disk has them (KvClock's time)
        juce::int64 diskEnd = 0;        // how many bytes the disk has taken in all with them
    };

    /** How far the disk got with one file: as the kernel's writeback, a first-come queue that
        the disk works through at its rate, whoever waits. */
    struct FileOnDisk
    {
        std::vector<Handed> handed;     // in the order handed, from the start of the file
        juce::int64 waitedFor = 0;      // how far a sync has waited for it

        juce::int64 started() const     { return handed.empty() ? 0 : handed.back().end; }
    };

    struct Disk
    {
        std::mutex lock;
        std::condition_variable answered;
        std::atomic<bool> present { false };
        std::string folder, givenFolder;                            // real and as given, ending in a slash
        juce::int64 bytesPerSecond = 1, answersUpTo = -1, taken = 0, handedOver = 0;
        juce::int64 dropsAfter = -1, bytesPerSecondAfterDrop = 1;  // -1: it keeps its rate
        double busyUntil = 0;
        int rangeSyncError = 0, changeError = 0;
        bool stalled = false, holdsChanges = false;
        int changesHeld = 0, msEachChange = 0;
        std::map<std::pair<dev_t, ino_t>, FileOnDisk> files;
    };

    Disk& disk()
    {
        static Disk d;
        return d;
    }

    /** The path of `fd`, as the system names it, when it is a file. */
    std::optional<std::string> fileOf (int fd, struct stat& status)
    {
        char link[64], path[4096];
        std::snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
        const auto length = ::readlink (link, path, sizeof (path));

        if (length <= 0 || ::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
            return std::nullopt;

        return std::string (path, static_cast<size_t> (length));
    }

    /** How long the disk takes for `bytes` more once it has taken `before`. Under the lock. */
    double msToTake (const Disk& d, juce::int64 before, juce::int64 bytes)
    {
        const auto atFirstRate = d.dropsAfter < 0 ? bytes : std::clamp<juce::int64> (d.dropsAfter - before, 0, bytes);
        return static_cast<double> (atFirstRate) * 1000.0 / static_cast<double> (d.bytesPerSecond)
             + static_cast<double> (bytes - atFirstRate) * 1000.0 / static_cast<double> (d.bytesPerSecondAfterDrop);
    }

    /** Under the lock. */
    bool isOnTheDisk (const Disk& d, const std::string& file)
    {
        return d.present && (file.rfind (d.folder, 0) == 0 || file.rfind (d.givenFolder, 0) == 0);
    }

    /** A change of these paths (a file or folder made, a rename, a deletion): waits while the disk
        holds its changes and does not answer, then takes the time a change takes there. */
    void holdChange (const char* path, const char* otherPath = nullptr)
    {
        auto& d = disk();

        if (! d.present.load())
            return;

        std::unique_lock<std::mutex> l (d.lock);
        const auto onIt = [&d] (const char* p) { return p != nullptr && isOnTheDisk (d, p); };

        if (! (onIt (path) || onIt (otherPath)))
            return;

        if (d.holdsChanges && (d.stalled || (d.answersUpTo >= 0 && d.taken >= d.answersUpTo)))
        {
            ++d.changesHeld;
            d.stalled = true;
            d.answered.wait_for (l, std::chrono::seconds (60), [&d] { return ! d.stalled; });
        }

        const auto ms = d.msEachChange;
        l.unlock();

        if (ms > 0)
            KvClock::sleepMs (ms);
    }

    /** The error a change of these paths (a file or folder made, a rename) fails with, or 0. */
    int changeError (const char* path, const char* otherPath = nullptr)
    {
        auto& d = disk();

        if (! d.present.load())
            return 0;

        const std::lock_guard<std::mutex> l (d.lock);
        const auto onIt = [&d] (const char* p) { return p != nullptr && isOnTheDisk (d, p); };
        return onIt (path) || onIt (otherPath) ? d.changeError : 0;
    }

    /** Fails a change as the disk says, setting errno: true when it did. */
    bool failsChange (const char* path, const char* otherPath = nullptr)
    {
        const auto error = changeError (path, otherPath);

        if (error != 0)
            errno = error;

        return error != 0;
    }

    /** The error a range sync of `fd` fails with on the slow disk, or 0. */
    int rangeSyncError (int fd)
    {
        auto& d = disk();
        struct stat status {};

        if (! d.present.load())
            return 0;

        const auto file = fileOf (fd, status);
        const std::lock_guard<std::mutex> l (d.lock);
        return file && isOnTheDisk (d, *file) ? d.rangeSyncError : 0;
    }

    /** A sync of the bytes of `fd` from `from`, `count` of them (0: to its end), on the slow disk:
        `start` hands those not handed over yet to the disk, and returns at once; `wait` then waits
        until the disk has them, also those handed over before by a call that did not wait, and
        while the disk does not answer. */
    void sync (int fd, juce::int64 from, juce::int64 count, bool start, bool wait)
    {
        auto& d = disk();
        struct stat status {};

        if (! d.present.load())
            return;

        const auto path = fileOf (fd, status);

        if (! path)
            return;

        const juce::int64 end = count == 0 ? status.st_size : std::min<juce::int64> (status.st_size, from + count);
        std::unique_lock<std::mutex> l (d.lock);

        if (! isOnTheDisk (d, *path))
            return;

        auto& file = d.files[{ status.st_dev, status.st_ino }];

        // In order, as the file is written: what lies before the range goes to the disk with it.
        if (start && end > file.started())
        {
            const auto bytes = end - file.started();
            d.busyUntil = std::max (d.busyUntil, static_cast<double> (KvClock::nowMs())) + msToTake (d, d.handedOver, bytes);
            d.handedOver += bytes;
            file.handed.push_back ({ end, d.busyUntil, d.handedOver });
        }

        // A call waits only for what was handed to the disk, until the request that holds the
        // last byte of it is done. Bounded, so that a test that never lets it answer still ends.
        const auto upTo = std::min (end, file.started());

        if (! wait || upTo <= from)
            return;

        const auto request = *std::find_if (file.handed.begin(), file.handed.end(), [upTo] (const Handed& h) { return h.end >= upTo; });

        if (d.answersUpTo >= 0 && request.diskEnd > d.answersUpTo)
        {
            d.stalled = true;
            d.answered.wait_for (l, std::chrono::seconds (60), [&d] { return ! d.stalled; });
        }

        d.taken += std::max<juce::int64> (0, upTo - file.waitedFor);
        file.waitedFor = std::max (file.waitedFor, upTo);
        l.unlock();

        if (const auto left = request.doneAt - static_cast<double> (KvClock::nowMs()); left > 0)
            KvClock::sleepMs (static_cast<int> (std::ceil (left)));
    }

    /** The system's own function of that name. */
    template <typename Function>
    Function systemFunction (const char* name)
    {
        return reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
    }
}

extern "C" int fsync (int fd)
{
    static const auto system = systemFunction<int (*) (int)> ("fsync");
    sync (fd, 0, 0, true, true);
    return system (fd);
}

extern "C" int fdatasync (int fd)
{
    static const auto system = systemFunction<int (*) (int)> ("fdatasync");
    sync (fd, 0, 0, true, true);
    return system (fd);
}

extern "C" int sync_file_range (int fd, off64_t offset, off64_t count, unsigned int flags)
{
    static const auto system = systemFunction<int (*) (int, off64_t, off64_t, unsigned int)> ("sync_file_range");

    if (const auto error = rangeSyncError (fd); error != 0)
    {
        errno = error;
        return -1;
    }

    // As the kernel takes them: WAIT_BEFORE waits for what was handed over, WRITE hands the rest
    // over, WAIT_AFTER waits for both; WRITE alone returns as soon as it has handed them over.
    if ((flags & SYNC_FILE_RANGE_WAIT_BEFORE) != 0)
        sync (fd, offset, count, false, true);

    sync (fd, offset, count, (flags & SYNC_FILE_RANGE_WRITE) != 0, (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0);
    return system (fd, offset, count, flags);
}

// The calls that change a folder, by path: each waits as holdChange says, then is the system's own.
namespace
{
    using OpenFunction = int (*) (const char*, int, ...);

    /** An open through the system's own `system`, which reads its mode only when it may create a
        file, as `arguments` then hold one. */
    int openHeld (OpenFunction system, const char* path, int flags, va_list arguments)
    {
        const auto mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg (arguments, mode_t) : mode_t {};

        if ((flags & O_CREAT) != 0)
        {
            if (failsChange (path))
                return -1;

            holdChange (path);
        }

        return system (path, flags, mode);
    }
}

extern "C" int open (const char* path, int flags, ...)
{
    static const auto system = systemFunction<OpenFunction> ("open");
    va_list arguments;
    va_start (arguments, flags);
    const auto fd = openHeld (system, path, flags, arguments);
    va_end (arguments);
    return fd;
}

extern "C" int open64 (const char* path, int flags, ...)
{
    static const auto system = systemFunction<OpenFunction> ("open64");
    va_list arguments;
    va_start (arguments, flags);
    const auto fd = openHeld (system, path, flags, arguments);
    va_end (arguments);
    return fd;
}

extern "C" int creat (const char* path, mode_t mode)
{
    static const auto system = systemFunction<int (*) (const char*, mode_t)> ("creat");

    if (failsChange (path))
        return -1;

    holdChange (path);
    return system (path, mode);
}

extern "C" int mkdir (const char* path, mode_t mode) noexcept
{
    static const auto system = systemFunction<int (*) (const char*, mode_t)> ("mkdir");

    if (failsChange (path))
        return -1;

    holdChange (path);
    return system (path, mode);
}

extern "C" int rename (const char* from, const char* to) noexcept
{
    static const auto system = systemFunction<int (*) (const char*, const char*)> ("rename");

    if (failsChange (from, to))
        return -1;

    holdChange (from, to);
    return system (from, to);
}

extern "C" int unlink (const char* path) noexcept
{
    static const auto system = systemFunction<int (*) (const char*)> ("unlink");
    holdChange (path);
    return system (path);
}

extern "C" int remove (const char* path) noexcept
{
    static const auto system = systemFunction<int (*) (const char*)> ("remove");
    holdChange (path);
    return system (path);
}

extern "C" int rmdir (const char* path) noexcept
{
    static const auto system = systemFunction<int (*) (const char*)> ("rmdir");
    holdChange (path);
    return system (path);
}

namespace kvtest
{
    SlowDisk::SlowDisk (const juce::File& folder, int bytesPerSecond, juce::int64 answersUpToBytes)
    {
        auto& d = disk();
        const std::lock_guard<std::mutex> l (d.lock);
        jassert (! d.present);
        // As the system names the files it syncs.
        char real[PATH_MAX];
        d.folder = std::string (::realpath (folder.getFullPathName().toRawUTF8(), real) != nullptr ? real : folder.getFullPathName().toRawUTF8()) + "/";
        d.givenFolder = folder.getFullPathName().toStdString() + "/";
        d.bytesPerSecond = std::max (1, bytesPerSecond);
        d.answersUpTo = answersUpToBytes;
        d.dropsAfter = -1;
        d.rangeSyncError = 0;
        d.changeError = 0;
        d.taken = 0;
        d.handedOver = 0;
        d.busyUntil = 0;
        d.stalled = false;
        d.holdsChanges = false;
        d.changesHeld = 0;
        d.msEachChange = 0;
        d.files.clear();
        d.present = true;
    }

    SlowDisk::~SlowDisk()
    {
        answer();
        auto& d = disk();
        const std::lock_guard<std::mutex> l (d.lock);
        d.present = false;
    }

    void SlowDisk::dropRateAfter (juce::int64 bytes, int bytesPerSecond)
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().dropsAfter = std::max<juce::int64> (0, bytes);
        disk().bytesPerSecondAfterDrop = std::max (1, bytesPerSecond);
    }

    void SlowDisk::answer()
    {
        auto& d = disk();

        {
            const std::lock_guard<std::mutex> l (d.lock);
            d.answersUpTo = -1;
            d.stalled = false;
        }

        d.answered.notify_all();
    }

    void SlowDisk::holdFromNow()
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().answersUpTo = disk().handedOver;
    }

    void SlowDisk::failRangeSyncsWith (int error)
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().rangeSyncError = error;
    }

    void SlowDisk::failChangesWith (int error)
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().changeError = error;
    }

    void SlowDisk::holdChanges()
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().holdsChanges = true;
    }

    void SlowDisk::takeForEachChange (int ms)
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().msEachChange = std::max (0, ms);
    }

    int SlowDisk::changesHeld() const
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        return disk().changesHeld;
    }

    bool SlowDisk::isStalled() const
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        return disk().stalled;
    }

    juce::int64 SlowDisk::bytesTaken() const
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        return disk().taken;
    }
}
