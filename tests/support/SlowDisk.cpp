#include "support/SlowDisk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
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
        std::string folder;                                         // ending in a slash
        juce::int64 bytesPerSecond = 1, answersUpTo = -1, taken = 0, handedOver = 0;
        double busyUntil = 0;
        int rangeSyncError = 0;
        bool stalled = false;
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

    /** Under the lock. */
    bool isOnTheDisk (const Disk& d, const std::string& file)     { return d.present && file.rfind (d.folder, 0) == 0; }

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
        const auto msPerByte = 1000.0 / static_cast<double> (d.bytesPerSecond);

        // In order, as the file is written: what lies before the range goes to the disk with it.
        if (start && end > file.started())
        {
            const auto bytes = end - file.started();
            d.busyUntil = std::max (d.busyUntil, static_cast<double> (KvClock::nowMs())) + static_cast<double> (bytes) * msPerByte;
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
        d.bytesPerSecond = std::max (1, bytesPerSecond);
        d.answersUpTo = answersUpToBytes;
        d.rangeSyncError = 0;
        d.taken = 0;
        d.handedOver = 0;
        d.busyUntil = 0;
        d.stalled = false;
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

    void SlowDisk::failRangeSyncsWith (int error)
    {
        const std::lock_guard<std::mutex> l (disk().lock);
        disk().rangeSyncError = error;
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
