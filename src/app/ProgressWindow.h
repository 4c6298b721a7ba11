#pragma once

#include <atomic>

#include <juce_gui_basics/juce_gui_basics.h>

#include "base/KvProgressTask.h"

/** The progress window of the engine's long tasks (patch-library import and export): an alert
    window with the style's title and a progress bar, without a cancel button, that waits up to
    10 s for the work to stop when it is closed. The work runs on the window's thread while the
    message thread serves its loop; a quit meanwhile lets the work end (it has no Cancel) and then
    goes on. Message thread.
*/
class ProgressWindow : public juce::ThreadWithProgressWindow
{
public:
    ProgressWindow (const KvProgressWindowStyle& style, const KvProgressTask::Work& work);
    ~ProgressWindow() override;

    void run() override;

    /** From now on the engine's tasks show this window. Called once by the application. */
    static void install();

    /** Runs the work behind a window of this style and returns when it has ended. */
    static void runTask (const KvProgressWindowStyle& style, const KvProgressTask::Work& work);

private:
    class Reporter;
    class ProgressRelay;

    const KvProgressTask::Work& work_;

    // The window's progress bar reads its value on the message thread without a lock, so the work
    // only reports here and the relay hands the value over on the message thread.
    std::atomic<double> reportedProgress_ { 0.0 };
    std::unique_ptr<ProgressRelay> relay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressWindow)
};
