// Every benchmark's settings store has the program's own plug-in format, as the program installs it
// before it builds the engine.

#include "audio/InternalPluginFormat.h"

namespace
{
    const bool installed = []
    {
        InternalPluginFormat::install();
        return true;
    }();
}
