#pragma once

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A disk under `folder` that takes its time, as a USB stick or a busy network home does: while
        an object of this class exists, the disk takes the bytes of the files there that the syncs
        (fsync, fdatasync, sync_file_range) hand it, in the order handed, at `bytesPerSecond` in
        KvClock's time, and a sync that waits for bytes returns once the disk has them. As the
        kernel's writeback: a range sync with SYNC_FILE_RANGE_WRITE alone hands its bytes over and
        returns at once, their time falling to the next call that waits for them (a range sync
        with SYNC_FILE_RANGE_WAIT_BEFORE or _WAIT_AFTER, or fsync and fdatasync, which hand over
        and wait for the whole file); and the bytes one call hands over go to the disk as one
        request, so that a wait for the first of them lasts until the last is there. Given `answersUpToBytes`, the disk stops answering once it
        has taken that many: a call that waits for more waits until answer() or the object's end,
        as one on a network whose server went away.

        The test programs define those three functions of the system for this, so that the code
        under test calls them as it would the system's; they go to the system's own at once for
        every other file, and while no object exists. One object at a time. */
    class SlowDisk
    {
    public:
        SlowDisk (const juce::File& folder, int bytesPerSecond, juce::int64 answersUpToBytes = -1);
        ~SlowDisk();

        /** Once the disk has taken `bytes` in all (counted from this object's start, in the order
            handed over), it takes the rest at `bytesPerSecond`, as a USB stick whose cache filled
            or a share that became congested does. Call it before the bytes are handed over. */
        void dropRateAfter (juce::int64 bytes, int bytesPerSecond);

        /** The disk answers again: a sync that waits goes on, and so does every later one. */
        void answer();

        /** From now on the disk takes only what was handed to it before: a sync that waits for
            bytes handed over later waits until answer() or the object's end. */
        void holdFromNow();

        /** From now on a range sync (sync_file_range) of a file there fails at once with `error`,
            as where the system or the file system has none; 0: they work again. */
        void failRangeSyncsWith (int error);

        /** From now on the disk holds its changes too, as a network home whose server went away
            does: a file made there (an open that may create it), a folder made, a rename into or
            out of it and a deletion wait while the disk does not answer (its bytes taken, until
            answer() or the object's end), however few bytes they bring. Only calls by path that
            name it as the program names its files (not those relative to a folder's descriptor). */
        void holdChanges();

        /** From now on a file or folder made there, and a rename into or out of it, fails at once
            with `error`, as on a disk that is full (ENOSPC) or that the program may not write
            (EACCES, which permission bits do not give a test run as root); 0: they work again. */
        void failChangesWith (int error);

        /** From now on each change of the folder (as holdChanges() names them) takes `ms` of
            KvClock's time, as on a network home that answers slowly; 0: none. */
        void takeForEachChange (int ms);

        /** How many changes have waited for the disk to answer so far. */
        int changesHeld() const;

        /** Whether a sync waits for the disk to answer now. */
        bool isStalled() const;

        /** How many bytes syncs have waited for until the disk had them, so far. */
        juce::int64 bytesTaken() const;

        SlowDisk (const SlowDisk&) = delete;
        SlowDisk& operator= (const SlowDisk&) = delete;
    };
}
