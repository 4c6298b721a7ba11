#pragma once

#include <gtest/gtest.h>

#if defined (__SANITIZE_ADDRESS__)
 #include <sanitizer/lsan_interface.h>
#endif

namespace kvtest
{
    /** In the AddressSanitizer build, with leak detection on: fails the test when memory that
        nothing reaches any more was found (LeakSanitizer prints where it was allocated). Elsewhere,
        and with leak detection off, it checks nothing. */
    inline void expectNoLeaks()
    {
       #if defined (__SANITIZE_ADDRESS__)
        EXPECT_EQ (__lsan_do_recoverable_leak_check(), 0) << "memory was leaked (LeakSanitizer's report is above)";
       #endif
    }
}
