// Xlib's headers define macros that clash with the framework's names: nothing else here.

#include "BenchDisplay.h"

#include <cstdlib>

#include <X11/Xlib.h>

namespace
{
    int ignoreXError (Display*, XErrorEvent*)
    {
        return 0;
    }
}

namespace kvbench
{
    bool prepareDisplayForWindows()
    {
        if (std::getenv ("DISPLAY") == nullptr)
            return false;

        XSetErrorHandler (ignoreXError);
        return true;
    }
}
