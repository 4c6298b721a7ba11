/*
 * Checks what removing a listener promises across threads: once the remove call returns, no call
 * to that listener is running and none will start, so its owner may destroy it. A second thread
 * delivers a device report while the test's thread removes a listener, and events hold that report
 * inside a callback so that the two meet in a fixed order. Each scenario runs over the same table
 * of listener kinds. The last one removes a listener from within its own call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "device/GuitarStatus.h"

namespace
{
    /** A value listener and a mix-switch subscriber in one; counts its calls. */
    struct Listener : IZDataUpdates, GuitarStatus::IMixSwitch
    {
        void zdataUpdate (ZIntWithValid*) override                 { called(); }
        void updateSwitch (GuitarStatus::SwitchState) override      { called(); }

        // The call is counted before onCall runs, so a callback that blocks or removes its own
        // listener is already in the count.
        void called()
        {
            ++calls;

            if (onCall)
                onCall();
        }

        // Set before the listener is added, because the block thread reads it without a lock.
        std::function<void()> onCall;
        std::atomic<int> calls { 0 };
    };

    /** The two kinds of listener list that device reports notify on the block thread. */
    struct ListKind
    {
        const char* what;
        std::function<void (GuitarStatus&, Listener&)> add, remove;
        // The int tells reports apart: for the mix switch, 1 and 2 become states 2 and 3, so two
        // reports in a row differ.
        std::function<void (GuitarStatus&, int)> deviceReport;
    };

    const ListKind listKinds[] {
        { "value listener",
          [] (GuitarStatus& s, Listener& l) { s.battery.addListener (&l); },
          [] (GuitarStatus& s, Listener& l) { s.battery.removeListener (&l); },
          [] (GuitarStatus& s, int i)       { s.battery.setFromHardwareValue (i); } },
        { "mix-switch subscriber",
          [] (GuitarStatus& s, Listener& l) { s.registerIMixSwitchUpdates (&l); },
          [] (GuitarStatus& s, Listener& l) { s.unregisterIMixSwitchUpdates (&l); },
          [] (GuitarStatus& s, int i)       { s.setSwitchState (1 + i % 3); } },
    };
}

TEST (ListenerRemoval, NoCallIsRunningOnceRemovalReturns)
{
    for (const auto& kind : listKinds)
    {
        GuitarStatus status { nullptr };
        Listener listener;
        juce::WaitableEvent entered, release;
        std::atomic<bool> removalReturned { false }, ranAfterRemoval { false };

        // If removal returned during this call, release would be signalled and the flag read as
        // true. When removal does wait, the wait here runs out after 300 ms with the flag still
        // false.
        listener.onCall = [&] {
            entered.signal();
            release.wait (300); // a removal that waits for this call keeps the event unsignalled
            ranAfterRemoval = removalReturned.load();
        };

        kind.add (status, listener);
        std::thread blockThread ([&] { kind.deviceReport (status, 1); });
        // Removal may only begin once the block thread is inside the call; otherwise it could win
        // the race and the test would prove nothing.
        ASSERT_TRUE (entered.wait (2000)) << kind.what;

        kind.remove (status, listener);
        // Set before the signal, so that a callback woken by the event is bound to see it.
        removalReturned = true;
        release.signal();
        blockThread.join();

        EXPECT_FALSE (ranAfterRemoval) << kind.what;
    }
}

TEST (ListenerRemoval, NoCallStartsOnceRemovalReturns)
{
    for (const auto& kind : listKinds)
    {
        GuitarStatus status { nullptr };
        Listener first, removed;
        juce::WaitableEvent entered, removalDone;

        // The block thread's report is held inside the first listener until the second is removed.
        first.onCall = [&] { entered.signal(); removalDone.wait (2000); };

        // The test counts on the report reaching this listener first. In the other order, the
        // second would already have been called before its removal.
        kind.add (status, first);
        kind.add (status, removed);
        std::thread blockThread ([&] { kind.deviceReport (status, 1); });
        ASSERT_TRUE (entered.wait (2000)) << kind.what;

        // The report is still under way and has yet to reach this listener, so the list must cope
        // with losing an entry while it is being notified.
        kind.remove (status, removed);
        removalDone.signal();
        blockThread.join();

        EXPECT_EQ (first.calls, 1) << kind.what;
        EXPECT_EQ (removed.calls, 0) << kind.what;
        // This listener is declared after status and so destroyed before it; it has to leave the
        // list first.
        kind.remove (status, first);
    }
}

TEST (ListenerRemoval, AListenerMayRemoveItselfFromInsideItsCallOnTheBlockThread)
{
    for (const auto& kind : listKinds)
    {
        GuitarStatus status { nullptr };
        Listener listener;
        // Here removal runs on the notifying thread itself. If it waited for the running call to
        // end, it would wait for itself and the join below would hang.
        listener.onCall = [&] { kind.remove (status, listener); };

        kind.add (status, listener);
        std::thread blockThread ([&] {
            kind.deviceReport (status, 1);
            kind.deviceReport (status, 2);
        });
        blockThread.join();

        EXPECT_EQ (listener.calls, 1) << kind.what;
    }
}
