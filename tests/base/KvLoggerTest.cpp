/*
 * Checks the exact line KvLogger writes to standard error, with a clock set by hand supplying the
 * milliseconds; an empty text still gets its number, colon, blank and line feed.
 */
#include <gtest/gtest.h>

#include "base/KvLogger.h"
#include "support/MessageLoop.h"

TEST (KvLogger, WritesMillisecondsColonBlankTextAndALineFeedToStandardError)
{
    kvtest::ManualClock clock (1'700'000'123'456);

    testing::internal::CaptureStderr();
    KvLogger::writeToLog ("PlayModel::fetchPatches() ABORT. No encoder.");
    clock.advance (1);
    KvLogger::writeToLog ("");
    const auto written = testing::internal::GetCapturedStderr();

    EXPECT_EQ (written, "1700000123456: PlayModel::fetchPatches() ABORT. No encoder.\n"
                        "1700000123457: \n");
}
