#pragma once

#include <optional>

#include <juce_core/juce_core.h>

#include "support/LockFiles.h"

namespace kvtest
{
    /** Another process of the test program that holds a named inter-process lock for as long as
        this object lives (or until it is released). */
    class InstanceLockHolder
    {
    public:
        /** Starts the process; true from then on when it reported the lock as held. */
        explicit InstanceLockHolder (const juce::String& lockName);
        ~InstanceLockHolder();

        bool isHolding() const noexcept     { return holding_; }

        /** Ends the process, which gives up the lock. */
        void release();

        InstanceLockHolder (const InstanceLockHolder&) = delete;
        InstanceLockHolder& operator= (const InstanceLockHolder&) = delete;

    private:
        juce::ChildProcess child_;
        bool holding_ = false;
    };

    /** In the child process: holds the lock named after "--kv-hold-lock" until its parent goes
        away or kills it; returns the exit code. Nothing when the arguments ask for no such role. */
    std::optional<int> runLockHolderIfAsked (int argc, char** argv);

}
