#pragma once

#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

/** A connection of the program's own to the X display, for two things the framework does not do:
    tell whether a display can be opened at all (the framework's windows crash without one), and
    give the window manager a window's size limits and aspect ratio (the framework gives the limits
    only on some of its moves, and overwrites them on others, and never gives a ratio).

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

    /** Sets the window manager's size hints of `peer`'s window, keeping the position and size the
        framework gave it. False when the display is not open or the peer has no window. */
    bool setSizeHints (const juce::ComponentPeer& peer, const SizeHints& hints);

    /** The hints the window holds now. */
    std::optional<SizeHints> getSizeHints (const juce::ComponentPeer& peer) const;

private:
    void* display_ = nullptr;   // the Xlib Display

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (X11Display)
};
