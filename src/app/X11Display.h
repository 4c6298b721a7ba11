#pragma once

#include <functional>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

/** A connection of the program's own to the X display, for what the framework does not do: tell
    whether a display can be opened at all (the framework's windows crash without one), and give
    the window manager a window's size limits and aspect ratio (the framework gives the limits only
    on some of its moves, and overwrites them on others, and never gives a ratio). Beside it, mends
    of the framework's own connection: a lost display that saves before the program ends, events
    read during a round trip that would otherwise wait for the next one, and windows the desktop
    can name and close (openFrameworkConnection()).

    Xlib is reached directly here and nowhere else; its headers stay in the .cpp. Message thread
    only. */
class X11Display
{
public:
    /** The size hints of a window, in physical pixels; zero for a hint not given. */
    struct SizeHints
    {
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
        int aspectWidth = 0, aspectHeight = 0;

        bool operator== (const SizeHints&) const = default;
    };

    /** Opens the display that DISPLAY names. */
    X11Display();
    ~X11Display();

    bool isOpen() const noexcept                    { return display_ != nullptr; }

    /** The one line to print when no display could be opened: which display was asked for. */
    static juce::String describeMissingDisplay();

    /** What became of what was still to be saved as the display went. */
    enum class Saved
    {
        nothingLeft,    // nothing had changed since the last write
        written,
        notWritten
    };

    /** The one line to print when the connection to the display broke, with what became of what
        was still to be saved: `why` it could not be written, when it could not; and why each
        other write given up on as the program ran was not made (`givenUp`), when any. */
    static juce::String describeLostDisplay (Saved saved, const juce::String& why = {}, const juce::StringArray& givenUp = {});

    /** What happens when a connection to the display breaks (the display server went away): the
        framework's own handler would end the process there and then, with status 1, no word and
        nothing saved. From now on `whenLost` runs instead, once, on the thread that noticed, and
        the process then ends with the status it returns, without running the static destructors;
        a write that meets the broken connection first does not end it by SIGPIPE.
        Called before the first connection is opened, it covers every one, the framework's
        (openFrameworkConnection()) included, to the last, and those of the hosted plug-ins'
        interface libraries, whose own handlers it takes back after each plug-in loaded. Message
        thread. */
    static void whenConnectionLost (std::function<int()> whenLost);

    /** Whether what whenConnectionLost() set runs when a connection breaks: it is taken back after
        each hosted plug-in loaded, whose interface library may have put its own in place. */
    static bool isConnectionLossHandled();

    /** Opens the framework's own connection, the one its windows use, when it is not open yet;
        false when no display could be opened. The framework puts its own handler of a lost
        connection in place as it opens it; from the opening on, what whenConnectionLost() set
        runs instead.

        Two mends of the framework's windows go with it. The atoms it looks up only once, and
        only when a window manager made them before, are made once it is open and looked up
        again, so that every window takes a window manager's close however late that started. And from now on each window's
        title is also written as the desktop reads it (_NET_WM_NAME), the program's name for a
        window without one. Message thread. */
    static bool openFrameworkConnection();

    /** Sends what the framework's connection holds to the display now, such as windows hidden
        just before the message thread waits for something else. Message thread. */
    static void flushFrameworkConnection();

    /** Hands the framework the events its connection has read but not yet handled. Xlib reads
        events into its queue during any request that waits for an answer; the framework's loop
        handles them only when the connection has more to read, which, with the display quiet,
        may be never: a close read that way waits for the next event of any kind. Cheap when there
        are none. Message thread. */
    static void handOverQueuedEvents();

    /** Sets the window manager's size hints of `peer`'s window, keeping the position and size the
        framework gave it. False when the display is not open or the peer has no window. */
    bool setSizeHints (const juce::ComponentPeer& peer, const SizeHints& hints);

    /** The hints the window holds now. */
    std::optional<SizeHints> getSizeHints (const juce::ComponentPeer& peer) const;

private:
    void* display_ = nullptr;   // the Xlib Display

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (X11Display)
};
