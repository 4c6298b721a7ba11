#pragma once

#include "support/ui/PageRig.h"

class MainComponent;

namespace kvtest
{
    /** What happens once the program's main window is up and the rig answers: the link comes up,
        the patches are in step, the pages show the fetched settings (their fetching overlays'
        timers fired) and, with `readSettings`, the controller's global settings are read back.
        True when every step came through. Message thread only. */
    bool bringMainWindowUp (PageRig& rig, MainComponent& main, bool readSettings = true);
}
