#pragma once

namespace kvbench
{
    /** Whether an X display is there for windows; without one a benchmark that shows a window
        skips. Once there is, the display's harmless errors (a bare virtual display lacks the
        window manager's atoms) no longer end the process, as the framework's own handler does
        for an application. */
    bool prepareDisplayForWindows();
}
