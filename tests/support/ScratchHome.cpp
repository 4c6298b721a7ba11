#include "support/ScratchHome.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace kvtest
{
    namespace
    {
        constexpr auto kPrefix = "kv-test-home-";

        void removeThoseOfEndedProcesses (const juce::File& parent)
        {
            for (const auto& folder : parent.findChildFiles (juce::File::findDirectories, false, juce::String (kPrefix) + "*"))
            {
                const auto pid = folder.getFileName().fromFirstOccurrenceOf (kPrefix, false, false)
                                       .upToFirstOccurrenceOf ("-", false, false).getIntValue();

                if (pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH)
                    folder.deleteRecursively();
            }
        }
    }

    ScratchHome::ScratchHome()
    {
        const auto temporary = juce::File::getSpecialLocation (juce::File::tempDirectory);
        removeThoseOfEndedProcesses (temporary);

        // Process ids come round again soon (32768 of them here): a name of its own besides the id,
        // so that a new process never makes its home where another one is removing an old one.
        folder_ = temporary.getChildFile (kPrefix + juce::String (static_cast<int> (::getpid())) + "-"
                                          + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        folder_.getChildFile (".config").createDirectory();

        // What the test process and the framework leave in the temp folder goes with the home, also
        // from processes that end without their destructors. A test process started by another
        // (a death test's child, a second process a test runs) shares that one's, in which both
        // meet: its home is there too, and goes with it.
        if (! temporary.getParentDirectory().getFileName().startsWith (kPrefix))
        {
            const auto ownTemporary = folder_.getChildFile ("tmp");
            ownTemporary.createDirectory();
            setenv ("TMPDIR", ownTemporary.getFullPathName().toRawUTF8(), 1);
        }

        // The display's key stays where it was: it is found through the home when not named.
        if (std::getenv ("XAUTHORITY") == nullptr)
            if (const auto* home = std::getenv ("HOME"))
                setenv ("XAUTHORITY", juce::File (home).getChildFile (".Xauthority").getFullPathName().toRawUTF8(), 1);

        setenv ("HOME", folder_.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", folder_.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_DATA_HOME", folder_.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CACHE_HOME", folder_.getChildFile (".cache").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_STATE_HOME", folder_.getChildFile (".local/state").getFullPathName().toRawUTF8(), 1);
    }

    ScratchHome::~ScratchHome()
    {
        folder_.deleteRecursively();

        // Those of the processes that ended after this one began: none is left after the last.
        removeThoseOfEndedProcesses (folder_.getParentDirectory());
    }

    juce::File ScratchHome::usersOwnHome()
    {
        const auto* entry = ::getpwuid (::getuid());
        return entry != nullptr && entry->pw_dir != nullptr ? juce::File (entry->pw_dir) : juce::File();
    }
}
