/*
 * Builds process-specific words for single-instance locks and deletes the files such locks leave
 * behind. The process id in a word ties a file to its owner: the cleanup reads it back from the
 * file name and asks the system whether that process still runs.
 */
#include "support/LockFiles.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace kvtest
{
    namespace
    {
        const char* const kLockPrefix = "juceAppLock_";
        const char* const kWordPrefixes[] { "KvTest", "KvBench" };

        juce::File lockFolder()
        {
            // Where the framework keeps its inter-process lock files on this platform.
            const juce::File varTmp ("/var/tmp");
            return varTmp.isDirectory() ? varTmp : juce::File ("/tmp");
        }

        bool isRunning (int pid)
        {
            // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but
            // belongs to another user, so it counts as running.
            return ::kill (pid, 0) == 0 || errno == EPERM;
        }
    }

    juce::String uniqueApplicationWord()
    {
        return kWordPrefixes[0] + juce::String (static_cast<int> (getpid()));
    }

    juce::String benchmarkApplicationWord()
    {
        return kWordPrefixes[1] + juce::String (static_cast<int> (getpid()));
    }

    juce::File lockFileFor (const juce::String& lockName)
    {
        return lockFolder().getChildFile (lockName);
    }

    void removeLeftLockFiles (bool ofThisProcess)
    {
        const auto self = static_cast<int> (getpid());

        for (const auto* prefix : kWordPrefixes)
        {
            for (const auto& file : lockFolder().findChildFiles (juce::File::findFiles, false, kLockPrefix + juce::String (prefix) + "*"))
            {
                // The process id follows the prefix, a suffix of letters may follow it.
                const auto rest = file.getFileName().fromFirstOccurrenceOf (prefix, false, false);
                // For "juceAppLock_KvTest123ab", rest is "123ab" and digits "123".
                const auto digits = rest.initialSectionContainingOnly ("0123456789");

                if (digits.isEmpty())
                    continue;

                const auto pid = digits.getIntValue();

                // This process is always running, so its own files depend on the flag alone.
                if (pid == self ? ofThisProcess : ! isRunning (pid))
                    file.deleteFile();
            }
        }
    }
}
