#pragma once

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A display server of the test's own (Xvfb), fresh: no window manager ever ran on it, so
        none of the atoms one makes exist there until a client makes them. It serves clients
        however they come and go (it never resets), and ends with this object, or with the thread
        that made it (a test's child process that ends at once). */
    class DisplayServer
    {
    public:
        explicit DisplayServer (const char* screen = "1280x1024x24");
        ~DisplayServer();

        /** The display's number; -1 when the server could not be started. */
        int number() const noexcept                 { return number_; }

        /** The name to give DISPLAY; empty when the server could not be started. */
        juce::String name() const                   { return number_ >= 0 ? ":" + juce::String (number_) : juce::String(); }

        DisplayServer (const DisplayServer&) = delete;
        DisplayServer& operator= (const DisplayServer&) = delete;

    private:
        int pid_ = -1;
        int number_ = -1;
    };
}
