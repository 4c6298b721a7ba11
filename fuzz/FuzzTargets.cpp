/*
 * Holds the table that ties each fuzz body to its name, finds a target in it by exact name, and
 * prints and aborts when a check fails.
 */
#include "FuzzTargets.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kvfuzz
{
    std::span<const Target> allTargets()
    {
        // Keep the count equal to the rows: a larger one compiles but leaves entries whose null
        // name findTarget() would compare.
        static constexpr std::array<Target, 12> targets { {
            { "xml_document", xmlDocument },
            { "settings_file", settingsFile },
            { "global_settings_value", globalSettingsValue },
            { "mixer_state", mixerState },
            { "patch_document", patchDocument },
            { "patch_library_file", patchLibraryFile },
            { "binary_properties", binaryProperties },
            { "identity_reply", identityReply },
            { "device_reply", deviceReply },
            { "patch_record", patchRecord },
            { "stompel_reply", stompelReply },
            { "firmware_reply", firmwareReply },
        } };

        return targets;
    }

    const Target* findTarget (std::string_view name)
    {
        // The pointer returned stays good, as the table is static.
        for (const auto& target : allTargets())
            if (name == target.name)
                return &target;

        return nullptr;
    }

    void fail (const char* file, int line, const char* what)
    {
        std::fprintf (stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
        std::fflush (stderr);
        std::abort();
    }
}
