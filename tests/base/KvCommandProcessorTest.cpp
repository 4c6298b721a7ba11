/*
 * Checks the command queue in KvCommandProcessor. Commands go in through enqueueKvCommand, on
 * whatever thread a test chooses, and checkForIncomingKvCommands passes them to the virtual
 * processKvCommand on the thread that drains. RecordingProcessor notes them as "command:argument",
 * so a test reads both order and count from one array. The cases cover handlers that enqueue,
 * drain again or throw, and other threads that enqueue during a drain. The last test calls a
 * KvContext through its base class to check what the optional operations do by default.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/KvCommandProcessor.h"
#include "base/KvException.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    /** Executes commands by recording them; a test can give one command word a handler. */
    class RecordingProcessor : public KvCommandProcessor
    {
    public:
        void processKvCommand (juce::String command, juce::String argument) override
        {
            // Noted before the handler runs, so a command whose handler throws is still in the
            // list.
            executed.add (command + ":" + argument);

            // The second condition matters because calling an empty std::function throws
            // std::bad_function_call.
            if (command == handledWord && onHandled)
                onHandled();
        }

        juce::StringArray executed;
        juce::String handledWord;
        std::function<void()> onHandled;
    };
}

TEST (KvCommandProcessor, RunsCommandsOldestFirstAndDeletesThem)
{
    RecordingProcessor p;
    p.enqueueKvCommand ("a", "1");
    p.enqueueKvCommand ("b", "2");
    p.enqueueKvCommand ("c", "");

    p.checkForIncomingKvCommands();
    EXPECT_EQ (p.executed, juce::StringArray ({ "a:1", "b:2", "c:" }));

    // The count stays at 3, so the first drain must have removed what it ran.
    p.checkForIncomingKvCommands();
    EXPECT_EQ (p.executed.size(), 3);
}

TEST (KvCommandProcessor, ACommandQueuedByAHandlerRunsInTheSameDrainAfterEarlierOnes)
{
    RecordingProcessor p;
    p.handledWord = "first";
    p.onHandled = [&p]
    {
        p.enqueueKvCommand ("fromHandler", "x");
        p.checkForIncomingKvCommands(); // nested: must not run ahead of "second"
    };

    p.enqueueKvCommand ("first", "");
    p.enqueueKvCommand ("second", "");
    p.checkForIncomingKvCommands();

    // The test makes one outer call, and all three entries must be there when it returns,
    // including the one queued on the way.
    EXPECT_EQ (p.executed, juce::StringArray ({ "first:", "second:", "fromHandler:x" }));
}

TEST (KvCommandProcessor, AThrowingHandlerDoesNotCostTheRestOfItsBatch)
{
    RecordingProcessor p;
    p.handledWord = "throws";
    p.onHandled = [] { throw KvException (1, "handler failed"); };

    p.enqueueKvCommand ("a", "1");
    p.enqueueKvCommand ("throws", "2");
    p.enqueueKvCommand ("c", "3");

    EXPECT_THROW (p.checkForIncomingKvCommands(), KvException) << "the failure still reaches the caller";
    // Compared straight after the throw, with no second drain between: "c", queued behind the
    // failing command, must have run already.
    EXPECT_EQ (p.executed, juce::StringArray ({ "a:1", "throws:2", "c:3" }));

    p.checkForIncomingKvCommands();
    EXPECT_EQ (p.executed.size(), 3) << "nothing runs twice";
}

TEST (KvCommandProcessor, HandlersRunWithoutTheQueueLockSoOtherThreadsNeverWaitForADrain)
{
    // The handler waits for another thread to enqueue. Were the queue lock held while handlers
    // run, that thread could not finish and the wait would run out.
    RecordingProcessor p;
    juce::WaitableEvent enqueued;
    bool otherThreadFinished = false;
    std::thread other;

    p.handledWord = "blocking";
    p.onHandled = [&]
    {
        // The thread object lives outside the handler and is joined after the drain. A join in
        // here would hang, instead of failing after the 5000 ms, if the drain kept the thread from
        // enqueuing.
        other = std::thread ([&] { p.enqueueKvCommand ("fromOtherThread", "7"); enqueued.signal(); });
        otherThreadFinished = enqueued.wait (5000);
    };

    p.enqueueKvCommand ("blocking", "");
    p.enqueueKvCommand ("queuedBefore", "");
    p.checkForIncomingKvCommands();
    other.join();

    EXPECT_TRUE (otherThreadFinished);
    EXPECT_EQ (p.executed, juce::StringArray ({ "blocking:", "queuedBefore:", "fromOtherThread:7" }));
}

TEST (KvCommandProcessor, KeepsEachThreadsOrderWhileDrainingConcurrently)
{
    constexpr int perThread = 3000;
    // Its list is filled only by the thread that drains, so it needs no lock although two threads
    // enqueue.
    RecordingProcessor p;
    std::atomic<int> producersDone { 0 };

    auto produce = [&] (juce::String word)
    {
        for (int i = 0; i < perThread; ++i)
            p.enqueueKvCommand (word, juce::String (i));

        ++producersDone;
    };

    std::thread producerA (produce, "a");
    std::thread producerB (produce, "b");

    // Drain on this (message) thread while both produce.
    while (producersDone.load() < 2)
        p.checkForIncomingKvCommands();

    producerA.join();
    producerB.join();
    // Takes what was queued between the loop's last drain and the end of the producers. After the
    // joins nothing more can come.
    p.checkForIncomingKvCommands();

    ASSERT_EQ (p.executed.size(), 2 * perThread);

    int nextA = 0, nextB = 0;

    // The two words may be mixed in whatever way the threads ran, but the numbers of each must
    // count up from 0 without a gap. "a:17", for example, is right only when nextA is 17.
    for (auto& entry : p.executed)
    {
        auto& next = entry.startsWith ("a:") ? nextA : nextB;
        ASSERT_EQ (entry.fromFirstOccurrenceOf (":", false, false).getIntValue(), next) << entry;
        ++next;
    }

    EXPECT_EQ (nextA, perThread);
    EXPECT_EQ (nextB, perThread);
}

TEST (KvContext, OptionalOperationsDefaultToNothingAndItQueuesCommands)
{
    kvtest::RigContext context;   // overrides only what a context must
    KvContext& c = context;

    EXPECT_EQ (c.getStompelProcessor(), nullptr);
    EXPECT_EQ (c.getStompelChannel(), nullptr);
    EXPECT_FALSE (c.quitting_.load());

    // Nothing is checked after these calls: they pass by returning.
    c.setStatusMessage ("ignored");
    c.showAlert ("t", "m", "b1", "b2", juce::Colours::red);
    c.showAlertWithProgress ("t", "m", "b1", "b2", juce::Colours::red, 50);
    c.setAlertProgress (60);
    c.setAlertWindowMessage ("m");
    c.closeAlert();
    c.setNeedAllNotesOff();

    c.enqueueKvCommand ("initController", "");
    c.checkForIncomingKvCommands();
    EXPECT_EQ (context.commands, juce::StringArray ({ "initController " }));
}
