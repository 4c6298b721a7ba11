#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kvtest
{
    /** What the tests do to the framework's own connection to the X display. (Xlib's headers stay
        in the .cpp: their macros clash with the framework's names.) */
    namespace x11
    {
        /** Tells the window of `peer` that it was mapped (the framework brings the window's
            component to the front), through a connection of its own, then makes the framework's
            connection read the event without handling it, as a request that waits for an answer
            does in the middle of a paint: the event is left in Xlib's queue with nothing more on
            the socket. (A window manager's close would show it more plainly, but the framework
            knows the close only by atoms that a bare display lacks.) False when that could not be
            done. */
        bool queueEventUnhandled (juce::ComponentPeer& peer);

        /** The events the framework's connection has read and not yet handled. */
        int queuedUnhandled();

        /** Whether the display shows the window of `peer`, asked over a connection of its own:
            what the framework's connection has not sent yet does not count. */
        bool isShownOnTheDisplay (const juce::ComponentPeer& peer);

        /** The window's name as the desktop reads it (_NET_WM_NAME, in UTF-8); empty when it
            has none. */
        juce::String nameOf (const juce::ComponentPeer& peer);

        /** Whether the window says it takes a window manager's close (WM_DELETE_WINDOW among its
            WM_PROTOCOLS), asked over a connection of its own. */
        bool takesAWindowManagersClose (const juce::ComponentPeer& peer);

        /** Sends the window the message a window manager sends when its close button is pressed
            (WM_DELETE_WINDOW), over a connection of its own. */
        void closeAsAWindowManagerDoes (const juce::ComponentPeer& peer);

        /** Whether the framework has opened its connection (it does so once in a process). */
        bool isFrameworkConnectionOpen();

        /** Breaks the framework's connection, as the display server going away does, and asks the
            display something over it: Xlib then finds it broken. */
        void breakFrameworkConnection();
    }
}
