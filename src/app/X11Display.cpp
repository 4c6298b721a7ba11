// The framework's own connection and the loop's hook for it are reached here and nowhere else.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/X11Display.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <unistd.h>

#include "audio/HostedPluginCode.h"
#include "base/KvProcessTempFolder.h"
#include "base/MultipleInstanceHandler.h"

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

    ::Display* frameworkDisplay()
    {
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
        return system != nullptr ? system->getDisplay() : nullptr;
    }

    struct ConnectionLoss
    {
        std::function<int()> whenLost;
        bool handling = false;
        std::atomic<bool> noticed { false };
    };

    ConnectionLoss& connectionLoss()
    {
        static ConnectionLoss loss;
        return loss;
    }

    // Xlib calls this once a connection is broken, and ends the process when it returns: it never
    // does here.
    int onConnectionLost (::Display*)
    {
        auto& loss = connectionLoss();

        // Another thread that notices as well waits for the first to end the process.
        if (loss.noticed.exchange (true))
            for (;;)
                ::pause();

        const auto status = loss.whenLost != nullptr ? loss.whenLost() : 1;

        // With the final write done; no destructor runs now to remove what the framework keeps there.
        KvProcessTempFolder::removeNow();
        MultipleInstanceHandler::giveUpBeforeTheProcessEnds();
        ::_exit (status);
    }

    void onBrokenPipe (int) {}

    // A write can reach a connection whose server has just gone before a read has seen it go: the
    // write then fails with EPIPE, which Xlib hands to the handler above, and raises SIGPIPE, whose
    // default action would end the process first, with nothing saved and no word. A handler of its
    // own rather than ignoring it, so that the programs this one starts get the default back;
    // ignored already, or taken by someone else, it is left so.
    void keepBrokenPipesFromEndingTheProcess()
    {
        struct sigaction was {};

        if (sigaction (SIGPIPE, nullptr, &was) != 0 || was.sa_handler != SIG_DFL)
            return;

        struct sigaction action {};
        action.sa_handler = onBrokenPipe;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGPIPE, &action, nullptr);
    }

    // The framework puts its own handler in place as it opens its connection, before the first
    // request; lost then, the connection ends the process through exit(), which comes here.
    std::atomic<bool> openingFrameworkConnection { false };

    void onExitWhileOpening()
    {
        if (openingFrameworkConnection.load() && connectionLoss().handling)
            onConnectionLost (nullptr);
    }

    // The framework looks these up once, as its connection opens, and only if the display has
    // them already, which it does once a window manager ran on it. Missing then, no window of the
    // process ever says it takes a window manager's close (WM_PROTOCOLS), nor does the framework
    // know that message: a window manager that starts later kills the client instead. Made on the
    // framework's own connection, they last as long as it does, and it reads them again.
    const char* const kAtomsLookedUpOnce[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                               "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                               "_NET_WM_STATE_HIDDEN" };

    void makeTheAtomsLookedUpOnce (juce::XWindowSystem& system)
    {
        auto* display = system.getDisplay();
        Atom made[std::size (kAtomsLookedUpOnce)];
        XInternAtoms (display, const_cast<char**> (kAtomsLookedUpOnce), static_cast<int> (std::size (kAtomsLookedUpOnce)), False, made);

        // The framework hands its table out read-only, though it is its own plain member.
        const_cast<juce::XWindowSystemUtilities::Atoms&> (system.getAtoms()) = juce::XWindowSystemUtilities::Atoms (display);
    }

    // The framework writes a window's title only as WM_NAME, in UTF-8, which the desktop's tools
    // that read that property as plain text take for none; they read _NET_WM_NAME first, written
    // here beside it.
    decltype (juce::X11Symbols::xSetWMName) frameworkSetName = nullptr;
    decltype (juce::X11Symbols::xSetWMIconName) frameworkSetIconName = nullptr;

    void setNameAsTheDesktopReadsIt (::Display* display, ::Window window, XTextProperty* title,
                                     decltype (frameworkSetName) setOlderForm, const char* newerForm)
    {
        juce::String text;
        char** list = nullptr;
        int count = 0;

        if (Xutf8TextPropertyToTextList (display, title, &list, &count) >= Success && list != nullptr)
        {
            if (count > 0)
                text = juce::String::fromUTF8 (list[0]);

            XFreeStringList (list);
        }

        // A window without a title of its own (the splash, a progress window) is the program's.
        XTextProperty named {};
        char* names[] = { const_cast<char*> (KV_APPLICATION_NAME) };

        if (text.isEmpty() && Xutf8TextListToTextProperty (display, names, 1, XUTF8StringStyle, &named) >= Success)
        {
            text = KV_APPLICATION_NAME;
            setOlderForm (display, window, &named);
            XFree (named.value);
        }
        else
        {
            setOlderForm (display, window, title);
        }

        const auto utf8 = text.toUTF8();
        XChangeProperty (display, window, XInternAtom (display, newerForm, False), XInternAtom (display, "UTF8_STRING", False), 8,
                         PropModeReplace, reinterpret_cast<const unsigned char*> (utf8.getAddress()),
                         static_cast<int> (utf8.sizeInBytes() - 1));
    }

    void setName (::Display* display, ::Window window, XTextProperty* title)
    {
        setNameAsTheDesktopReadsIt (display, window, title, frameworkSetName, "_NET_WM_NAME");
    }

    void setIconName (::Display* display, ::Window window, XTextProperty* title)
    {
        setNameAsTheDesktopReadsIt (display, window, title, frameworkSetIconName, "_NET_WM_ICON_NAME");
    }

    void nameEveryWindowAsTheDesktopReadsIt()
    {
        auto* symbols = juce::X11Symbols::getInstance();

        if (symbols->xSetWMName != setName)
        {
            frameworkSetName = std::exchange (symbols->xSetWMName, setName);
            frameworkSetIconName = std::exchange (symbols->xSetWMIconName, setIconName);
        }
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

juce::String X11Display::describeLostDisplay (Saved saved, const juce::String& why, const juce::StringArray& givenUp)
{
    const auto* name = std::getenv ("DISPLAY");
    juce::String what;

    switch (saved)
    {
        case Saved::nothingLeft:    what = "nothing was left to save"; break;
        case Saved::written:        what = "what was still to be saved has been written"; break;
        case Saved::notWritten:     what = "what was still to be saved could not be written" + (why.isNotEmpty() ? " (" + why + ")" : juce::String()); break;
    }

    return juce::String (KV_APPLICATION_NAME) + ": the connection to the display" + (name != nullptr && *name != 0 ? " " + juce::String (name) : juce::String())
           + " was lost; " + what + ", and the program ends"
           + (givenUp.isEmpty() ? juce::String() : "; what follows could not be written as it ran: " + givenUp.joinIntoString ("; ")) + ".";
}

void X11Display::whenConnectionLost (std::function<int()> whenLost)
{
    auto& loss = connectionLoss();
    loss.whenLost = std::move (whenLost);
    loss.handling = true;
    XSetIOErrorHandler (onConnectionLost);
    keepBrokenPipesFromEndingTheProcess();

    // The handler is one for the whole process: a plug-in's interface library (Qt's, as the plug-in
    // loads) sets its own, which ends the program with nothing saved and words of its own.
    HostedPluginCode::whenItHasRun ([] { XSetIOErrorHandler (onConnectionLost); });
}

bool X11Display::isConnectionLossHandled()
{
    const auto current = XSetIOErrorHandler (onConnectionLost);
    XSetIOErrorHandler (current);
    return connectionLoss().handling && current == onConnectionLost;
}

bool X11Display::openFrameworkConnection()
{
    if (auto* system = juce::XWindowSystem::getInstanceWithoutCreating())
    {
        if (frameworkDisplay() == nullptr)
            return false;

        makeTheAtomsLookedUpOnce (*system);
        nameEveryWindowAsTheDesktopReadsIt();
        return true;
    }

    // Made first, so that what the framework builds with it (its leak counter in a debug build)
    // is not taken down by such an exit before the program has said what happened.
    juce::X11Symbols::getInstance();
    [[maybe_unused]] static const auto hooked = std::atexit (onExitWhileOpening);

    openingFrameworkConnection = true;
    auto* system = juce::XWindowSystem::getInstance();
    const auto opened = system->getDisplay() != nullptr;

    // The framework's handler would end the program where it stands, with nothing saved and no
    // word: the program's takes over again.
    if (opened && connectionLoss().handling)
        XSetIOErrorHandler (onConnectionLost);

    // Before any window: the framework loads its Xlib functions as it opens its connection, over
    // any set before.
    if (opened)
    {
        makeTheAtomsLookedUpOnce (*system);
        nameEveryWindowAsTheDesktopReadsIt();
    }

    openingFrameworkConnection = false;
    return opened;
}

void X11Display::flushFrameworkConnection()
{
    if (auto* display = frameworkDisplay())
        XFlush (display);
}

void X11Display::handOverQueuedEvents()
{
    auto* display = frameworkDisplay();

    // Only counts what is queued already; asks the display nothing.
    if (display != nullptr && XEventsQueued (display, QueuedAlready) > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (ConnectionNumber (display));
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
