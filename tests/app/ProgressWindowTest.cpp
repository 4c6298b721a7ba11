#include <gtest/gtest.h>

#include "app/ProgressWindow.h"
#include "library/PatchImporter.h"
#include "support/ProgressTaskCheck.h"

TEST (ProgressWindowTest, TheWindowRunsTheWorkOnItsThreadWhileTheMessageLoopRuns)
{
    ProgressWindow::install();
    kvtest::expectTaskRunsBesideTheMessageLoop (PatchImporter::windowStyle());
    KvProgressTask::setRunner (nullptr);
}
