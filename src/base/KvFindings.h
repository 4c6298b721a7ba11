#pragma once

#include <functional>
#include <set>

#include <juce_events/juce_events.h>

/** What the program found wrong with the user's own files and had to work round: a settings file
    or a stored list that could not be read and was set aside, a save that failed. The trace on
    the standard error stream reaches only those who read it; these texts are for the window.

    The code that finds such a thing reports it through the static functions, from any thread.
    While an object of this class lives, the reports reach it (one object at a time: the
    application's); without one they go nowhere. The object tells its owner through `onAdded`, on
    the message thread some time after a report, and hands out the new texts with takeNew().

    A text is told once per start of the program: the same text again is dropped. A failed save of
    a file is told once, until a save of that file succeeds again.

    Threads: reports from any thread; build, take and destroy on the message thread. The reports
    take a leaf lock (KvLockOrder.h), inside which only a message is posted.
*/
class KvFindings : private juce::AsyncUpdater
{
public:
    explicit KvFindings (std::function<void()> onAdded);
    ~KvFindings() override;

    /** Something the user must hear of, in a plain sentence or two. */
    static void report (const juce::String& text);

    /** A save of `file` failed; `text` says so to the user. Told unless the last save of that
        file failed too. */
    static void reportSaveFailed (const juce::File& file, const juce::String& text);

    /** A save of `file` succeeded: its next failure is told again. */
    static void reportSaveSucceeded (const juce::File& file);

    /** The texts reported since the last call, oldest first. */
    juce::StringArray takeNew();

    /** Whether the last save of `file` reported failed: what changed since its last good save is
        not on the disk. */
    bool lastSaveFailed (const juce::File& file) const;

private:
    void add (const juce::String& text);
    void handleAsyncUpdate() override;

    // Under the findings' lock (KvFindings.cpp), which also guards which object is current.
    std::function<void()> onAdded_;
    juce::StringArray told_, new_;
    std::set<juce::String> failedSaves_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvFindings)
};
