// Looks at and disturbs the framework's windows from outside, mostly through short-lived
// connections opened for a single call. These see only what the display server knows, apart from
// the framework's own state. The framework's connection itself is used only to count or fill its
// event queue, to tell whether it is open and to break it. If a connection that is needed is
// missing, the functions return false, zero or an empty name, or do nothing.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "support/ui/X11Connection.h"

#include <algorithm>
#include <memory>

#include <sys/socket.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kvtest::x11
{
    namespace
    {
        ::Display* frameworkDisplay()
        {
            // Asking must not create the window system, or the question whether the connection is
            // open would open it.
            auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
            return system != nullptr ? system->getDisplay() : nullptr;
        }

        /** A connection of the test's own, as another client's: closed when it goes. */
        using OwnConnection = std::unique_ptr<::Display, decltype (&XCloseDisplay)>;

        OwnConnection openOwnConnection()
        {
            // A null name means the display that DISPLAY gives. If it can't be opened the pointer
            // is null, and the deleter is then not called.
            return { XOpenDisplay (nullptr), &XCloseDisplay };
        }

        ::Window windowOf (const juce::ComponentPeer& peer)
        {
            return static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (peer.getNativeHandle()));
        }
    }

    bool queueEventUnhandled (juce::ComponentPeer& peer)
    {
        auto* framework = frameworkDisplay();
        auto connection = openOwnConnection();
        auto* own = connection.get();

        if (framework == nullptr || own == nullptr)
            return false;

        const auto window = windowOf (peer);

        XEvent event {};
        event.xmap.type = MapNotify;
        event.xmap.event = window;
        event.xmap.window = window;
        // With an empty event mask the server sends the event to the client that created the
        // window, which is the framework.
        XSendEvent (own, window, False, NoEventMask, &event);

        // Once the display has passed it on, the framework's round trip reads it into the queue.
        XSync (own, False);
        // The first sync has made sure that the server processed the event, so this connection can
        // go. The second reads the event in, and its False keeps queued events instead of
        // discarding them.
        connection.reset();
        XSync (framework, False);
        // QueuedAlready counts what is in memory without reading the socket, so the count itself
        // brings in nothing new.
        return XEventsQueued (framework, QueuedAlready) > 0;
    }

    int queuedUnhandled()
    {
        auto* framework = frameworkDisplay();
        return framework != nullptr ? XEventsQueued (framework, QueuedAlready) : 0;
    }

    bool isShownOnTheDisplay (const juce::ComponentPeer& peer)
    {
        const auto connection = openOwnConnection();
        auto* own = connection.get();

        if (own == nullptr)
            return false;

        XWindowAttributes attributes {};
        const auto window = windowOf (peer);
        // IsViewable also asks that every ancestor is mapped, so a mapped window inside a hidden
        // parent doesn't count.
        const auto shown = XGetWindowAttributes (own, window, &attributes) != 0 && attributes.map_state == IsViewable;
        return shown;
    }

    juce::String nameOf (const juce::ComponentPeer& peer)
    {
        const auto connection = openOwnConnection();
        auto* own = connection.get();

        if (own == nullptr)
            return {};

        // True looks an atom up without creating it. On a display where nobody has used the name
        // this gives None, and the query is skipped.
        const auto name = XInternAtom (own, "_NET_WM_NAME", True);
        const auto utf8 = XInternAtom (own, "UTF8_STRING", True);
        juce::String text;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;

        // The length is in 4-byte units, so up to 4096 bytes of the name are read. A property of
        // another type still reports Success but brings no data, hence the checks of type and
        // format. With format 8 the item count is the number of bytes.
        if (name != None && utf8 != None
            && XGetWindowProperty (own, windowOf (peer), name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success
            && type == utf8 && format == 8 && data != nullptr)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (items));

        // Xlib allocated this memory, so it has to be released by Xlib too.
        if (data != nullptr)
            XFree (data);

        return text;
    }

    bool takesAWindowManagersClose (const juce::ComponentPeer& peer)
    {
        const auto connection = openOwnConnection();
        auto* own = connection.get();

        if (own == nullptr)
            return false;

        const auto close = XInternAtom (own, "WM_DELETE_WINDOW", True);
        Atom* protocols = nullptr;
        int count = 0;
        auto takes = false;

        // A window without the protocols property makes the call return 0, and the answer stays
        // false.
        if (close != None && XGetWMProtocols (own, windowOf (peer), &protocols, &count) != 0)
            takes = std::find (protocols, protocols + count, close) != protocols + count;

        if (protocols != nullptr)
            XFree (protocols);

        return takes;
    }

    void closeAsAWindowManagerDoes (const juce::ComponentPeer& peer)
    {
        const auto connection = openOwnConnection();
        auto* own = connection.get();

        if (own == nullptr)
            return;

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = windowOf (peer);
        // False creates the atoms if they are missing, unlike the lookups above, so the message
        // can be built on a bare display as well.
        event.xclient.message_type = XInternAtom (own, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long> (XInternAtom (own, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (own, event.xclient.window, False, NoEventMask, &event);
        // On return the server has processed the message, but the framework acts on it only when
        // its own event loop runs.
        XSync (own, False);
    }

    bool isFrameworkConnectionOpen()
    {
        return frameworkDisplay() != nullptr;
    }

    void breakFrameworkConnection()
    {
        if (auto* framework = frameworkDisplay())
        {
            ::shutdown (ConnectionNumber (framework), SHUT_RDWR);
            // The socket was shut down, not closed, so Xlib still holds a valid descriptor and
            // this round trip fails as a lost connection would.
            XSync (framework, False);
        }
    }
}
