#pragma once

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A home folder of this test process's own for as long as it lives (HOME and the XDG folders
        in it), so that what the plug-ins a test hosts keep in the user's home (their own settings
        in ~/.config, ...) never reaches the real one, and the temp folder (TMPDIR) in it, shared
        with the test processes it starts. It goes with the object; those of test processes that
        ended without removing theirs go when the next one starts or ends. Made first in main(),
        before anything reads the home. */
    class ScratchHome
    {
    public:
        ScratchHome();
        ~ScratchHome();

        const juce::File& folder() const noexcept   { return folder_; }

        /** The home of the user running the tests, as the system knows it. */
        static juce::File usersOwnHome();

        ScratchHome (const ScratchHome&) = delete;
        ScratchHome& operator= (const ScratchHome&) = delete;

    private:
        juce::File folder_;
    };
}
