#include "app/X11Display.h"

#include <cstdlib>

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
    ::Display* xDisplay (void* display) { return static_cast<::Display*> (display); }

    ::Window windowOf (const juce::ComponentPeer& peer)
    {
        return static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (peer.getNativeHandle()));
    }
}

X11Display::X11Display()
    : display_ (XOpenDisplay (nullptr))
{
}

X11Display::~X11Display()
{
    if (display_ != nullptr)
        XCloseDisplay (xDisplay (display_));
}

juce::String X11Display::describeMissingDisplay()
{
    const auto* name = std::getenv ("DISPLAY");
    const juce::String which = name == nullptr || *name == 0 ? juce::String ("DISPLAY is not set")
                                                             : "DISPLAY is \"" + juce::String (name) + "\"";

    return juce::String (KV_APPLICATION_NAME) + ": no display could be opened (" + which
           + "); the program needs a graphical desktop.";
}

bool X11Display::setSizeHints (const juce::ComponentPeer& peer, const SizeHints& hints)
{
    const auto window = windowOf (peer);

    if (display_ == nullptr || window == 0)
        return false;

    auto* sizeHints = XAllocSizeHints();

    if (sizeHints == nullptr)
        return false;

    // The framework's own hints carry where and how large it made the window; those stay.
    long supplied = 0;
    XGetWMNormalHints (xDisplay (display_), window, sizeHints, &supplied);
    sizeHints->flags &= USPosition | USSize | PPosition | PSize;

    if (hints.minWidth > 0 && hints.minHeight > 0)
    {
        sizeHints->flags |= PMinSize;
        sizeHints->min_width = hints.minWidth;
        sizeHints->min_height = hints.minHeight;
    }

    if (hints.maxWidth > 0 && hints.maxHeight > 0)
    {
        sizeHints->flags |= PMaxSize;
        sizeHints->max_width = hints.maxWidth;
        sizeHints->max_height = hints.maxHeight;
    }

    if (hints.aspectWidth > 0 && hints.aspectHeight > 0)
    {
        sizeHints->flags |= PAspect;
        sizeHints->min_aspect.x = sizeHints->max_aspect.x = hints.aspectWidth;
        sizeHints->min_aspect.y = sizeHints->max_aspect.y = hints.aspectHeight;
    }

    XSetWMNormalHints (xDisplay (display_), window, sizeHints);
    XFree (sizeHints);
    XFlush (xDisplay (display_));
    return true;
}

std::optional<X11Display::SizeHints> X11Display::getSizeHints (const juce::ComponentPeer& peer) const
{
    const auto window = windowOf (peer);

    if (display_ == nullptr || window == 0)
        return {};

    XSizeHints sizeHints {};
    long supplied = 0;

    if (XGetWMNormalHints (xDisplay (display_), window, &sizeHints, &supplied) == 0)
        return {};

    SizeHints hints;

    if ((sizeHints.flags & PMinSize) != 0)
    {
        hints.minWidth = sizeHints.min_width;
        hints.minHeight = sizeHints.min_height;
    }

    if ((sizeHints.flags & PMaxSize) != 0)
    {
        hints.maxWidth = sizeHints.max_width;
        hints.maxHeight = sizeHints.max_height;
    }

    if ((sizeHints.flags & PAspect) != 0 && sizeHints.min_aspect.x == sizeHints.max_aspect.x
        && sizeHints.min_aspect.y == sizeHints.max_aspect.y)
    {
        hints.aspectWidth = sizeHints.min_aspect.x;
        hints.aspectHeight = sizeHints.min_aspect.y;
    }

    return hints;
}
