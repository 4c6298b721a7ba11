#pragma once

#include <csignal>
#include <functional>

#include <juce_events/juce_events.h>

/** Turns SIGTERM and SIGHUP (what a desktop session sends at logout, what `kill` sends, what a
    closed terminal sends) into the system's request to quit, handled on the message thread, so that
    the program closes as from its window instead of ending where it stands with its last changes
    unsaved.

    The signal handler only writes a byte to a pipe; the message loop watches the pipe's other end
    and calls `onQuitRequest` there, once per signal. The handlers that were installed before come
    back when the object goes. One object at a time; build and destroy it on the message thread. */
class QuitSignals
{
public:
    explicit QuitSignals (std::function<void()> onQuitRequest);
    ~QuitSignals();

    /** Whether the pipe and the handlers are in place. */
    bool isActive() const noexcept      { return readEnd_ >= 0; }

private:
    void readPipe();

    std::function<void()> onQuitRequest_;
    int readEnd_ = -1, writeEnd_ = -1;
    struct sigaction previousTerm_ {}, previousHangUp_ {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuitSignals)
};
