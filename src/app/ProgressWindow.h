#pragma once

#include <atomic>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "base/KvProgressTask.h"

/** The progress window of the engine's long tasks (patch-library import and export): an alert
    window with the style's title and a progress bar. The work runs on the window's thread while
    the message thread serves its loop. A task that can be given up
    (KvProgressWindowStyle::canBeGivenUp) has "Cancel": it, the window's close and Escape hide the
    window and ask the work to end (IKvProgress::shouldGiveUp), which is then waited for without
    a limit; the window of any other task has no button and does not close. A quit meanwhile gives
    the work kWorkAfterQuitMs to end, and then goes on; after that the quit does not wait for it:
    a file that never ends (a named pipe, a stalled network file system) would hold the program
    for good. Message thread.
*/
class ProgressWindow : public juce::ThreadWithProgressWindow
{
public:
    ProgressWindow (const KvProgressWindowStyle& style, const KvProgressTask::Work& work);
    ~ProgressWindow() override;

    void run() override;

    /** How long the work may still run once the program has been asked to quit. */
    static constexpr int kWorkAfterQuitMs = 2000;

    /** From now on the engine's tasks show this window. `whenWorkOutlivesQuit` runs, on the
        message thread, when a task's work is still running kWorkAfterQuitMs after the quit: it
        ends the program, leaving the work behind; should it return, the work is waited for.
        Called once by the application. */
    static void install (std::function<void()> whenWorkOutlivesQuit = {});

    /** Runs the work behind a window of this style and returns when it has ended. */
    static void runTask (const KvProgressWindowStyle& style, const KvProgressTask::Work& work);

private:
    void timerCallback() override;

    class Reporter;
    class ProgressRelay;

    const KvProgressTask::Work& work_;

    // The window's progress bar reads its value on the message thread without a lock, so the work
    // only reports here and the relay hands the value over on the message thread.
    std::atomic<double> reportedProgress_ { 0.0 };

    // The status the work last reported, which the window's timer shows.
    juce::CriticalSection statusLock_;     // a leaf: the work (W) writes, the timer (M) reads
    juce::String status_;
    std::unique_ptr<ProgressRelay> relay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressWindow)
};
