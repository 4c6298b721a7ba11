#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "support/ui/X11Connection.h"

#include <sys/socket.h>

#include <X11/Xlib.h>

namespace kvtest::x11
{
    namespace
    {
        ::Display* frameworkDisplay()
        {
            auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
            return system != nullptr ? system->getDisplay() : nullptr;
        }
    }

    bool queueEventUnhandled (juce::ComponentPeer& peer)
    {
        auto* framework = frameworkDisplay();
        auto* own = XOpenDisplay (nullptr);

        if (framework == nullptr || own == nullptr)
        {
            if (own != nullptr)
                XCloseDisplay (own);

            return false;
        }

        const auto window = static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (peer.getNativeHandle()));

        XEvent event {};
        event.xmap.type = MapNotify;
        event.xmap.event = window;
        event.xmap.window = window;
        XSendEvent (own, window, False, NoEventMask, &event);

        // Once the display has passed it on, the framework's round trip reads it into the queue.
        XSync (own, False);
        XCloseDisplay (own);
        XSync (framework, False);
        return XEventsQueued (framework, QueuedAlready) > 0;
    }

    int queuedUnhandled()
    {
        auto* framework = frameworkDisplay();
        return framework != nullptr ? XEventsQueued (framework, QueuedAlready) : 0;
    }

    bool isShownOnTheDisplay (const juce::ComponentPeer& peer)
    {
        auto* own = XOpenDisplay (nullptr);

        if (own == nullptr)
            return false;

        XWindowAttributes attributes {};
        const auto window = static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (peer.getNativeHandle()));
        const auto shown = XGetWindowAttributes (own, window, &attributes) != 0 && attributes.map_state == IsViewable;
        XCloseDisplay (own);
        return shown;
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
            XSync (framework, False);
        }
    }
}
