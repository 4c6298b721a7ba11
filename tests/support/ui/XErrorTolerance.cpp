// The tests of windows run on a bare virtual display, where the window manager's atoms are
// missing and some requests of the framework's windowing fail harmlessly (BadAtom). The program
// survives them because the framework installs its own X error handler for a standalone
// application; a test program is not one, so Xlib's default handler would end the process at
// the first top-level window. This installs the same forgiving handler for the test run.
// (Xlib's headers define macros that clash with the framework's names: nothing else here.)

#include <gtest/gtest.h>
#include <X11/Xlib.h>

namespace
{
    int ignoreXError (Display*, XErrorEvent*)
    {
        return 0;
    }

    struct XErrorTolerance final : ::testing::Environment
    {
        void SetUp() override       { previous_ = XSetErrorHandler (ignoreXError); }
        void TearDown() override    { XSetErrorHandler (previous_); }

        XErrorHandler previous_ = nullptr;
    };

    [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new XErrorTolerance);
}
