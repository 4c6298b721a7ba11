#pragma once

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A word for single-instance locks of this test process alone: "KvTest" and the process id. */
    juce::String uniqueApplicationWord();

    /** The same for a benchmark process: "KvBench" and the process id. */
    juce::String benchmarkApplicationWord();

    /** The file a lock of that name leaves behind: the framework makes it and never deletes it. */
    juce::File lockFileFor (const juce::String& lockName);

    /** Deletes the lock files named after the words of test and benchmark processes that are no
        longer running (ended by a crash or a time-out, before they could delete theirs), and,
        with `ofThisProcess`, those of this process's own words, whose locks it must no longer
        hold. */
    void removeLeftLockFiles (bool ofThisProcess);

    /** Deletes this process's lock files when it goes, for a benchmark, whose process has no test
        main to do so. Declare it before the cores whose locks it deletes. */
    struct ScopedLockFileRemoval
    {
        ScopedLockFileRemoval() = default;
        ~ScopedLockFileRemoval()        { removeLeftLockFiles (true); }

        ScopedLockFileRemoval (const ScopedLockFileRemoval&) = delete;
        ScopedLockFileRemoval& operator= (const ScopedLockFileRemoval&) = delete;
    };
}
