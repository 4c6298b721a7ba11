#pragma once

#include <functional>

#include <juce_events/juce_events.h>

/** Turns SIGTERM, SIGHUP and SIGINT (what a desktop session sends at logout, what `kill` sends,
    what a closed terminal sends, Ctrl+C) into the system's request to quit, handled on the message
    thread, so that the program closes as from its window instead of ending where it stands with
    its last changes unsaved.

    The handlers are taken over once, before the libraries the program uses start (takeOver();
    only the system's loader runs before that), and kept to the end of the process, so that no
    moment is left where such a signal ends the program by the default action:
      - until an object of this class exists, nothing has been built that could be saved, and the
        signal ends the program at once with status 0;
      - while one exists, the handler only writes a byte to a pipe; the message loop watches the
        pipe's other end and calls `onQuitRequest` there, once per signal, and so does a wait of
        the message thread for a write into the settings folder (KvQuitRequests);
      - once it is gone, the quit is under way (the object goes in the program's last steps), and
        the signal is let go of.
    The pipe stays open to the end of the process, so a handler running on any thread at any
    moment writes to the pipe it read, never to a closed or reused descriptor.

    A signal that was ignored when the program started (as `nohup` starts it, or a script its
    background jobs' Ctrl+C) is not taken: it stays ignored, as whoever started the program asked.

    One object at a time; build and destroy it on the message thread. */
class QuitSignals
{
public:
    /** Puts the handlers of the three signals in place (again, when something else took one of
        them since); what came before is not restored, but a signal ignored at the first call
        is ignored again. Called before the program's libraries start; objects of this class
        call it too. Any thread. */
    static void takeOver();

    /** Runs `step`, which puts a handler of its own in place for one of the signals (the
        framework takes Ctrl+C for itself as it makes its message loop), with the three signals
        held, and takes them over again before they are let through: one that comes meanwhile
        waits and then reaches the program's handler. Calling thread. */
    static void takeBackAfter (const std::function<void()>& step);

    explicit QuitSignals (std::function<void()> onQuitRequest);
    ~QuitSignals();

    /** Whether the pipe and the handlers are in place. */
    bool isActive() const noexcept      { return active_; }

private:
    void readPipe();

    std::function<void()> onQuitRequest_;
    bool active_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuitSignals)
};
