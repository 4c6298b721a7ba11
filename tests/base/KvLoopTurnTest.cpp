#include <gtest/gtest.h>

#include <memory>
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
    const auto moreTurns = [&probe] (int count)
    {
        const auto until = probe.turns() + count;
        return kvtest::runUntil ([&] { return probe.turns() >= until; });
    };

    ASSERT_TRUE (kvtest::runUntil ([&] { return calls == 2; }));
    ASSERT_TRUE (moreTurns (3));
    EXPECT_EQ (calls, 2) << "once for the 400 triggers, once for the one from within";
    EXPECT_EQ (probe.mostStepsBetweenTurns(), 1) << "the second call came in the same turn as the first";
    EXPECT_FALSE (turn.isPending());

    // Cancelled: no call, however many turns the loop takes.
    turn.trigger();
    turn.cancel();
    EXPECT_FALSE (turn.isPending());
    ASSERT_TRUE (moreTurns (3));
    EXPECT_EQ (calls, 2);
}

TEST (KvLoopTurn, OneGoneInTheTurnThatFoundItReadyIsNotCalledThere)
{
    // Two made ready for the same turn; whichever is called first destroys the other, whose call
    // the loop holds already, and makes another in its place, on the descriptor just closed.
    std::unique_ptr<KvLoopTurn> turns[2], replacement;
    int calls = 0, replacementCalls = 0;
    bool sameTurn = false;

    const auto destroyTheOther = [&] (int self)
    {
        ++calls;
        turns[1 - self].reset();
        replacement = std::make_unique<KvLoopTurn> ([&] { ++replacementCalls; EXPECT_FALSE (sameTurn) << "called in the turn it was made in"; });
        replacement->trigger();

        // Served at the start of the next turn: the message queue was there before any of these.
        sameTurn = true;
        juce::MessageManager::callAsync ([&sameTurn] { sameTurn = false; });
    };

    turns[0] = std::make_unique<KvLoopTurn> ([&] { destroyTheOther (0); });
    turns[1] = std::make_unique<KvLoopTurn> ([&] { destroyTheOther (1); });
    turns[0]->trigger();
    turns[1]->trigger();

    ASSERT_TRUE (kvtest::runUntil ([&] { return replacementCalls > 0; }));
    kvtest::runFor (5);
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (replacementCalls, 1);
}
