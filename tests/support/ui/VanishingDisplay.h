#pragma once

#include <atomic>
#include <thread>

#include <juce_core/juce_core.h>

#include "support/ui/DisplayServer.h"

namespace kvtest
{
    /** A display that goes away as the first connection to it is made, as when the display
        server ends in the first moments of a program's start: a display server of its own
        behind a socket of this object's, which lets the first connection through until the
        server has answered its setup, then cuts it and takes no other. The server ends with this
        object, or with the thread that made it (a test's child process that ends at once). */
    class VanishingDisplay
    {
    public:
        VanishingDisplay();
        ~VanishingDisplay();

        /** The name to give DISPLAY; empty when the server or the socket could not be made. */
        const juce::String& name() const noexcept   { return name_; }

        /** Whether a connection was let through and cut. */
        bool wasCut() const noexcept                { return cut_.load(); }

        VanishingDisplay (const VanishingDisplay&) = delete;
        VanishingDisplay& operator= (const VanishingDisplay&) = delete;

    private:
        bool listen();
        void serveFirstConnection();

        DisplayServer server_ { "640x480x24" };
        int listener_ = -1;
        juce::File socketFile_;
        juce::String name_;
        std::atomic<bool> cut_ { false };
        std::thread thread_;
    };
}
