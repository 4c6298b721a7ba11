#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/KvLoopTurn.h"
#include "support/MessageLoop.h"

TEST (KvLoopTurn, TriggersBeforeATurnMakeOneCallAndOneWithinItTheNextTurnsOwn)
{
    int calls = 0, againFromWithin = 1;
    KvLoopTurn turn ([&] { ++calls; if (againFromWithin-- > 0) turn.trigger(); });
    EXPECT_FALSE (turn.isPending());

    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&turn] { for (int i = 0; i < 100; ++i) turn.trigger(); });

    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE (turn.isPending());
    const kvtest::OtherSourceProbe probe ([&calls] { return calls; });
    ASSERT_TRUE (kvtest::runUntil ([&] { return calls == 2 && probe.turns() > 3; }));
    kvtest::runFor (5);
    EXPECT_EQ (calls, 2) << "once for the 400 triggers, once for the one from within";
    EXPECT_EQ (probe.mostStepsBetweenTurns(), 1) << "the second call came in the same turn as the first";
    EXPECT_FALSE (turn.isPending());

    // Cancelled: no call, however long the loop runs.
    turn.trigger();
    turn.cancel();
    EXPECT_FALSE (turn.isPending());
    kvtest::runFor (5);
    EXPECT_EQ (calls, 2);
}
