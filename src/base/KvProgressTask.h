#pragma once

#include <atomic>
#include <functional>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

/** What a long piece of work tells its progress window while it runs on the worker thread. */
class IKvProgress
{
public:
    virtual ~IKvProgress() = default;

    /** 0 to 1; a negative value shows an endless bar. */
    virtual void setProgress (double progress) = 0;
    virtual void setStatusMessage (const juce::String& text) = 0;

    /** Whether the work was given up (its window closed, or cancelled): a task whose style allows
        it looks at this while it waits, and ends soon after it turns true. Any thread. */
    virtual bool shouldGiveUp() const   { return false; }
};

/** How a progress window looks: its title and, when `hasColours`, its alert colours. With
    `canBeGivenUp` it has a Cancel button, and the window's close, Escape and Cancel give the work
    up (IKvProgress::shouldGiveUp); without, nothing stops the work. */
struct KvProgressWindowStyle
{
    juce::String title;
    bool hasColours = false;
    juce::Colour outline, background, text;
    bool canBeGivenUp = false;
};

/** Runs one piece of work on a worker thread while the message thread goes on dispatching
    messages (timers, change notifications, asynchronous calls), and returns when the work has
    ended.

    The engine shows nothing itself: the application installs a runner that puts up a progress
    window; without one, the work runs without a window. Both run it the same way, so the engine's
    tests exercise the real threading.
*/
class KvProgressTask
{
public:
    using Work = std::function<void (IKvProgress&)>;
    using Runner = void (*) (const KvProgressWindowStyle& style, const Work& work);

    /** Message thread; returns when `work` has returned. */
    static void run (const KvProgressWindowStyle& style, const Work& work);

    /** From now on every task runs through `runner` (null: without a window). Called once by the
        application before the engine is built. */
    static void setRunner (Runner runner) noexcept;

    /** The same, without a window whatever is installed. */
    static void runWithoutWindow (const Work& work);

    /** Serves the message loop until `worker` has ended. Once the program has been asked to quit,
        the framework's loop dispatches nothing more; the work is then waited for and this returns
        when it has ended, so that the quit goes on through its normal path. When the work is
        still running `patienceMs` after the quit, `whenItOutlivesTheQuit` runs first (it may end
        the program where it stands). Message thread. */
    static void serveMessagesUntilEnded (juce::Thread& worker, int patienceMs = 0,
                                         const std::function<void()>& whenItOutlivesTheQuit = {});

private:
    static inline std::atomic<Runner> runner_ { nullptr };

    KvProgressTask() = delete;
};
