#include <gtest/gtest.h>

#include "support/ProgressTaskCheck.h"

TEST (KvProgressTaskTest, WithoutAWindowTheWorkStillRunsBesideTheMessageLoop)
{
    KvProgressTask::setRunner (nullptr);
    kvtest::expectTaskRunsBesideTheMessageLoop ({});
}
