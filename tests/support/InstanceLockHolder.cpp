#include "support/InstanceLockHolder.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kvtest
{
    namespace
    {
        const char* const kHoldLockArgument = "--kv-hold-lock";
        const char* const kHeldLine = "held";
        constexpr int kLongestHoldMs = 60'000;
    }

    InstanceLockHolder::InstanceLockHolder (const juce::String& lockName)
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

        if (! child_.start (juce::StringArray { self, kHoldLockArgument, lockName }, juce::ChildProcess::wantStdOut))
            return;

        // The child writes its line only once it holds the lock. Read byte by byte: a larger
        // read waits for the buffer to fill or the child to end.
        juce::String output;
        char c = 0;

        while (! output.contains (kHeldLine))
        {
            if (child_.readProcessOutput (&c, 1) != 1)
                return;

            output += juce::String::charToString (static_cast<juce::juce_wchar> (c));
        }

        holding_ = true;
    }

    InstanceLockHolder::~InstanceLockHolder()
    {
        release();
    }

    void InstanceLockHolder::release()
    {
        if (child_.isRunning())
        {
            child_.kill();
            child_.waitForProcessToFinish (5000);
        }

        holding_ = false;
    }

    std::optional<int> runLockHolderIfAsked (int argc, char** argv)
    {
        if (argc < 3 || std::strcmp (argv[1], kHoldLockArgument) != 0)
            return std::nullopt;

        juce::InterProcessLock lock (argv[2]);

        if (! lock.enter (0))
            return 2;

        std::puts (kHeldLine);
        std::fflush (stdout);

        // Held until the parent kills this process, or goes away without doing so.
        const auto parent = getppid();

        for (int waited = 0; waited < kLongestHoldMs && getppid() == parent; waited += 20)
            juce::Thread::sleep (20);

        lock.exit();
        return 0;
    }
}
